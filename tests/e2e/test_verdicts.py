"""The header table's verdicts against the player: every row of the unit
tests' table that is a whole file is played through libcanberra (as the
desktop's login sound is, with no check of ours before it) into a
PulseAudio null sink, and what is recorded is compared with the verdict. A
sound taken as it is must be heard; a sound left out must be one the
player refuses or leaves silent, or one that `tonlist --convert` makes a
copy of that is heard as the sound itself. The table of what was recorded
is printed (ctest -V)."""

import array
import math
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import HEARD, PROGRAMS, RUNNER, FolderTest, plain_env, slow
from test_sound import PulseAudio, samples_of, x_server

PLATFORMS = ("linux",)
# Recorded at the sink's own rate: a recorder's resampling would make the
# sound's highest notes depend on where in its period a stream started.
RATE = 44100

UNIT_TESTS = os.path.join(os.path.dirname(PROGRAMS["tonvale"]), "tests", "unit_tests")


def recorded(path):
    with open(path, "rb") as f:
        return list(array.array("h", f.read()))


def loud(samples):
    return max((abs(s) for s in samples), default=0) > 64


def sounding(samples):
    """How long `samples` (at RATE) sound, from their first loud sample to
    their last, in seconds."""
    at = [i for i, s in enumerate(samples) if abs(s) > 64]
    return (at[-1] - at[0]) / RATE if at else 0


