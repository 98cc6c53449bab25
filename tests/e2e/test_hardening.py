"""Long series of runs and hostile folders: no crash, no hang, nothing lost,
nothing written that a run may not write."""

import os
import unittest

from harness import (CRLF, FolderTest, crlf_lines, report, run_without_terminal)

TEN = [b"sound%d.wav" % i for i in range(10)]


class Soak(FolderTest):
    def test_a_thousand_runs_never_repeat_and_reach_every_entry(self):
        # Runs that follow each other within one clock tick would repeat the
        # draw; each therefore waits for the next tick, about 55 ms.
        for program in ("tonvale", "tonvix"):
            with self.subTest(program=program):
                self.setUp()
                self.write(program + ".dat", crlf_lines(*TEN, b"end", b"", b"quiet"))
                self.write(program + ".bat", b"@copy none " + program.encode() + b".wav /Q\r\n")
                counts = dict.fromkeys(TEN, 0)
                previous = b"none"
                for _ in range(1000):
                    done = run_without_terminal(program, self.folder)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                    with open(self.path(program + ".bat"), "rb") as f:
                        line = f.read()
                    self.assertEqual(line.count(b"\r\n"), 1)
                    self.assertTrue(line.endswith(b" " + program.encode() + b".wav /Q\r\n"))
                    chosen = line.split(b" ")[1]
                    self.assertNotEqual(chosen, previous)
                    counts[chosen] += 1
                    previous = chosen
                self.assertTrue(all(counts.values()), counts)
                # A loose bound: about 1e-9 for a fair draw with 9 degrees of
                # freedom. It catches broken code, not a weak generator.
                expected = 1000 / len(TEN)
                chi_square = sum((c - expected) ** 2 / expected for c in counts.values())
                self.assertLess(chi_square, 60, counts)


class HostileFolders(FolderTest):
    def run_plain(self, env=None, program="tonvale"):
        done = run_without_terminal(program, self.folder, env)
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
                self.assertEqual(self.run_plain({"ROTATION_TEST_TICKS": tick}, "tonvale-hooked"), b"")
                with open(self.path("tonvale.bat"), "rb") as f:
                    self.assertEqual(f.read(), b"@copy " + entry + b" tonvale.wav /Q\r\n")


if __name__ == "__main__":
    unittest.main()
