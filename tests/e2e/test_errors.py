"""Every place a run can fail: the exact report, status 0, and what is left on disk."""

import errno
import os
import signal
import unittest

from harness import (BANNERS, CRLF, QUERY, FolderTest, Session, crlf_lines, feed_pipe, ordinary_user,
                     report, run, run_side_by_side, run_without_terminal, shown, wait_until_opening)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

OLD = b"@copy a.wav tonvale.wav\r\n"
TWO = crlf_lines(b"a.wav", b"b.wav", b"end", b"")
BANNER = QUERY + shown(BANNERS["tonvale"]) + CRLF
# 150 bytes make the first entry run past the first 128-byte block, so that
# reading it needs a second block read after the open.
LONG = b"x" * 150


# Tick 1 draws position 2 of two: b.wav, after a run that chose a.wav.
TICK1 = {"ROTATION_TEST_TICKS": "1"}


def fault(call, file, k, code):
    """The k-th call of kind `call` on `file` fails with `code`; a file
    led by + is the new file made to replace it."""
    return {"ROTATION_TEST_FAULT": f"{call}@{file}:{k}:{code}"}


class ErrorStops(FolderTest):
    # Each row makes one step fail, for real where that is cheap and through
    # the test build's fault injection elsewhere, named by the call and the
    # file it is made on: the list is opened by the count pass, the pick pass
    # and the check pass in turn, and a block read that comes up short takes
    # a second read to find the end; "+tonvale.bat" is the new command file.
    #
    # location, list file, old command file, program, environment,
    # error number, banner shown, command file afterwards (OLD: untouched)
    CASES = [
        (1, None, OLD, "tonvale", {}, 53, False, OLD),
        (1, "dir", OLD, "tonvale", {}, 75, False, OLD),
        (1, TWO + CRLF, OLD, "tonvale-hooked", fault("open", "tonvale.dat", 1, errno.EMFILE), 67, False, OLD),
        (1, TWO + CRLF, OLD, "tonvale-hooked", fault("read", "tonvale.dat", 1, errno.EIO), 72, False, OLD),
        (2, crlf_lines(b"a.wav", b"b.wav"), OLD, "tonvale", {}, 62, False, OLD),
        (2, crlf_lines(b"a.wav", b"End", b"END"), OLD, "tonvale", {}, 62, False, OLD),
        (2, b"a.wav\r\n\x1aend\r\n\r\n\r\n", OLD, "tonvale", {}, 62, False, OLD),
        (3, crlf_lines(b"a.wav", b"b.wav", b"end"), OLD, "tonvale", {}, 62, False, OLD),
        (4, TWO, OLD, "tonvale", {}, 62, False, OLD),
        (4, TWO + b"quiet", OLD, "tonvale", {}, 62, False, OLD),
        (5, TWO + CRLF, OLD, "tonvale-hooked", fault("close", "tonvale.dat", 1, errno.EIO), 72, True, OLD),
        (6, TWO + CRLF, None, "tonvale", {}, 53, True, None),
        (6, TWO + CRLF, "dir", "tonvale", {}, 75, True, "dir"),
        (7, TWO + CRLF, b"", "tonvale", {}, 62, True, b""),
        (8, TWO + CRLF, OLD, "tonvale-hooked", fault("close", "tonvale.bat", 1, errno.EIO), 72, True, OLD),
        (9, TWO + CRLF, OLD, "tonvale-hooked", fault("open", "tonvale.dat", 2, errno.EMFILE), 67, True, OLD),
        (10, crlf_lines(LONG, b"y", b"end", b"", b""), OLD, "tonvale-hooked",
         {"ROTATION_TEST_TICKS": "1", **fault("read", "tonvale.dat", 5, errno.EIO)}, 72, True, OLD),
        (11, TWO + CRLF, OLD, "tonvale-hooked", fault("close", "tonvale.dat", 2, errno.EIO), 72, True, OLD),
        # Tick 1 draws position 2: b.wav, the previous choice, so the whole
        # list is checked once.
        (12, TWO + CRLF, b"@copy b.wav x\r\n", "tonvale-hooked",
         {"ROTATION_TEST_TICKS": "1", **fault("open", "tonvale.dat", 3, errno.EMFILE)}, 67, True,
         b"@copy b.wav x\r\n"),
        (13, crlf_lines(LONG, b"y", b"end", b"", b""), b"@copy y x\r\n", "tonvale-hooked",
         {"ROTATION_TEST_TICKS": "1", **fault("read", "tonvale.dat", 8, errno.EIO)}, 72, True,
         b"@copy y x\r\n"),
        (14, TWO + CRLF, b"@copy b.wav x\r\n", "tonvale-hooked",
         {"ROTATION_TEST_TICKS": "1", **fault("close", "tonvale.dat", 3, errno.EIO)}, 72, True,
         b"@copy b.wav x\r\n"),
        # The open for writing is the command file's second, after the
        # read-back. The new line goes to a new file that replaces the old
        # one only when it is whole: after a failure the old line stands.
        (15, TWO + CRLF, OLD, "tonvale-hooked", {**TICK1, **fault("open", "tonvale.bat", 2, errno.EROFS)}, 70, True, OLD),
        (16, TWO + CRLF, OLD, "tonvale-hooked", {**TICK1, **fault("write", "+tonvale.bat", 1, errno.ENOSPC)}, 61, True, OLD),
        (17, TWO + CRLF, OLD, "tonvale-hooked", {**TICK1, **fault("write", "+tonvale.bat", 2, errno.ENOSPC)}, 61, True, OLD),
        (18, TWO + CRLF, OLD, "tonvale-hooked", {**TICK1, **fault("close", "+tonvale.bat", 1, errno.EIO)}, 72, True, OLD),
    ]

    def place(self, name, content):
        if content == "dir":
            os.mkdir(self.path(name))
        elif content is not None:
            self.write(name, content)

    def test_every_location(self):
        covered = set()
        runs = []
        for location, list_file, old, program, env, number, banner, after in self.CASES:
            self.setUp()
            self.place("tonvale.dat", list_file)
            self.place("tonvale.bat", old)
            runs.append((program, self.folder, {"env": env}))
        results = run_side_by_side(runs)
        for (location, list_file, old, program, env, number, banner, after), result in zip(self.CASES, results):
            with self.subTest(location=location, program=program, env=env, list_file=list_file):
                self.assertQuietStreams(result)
                self.assertEqual(result.terminal,
                                 (BANNER if banner else b"") + CRLF + shown(report(number, location)))
                if after == "dir":
                    self.assertIsNone(result.files["tonvale.bat"])
                else:
                    self.assertEqual(result.files.get("tonvale.bat"), after)
                if list_file not in (None, "dir"):
                    self.assertEqual(result.files["tonvale.dat"], list_file)
                # No new file is left behind.
                self.assertLessEqual(set(result.files), {"tonvale.dat", "tonvale.bat"})
                covered.add(location)
        self.assertEqual(covered, set(range(1, 19)))

    def test_the_same_place_gives_the_same_location_in_tonvix(self):
        self.write("tonvix.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""))
        result = run("tonvix", self.folder)
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal,
                         QUERY + shown(BANNERS["tonvix"]) + CRLF + CRLF + shown(report(53, 6)))

    def test_a_quiet_run_shows_only_the_report(self):
        self.write("tonvale.dat", TWO + b"quiet\r\n")
        result = run("tonvale", self.folder)
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, CRLF + shown(report(53, 6)))
        self.assertNotIn("tonvale.bat", result.files)

    def test_without_a_terminal_the_report_is_plain_text_on_standard_error(self):
        self.write("tonvale.dat", TWO + CRLF)
        done = run_without_terminal("tonvale", self.folder)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr, BANNERS["tonvale"] + CRLF + CRLF + report(53, 6))


