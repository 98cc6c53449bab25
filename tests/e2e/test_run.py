"""A whole run: banner, draw and command file, as the terminal and the disk see it."""

import errno
import signal
import unittest

from harness import (BANNERS, CRLF, ENDING_SIGNALS, QUERY, FolderTest, Session, crlf_lines, run,
                     run_side_by_side,
                     run_without_terminal, shown, signalled_env, slow, without_core_dumps)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

TWO = crlf_lines(b"a.wav", b"b.wav", b"end")


class CommandFileAndBanner(FolderTest):
    # The test build's clock at tick 1 draws position 2 of two, which differs
    # from the previous choice: the whole run is exact.
    CASES = [
        # program, list file, expected command file
        ("tonvale", TWO + crlf_lines(b"C:\\SND\\", b""), b"@copy b.wav C:\\SND\\tonvale.wav\r\n"),
        ("tonvix", TWO + crlf_lines(b"C:\\SND\\", b"quiet"), b"@copy b.wav C:\\SND\\tonvix.wav /Q\r\n"),
        ("tonvale", TWO + crlf_lines(b"", b"quiet"), b"@copy b.wav tonvale.wav /Q\r\n"),
        ("tonvale", TWO + crlf_lines(b"/srv/sounds", b"x"), b"@copy b.wav /srv/soundstonvale.wav\r\n"),
        ("tonvale", TWO + crlf_lines(b"d/", b"Quiet"), b"@copy b.wav d/tonvale.wav\r\n"),
        ("tonvale", TWO + crlf_lines(b"d/", b"QUIET"), b"@copy b.wav d/tonvale.wav\r\n"),
        ("tonvale", TWO + crlf_lines(b"d/", b"quiet "), b"@copy b.wav d/tonvale.wav\r\n"),
        # Quoted names with commas and inner blanks go in byte for byte.
        ("tonvale", crlf_lines(b"a.wav", b'"my, song.wav"', b"end", b"C:\\", b""),
         b"@copy my, song.wav C:\\tonvale.wav\r\n"),
    ]

    def test_each_row(self):
        runs = []
        for program, list_file, expected in self.CASES:
            self.setUp()
            self.write(program + ".dat", list_file)
            self.write(program + ".bat", b"@copy a.wav x\r\n")
            runs.append((program, self.folder, {"ticks": "1"}))
        for (program, list_file, expected), result in zip(self.CASES, run_side_by_side(runs)):
            with self.subTest(program=program, list_file=list_file):
                self.assertQuietStreams(result)
                self.assertEqual(result.files[program + ".bat"], expected)
                self.assertEqual(result.files[program + ".dat"], list_file)
                quiet = expected.endswith(b" /Q\r\n")
                # A silent terminal: the program asks for the cursor, gets no
                # answer and takes column 1.
                self.assertEqual(result.terminal,
                                 b"" if quiet else QUERY + shown(BANNERS[program]) + CRLF)

    def test_arguments_and_environment_change_nothing(self):
        # The shipped program, on the real clock: both entries are the same,
        # so every draw stands and writes it.
        self.write("tonvale.dat", crlf_lines(b"b.wav", b"b.wav", b"end", b"d/", b""))
        self.write("tonvale.bat", b"@copy a.wav x\r\n")
        result = run("tonvale", self.folder, args=["quiet", "--help", "/Q"],
                     env={"TONVALE": "quiet", "COLUMNS": "5", "ROTATION_TEST_TICKS": "1"})
        self.assertQuietStreams(result)
        self.assertEqual(result.files["tonvale.bat"], b"@copy b.wav d/tonvale.wav\r\n")
        self.assertEqual(result.terminal, QUERY + shown(BANNERS["tonvale"]) + CRLF)


class DumbTerminal(FolderTest):
    def test_a_dumb_terminal_gets_plain_text_and_no_question(self):
        # An editor's shell buffer understands no escape sequences: no
        # colours, no cursor query, the same CR LF line ends.
        self.write("tonvale.dat", TWO + crlf_lines(b"", b""))
        result = run("tonvale", self.folder, env={"TERM": "dumb"}, cursor_column=1)
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal,
                         BANNERS["tonvale"] + CRLF + CRLF + b"Error 53  at pgm-ctr: 6 ")


class ShortList(FolderTest):
    def test_fewer_than_two_entries_write_nothing(self):
        cases = [(entries, option) for entries in ([], [b"only.wav"]) for option in (b"", b"quiet")]
        runs = []
        for entries, option in cases:
            self.setUp()
            self.write("tonvale.dat", crlf_lines(*entries, b"end", b"d/", option))
            runs.append(("tonvale", self.folder, {}))
        for (entries, option), result in zip(cases, run_side_by_side(runs)):
            with self.subTest(entries=entries, option=option):
                self.assertQuietStreams(result)
                self.assertNotIn("tonvale.bat", result.files)
                expected = b"" if option else QUERY + shown(BANNERS["tonvale"]) + CRLF
                self.assertEqual(result.terminal, expected)


