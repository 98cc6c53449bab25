#!/usr/bin/env python3
"""tonwake: the time from the signal to the sound.

Builds Release into build-bench and, on private buses with logind mocked by
python-dbusmock and a PulseAudio server of its own with a null sink (the
end-to-end tests' own, from tests/e2e), starts tonwake on a folder of three
short WAV files, sends logind's PrepareForSleep(false) and times, from just
before the signal is sent:
  - the rotation: tonwake's line "drew ..." (the run has written the
    command file);
  - the stream: the server's new playback stream, as `pactl subscribe`
    tells it (the stream that plays the drawn copy);
  - the sound: the first sample of it that the null sink's monitor gives
    a recording (parecord, 10 ms of latency asked), the time its chunk
    arrived less the samples after it in the chunk.
Each the median of RUNS wakes, a fresh tonwake each (a second wake within
5 seconds would be the same return). Goal: the sound under 300 ms, the
sound server ready.
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the same build folder)
import test_wake  # noqa: E402  (the tests' buses and mocks)
from test_sound import TONES, PulseAudio, tone  # noqa: E402

BUILD = bench.BUILD
RUNS = 11
GOAL = 0.300


def build():
    bench.build()
    subprocess.run(["cmake", "--build", BUILD, "--target", "tonwake", "toncopy", "-j"], check=True,
                   stdout=subprocess.DEVNULL)


def line_within(stream, pattern, deadline):
    """The time at which `stream` gave a line holding `pattern`."""
    rest = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        at = time.monotonic()
        rest += chunk
        *lines, rest = rest.split(b"\n")
        if any(pattern in line for line in lines):
            return at
    raise SystemExit(f"not heard within the bound: {pattern!r}")


def heard_within(streams, deadline, rate=8000, floor=200):
    """When each of `streams` (tonwake's output, pactl's events, the
    recording) first showed what is awaited of it: the rotation's line, the
    new stream, the first sample of the sound (its chunk's arrival less the
    samples after it)."""
    wanted = {"rotation": b"tonwake: drew ", "stream": b"'new' on sink-input"}
    found, rests = {}, {name: b"" for name in streams}
    while len(found) < 3 and time.monotonic() < deadline:
        ready, _, _ = select.select(list(streams.values()), [], [],
                                    max(0.0, deadline - time.monotonic()))
        at = time.monotonic()
        for name, stream in streams.items():
            if stream not in ready or name in found:
                if stream in ready:
                    os.read(stream.fileno(), 65536)
                continue
            chunk = os.read(stream.fileno(), 65536)
            if name == "sound":
                data = rests[name] + chunk
                whole = len(data) // 2 * 2
                rests[name] = data[whole:]
                samples = [int.from_bytes(data[i:i + 2], "little", signed=True)
                           for i in range(0, whole, 2)]
                loud = next((i for i, v in enumerate(samples) if abs(v) > floor), None)
                if loud is not None:
                    found[name] = at - (len(samples) - loud) / rate
            elif wanted[name] in rests[name] + chunk:
                found[name] = at
            else:
                rests[name] = (rests[name] + chunk)[-200:]
    if len(found) < 3:
        raise SystemExit(f"not all within the bound: {sorted(found)}")
    return found


def main():
    if test_wake.MISSING and test_wake.MISSING != ["tonwake (built with libsystemd)"]:
        raise SystemExit("missing here: " + ", ".join(test_wake.MISSING))
    build()
    home = tempfile.mkdtemp(prefix="rotation-wake-bench-")
    pulse = PulseAudio()
    system = test_wake.PrivateBus(home)
    started = []  # the processes of each wake, ended whatever happens
    try:
        system.mock("logind", test_wake.LOGIND, "DBUS_SYSTEM_BUS_ADDRESS")
        system.call(test_wake.LOGIND, test_wake.MANAGER, test_wake.MOCK + ".AddMethod",
                    "org.freedesktop.login1.Manager", "GetUser", "u", "o",
                    'ret = "/org/freedesktop/login1/user/%d" % args[0]')
        folder = os.path.join(home, "sounds")
        os.mkdir(folder)
        for name, frequency in TONES.items():
            tone(os.path.join(folder, name), frequency, "-b", "16")
        with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
            f.write(b"".join(n.encode() + b"\r\n" for n in TONES) + b"end\r\n\r\n\r\n")
        with open(os.path.join(folder, "tonvale.bat"), "wb") as f:
            f.write(b"@copy none tonvale.wav\r\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **pulse.env,
               "DBUS_SYSTEM_BUS_ADDRESS": system.address,
               # No session bus: the wake is the system bus's alone.
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "none")}
        rotations, streams, sounds = [], [], []
        for _ in range(RUNS):
            events = subprocess.Popen(["pactl", "subscribe"], env={**os.environ, **pulse.env},
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            process = subprocess.Popen([os.path.join(BUILD, "tonwake"), folder], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            started += [events, process]
            deadline = time.monotonic() + 30
            line_within(process.stdout, b"listening on the system bus", deadline)
            time.sleep(0.2)  # pactl subscribe has subscribed (it says nothing when it has)
            recording = subprocess.Popen(
                ["parecord", "--device=null.monitor", "--raw", "--format=s16le", "--rate=8000",
                 "--channels=1", "--latency-msec=10"], env={**os.environ, **pulse.env},
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            started.append(recording)
            # The recording runs once its first silence arrives.
            ready, _, _ = select.select([recording.stdout], [], [], 30)
            if not ready or not os.read(recording.stdout.fileno(), 65536):
                raise SystemExit("the recording did not start")
            sent = time.monotonic()
            system.call(test_wake.LOGIND, test_wake.MANAGER, test_wake.MOCK + ".EmitSignal",
                        "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<false>]")
            found = heard_within({"rotation": process.stdout, "stream": events.stdout,
                                  "sound": recording.stdout}, deadline)
            rotations.append(found["rotation"] - sent)
            streams.append(found["stream"] - sent)
            sounds.append(found["sound"] - sent)
            line_within(process.stdout, b"tonwake: played ", deadline)
            recording.terminate()
            recording.wait(10)
            recording.stdout.close()
            process.send_signal(signal.SIGTERM)
            process.wait(30)
            events.terminate()
            events.wait(10)
            process.stdout.close()
            events.stdout.close()
        for what, times in (("the rotation written", rotations), ("the sound's stream", streams),
                            ("the first sound heard", sounds)):
            print(f"signal to {what + ':':23} median {statistics.median(times) * 1000:4.0f} ms "
                  f"(from {min(times) * 1000:.0f} to {max(times) * 1000:.0f})")
        sound = statistics.median(sounds)
        print(f"goal: the first sound under {GOAL * 1000:.0f} ms: {'met' if sound < GOAL else 'NOT met'}")
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait()
        system.end()
        pulse.end()
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
