#!/usr/bin/env python3
"""Speed and memory of Tonvale against the tools a user could use instead.

Builds Release, makes lists of 10, 10,000 and 1,000,000 entries, and for each
prints the median wall time and the peak resident memory of:
  - a quiet run of tonvale,
  - shuf -n 1 on the same list,
  - read_floor: the list read twice in 128-byte blocks and nothing else.
Then a run on a two-entry list whose previous choice is the first entry,
repeated, with the ratio of processor time to wall time (a spinning retry
would bring that ratio near 1), and the same for a clock that stands still,
which redraws for about a second before it gives up.

Then, on the 1,000,000-entry list with the test build's scripted clock, a
run whose first draw repeats the previous choice against one whose first
draw stands: the list opens (counted with strace) and the wall times.

Then tonlist --convert of 20 three-second FLAC sounds against sox converting
them in a shell loop. And toncheck on the 1,000,000-entry list with its first 10,000 sounds present
and no target yet, against a plain run on the same folder.

Targets: at 1,000,000 entries tonvale within 1.3x of read_floor; its peak
memory the same within 0.5 MiB for 10 and for 1,000,000 entries; the retry's
processor-to-wall ratio below 0.1; a rejected draw costs one more pick pass
and the check pass, no more; toncheck within a few times a plain run,
since it reads the folder's names once, not once per entry.
"""

import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
LAUNCHER = os.path.join(BUILD, "spawn_measure")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "tonvale", "tonvale-hooked", "toncheck", "tonlist",
                    "read_floor", "spawn_measure", "-j"], check=True, stdout=subprocess.DEVNULL)