@slow
class FitRule(FolderTest):
    def setUp(self):
        super().setUp()
        self.write("tonvix.dat", TWO + crlf_lines(b"", b""))
        self.write("tonvix.bat", b"@copy a.wav x\r\n")

    def test_the_banner_moves_to_a_new_line_only_when_it_must(self):
        banner = BANNERS["tonvix"]  # 32 bytes
        cases = [
            # columns, cursor column, line end first
            (80, 1, False),
            (80, 49, False),   # 32 columns left: fits exactly
            (80, 50, True),    # 31 left
            (80, 80, True),
            (32, 1, False),
            (20, 10, False),   # longer than any line: no point moving
            (31, 5, False),
        ]
        for columns, column, moves in cases:
            with self.subTest(columns=columns, column=column):
                result = run("tonvix", self.folder, columns=columns, cursor_column=column)
                self.assertQuietStreams(result)
                self.assertEqual(result.terminal,
                                 QUERY + (CRLF if moves else b"") + shown(banner) + CRLF)

    def test_terminal_settings_come_back_exactly(self):
        for column in (None, 70):
            with self.subTest(answer=column):
                result = run("tonvix", self.folder, cursor_column=column)
                self.assertEqual(result.termios_after, result.termios_before)

    def test_a_failing_restore_is_made_again_until_the_terminal_is_back(self):
        # The second change of the terminal's mode puts it back after the
        # query: interrupted, or refused for a moment, it is made again.
        for code in (errno.EINTR, errno.EIO, errno.EAGAIN):
            for column in (None, 70):
                with self.subTest(code=errno.errorcode[code], answer=column):
                    result = run("tonvix-hooked", self.folder, cursor_column=column,
                                 env={"ROTATION_TEST_FAULT": f"tcsetattr:2:{code}"})
                    self.assertEqual(result.status, 0)
                    self.assertEqual(result.termios_after, result.termios_before)

    def test_keys_typed_ahead_stay_for_the_shell(self):
        # Whole or half a line: the program does not ask the terminal, which
        # would read them, and takes column 1.
        for typed in (b"ls -l\r", b"ls -"):
            with self.subTest(typed=typed):
                result = run("tonvix", self.folder, cursor_column=70, echo=False,
                             typed_ahead=typed)
                self.assertQuietStreams(result)
                self.assertEqual(result.terminal, shown(BANNERS["tonvix"]) + CRLF)
                self.assertEqual(result.pending_input, typed.replace(b"\r", b"\n"))
                self.assertEqual(result.termios_after, result.termios_before)

    def test_a_signal_during_the_query_puts_the_terminal_back_first(self):
        # A terminal that never answers keeps the program waiting for about
        # 250 ms, here stretched to a minute, so that the signal surely comes
        # while it waits: every signal that ends the program ends it with
        # the settings restored.
        without_core_dumps(self)
        for number in ENDING_SIGNALS:
            with self.subTest(signal=number):
                session = Session("tonvix-hooked", self.folder,
                                  env=signalled_env({"ROTATION_TEST_QUERY_MS": "60000"}))
                session.wait_for(QUERY)
                session.process.send_signal(number)
                result = session.finish()
                self.assertEqual(result.status, -number)
                self.assertEqual(result.termios_after, result.termios_before)

    def test_a_run_in_the_background_does_not_ask_and_is_not_stopped(self):
        result = run("tonvix", self.folder, background=True, tostop=True, cursor_column=70,
                     ticks="1")
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, shown(BANNERS["tonvix"]) + CRLF)
        self.assertEqual(result.files["tonvix.bat"], b"@copy b.wav tonvix.wav\r\n")


class WithoutTerminal(FolderTest):
    def test_the_banner_goes_to_standard_error_as_plain_text(self):
        self.write("tonvale.dat", TWO + crlf_lines(b"", b""))
        self.write("tonvale.bat", b"@copy a.wav x\r\n")
        done = run_without_terminal("tonvale", self.folder, ticks="1")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr, BANNERS["tonvale"] + CRLF)
        with open(self.path("tonvale.bat"), "rb") as f:
            self.assertEqual(f.read(), b"@copy b.wav tonvale.wav\r\n")


class NamesWithoutCase(FolderTest):
    def test_upper_case_files_are_read_and_rewritten_in_place(self):
        self.write("TONVALE.DAT", TWO + crlf_lines(b"", b"quiet"))
        self.write("TonVale.Bat", b"@copy a.wav x\r\n")
        result = run("tonvale", self.folder, ticks="1")
        self.assertQuietStreams(result)
        self.assertEqual(sorted(result.files), ["TONVALE.DAT", "TonVale.Bat"])
        self.assertEqual(result.files["TonVale.Bat"], b"@copy b.wav tonvale.wav /Q\r\n")


class ClockDraw(FolderTest):
    """The test build's clock stands at a chosen tick: the worked draws."""

    def test_worked_draws(self):
        cases = [
            # tick, entries, expected entry
            ("1", [b"one", b"two"], b"two"),
            ("1000000", [b"e1", b"e2", b"e3", b"e4", b"e5"], b"e3"),
        ]
        for program in ("tonvale-hooked", "tonvix-hooked"):
            base = program.split("-")[0]
            for tick, entries, expected in cases:
                with self.subTest(program=program, tick=tick):
                    self.setUp()
                    self.write(base + ".dat", crlf_lines(*entries, b"end", b"", b"quiet"))
                    self.write(base + ".bat", b"@copy none x\r\n")
                    result = run(base, self.folder, ticks=tick)
                    self.assertQuietStreams(result)
                    self.assertEqual(result.files[base + ".bat"],
                                     b"@copy " + expected + b" " + base.encode() + b".wav /Q\r\n")


if __name__ == "__main__":
    unittest.main()
