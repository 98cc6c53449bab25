"""Never the same sound twice in a row, and never a run that hangs."""

import unittest

from harness import (CRLF, FolderTest, crlf_lines, expected_choice, report, run, run_side_by_side,
                     shown, tick_script)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)


def command_line(entry, target=b"tonvale.wav", quiet=True):
    return b"@copy " + entry + b" " + target + (b" /Q" if quiet else b"") + CRLF


class PreviousChoice(FolderTest):
    CASES = [
        # entries, old command file, its previous choice
        ([b"a.wav", b"b.wav"], b"@copy a.wav\r\n", b"a.wav"),
        ([b"a.wav", b"b.wav"], b"XXXXXXb.wav whatever\r\n", b"b.wav"),
        ([b"a.wav", b"a.wav", b"b.wav"], b"@copy a.wav tonvale.wav /Q\r\n", b"a.wav"),
        # Case counts: A.WAV is another sound than a.wav.
        ([b"A.WAV", b"a.wav"], b"@copy a.wav tonvale.wav\r\n", b"a.wav"),
        # A line of six bytes or fewer leaves an empty previous choice: only
        # the empty entry (a blank line) is thrown away.
        ([b"", b"x.wav"], b"@copy\r\n", b""),
        ([b"", b"x.wav"], b"@copy \r\n", b""),
    ]
    # Scripted clocks whose first draw repeats the previous choice for some
    # rows and not for others: ticks 1, 2, 3 draw position 2 of two, tick 4
    # position 1.
    STARTS = (1, 4, 1_000_000)

    def test_the_previous_choice_is_never_written_again(self):
        for entries, old, previous in self.CASES:
            for start in self.STARTS:
                with self.subTest(entries=entries, old=old, start=start):
                    self.setUp()
                    self.write("tonvale.dat", crlf_lines(*entries, b"end", b"", b"quiet"))
                    self.write("tonvale.bat", old)
                    result = run("tonvale", self.folder, ticks=tick_script(start))
                    self.assertQuietStreams(result)
                    self.assertEqual(result.terminal, b"")
                    expected = expected_choice(entries, previous, start)
                    self.assertNotEqual(expected, previous)
                    self.assertEqual(result.files["tonvale.bat"], command_line(expected))

    def test_two_sounds_alternate_from_a_tonvix_line(self):
        self.write("tonvix.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"C:\\SND\\", b"quiet"))
        self.write("tonvix.bat", b"@copy b.wav C:\\SND\\tonvix.wav /Q\r\n")
        for start, expected in zip((1, 2, 3, 4, 5), (b"a.wav", b"b.wav", b"a.wav", b"b.wav", b"a.wav")):
            result = run("tonvix", self.folder, ticks=tick_script(start))
            self.assertQuietStreams(result)
            self.assertEqual(result.files["tonvix.bat"],
                             b"@copy " + expected + b" C:\\SND\\tonvix.wav /Q\r\n")


class Redraw(FolderTest):
    """The test build's clock makes the redraws exact."""

    def setUp(self):
        super().setUp()
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
        self.write("tonvale.bat", command_line(b"b.wav"))

    def test_a_rejected_draw_reads_the_clock_again(self):
        # Tick 1 draws position 2, the previous choice; tick 4 draws 1.
        result = run("tonvale", self.folder, ticks="1,1,1,4")
        self.assertQuietStreams(result)
        self.assertEqual(result.files["tonvale.bat"], command_line(b"a.wav"))

    def test_a_clock_that_stands_still_ends_the_redraws_with_another_entry(self):
        # Tick 1 draws the previous choice for ever. The run gives up rather
        # than hang, and writes the entry the check pass kept, not the
        # repeat. (That the wait sleeps rather than spins is measured by the
        # benchmark.)
        result = run("tonvale", self.folder, ticks="1")
        self.assertQuietStreams(result)
        self.assertEqual(result.files["tonvale.bat"], command_line(b"a.wav"))

    def test_a_clock_that_stands_still_reads_the_list_no_more(self):
        # Opens in order: count pass, command file read back, the pick pass
        # that repeats, the check of the whole list. Waiting for a tick that
        # never comes reads nothing; the fifth open, made to fail, is the
        # command file's.
        result = run("tonvale", self.folder, ticks="1", env={"ROTATION_TEST_FAULT": "open:5:5"})
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, CRLF + shown(report(72, 15)))

    def test_a_list_of_nothing_but_the_previous_choice_gives_up_at_once(self):
        self.write("tonvale.dat", crlf_lines(b"b.wav", b"b.wav", b"end", b"", b"quiet"))
        # Opens in order: count pass, command file read back, pick pass, the
        # check of the whole list; the fifth must be the command file's open
        # for writing, not another pick pass. Making it fail shows which it is.
        result = run("tonvale", self.folder, ticks="1", env={"ROTATION_TEST_FAULT": "open:5:5"})
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, CRLF + shown(report(72, 15)))
        self.assertEqual(result.files["tonvale.bat"], command_line(b"b.wav"))

        without_fault = run("tonvale", self.folder, ticks="1")
        self.assertQuietStreams(without_fault)
        self.assertEqual(without_fault.files["tonvale.bat"], command_line(b"b.wav"))


class UnreadableCommandFile(FolderTest):
    CASES = [
        # old command file (None: absent), error number, location
        (None, 53, 6),
        (b"", 62, 7),
        (b"   ", 62, 7),
        (b"\x1a@copy a.wav x\r\n", 62, 7),
        (b"@copy a.wav tonvale.wav", 62, 7),
    ]

    def test_the_old_command_file_stays_exactly_as_it_was(self):
        cases = [(old, number, location, option) for old, number, location in self.CASES
                 for option in (b"", b"quiet")]
        runs = []
        for old, number, location, option in cases:
            self.setUp()
            self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", option))
            if old is not None:
                self.write("tonvale.bat", old)
            runs.append(("tonvale", self.folder, {}))
        for (old, number, location, option), result in zip(cases, run_side_by_side(runs)):
            with self.subTest(old=old, option=option):
                self.assertQuietStreams(result)
                self.assertEqual(result.files.get("tonvale.bat"), old)
                banner = b"" if option else shown(b"TonVale - random sound rotation") + CRLF
                query = b"" if option else b"\x1b[6n"
                self.assertEqual(result.terminal,
                                 query + banner + CRLF + shown(report(number, location)))


if __name__ == "__main__":
    unittest.main()