class RealFailures(FolderTest):
    def test_a_read_only_command_file_is_left_alone(self):
        self.write("tonvale.dat", TWO + CRLF)
        self.write("tonvale.bat", OLD)
        os.chmod(self.path("tonvale.bat"), 0o444)
        # As an ordinary user: root writes read-only files regardless.
        result = run("tonvale", self.folder, user=ordinary_user())
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, BANNER + CRLF + shown(report(75, 15)))
        self.assertEqual(result.files["tonvale.bat"], OLD)

    def test_a_full_device_stops_the_write_of_the_line(self):
        # /dev/full reads as NUL bytes, so the previous choice is 249 NULs,
        # and it takes no byte written: a real disk-full failure.
        self.write("tonvale.dat", TWO + CRLF)
        os.symlink("/dev/full", self.path("tonvale.bat"))
        result = run("tonvale", self.folder)
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, BANNER + CRLF + shown(report(61, 16)))


class BreakKey(FolderTest):
    """Ctrl+C stands for Ctrl+Break: recorded, and acted on only before the banner."""

    def setUp(self):
        super().setUp()
        os.mkfifo(self.path("tonvale.dat"))

    def feed_list(self, data):
        feed_pipe(self.path("tonvale.dat"), data)

    def break_key(self, session):
        """Ctrl+C as the terminal sends it: SIGINT to the foreground group.
        Sent straight, it is caught before the program's open of the list
        returns, so the list may follow at once."""
        os.killpg(session.process.pid, signal.SIGINT)

    def test_a_break_during_the_count_pass_ends_the_run_silently(self):
        self.write("tonvale.bat", OLD)
        session = Session("tonvale", self.folder, echo=False, flush_on_break=False,
                          typed_ahead=b"typed ahead\r")
        wait_until_opening(session.process.pid)  # the list file
        self.break_key(session)
        self.feed_list(TWO + CRLF)
        result = session.finish()
        self.assertQuietStreams(result)
        self.assertEqual(result.terminal, b"")
        self.assertEqual(result.files["tonvale.bat"], OLD)
        # The keys that waited were thrown away.
        self.assertEqual(result.pending_input, b"")

    def test_a_break_after_the_banner_changes_nothing(self):
        for option in (b"", b"quiet"):
            with self.subTest(option=option):
                self.setUp()
                self.write("tonvale.bat", OLD)
                session = Session("tonvale-hooked", self.folder, echo=False,
                                  env={"ROTATION_TEST_TICKS": "1"})
                self.feed_list(TWO + option + CRLF)
                if not option:
                    session.wait_for(BANNERS["tonvale"])
                wait_until_opening(session.process.pid)  # the list again, for the pick
                self.break_key(session)
                self.feed_list(TWO + option + CRLF)
                result = session.finish()
                self.assertQuietStreams(result)
                self.assertEqual(result.terminal, b"" if option else BANNER)
                self.assertEqual(result.files["tonvale.bat"],
                                 b"@copy b.wav tonvale.wav" + (b" /Q" if option else b"") + CRLF)


if __name__ == "__main__":
    unittest.main()
