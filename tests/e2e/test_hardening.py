"""Long series of runs and hostile folders: no crash, no hang, nothing lost,
nothing written that a run may not write."""

import os
import random
import unittest

import test_clock
from harness import (CRLF, TICKS_PER_DAY, FolderTest, crlf_lines, drawn_position,
                     expected_choice, report, run_without_terminal, slow, tick_script)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

TEN = [b"sound%d.wav" % i for i in range(10)]


@slow
class Soak(FolderTest):
    def test_a_thousand_runs_never_repeat_and_reach_every_entry(self):
        # Each run's clock is scripted from a start tick of its own, spread
        # over the whole day, so every outcome is known exactly beforehand.
        starts = random.Random(20261222)
        for program in ("tonvale", "tonvix"):
            with self.subTest(program=program):
                self.setUp()
                self.write(program + ".dat", crlf_lines(*TEN, b"end", b"", b"quiet"))
                self.write(program + ".bat", b"@copy none " + program.encode() + b".wav /Q\r\n")
                counts = dict.fromkeys(TEN, 0)
                previous = b"none"
                for _ in range(1000):
                    start = starts.randrange(TICKS_PER_DAY)
                    done = run_without_terminal(program, self.folder, ticks=tick_script(start))
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                    with open(self.path(program + ".bat"), "rb") as f:
                        line = f.read()
                    chosen = expected_choice(TEN, previous, start)
                    self.assertEqual(line, b"@copy " + chosen + b" " + program.encode() + b".wav /Q\r\n")
                    self.assertNotEqual(chosen, previous)
                    counts[chosen] += 1
                    previous = chosen
                self.assertTrue(all(counts.values()), counts)
                self.assertEqual(sorted(os.listdir(self.folder)), [program + ".bat", program + ".dat"])

    @unittest.skipUnless(test_clock.LIBFAKETIME, "libfaketime (Debian: faketime) is not installed")
    def test_runs_on_the_real_clock(self):
        # The shipped programs, whose clock is the real one, frozen at
        # moments spread over a day: each outcome is exact, a repeat of the
        # draw included, which a frozen clock never moves past.
        moments = random.Random(20261223)
        for program in ("tonvale", "tonvix"):
            with self.subTest(program=program):
                self.setUp()
                self.write(program + ".dat", crlf_lines(*TEN, b"end", b"", b"quiet"))
                self.write(program + ".bat", b"@copy none " + program.encode() + b".wav /Q\r\n")
                previous = b"none"
                for _ in range(20):
                    epoch = test_clock.epoch_of("2026-12-22 00:00:00") + moments.randrange(86400)
                    done = test_clock.frozen_run(program, self.folder, epoch, "UTC")
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                    drawn = TEN[drawn_position(test_clock.ticks_at(epoch, "UTC"), len(TEN)) - 1]
                    chosen = drawn if drawn != previous else next(e for e in TEN if e != previous)
                    with open(self.path(program + ".bat"), "rb") as f:
                        self.assertEqual(f.read(),
                                         b"@copy " + chosen + b" " + program.encode() + b".wav /Q\r\n")
                    previous = chosen


@slow
class HostileFolders(FolderTest):
    def run_plain(self, env=None, program="tonvale", ticks=None):
        done = run_without_terminal(program, self.folder, env, ticks=ticks)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        return done.stderr

    def test_symbolic_link_loops(self):
        for looped, location in (("tonvale.dat", 1), ("tonvale.bat", 6)):
            with self.subTest(looped=looped):
                self.setUp()
                self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
                if looped == "tonvale.dat":
                    os.remove(self.path("tonvale.dat"))
                os.symlink("loop.b", self.path("loop.a"))
                os.symlink("loop.a", self.path("loop.b"))
                os.symlink("loop.a", self.path(looped))
                self.assertEqual(self.run_plain(), CRLF + report(51, location))
                self.assertTrue(os.path.islink(self.path(looped)))

    def test_a_list_over_two_gibibytes_without_an_end_marker(self):
        # Sparse: 2 GiB of NUL bytes, 255-byte entries all of them.
        with open(self.path("tonvale.dat"), "wb") as f:
            f.truncate((2 << 30) + 100)
        self.write("tonvale.bat", b"@copy a.wav x\r\n")
        self.assertEqual(self.run_plain(), CRLF + report(62, 2))
        with open(self.path("tonvale.bat"), "rb") as f:
            self.assertEqual(f.read(), b"@copy a.wav x\r\n")

    def test_more_entries_than_single_precision_counts(self):
        # 20 million empty entries: the count stops growing at 2^24, and
        # every position drawn is still an entry.
        with open(self.path("tonvale.dat"), "wb") as f:
            f.write(b"," * 20_000_000 + b"end\r\n\r\nquiet\r\n")
        self.write("tonvale.bat", b"@copy x tonvale.wav /Q\r\n")
        self.assertEqual(self.run_plain(), b"")
        with open(self.path("tonvale.bat"), "rb") as f:
            self.assertEqual(f.read(), b"@copy  tonvale.wav /Q\r\n")

    def test_entries_of_every_byte_are_written_byte_for_byte(self):
        separators = {0x0A, 0x0D, 0x1A, 0x2C}
        low = bytes(b for b in range(0x00, 0x80) if b not in separators)
        high = bytes(range(0x80, 0x100))
        self.write("tonvale.dat", crlf_lines(low, high, b"end", b"", b"quiet"))
        # Tick 1 draws position 2 of two, tick 4 position 1.
        for tick, entry in (("1", high), ("4", low)):
            with self.subTest(tick=tick):
                self.write("tonvale.bat", b"@copy none x\r\n")
                self.assertEqual(self.run_plain(ticks=tick), b"")
                with open(self.path("tonvale.bat"), "rb") as f:
                    self.assertEqual(f.read(), b"@copy " + entry + b" tonvale.wav /Q\r\n")


if __name__ == "__main__":
    unittest.main()
