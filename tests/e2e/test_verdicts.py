"""The header table's verdicts against the player: every row of the unit
tests' table that is a whole file is played through libcanberra (as the
desktop's login sound is, with no check of ours before it) into a
PulseAudio null sink, and what is recorded is compared with the verdict. A
sound taken as it is must be heard; what the player makes of every row left
out is shown beside it."""

import array
import os
import shutil
import subprocess
import unittest

from harness import PROGRAMS, RUNNER, FolderTest, slow
from test_sound import PulseAudio, x_server

PLATFORMS = ("linux",)
RATE = 8000

UNIT_TESTS = os.path.join(os.path.dirname(PROGRAMS["tonvale"]), "tests", "unit_tests")


def loudest(path):
    with open(path, "rb") as f:
        samples = array.array("h", f.read())
    return max((abs(s) for s in samples), default=0)


@slow
@unittest.skipIf(RUNNER, "the Windows programs play through PlaySound")
@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("parecord") and
                     shutil.which("canberra-gtk-play") and shutil.which("Xvfb"),
                     "pulseaudio, pulseaudio-utils, gnome-session-canberra and xvfb hear what plays")
class HeaderTableAgainstThePlayer(FolderTest):
    ctest_timeout = 900

    def test_every_row_taken_as_it_is_is_heard(self):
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
        pulse = PulseAudio()
        self.addCleanup(pulse.end)
        display = x_server(self)
        env = {**os.environ, **pulse.env, "DISPLAY": display, "GTK_MODULES": ""}
        heard_table = []
        for name, what, verdict, _ in table:
            capture = self.path(name + ".raw")
            recorder = pulse.record(capture)
            player = subprocess.Popen(["canberra-gtk-play", "-f", os.path.join(rows, name)], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            try:
                # The rows last five seconds at most, but for those of a rate
                # far too low: they are heard, or not, by then.
                status = player.wait(8)
            except subprocess.TimeoutExpired:
                player.kill()
                player.wait()
                status = "still playing"
            pulse.stop(recorder, capture)
            heard = loudest(capture) > 64
            os.remove(capture)
            heard_table.append((what, verdict, status, heard))
        print("\nthe header table, played through libcanberra:")
        for what, verdict, status, heard in heard_table:
            print(f"  {verdict:8} {'heard' if heard else 'silent':6} {str(status):13} {what}")
        for what, verdict, status, heard in heard_table:
            if verdict == "taken":
                with self.subTest(row=what):
                    self.assertEqual((status, heard), (0, True))