def pearson(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    da, db = [v - ma for v in a], [v - mb for v in b]
    na, nb = math.sqrt(sum(v * v for v in da)), math.sqrt(sum(v * v for v in db))
    return sum(x * y for x, y in zip(da, db)) / (na * nb) if na and nb else 0.0


def like(recording, sound, windows=3, size=600, reach=1200):
    """The correlation of what was recorded with `sound`, over windows short
    enough for the table's shortest rows (50 ms: 2205 samples), each at its
    best lag within `reach` samples of where the two start: the server may
    lose the first milliseconds of a stream, now more and now less, and
    these rows repeat their waveform every few hundred samples."""
    def onset(samples):
        peak = max((abs(v) for v in samples), default=0)
        return next((i for i, v in enumerate(samples) if peak and abs(v) > peak * 0.1), None)
    a, b = onset(recording), onset(sound)
    if a is None or b is None:
        return 0.0
    scores = []
    for offset in range(0, windows * size, size):
        window = sound[b + offset:b + offset + size]
        if len(window) < size:
            break
        best = 0.0
        for lag in range(-reach, reach + 1):
            at = a + offset + lag
            if 0 <= at and at + size <= len(recording):
                best = max(best, pearson(recording[at:at + size], window))
        scores.append(best)
    return sorted(scores)[len(scores) // 2] if scores else 0.0


def reshaped(copy):
    """True when the copy's mark says it was resampled or mixed down: the
    player's own resampling and mixing then make another waveform of it."""
    with open(copy, "rb") as f:
        head = f.read(4096)
    return b"resampled-from=" in head or b"mixed-from=" in head


@slow
@unittest.skipIf(RUNNER, "the Windows programs play through PlaySound")
@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("parecord") and
                     shutil.which("canberra-gtk-play") and shutil.which("Xvfb"),
                     "pulseaudio, pulseaudio-utils, gnome-session-canberra and xvfb hear what plays")
class HeaderTableAgainstThePlayer(FolderTest):
    ctest_timeout = 1800

    def play(self, path):
        """What the player makes of `path`: its status, and the samples
        recorded from the sink meanwhile (mono, at RATE)."""
        capture = path + ".raw"
        recorder = subprocess.Popen(
            ["parecord", "--device=null.monitor", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--latency-msec=20", capture], env={**os.environ, **self.pulse.env}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pulse.wait_for_stream("source-outputs", "the recorder's stream")
        time.sleep(0.3)
        player = subprocess.Popen(["canberra-gtk-play", "-f", path], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The rows last five seconds at most, but for those of a rate
            # far too low: they are heard, or not, by then.
            status = player.wait(8)
        except subprocess.TimeoutExpired:
            player.kill()
            player.wait()
            status = "still playing"
        time.sleep(0.3)
        recorder.terminate()
        recorder.wait(10)
        samples = recorded(capture)
        os.remove(capture)
        return status, samples

    def convert(self, name, path):
        """The copy `tonlist --convert` makes of the row at `path`, alone in
        a folder of its own, or None and what tonlist said instead."""
        folder = self.path("convert-" + name)
        os.mkdir(folder)
        # tonlist tells a sound by its content; the name only needs to be one
        # it looks at.
        shutil.copyfile(path, os.path.join(folder, "sound.wav"))
        done = subprocess.run([PROGRAMS["tonlist"], "--convert"], cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=plain_env(), timeout=120)
        made = re.search(rb'converted "sound.wav" to "([^"]+)"', done.stdout)
        if made is None:
            return None, done.stdout.decode(errors="replace").strip().splitlines()[0:1]
        return os.path.join(folder, made.group(1).decode()), None

    def reference(self, copy):
        """The copy's own samples as the recorder takes them: mono at RATE,
        made by sox, or None without it."""
        if not shutil.which("sox"):
            return None
        made = copy + ".recorded.wav"
        subprocess.run(["sox", copy, "-r", str(RATE), "-c", "1", "-b", "16", made], check=True,
                       capture_output=True, timeout=120)
        return samples_of(made)

    def test_every_verdict_is_what_the_player_makes_of_the_row(self):
        if not os.access(UNIT_TESTS, os.X_OK):
            self.skipTest("the unit tests write the table's rows")
        rows = self.path("rows")
        os.mkdir(rows)
        subprocess.run([UNIT_TESTS, "--gtest_filter=SoundFormat.EachPlayerReadsTheHeaderAsMeasured"],
                       env={**os.environ, "ROTATION_SOUND_ROWS": rows}, check=True, capture_output=True,
                       timeout=120)
        with open(os.path.join(rows, "verdicts.tsv")) as f:
            table = [line.rstrip("\n").split("\t") for line in f]
        self.assertGreater(len(table), 50)
        # Recorded at a rate of its own, and compared sample by sample: no
        # other stream on the sink's monitor, whose small blocks would cut
        # the recording.
        self.pulse = PulseAudio(kept_running=False)
        self.addCleanup(self.pulse.end)
        # A display no other uses: one of a test running beside this one
        # would end under its players.
        display = x_server(self)
        self.env = {**os.environ, **self.pulse.env, "DISPLAY": display, "GTK_MODULES": ""}
        results = []
        for name, what, verdict, *_ in table:
            path = os.path.join(rows, name)
            status, heard = self.play(path)
            row = {"what": what, "verdict": verdict, "status": status, "heard": loud(heard), "copy": None}
            if verdict != "taken":
                copy, said = self.convert(name, path)
                if copy is None:
                    row["copy"] = "none: " + " ".join(said)
                else:
                    copy_status, copy_heard = self.play(copy)
                    row["copy_status"] = copy_status
                    row["copy_heard"] = loud(copy_heard)
                    reference = self.reference(copy)
                    row["copy_sounds"] = sounding(reference) if reference else None
                    row["copy_own"] = like(copy_heard, reference) if reference and loud(reference) else None
                    row["copy_original"] = like(copy_heard, heard) if row["heard"] else None
                    row["copy_reshaped"] = reshaped(copy)
                    row["copy"] = "heard" if row["copy_heard"] and copy_status == 0 else "silent"
                    if row["copy_reshaped"]:
                        row["copy"] += " reshaped"
            results.append(row)
        print("\nthe header table, played through libcanberra: verdict, the player alone (heard or "
              "silent, status), the copy tonlist --convert makes (heard, silent or none: why; "
              "reshaped where its mark says it was resampled or mixed down; the correlation of its "
              "recording with its own samples, then with the original's recording)")
        for row in results:
            alone = f"{'heard' if row['heard'] else 'silent'} {row['status']}"
            copy = row["copy"] or "-"
            if row.get("copy_own") is not None:
                copy += f" own={row['copy_own']:.2f}"
            if row.get("copy_original") is not None:
                copy += f" original={row['copy_original']:.2f}"
            print(f"  {row['verdict']:8} | {alone:19} | {copy:52} | {row['what']}")
        for row in results:
            with self.subTest(row=row["what"]):
                if row["verdict"] == "taken":
                    self.assertEqual((row["status"], row["heard"]), (0, True))
                    continue
                # What is shorter than the table's shortest heard sound (50
                # ms) is heard alone only now and then; its copy, led by
                # silence up to that length, always.
                short = row["copy"] not in (None, "-") and not row["copy"].startswith("none") and \
                    not (row["copy_sounds"] and row["copy_sounds"] >= 0.05)
                if row["copy"] in ("heard", "silent", "heard reshaped", "silent reshaped") and \
                        row["copy_sounds"]:
                    # A copy that holds a sound, however short, is one the
                    # player plays whole.
                    self.assertEqual((row["copy_status"], row["copy_heard"]), (0, True))
                if row["status"] == 0 and row["heard"] and not short:
                    # Left out although the player plays it: only when its
                    # copy is heard, and heard as what the player made of
                    # the original where neither was resampled nor mixed
                    # otherwise than the other.
                    self.assertIn(row["copy"], ("heard", "heard reshaped"), "left out, heard, and no copy heard")
                    if not row["copy_reshaped"]:
                        self.assertGreaterEqual(row["copy_original"], HEARD)