def measure(command, folder, runs, before=None, env=None):
    """Median wall seconds, peak RSS in KiB, total CPU and wall seconds."""
    walls, peak, cpu = [], 0, 0.0
    for _ in range(runs):
        if before:
            before()
        done = subprocess.run([LAUNCHER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        if done.returncode != 0:
            sys.exit(f"{command[0]} failed with status {done.returncode}")
        wall, rss, used = done.stdout.split()
        walls.append(float(wall))
        peak = max(peak, int(rss))
        cpu += float(used)
    return statistics.median(walls), peak, cpu, sum(walls)


def make_list(folder, count):
    with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
        for i in range(count):
            f.write(b"sound%07d.wav\r\n" % i)
        f.write(b"end\r\n\r\nquiet\r\n")


def previous_choice(folder, entry):
    """Sets the command file a run reads its previous choice from."""
    def write():
        with open(os.path.join(folder, "tonvale.bat"), "wb") as f:
            f.write(b"@copy " + entry + b" tonvale.wav /Q\r\n")
    return write


def drawn_position(tick, count):
    """The position a draw at `tick` gives, as the programs work it out."""
    t = tick * 0.0549254932197991916
    seed = struct.unpack("<I", struct.pack("<f", t * t + t))[0]
    state = (seed * 134775813 + 1) & 0xFFFFFFFF
    return 1 + ((count * (state >> 1)) >> 31)


def list_opens(command, folder, env):
    """How often a run opens the list file."""
    trace = os.path.join(folder, "opens.trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace, *command],
                   cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    with open(trace, encoding="utf-8", errors="replace") as f:
        opens = sum('"tonvale.dat"' in line for line in f)
    os.remove(trace)
    return opens


def repeat_on_a_long_list(folder, hooked, count=1_000_000, runs=7):
    """A first draw that repeats against one that stands, on `count` entries."""
    # A tick whose draw lies past the middle, and a next tick that differs.
    tick = next(t for t in range(1, 10_000)
                if drawn_position(t, count) > count // 2
                and drawn_position(t + 1, count) != drawn_position(t, count))
    rejected, standing = drawn_position(tick, count), drawn_position(tick + 1, count)
    entry = b"sound%07d.wav" % (rejected - 1)
    repeat_ticks = ",".join([str(tick)] * 3 + [str(tick + 1)])
    cases = {
        # The normal run draws `standing` at once; the repeat run draws
        # `rejected`, checks the list, waits for the next tick and draws
        # `standing` there.
        "stands": (str(tick + 1), b"none.wav"),
        "repeats": (repeat_ticks, entry),
    }
    results = {}
    for name, (ticks, previous) in cases.items():
        env = dict(os.environ, ROTATION_TEST_TICKS=ticks, ROTATION_TEST_PAUSES="slept")
        reset = previous_choice(folder, previous)
        reset()
        opens = list_opens([hooked], folder, env) if shutil.which("strace") else None
        median, _, _, _ = measure([hooked], folder, runs, reset, env)
        results[name] = (opens, median)
    print(f"repeat on {count:,} entries (drawn {rejected:,}, then {standing:,}):")
    for name, (opens, median) in results.items():
        print(f"  first draw {name:>7}: {opens} list opens, median {median * 1000:.1f} ms")
    # The repeat costs the rejected pick pass (reading to `rejected`) and the
    # check pass (which stops at the first entry that differs).
    ratio = results["repeats"][1] / results["stands"][1]
    print(f"  repeat / stand: {ratio:.2f} (expected about {1 + rejected / (count + standing):.2f}: "
          f"one more pick pass and the check)")


def toncheck_on_a_long_list(folder, tonvale, runs=3):
    """toncheck against a plain run, on 1,000,000 entries of which the first
    10,000 sounds exist and with no target: every other source is missing, so
    each is looked for in another case among the folder's names."""
    for i in range(10_000):
        with open(os.path.join(folder, "sound%07d.wav" % i), "wb") as f:
            f.write(b"RIFF")
    toncheck = os.path.join(BUILD, "toncheck")
    reset = previous_choice(folder, b"none.wav")
    run_median, _, _, _ = measure([tonvale], folder, runs, reset)
    check_median, peak, _, _ = measure_any([toncheck, "--quiet"], folder, runs)
    print(f"toncheck on 1,000,000 entries, 10,000 sounds present: median {check_median:.2f} s, "
          f"peak {peak} KiB; a plain run {run_median * 1000:.1f} ms; "
          f"ratio {check_median / run_median:.1f} (target: a few times; it also reads the first bytes "
          f"of each sound there, which a run never opens)")


def measure_any(command, folder, runs):
    """measure(), for a program whose exit status tells a verdict, not a failure."""
    walls, peak = [], 0
    for _ in range(runs):
        done = subprocess.run([LAUNCHER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wall, rss, _ = done.stdout.split()[-3:]
        walls.append(float(wall))
        peak = max(peak, int(rss))
    return statistics.median(walls), peak, 0.0, sum(walls)


def convert_twenty_sounds(work, runs=5):
    """tonlist --convert of 20 three-second FLAC sounds, against sox
    converting the same files in a shell loop: each in a fresh folder."""
    if not shutil.which("sox"):
        print("tonlist --convert: no sox here to make the sounds and to compare with")
        return
    source = os.path.join(work, "flac")
    os.mkdir(source)
    for i in range(20):
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", os.path.join(source, f"s{i:02d}.flac"),
                        "synth", "3", "sine", str(200 + 40 * i)], check=True)
    tonlist = os.path.join(BUILD, "tonlist")
    loop = 'for f in *.flac; do sox "$f" -b 16 "${f%.flac}.wav"; done'
    times = {"tonlist --convert": [], "sox loop": []}
    for _ in range(runs):
        for name, command in (("tonlist --convert", [tonlist, "--convert"]),
                              ("sox loop", ["sh", "-c", loop])):
            folder = os.path.join(work, "convert")
            shutil.copytree(source, folder)
            start = time.perf_counter()
            subprocess.run(command, cwd=folder, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            times[name].append(time.perf_counter() - start)
            shutil.rmtree(folder)
    medians = {name: statistics.median(walls) for name, walls in times.items()}
    for name, median in medians.items():
        print(f"{name:>18} of 20 three-second FLAC sounds: median {median * 1000:.0f} ms")
    print(f"  tonlist / sox loop: {medians['tonlist --convert'] / medians['sox loop']:.2f}")


def main():
    build()
    tonvale = os.path.join(BUILD, "tonvale")
    floor = os.path.join(BUILD, "read_floor")
    work = tempfile.mkdtemp(prefix="tonvale-bench-")
    try:
        print(f"{'entries':>9} {'program':>10} {'median ms':>10} {'peak KiB':>9}")
        peaks = {}
        ratios = {}
        for count, runs in ((10, 51), (10_000, 31), (1_000_000, 11)):
            folder = os.path.join(work, str(count))
            os.mkdir(folder)
            make_list(folder, count)
            # A previous choice outside the list: runs in the same clock tick
            # would otherwise repeat each other's draw and wait for the next.
            results = {
                "tonvale": measure([tonvale], folder, runs, previous_choice(folder, b"none.wav")),
                "shuf": measure(["shuf", "-n", "1", "tonvale.dat"], folder, runs),
                "read_floor": measure([floor, "tonvale.dat"], folder, runs),
            }
            for name, (median, peak, _, _) in results.items():
                print(f"{count:>9} {name:>10} {median * 1000:>10.2f} {peak:>9}")
            peaks[count] = results["tonvale"][1]
            ratios[count] = results["tonvale"][0] / results["read_floor"][0]
        print(f"tonvale / read_floor at 1,000,000 entries: {ratios[1_000_000]:.2f} (target <= 1.3)")
        print(f"tonvale peak memory, 1,000,000 minus 10 entries: "
              f"{(peaks[1_000_000] - peaks[10]) / 1024:.2f} MiB (target <= 0.5)")

        folder = os.path.join(work, "repeat")
        os.mkdir(folder)
        with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
            f.write(b"first.wav\r\nsecond.wav\r\nend\r\n\r\nquiet\r\n")
        # Every run starts from the first entry as the previous choice; about
        # half of the draws hit it and wait for the clock's next tick. Runs
        # are spaced by more than a tick, as a login or a timer spaces them:
        # runs within one tick would all repeat the same draw.
        reset = previous_choice(folder, b"first.wav")
        waited, direct, cpu, waited_cpu = [], [], 0.0, 0.0
        for _ in range(50):
            time.sleep(0.06)
            median, _, used, wall = measure([tonvale], folder, 1, reset)
            if wall > 0.005:
                waited.append(wall)
                waited_cpu += used
            else:
                direct.append(wall)
            cpu += used
        walls = waited + direct
        print(f"repeat avoidance, 50 runs: processor/wall {cpu / sum(walls):.3f} over all, "
              f"{waited_cpu / max(sum(waited), 1e-9):.3f} over the runs that waited (target < 0.1)")
        for name, group in (("waited for the next tick", waited), ("drew once", direct)):
            if group:
                print(f"  {len(group)} runs {name}: median {statistics.median(group) * 1000:.1f} ms, "
                      f"from {min(group) * 1000:.1f} to {max(group) * 1000:.1f} ms")
        # A clock that stands still: every draw repeats until the bound of
        # about a second; the run must sleep through it, not spin.
        hooked = os.path.join(BUILD, "tests", "tonvale-hooked")
        with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
            f.write(b"first.wav\r\nsecond.wav\r\nend\r\n\r\nquiet\r\n")
        # Tick 1 draws position 2 of two.
        # Its pauses slept, as the shipped program sleeps them.
        still = dict(os.environ, ROTATION_TEST_TICKS="1", ROTATION_TEST_PAUSES="slept")
        _, _, used, wall = measure([hooked], folder, 3, previous_choice(folder, b"second.wav"), still)
        print(f"a clock that stands still, 3 runs: {wall / 3:.2f} s each, processor/wall "
              f"{used / wall:.3f} (target < 0.1)")
        folder = os.path.join(work, "1000000")
        repeat_on_a_long_list(folder, hooked)
        toncheck_on_a_long_list(folder, tonvale)
        convert_twenty_sounds(work)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
