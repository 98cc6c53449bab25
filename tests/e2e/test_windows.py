"""The Windows programs under Wine: the same cases as on Linux, byte for byte
in the files. Without a console the texts go to standard error as plain
text, which is how a scheduled task runs them."""

import errno
import os
import random
import re
import shutil
import signal
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import test_errors
import test_login
import test_repeat
import test_run
import test_sound
import test_toncheck
import test_tonlist
import subprocess

from harness import (BANNERS, CRLF, PROGRAMS, RUNNER, WINE_RUN, FolderTest, crlf_lines, give, ordinary_user, pcm_wav,
                     expected_choice, run_batch_file,
                     plain_env, read_folder, report, run_without_terminal, shares, slow,
                     tick_script)

PLATFORMS = ("windows",)

NOBODY = 65534

# The Win32 error for each errno the Linux cases inject, giving the same
# error number.
WIN32_ERROR = {
    errno.EMFILE: 4,    # ERROR_TOO_MANY_OPEN_FILES
    errno.EIO: 30,      # ERROR_READ_FAULT
    errno.ENOSPC: 112,  # ERROR_DISK_FULL
    errno.EROFS: 19,    # ERROR_WRITE_PROTECT
}


def windows_env(env):
    env = dict(env)
    if "ROTATION_TEST_FAULT" in env:
        call, k, code = env["ROTATION_TEST_FAULT"].split(":")
        env["ROTATION_TEST_FAULT"] = f"{call}:{k}:{WIN32_ERROR[int(code)]}"
    return env


@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsRuns(FolderTest):
    def run_plain(self, program, env=None, ticks=None):
        done = run_without_terminal(program, self.folder, windows_env(env or {}), ticks=ticks)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        return done.stderr

    def files(self):
        return read_folder(self.folder)

    def test_command_file_and_banner(self):
        for program, list_file, expected in test_run.CommandFileAndBanner.CASES:
            with self.subTest(program=program, list_file=list_file):
                self.setUp()
                self.write(program + ".dat", list_file)
                self.write(program + ".bat", b"@copy a.wav x\r\n")
                shown = self.run_plain(program, ticks="1")
                quiet = expected.endswith(b" /Q\r\n")
                self.assertEqual(shown, b"" if quiet else BANNERS[program] + CRLF)
                self.assertEqual(self.files()[program + ".bat"], expected)
                self.assertEqual(self.files()[program + ".dat"], list_file)

    def test_names_without_regard_to_case(self):
        self.write("TONVALE.DAT", test_run.TWO + crlf_lines(b"", b"quiet"))
        self.write("TonVale.Bat", b"@copy a.wav x\r\n")
        self.assertEqual(self.run_plain("tonvale", ticks="1"), b"")
        self.assertEqual(self.files(), {"TONVALE.DAT": test_run.TWO + crlf_lines(b"", b"quiet"),
                                        "TonVale.Bat": b"@copy b.wav tonvale.wav /Q\r\n"})

    def test_worked_draws(self):
        for tick, entries, expected in (("1", [b"one", b"two"], b"two"),
                                        ("1000000", [b"e1", b"e2", b"e3", b"e4", b"e5"], b"e3")):
            with self.subTest(tick=tick):
                self.setUp()
                self.write("tonvix.dat", crlf_lines(*entries, b"end", b"", b"quiet"))
                self.write("tonvix.bat", b"@copy none x\r\n")
                self.assertEqual(self.run_plain("tonvix", ticks=tick), b"")
                self.assertEqual(self.files()["tonvix.bat"], b"@copy " + expected + b" tonvix.wav /Q\r\n")

    def test_previous_choice(self):
        for entries, old, previous in test_repeat.PreviousChoice.CASES:
            start = 1
            with self.subTest(entries=entries, old=old):
                self.setUp()
                self.write("tonvale.dat", crlf_lines(*entries, b"end", b"", b"quiet"))
                self.write("tonvale.bat", old)
                self.assertEqual(self.run_plain("tonvale", ticks=tick_script(start)), b"")
                expected = expected_choice(entries, previous, start)
                self.assertEqual(self.files()["tonvale.bat"], test_repeat.command_line(expected))

    def test_a_clock_that_stands_still_ends_the_redraws(self):
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
        self.write("tonvale.bat", test_repeat.command_line(b"b.wav"))
        self.assertEqual(self.run_plain("tonvale", ticks="1"), b"")
        self.assertEqual(self.files()["tonvale.bat"], test_repeat.command_line(b"a.wav"))

    def test_every_error_location(self):
        covered = set()
        for location, list_file, old, program, env, number, banner, after in test_errors.ErrorStops.CASES:
            with self.subTest(location=location, env=env, list_file=list_file):
                self.setUp()
                test_errors.ErrorStops.place(self, "tonvale.dat", list_file)
                test_errors.ErrorStops.place(self, "tonvale.bat", old)
                shown = self.run_plain(program, env)
                self.assertEqual(shown, (BANNERS["tonvale"] + CRLF if banner else b"") + CRLF
                                 + report(number, location))
                files = self.files()
                self.assertEqual(files.get("tonvale.bat"), None if after == "dir" else after)
                self.assertLessEqual(set(files), {"tonvale.dat", "tonvale.bat"})
                covered.add(location)
        self.assertEqual(covered, set(range(1, 19)))

    def test_a_read_only_command_file_is_left_alone(self):
        self.write("tonvale.dat", test_errors.TWO + CRLF)
        self.write("tonvale.bat", test_errors.OLD)
        os.chmod(self.path("tonvale.bat"), 0o444)  # Wine's read-only attribute
        # Wine lets root write a read-only file, so this runs as an ordinary
        # user, with a Wine prefix of that user's own.
        user = ordinary_user()
        env = {}
        if user is not None:
            home = tempfile.mkdtemp(prefix="rotation-wine-user-")
            self.addCleanup(shutil.rmtree, home, True)
            give(home, user)
            os.chmod(self.folder, 0o777)
            # Its own TMPDIR too: the suite's may be one that only root writes.
            env = {"HOME": home, "TMPDIR": home, "WINEPREFIX": os.path.join(home, "prefix")}
        done = run_without_terminal("tonvale", self.folder, user=user, env=env)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr, BANNERS["tonvale"] + CRLF + CRLF + report(75, 15))
        self.assertEqual(self.files()["tonvale.bat"], test_errors.OLD)

    def attributes(self, name):
        """The attribute letters cmd's attrib shows for a file, or sets them."""
        done = subprocess.run([WINE_RUN, "cmd", "/c", "attrib", name], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(),
                              timeout=120)
        return set(done.stdout.decode(errors="replace").split("Z:")[0]) - set(" ")

    def set_attribute(self, name, letter):
        subprocess.run([WINE_RUN, "cmd", "/c", "attrib", "+" + letter, name], cwd=self.folder,
                       stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(), timeout=120)
        self.assertIn(letter.upper(), self.attributes(name))

    def test_toncheck_fixes_are_in_cmds_own_words(self):
        # The fix for a missing or empty command file, given for a folder
        # whose name needs quoting, run literally by cmd, fixes the folder.
        for command_file in (None, b""):
            with self.subTest(command_file=command_file):
                self.setUp()
                os.mkdir(self.path("my sounds"))
                self.write("my sounds/tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""))
                for name in ("a.wav", "b.wav"):
                    self.write("my sounds/" + name, pcm_wav(name.encode()))
                if command_file is not None:
                    self.write("my sounds/tonvale.bat", command_file)
                done = self.companion("toncheck", "my sounds")
                self.assertEqual(done.returncode, 1)
                commands = re.findall(rb"^ *run: (.*?)\r?$", done.stdout, re.M)
                self.assertEqual(commands, [b'echo @copy none tonvale.wav> "my sounds\\tonvale.bat"'])
                # Typed into cmd, as a user gives it: on the command line of
                # /c it would be quoted again on its way through Wine.
                fixed = subprocess.run([WINE_RUN, "cmd"], cwd=self.folder,
                                       input=commands[0] + b"\r\nexit\r\n",
                                       capture_output=True, env=plain_env(), timeout=120)
                self.assertEqual(fixed.returncode, 0, fixed.stdout)
                self.assertEqual(read_folder(self.path("my sounds"))["tonvale.bat"],
                                 b"@copy none tonvale.wav\r\n")
                done = self.companion("toncheck", "--quiet", "my sounds")
                self.assertEqual((done.returncode, done.stdout), (0, b""))

    def test_hidden_and_system_files_keep_their_attributes(self):
        # The command file and toncopy's target are replaced by new files,
        # which take the old ones' attributes.
        for letter in ("h", "s"):
            with self.subTest(attribute=letter):
                self.setUp()
                self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
                self.write("tonvale.bat", b"@copy a.wav x\r\n")
                self.write("b.wav", b"new sound")
                self.write("tonvale.wav", b"old sound")
                self.set_attribute("tonvale.bat", letter)
                self.set_attribute("tonvale.wav", letter)
                self.assertEqual(self.run_plain("tonvale", ticks="1"), b"")
                self.assertEqual(self.files()["tonvale.bat"], b"@copy b.wav tonvale.wav /Q\r\n")
                done = self.companion("toncopy")
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(self.files()["tonvale.wav"], b"new sound")
                for name in ("tonvale.bat", "tonvale.wav"):
                    self.assertIn(letter.upper(), self.attributes(name), name)
                self.assertEqual(set(self.files()),
                                 {"tonvale.dat", "tonvale.bat", "b.wav", "tonvale.wav"})

    def test_symbolic_links_are_followed(self):
        # The command file and toncopy's target are replaced where their
        # links lead; the links stay.
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
        self.write("b.wav", b"new sound")
        os.mkdir(self.path("real"))
        self.write("real/tonvale.bat", b"@copy a.wav x\r\n")
        self.write("real/tonvale.wav", b"old sound")
        for name in ("tonvale.bat", "tonvale.wav"):
            os.symlink("real/" + name, self.path(name))
        self.assertEqual(self.run_plain("tonvale", ticks="1"), b"")
        done = self.companion("toncopy")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read_folder(self.path("real")),
                         {"tonvale.bat": b"@copy b.wav tonvale.wav /Q\r\n",
                          "tonvale.wav": b"new sound"})
        for name in ("tonvale.bat", "tonvale.wav"):
            self.assertTrue(os.path.islink(self.path(name)), name)

    def companion(self, name, *arguments):
        return subprocess.run([RUNNER, PROGRAMS[name], *arguments], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(),
                              timeout=120)

    def test_toncopy_carries_out_a_quiet_command_file(self):
        sound = bytes(range(256)) * 64
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"snd\\", b"quiet"))
        self.write("tonvale.bat", b"@copy a.wav x\r\n")
        self.write("b.wav", sound)
        os.mkdir(self.path("snd"))
        self.write("snd/tonvale.wav", b"old")
        self.assertEqual(self.run_plain("tonvale", ticks="1"), b"")
        self.assertEqual(self.files()["tonvale.bat"], b"@copy b.wav snd\\tonvale.wav /Q\r\n")
        done = self.companion("toncopy", "TONVALE.BAT")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        self.assertEqual(read_folder(self.path("snd")), {"tonvale.wav": sound})
        self.write("tonvale.bat", b"@copy gone.wav snd\\tonvale.wav /Q\r\n")
        done = self.companion("toncopy")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'toncopy: tonvale.bat: the source "gone.wav" does not exist', done.stderr)
        self.assertEqual(read_folder(self.path("snd")), {"tonvale.wav": sound})

    def test_toncheck_predicts_the_stop_and_passes_a_clean_folder(self):
        # /? is the help on Windows, for both companions.
        for name in ("toncheck", "toncopy"):
            done = self.companion(name, "/?")
            self.assertEqual((done.returncode, done.stderr), (0, b""), name)
            self.assertIn(b"Usage: " + name.encode(), done.stdout)
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""))
        done = self.companion("toncheck")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'"Error 53  at pgm-ctr: 6"', done.stdout)
        self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
        self.write("a.wav", pcm_wav(b"a"))
        self.write("b.wav", pcm_wav(b"b"))
        done = self.companion("toncheck", "--quiet")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        # Windows' own cmd.exe documents no /Q: a quiet list is a warning here.
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
        done = self.companion("toncheck", "--quiet")
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"does not document: run the command file with `toncopy tonvale.bat`",
                      done.stdout)


@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsTonlist(test_tonlist.Setup, FolderTest):
    def test_tonlist_sets_a_folder_up(self):
        # A few rows of the Linux table, with names Windows allows; the
        # command file is carried out by toncopy.exe and by cmd itself.
        rows = [
            ({"b.wav": None, "A.WAV": None, "c.Ogg": None}, ["A.WAV", "b.wav", "c.Ogg"], []),
            ({"ok1.wav": None, "ok2.wav": None, "my song.wav": None, "50%.wav": None,
              "rock&roll.mp3": None, "hey!.wav": None}, ["ok1.wav", "ok2.wav"],
             ["50%.wav", "hey!.wav", "my song.wav", "rock&roll.mp3"]),
        ]
        for files, entries, left_out in rows:
            with self.subTest(files=sorted(files)):
                self.setUp()
                self.lay_out(files)
                done = self.program("tonlist")
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                for name in left_out:
                    self.assertIn(b'left out "' + name.encode() + b'": ', done.stdout)
                self.assertEqual(read_folder(self.folder)["tonvale.dat"],
                                 crlf_lines(*[e.encode() for e in entries], b"end", b"", b""))
                self.assertEqual(read_folder(self.folder)["tonvale.bat"], b"@copy none tonvale.wav\r\n")
                self.check_the_whole_login("tonvale", entries, "tonvale.wav")
                self.write("tonvale.wav", b"old")
                done = run_batch_file(self.folder, "tonvale.bat")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn(read_folder(self.folder)["tonvale.wav"],
                              [test_tonlist.sound(name) for name in entries])


PROBE = os.environ.get("ROTATION_PLATFORM_PROBE_BIN")
BIG = 40 * 1024 * 1024


def leftovers(folder):
    """What a replacement may leave: its own ~NAME.PID-N.new, ReplaceFile's
    rf*.tmp."""
    return sorted(n for n in os.listdir(folder)
                  if (n.startswith("~") and n.endswith(".new"))
                  or (n.lower().startswith("rf") and n.lower().endswith(".tmp")))


def leftovers_after_the_end(folder, timeout=5):
    """The leftovers once Wine's server has closed a dead program's handles,
    which it does a moment after the process is gone."""
    deadline = time.monotonic() + timeout
    while True:
        found = leftovers(folder)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.02)


def windows_start(program, folder, *arguments, env=None):
    return subprocess.Popen([RUNNER, program, *arguments], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=plain_env(env), start_new_session=True)


@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsNothingLost(FolderTest):
    """The replacement as Windows users and Wine meet it: endings, a file
    another program holds, a folder deep enough to pass the path limit."""

    def windows(self, program, *arguments, folder=None, env=None, timeout=120):
        return subprocess.run([RUNNER, PROGRAMS.get(program, program), *arguments],
                              cwd=folder or self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=plain_env(env), timeout=timeout)

    def test_every_ending_wine_delivers_leaves_the_old_target_and_no_new_file(self):
        # What Wine makes of a Linux signal: SIGINT is a Ctrl+C event, which
        # toncopy does not catch; SIGTERM and SIGHUP end the process as the
        # kernel does, as SIGKILL does, with no event a Windows program could
        # see; SIGQUIT ends it from inside Wine. In every case the new file
        # goes when Wine's server closes the dead program's handles.
        old = pcm_wav(b"old sound")
        sound = pcm_wav(bytes(range(256)) * (BIG // 256))
        self.write("big.wav", sound)
        self.write("tonvale.bat", b"@copy big.wav tonvale.wav\r\n")
        caught = {}
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                              signal.SIGKILL):
            name = signal.Signals(signal_number).name
            with self.subTest(signal=name):
                for attempt in range(10):
                    self.write("tonvale.wav", old)
                    copying = windows_start(PROGRAMS["toncopy"], self.folder)
                    deadline = time.monotonic() + 30
                    seen = False
                    while copying.poll() is None and time.monotonic() < deadline:
                        if leftovers(self.folder):
                            seen = True
                            break
                        time.sleep(0.001)
                    if seen:
                        # A moment into its life: the instant of its making,
                        # before it is marked to go, is the kill loop's.
                        time.sleep(0.005)
                        os.kill(copying.pid, signal_number)
                    copying.communicate(timeout=60)
                    if seen:
                        break
                self.assertTrue(seen, "the new file was never seen")
                caught[name] = copying.returncode
                self.assertEqual(leftovers_after_the_end(self.folder), [])
                self.assertIn(read_folder(self.folder)["tonvale.wav"], (old, sound))
                self.assertEqual(set(os.listdir(self.folder)), {"big.wav", "tonvale.bat", "tonvale.wav"})
        print(f"\ntoncopy.exe ended while its new file existed, exit status by signal: {caught}")

    def hold(self, name, sharing, seconds):
        holder = subprocess.Popen([RUNNER, PROBE, "hold", name, sharing, str(seconds)],
                                  cwd=self.folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=plain_env())
        self.assertEqual(holder.stdout.readline().rstrip(), b"held")
        self.addCleanup(holder.wait, 60)
        return holder

    @unittest.skipUnless(PROBE, "no probe built")
    def test_a_file_another_program_holds_keeps_its_place_and_nothing_is_left(self):
        # Held without delete sharing for longer than the second the rename
        # is tried: the run stops at 18 with the old line, the copy is
        # refused with the old target, and neither leaves a file beside it.
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"))
        self.write("tonvale.bat", b"@copy a.wav x\r\n")
        self.hold("tonvale.bat", "readwrite", 4)
        done = run_without_terminal("tonvale", self.folder, ticks="1")
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual(done.stderr, CRLF + report(75, 18))
        self.assertEqual(read_folder(self.folder),
                         {"tonvale.dat": crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet"),
                          "tonvale.bat": b"@copy a.wav x\r\n"})
        # A player holding the target with every sharing: Windows' POSIX
        # rename replaces it; Wine refuses any rename over an open file.
        self.write("tonvale.bat", b"@copy b.wav tonvale.wav\r\n")
        self.write("b.wav", b"new sound")
        self.write("tonvale.wav", b"old sound")
        self.hold("tonvale.wav", "all", 4)
        done = self.windows("toncopy")
        target = read_folder(self.folder)["tonvale.wav"]
        if done.returncode == 0:
            self.assertEqual(target, b"new sound")
        else:
            self.assertIn(b"the target is unchanged", done.stderr)
            self.assertEqual(target, b"old sound")
        self.assertEqual(leftovers(self.folder), [])

    def deep_folder(self, length):
        """A folder below the test's whose Linux path is `length` bytes
        long (Wine's Z: in front of it)."""
        path = self.folder
        while len(path) < length:
            path = os.path.join(path, "d" * min(100, length - len(path) - 1))
        os.makedirs(path)
        self.assertEqual(len(path), length)
        return path

    def test_a_folder_too_deep_for_a_new_name_still_rotates(self):
        # 232 bytes: Z:\...\tonvale.bat fits the 260 of MAX_PATH, a new
        # file's name beside it does not. The run rewrites in place, as
        # toncheck says it does; toncopy too.
        deep = self.deep_folder(232)
        entries = crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"")
        with open(os.path.join(deep, "tonvale.dat"), "wb") as f:
            f.write(entries)
        for name in ("a.wav", "b.wav"):
            with open(os.path.join(deep, name), "wb") as f:
                f.write(pcm_wav(name.encode()))
        with open(os.path.join(deep, "tonvale.bat"), "wb") as f:
            f.write(b"@copy a.wav tonvale.wav\r\n")
        with open(os.path.join(deep, "tonvale.wav"), "wb") as f:
            f.write(b"old")
        checked = self.windows("toncheck", folder=deep)
        self.assertIn(b"a run succeeds and rewrites tonvale.bat in place, because no new name "
                      b"beside it fits within the system's path limit", checked.stdout)
        inode = os.stat(os.path.join(deep, "tonvale.bat")).st_ino
        for start in (1, 2, 3):
            done = run_without_terminal("tonvale", deep, ticks=tick_script(start))
            self.assertEqual((done.returncode, done.stdout), (0, b""))
            self.assertEqual(done.stderr, BANNERS["tonvale"] + CRLF)
            line = read_folder(deep)["tonvale.bat"]
            self.assertIn(line, (b"@copy a.wav tonvale.wav\r\n", b"@copy b.wav tonvale.wav\r\n"))
        self.assertEqual(os.stat(os.path.join(deep, "tonvale.bat")).st_ino, inode)
        done = self.windows("toncopy", folder=deep)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        source = line.split(b" ")[1].decode()
        self.assertEqual(read_folder(deep)["tonvale.wav"], pcm_wav(source.encode()))
        self.assertEqual(set(os.listdir(deep)),
                         {"tonvale.dat", "tonvale.bat", "tonvale.wav", "a.wav", "b.wav"})

    def test_names_windows_cannot_reach_leave_the_rest_of_the_folder(self):
        # Made on the Linux side: names the ANSI interface cannot spell or
        # that Windows refuses, and sounds named as devices. tonlist lists the
        # rest, nothing hangs on a port, toncopy reads no device. Wine reads
        # the Linux names in UTF-8, as a user's desktop has them.
        utf8 = {"LANG": "C.UTF-8"}
        good = {"a.wav": pcm_wav(b"a"), "b.wav": pcm_wav(b"b")}
        odd = {"notes?.txt": 2, "日本.wav": 1, "ł.wav": 1, "end.wav.": 3,
               "aux.wav": 4, "COM1.wav": 4, "nul.wav": 4, "Con": 4}
        for name, data in good.items():
            self.write(name, data)
        for name in odd:
            self.write(name, pcm_wav(name.encode()))
        if PROBE:
            listed = self.windows(PROBE, "entries", env=utf8)
            troubles = {}
            for row in listed.stdout.split(b"\n"):
                if row:
                    name, number = row.split(b"\t")
                    troubles[name] = int(number)
            self.assertEqual(sorted(troubles.values()), sorted([0, 0, *odd.values()]))
            self.assertEqual(troubles[b"aux.wav"], 4)
            self.assertEqual(troubles[b"notes?.txt"], 2)
            self.assertEqual(troubles[b"??.wav"], 1)
        done = self.windows("tonlist", env=utf8, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read_folder(self.folder)["tonvale.dat"],
                         crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""))
        for device in (b"aux.wav", b"COM1.wav", b"nul.wav"):
            self.assertIn(b'left out "' + device + b'"', done.stdout)
        for source in (b"AUX", b"com1.wav", b"nul.wav"):
            with self.subTest(source=source):
                self.write("tonvale.bat", b"@copy " + source + b" tonvale.wav\r\n")
                self.write("tonvale.wav", b"old")
                done = self.windows("toncopy", env=utf8, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"is not a regular file", done.stderr)
                self.assertEqual(read_folder(self.folder)["tonvale.wav"], b"old")
                self.assertIn(self.windows("toncheck", env=utf8, timeout=60).returncode, (0, 1))


def windows_folder(folder):
    """A Linux folder's name as Wine gives it to a Windows program, written
    out in full: on the drive Z:, which is the Linux root."""
    return "Z:" + folder.replace("/", "\\")


# Wine reads the Linux names in UTF-8, as a user's desktop has them.
UTF8 = {"LANG": "C.UTF-8"}
DEVICE = b"Windows takes its name for a device"


@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsTraps(FolderTest):
    """Windows' own traps as the companions tell them, each tried as its
    finding was: names Windows takes for devices, names the code page cannot
    spell or Windows refuses, names cmd reads in another code page, paths
    past the path limit, and what a replacement in the making leaves."""

    def windows(self, program, *arguments, timeout=60):
        return subprocess.run([RUNNER, PROGRAMS[program], *arguments], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              env=plain_env(UTF8), timeout=timeout)

    def test_tonlist_tells_each_name_it_cannot_list_and_lists_the_rest(self):
        # Every file holds a sound the players play: only the name decides.
        said = {
            "aux.wav": b'left out "aux.wav": ' + DEVICE,
            "COM1.wav": b'left out "COM1.wav": ' + DEVICE,
            "nul.wav": b'left out "nul.wav": ' + DEVICE,
            "Con": b'left out "Con": ' + DEVICE,
            "conout$.ogg": b'left out "conout$.ogg": ' + DEVICE,
            "notes?.txt": b'left out "notes?.txt": its name holds a character Windows refuses',
            "日本.wav": b'left out "??.wav": its name holds a character that code page 1252 '
                      b"cannot spell",
            "end.wav.": b'left out "end.wav.": its name ends in a dot or a blank',
            "~a.wav.1234-0.new": b'left out "~a.wav.1234-0.new": a new file that tonvale',
            ".b.wav.77-2.new": b'left out ".b.wav.77-2.new": a new file that tonvale',
            "rf1a2b.tmp": b'left out "rf1a2b.tmp": a new file that tonvale',
            # Every rf*.tmp, as tonlist(1) says.
            "rf.tmp": b'left out "rf.tmp": a new file that tonvale',
            "rfXYZ.tmp": b'left out "rfXYZ.tmp": a new file that tonvale',
            "rf12345.tmp": b'left out "rf12345.tmp": a new file that tonvale',
            "AUX": b'left out "AUX": ' + DEVICE,
            # cmd's copy joins files at a +, and parts names at a ; or =.
            "a+b.wav": b'left out "a+b.wav": one of cmd\'s special characters',
            "c;d.wav": b'left out "c;d.wav": one of cmd\'s special characters',
            "e=f.wav": b'left out "e=f.wav": one of cmd\'s special characters',
            "É.wav": b'note: "\\xc9.wav" is listed; cmd reads a command file in code page 437, '
                     b"where its bytes outside ASCII spell another name than in code page 1252",
        }
        for name in ["a.wav", "b.wav", *said]:
            self.write(name, pcm_wav(name.encode()))
        done = self.windows("tonlist")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        for name, words in said.items():
            with self.subTest(name=name):
                self.assertIn(words, done.stdout)
        for misleading in (b"not sound data", b"does not exist", b"Invalid handle",
                           b"not a regular file"):
            self.assertNotIn(misleading, done.stdout)
        # The ANSI byte of the name, as toncopy opens it.
        self.assertEqual(read_folder(self.folder)["tonvale.dat"],
                         crlf_lines(b"a.wav", b"b.wav", b"\xc9.wav", b"end", b"", b""))
        # toncheck tells every name that tonlist left out for its name, a
        # file in the making aside (--all: every one named).
        checked = self.windows("toncheck", "--all")
        for name, words in said.items():
            if words.startswith(b"left out ") and b"a new file that" not in words:
                with self.subTest(toncheck=name):
                    self.assertIn(b'"' + words.split(b'"')[1] + b'"', checked.stdout)

    def test_toncheck_says_what_toncopy_and_cmd_do_with_each_trap(self):
        here = len(windows_folder(self.folder)) + 1
        # A folder whose name brings the target's path, written out in
        # full, to 262 characters; another the source's, to 261.
        far = "t" * (262 - here - len("\\tonvale.wav"))
        deep = "s" * (261 - here - len("\\a.wav"))
        sound = pcm_wav(b"drawn")
        # what, the files beside a.wav and b.wav, the entry drawn (its
        # sound is `sound`), the directory line, what toncheck says of it,
        # whether toncopy copies, what cmd leaves in the target (None: cmd
        # would hang on a port, and is not run)
        rows = [
            ("a sound named as a port", {"com1.wav": sound}, b"com1.wav", b"",
             b"warning: entry 1: Windows takes the name for a device", False, None),
            ("a sound named as the null device", {"nul.wav": sound}, b"nul.wav", b"",
             b"warning: entry 1: Windows takes the name for a device", False, b""),
            ("a name cmd reads in another code page", {"É.wav": sound}, b"\xc9.wav", b"",
             b"warning: entry 1: bytes outside ASCII in the name", True, b"old"),
            ("a folder cmd reads in another code page", {"dé/": None, "a.wav": sound}, b"a.wav",
             b"d\xe9\\", b"warning: the directory line holds bytes outside ASCII", True, b"old"),
            ("a target past the path limit", {far + "/": None, "a.wav": sound}, b"a.wav",
             far.encode() + b"\\",
             (b"warning: the directory line gives a target whose path, written out in full, "
              b"passes the system's path limit",
              b"for each of the 2 entries, rewriting \"" + far.encode() + b"\\\\tonvale.wav\" in "
              b"place, because no new name beside it fits within the system's path limit."),
             True, b"old"),
            ("a source past the path limit", {deep + "/": None, deep + "/a.wav": sound},
             deep.encode() + b"\\a.wav", b"",
             b"warning: entry 1: the source's path, written out in full, passes the system's "
             b"path limit", True, b"old"),
            ("a target named as a device", {"a.wav": sound}, b"a.wav", b"aux.",
             b"warning: the directory line makes a device of the target", False, None),
            ("a device's name alone", {"AUX": sound}, b"AUX", b"",
             b"warning: entry 1: Windows takes the name for a device", False, None),
            ("a device's name and a trailing dot", {"a.wav": sound}, b"aux.wav.", b"",
             b"warning: entry 1: Windows takes the name for a device", False, None),
            # cmd's copy joins files at a +, and parts names at a ; or =.
            ("a name with a +", {"a+b.wav": sound}, b"a+b.wav", b"",
             b"warning: entry 1: one of cmd's special characters (% & ^ | < > ( ) ! + ; =)",
             True, None),
            ("a name with a ;", {"c;d.wav": sound}, b"c;d.wav", b"",
             b"warning: entry 1: one of cmd's special characters", True, b"old"),
            ("a name with a =", {"e=f.wav": sound}, b"e=f.wav", b"",
             b"warning: entry 1: one of cmd's special characters", True, b"old"),
            # The programs read the list in the ANSI code page.
            ("a hand-written UTF-8 entry", {"É.wav": sound}, "É.wav".encode(), b"",
             b"they are UTF-8, which names a file that is here: write the list in code page 1252",
             b'the source "\xc3\x89.wav" does not exist', None),
        ]
        for what, files, entry, directory, words, copies, by_cmd in rows:
            with self.subTest(what):
                self.setUp()
                self.write("a.wav", pcm_wav(b"a"))
                self.write("b.wav", pcm_wav(b"b"))
                for name, data in files.items():
                    if name.endswith("/"):
                        os.mkdir(self.path(name))
                    else:
                        self.write(name, data)
                # The target as Wine finds it: the ANSI byte É is é here.
                target = os.path.join(self.folder, (directory + b"tonvale.wav").decode("latin-1")
                                      .replace("\\", "/").replace("\xe9", "é"))
                if os.path.isdir(os.path.dirname(target)):
                    with open(target, "wb") as f:
                        f.write(b"old")
                self.write("tonvale.dat", crlf_lines(entry, b"b.wav", b"end", directory, b""))
                line = b"@copy " + entry + b" " + directory + b"tonvale.wav\r\n"
                self.write("tonvale.bat", line)
                checked = self.windows("toncheck")
                for said in words if isinstance(words, tuple) else (words,):
                    self.assertIn(said, checked.stdout)
                self.assertEqual(checked.returncode, 0 if copies is True else 1, checked.stdout)
                done = self.windows("toncopy")
                self.assertEqual(done.returncode, 0 if copies is True else 1, done.stderr)
                if copies is True:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), sound)
                else:
                    self.assertIn(copies or b"is not a regular file: " + DEVICE, done.stderr)
                if by_cmd is not None:
                    with open(target, "wb") as f:
                        f.write(b"old")
                    run_batch_file(self.folder, "tonvale.bat", env=UTF8)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), by_cmd)
                self.assertEqual(leftovers(self.folder), [])


@slow
@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsKillLoop(FolderTest):
    """tonvale.exe and toncopy.exe (with large sounds) killed at random
    moments, by SIGKILL and by SIGTERM, as a user's session ending kills
    them: the command file and the target are old or new after every kill,
    never missing, never torn; what is left beside them is counted by the
    ending."""
    KILLS = int(os.environ.get("ROTATION_WINE_KILLS", "200"))  # of each signal
    SEED = int(os.environ.get("ROTATION_KILL_SEED", "20261226"))
    # Past this the loop starts no more kills: it ends well within CI's limit.
    SECONDS = float(os.environ.get("ROTATION_WINE_KILL_SECONDS", "600"))
    SOUND = 40 * 1024 * 1024
    ENTRIES = [b"e%d.wav" % n for n in range(1, 6)]
    # ctest's limit: the loop's own bound, and the set-up and the last kills
    # on top.
    ctest_timeout = 900

    def line(self, entry):
        return b"@copy " + entry + b" tonvale.wav /Q\r\n"

    def lay_out(self, worker):
        run = os.path.join(self.folder, f"run{worker}")
        copy = os.path.join(self.folder, f"copy{worker}")
        os.mkdir(run)
        os.mkdir(copy)
        with open(os.path.join(run, "tonvale.dat"), "wb") as f:
            f.write(crlf_lines(*self.ENTRIES, b"end", b"", b"quiet"))
        with open(os.path.join(run, "tonvale.bat"), "wb") as f:
            f.write(self.line(self.ENTRIES[0]))
        sounds = {}
        for n, name in enumerate(("a.wav", "b.wav")):
            sounds[name] = pcm_wav(bytes([n + 1]) * self.SOUND)
            with open(os.path.join(copy, name), "wb") as f:
                f.write(sounds[name])
        with open(os.path.join(copy, "tonvale.wav"), "wb") as f:
            f.write(sounds["a.wav"])
        return run, copy, sounds

    @staticmethod
    def contents(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    @staticmethod
    def whole_new_file(folder, tail):
        """Whether a new file beside the one written ends in `tail`, the
        end of its content: all of it written (the room taken before the
        writes holds no such bytes)."""
        for name in leftovers(folder):
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    f.seek(0, os.SEEK_END)
                    if f.tell() >= len(tail):
                        f.seek(-len(tail), os.SEEK_END)
                        if f.read() == tail:
                            return True
            except OSError:
                pass
        return False

    def one_kill(self, program, folder, ending, moment, sounds):
        """Starts `program` in `folder` and sends `ending` at `moment`: so
        many seconds after the start, or ("new file", seconds) after its new
        file appeared. Says whether it was killed, whether its new file
        existed then, and what the file it writes became."""
        if program == "tonvale":
            path = os.path.join(folder, "tonvale.bat")
            before = self.contents(path)
            valid = {self.line(entry) for entry in self.ENTRIES}
            new_ones = valid - {before}
        else:
            path = os.path.join(folder, "tonvale.wav")
            before = self.contents(path)
            source = "b.wav" if before == sounds["a.wav"] else "a.wav"
            with open(os.path.join(folder, "tonvale.bat"), "wb") as f:
                f.write(b"@copy " + source.encode() + b" tonvale.wav\r\n")
            new_ones = {sounds[source]}
        started = windows_start(PROGRAMS[program], folder)
        aimed = False
        if isinstance(moment, tuple):
            # ("new file", s): s after the new file appears; ("whole", s): s
            # after it holds the whole content, which leaves only the flush,
            # the delete mark's removal and the rename.
            whole = moment[0] == "whole"
            tail = next(iter(new_ones))[-4096:]
            deadline = time.monotonic() + 60
            while started.poll() is None and time.monotonic() < deadline and \
                    not (self.whole_new_file(folder, tail) if whole else leftovers(folder)):
                time.sleep(0.0002)
            aimed = whole and started.poll() is None
            moment = moment[1]
        try:
            started.wait(moment)
        except subprocess.TimeoutExpired:
            pass
        killed = started.poll() is None
        with_new_file = False
        if killed:
            with_new_file = bool(leftovers(folder))
            os.kill(started.pid, ending)
            # Seen whole a moment before and still there: the kill fell
            # between the last write and the rename's end.
            if with_new_file and aimed:
                with_new_file = "whole"
        started.communicate(timeout=120)
        left = leftovers_after_the_end(folder, timeout=3)
        sizes = []
        for name in left:
            # How much of it was written tells which moment left it.
            sizes.append(f"{name} ({os.path.getsize(os.path.join(folder, name))} bytes)")
            os.remove(os.path.join(folder, name))
        left = sizes
        after = self.contents(path)
        outcome = ("missing" if after is None else "old" if after == before
                   else "new" if after in new_ones else "torn")
        return killed, with_new_file, outcome, left

    def test_kills_at_random_moments_leave_old_or_new_and_count_what_is_left(self):
        import concurrent.futures
        import threading
        rng = random.Random(self.SEED)
        # Each kill's own generator: the moments are the same for a seed
        # however the workers share the kills out.
        jobs = [(program, ending, rng.getrandbits(32))
                for ending in (signal.SIGKILL, signal.SIGTERM)
                for program in ("tonvale", "toncopy")
                for _ in range(self.KILLS // 2)]
        rng.shuffle(jobs)
        # As many at a time as there are processors (nproc), up to four.
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        workers = max(1, min(4, cores or 1))
        folders = [self.lay_out(worker) for worker in range(workers)]
        # Each program's usual time from start to end, the Wine start
        # included, with every worker busy, so that the moments fall across
        # the whole run.
        durations = {}
        for program in ("tonvale", "toncopy"):
            times = []
            for _ in range(2):
                begun = time.monotonic()
                runs = [windows_start(PROGRAMS[program], folder[0 if program == "tonvale" else 1])
                        for folder in folders]
                for started in runs:
                    started.communicate(timeout=120)
                    times.append(time.monotonic() - begun)
            durations[program] = sorted(times)[len(times) // 2]
        # How long a new file lives, about: a line, or 40 MB (under Wine).
        lives = {"tonvale": 0.003, "toncopy": 0.04}
        table = {}
        lock = threading.Lock()
        free = list(range(workers))
        deadline = time.monotonic() + self.SECONDS

        def run(job):
            program, ending, seed = job
            moments = random.Random(seed)
            with lock:
                worker = free.pop()
            try:
                run_folder, copy_folder, sounds = folders[worker]
                folder = run_folder if program == "tonvale" else copy_folder
                # Two in five kills at a moment anywhere in the run, as
                # many while its new file exists (found by watching the
                # folder), one in five aimed at the rename: within a
                # millisecond after the new file is seen whole; a run that
                # ended first is run again, earlier.
                aim = moments.random()
                if aim < 0.4:
                    moment = moments.uniform(0.0, 1.0) * durations[program]
                elif aim < 0.8:
                    moment = ("new file", moments.uniform(0.0, lives[program]))
                else:
                    moment = ("whole", moments.uniform(0.0, 0.001))
                ended_first = 0
                while time.monotonic() < deadline:
                    result = self.one_kill(program, folder, ending, moment, sounds)
                    if result[0] or ended_first == 10:
                        return job, ended_first, result
                    ended_first += 1
                    # A new file of a millisecond may pass unseen on a busy
                    # machine: then a moment late in the run.
                    if isinstance(moment, tuple) and ended_first < 3:
                        moment = (moment[0], moment[1] * 0.5)
                    elif isinstance(moment, tuple):
                        moment = moments.uniform(0.5, 1.0) * durations[program]
                    else:
                        moment *= moments.uniform(0.6, 0.95)
                return None
            finally:
                with lock:
                    free.append(worker)

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for done in pool.map(run, jobs):
                if done is None:
                    continue
                (program, ending, _), ended_first, (killed, with_new_file, outcome, left) = done
                row = table.setdefault((program, signal.Signals(ending).name),
                                       {"kills": 0, "with new file": 0, "at rename": 0,
                                        "left at rename": 0, "ended first": 0, "old": 0,
                                        "new": 0, "missing": 0, "torn": 0, "left": 0, "names": []})
                row["kills"] += killed
                row["with new file"] += bool(with_new_file)
                row["at rename"] += with_new_file == "whole"
                row["left at rename"] += len(left) if with_new_file == "whole" else 0
                row["ended first"] += ended_first + (not killed)
                row[outcome] += 1
                row["left"] += len(left)
                row["names"] += left
        kills = sum(row["kills"] for row in table.values())
        print(f"\n{kills} kills of {len(jobs)} (seed {self.SEED}, {workers} at a time; usual time "
              + ", ".join(f"{p} {d:.2f} s" for p, d in durations.items()) + ")")
        # "at rename": kills within a millisecond after the new file was
        # seen whole, with it still there (only the flush, the mark's
        # removal and the rename left); "left at rename": what those left.
        print(f"{'program':8} {'ending':8} {'kills':>5} {'with new file':>13} {'at rename':>9} "
              f"{'old':>4} {'new':>4} {'missing':>7} {'torn':>4} {'left':>4} "
              f"{'left at rename':>14} {'ended first':>11}")
        for (program, ending), row in sorted(table.items()):
            print(f"{program:8} {ending:8} {row['kills']:5} {row['with new file']:13} "
                  f"{row['at rename']:9} {row['old']:4} {row['new']:4} {row['missing']:7} "
                  f"{row['torn']:4} {row['left']:4} {row['left at rename']:14} "
                  f"{row['ended first']:11}" + (f"  {row['names'][:3]}" if row["names"] else ""))
        self.assertGreaterEqual(kills, len(jobs) // 4, "too few kills within the time")
        for key, row in table.items():
            self.assertEqual((row["missing"], row["torn"]), (0, 0), key)


# What toncheck says of cmd alone, for the entries it names: cmd's copy of
# a name Windows takes for a device hangs, so it is never run; one of cmd's
# special characters, a / or a control byte makes it copy something else.
CMD_TRAP = re.compile(rb"warning: entr(?:y|ies) ([\d, ]+)(?: and \d+ more \(toncheck --all names them\))?: (?:one of cmd's|a / in the"
                      rb" name|a control byte|Windows takes the name for a device)")
# Where toncheck says cmd's copy fails: it is run, and must leave the target.
CMD_FAILS = re.compile(rb"warning: entr(?:y|ies) ([\d, ]+)(?: and \d+ more \(toncheck --all names them\))?: (?:bytes outside "
                       rb"ASCII in the name|the source's path, written out in full, passes)")
CMD_FAILS_WHATEVER_IS_DRAWN = (b"warning: the directory line holds bytes outside ASCII",
                               b"warning: the directory line gives a target whose path")


def numbers_in(pattern, output):
    found = set()
    for numbers in pattern.findall(output):
        found |= {int(n) for n in numbers.replace(b",", b" ").split()}
    return found


def linux_name(name):
    """The Linux name of what a Windows name's bytes reach under Wine: each
    byte in the ANSI code page (1252), \\ a separator."""
    return name.decode("cp1252", errors="replace").replace("\\", "/")


def windows_trap_folder(rng, length):
    """A folder of Windows' own traps, for a folder whose full name under
    Wine is `length` characters long: entries that Windows takes for
    devices, that hold bytes cmd's code page reads otherwise, or whose path
    passes the path limit; a directory line that makes the target a device,
    leaves ASCII, or brings the target's path past the limit or just
    within it (where no new name beside it fits). Returns the files, as
    test_toncheck.generated_folder gives them."""
    end = len("\\tonvale.wav")
    far = "t" * (262 - length - end)    # the target's path: 262 characters
    edge = "e" * (259 - length - end)   # 259: the target fits, no new name beside it
    deep = "s" * (261 - length - len("\\a.wav"))  # a source's path: 261
    files = {"a.wav": pcm_wav(b"a"), "b.wav": pcm_wav(b"b"), "aux.wav": pcm_wav(b"aux"),
             "nul.wav": pcm_wav(b"nul"), "É.wav": pcm_wav("É".encode()),
             "été.ogg": pcm_wav("été".encode()), "日本.wav": pcm_wav("日本".encode()),
             "dé": "dir", far: "dir", edge: "dir", deep: "dir", deep + "/a.wav": pcm_wav(b"deep"),
             "a+b.wav": pcm_wav(b"a+b"), "c;d.wav": pcm_wav(b"c;d"), "e=f.wav": pcm_wav(b"e=f")}
    # Devices also with trailing dots and blanks, which Windows drops; and
    # what cmd's copy reads as joining files (+) or parting names (; =).
    pool = [b"a.wav", b"b.wav", b"aux.wav", b"NUL", b"com1.wav", b"nul.wav", b"Con.ogg",
            b"\xc9.wav", b"\xe9t\xe9.ogg", deep.encode() + b"\\a.wav", b"AUX", b"aux.wav.",
            b"aux.wav ", b"nul.wav. ", b"a+b.wav", b"c;d.wav", b"e=f.wav"]
    entries = rng.choices(pool, [6, 6, 1, 1, 1, 1, 1, 3, 2, 3, 1, 1, 1, 1, 2, 2, 2],
                          k=rng.randrange(2, 5))
    directory = rng.choices([b"", b"d\xe9\\", far.encode() + b"\\", edge.encode() + b"\\", b"nul."],
                            [8, 2, 3, 3, 1])[0]
    option = rng.choice([b"", b"", b"quiet"])
    files["tonvale.dat"] = crlf_lines(*entries, b"end", directory, option)
    files["tonvale.bat"] = rng.choices([test_toncheck.OLD, None, b"@copy b.wav tonvale.wav\r\n"],
                                       [6, 2, 2])[0]
    if rng.random() < 0.6:
        files[linux_name(directory + b"tonvale.wav")] = b"old"
    return files


@slow
@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsGeneratedFolders(FolderTest):
    """The generated folders of test_toncheck that Windows can hold, and
    folders of Windows' own traps (device names, names outside ASCII, paths
    at and past the path limit, some in a folder too deep for a new name),
    through toncheck.exe, tonvale.exe, toncopy.exe and Wine's cmd: toncheck's
    verdict on the run, the copy and cmd is theirs."""
    COUNT = int(os.environ.get("ROTATION_WINE_FOLDERS", "40"))
    SEED = int(os.environ.get("ROTATION_DIFFERENTIAL_SEED", "20261224"))

    def place(self, files, folder):
        for name, data in files.items():
            path = os.path.join(folder, name)
            if data == "dir":
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(data, str) and data.startswith("link to "):
                os.link(os.path.join(folder, data[len("link to "):]), path)
            elif data is not None:
                with open(path, "wb") as f:
                    f.write(data)

    def deep_folder(self, length):
        """A folder below the test's whose Linux path is `length` bytes."""
        path = self.folder
        while len(path) < length:
            path = os.path.join(path, "d" * min(100, length - len(path) - 1))
        os.makedirs(path)
        return path

    @staticmethod
    def windows_path(name, folder):
        """The file a Windows name reaches here: \\ and / alike, each part
        without regard to case, its bytes in the ANSI code page."""
        path = folder
        for part in linux_name(name).split("/"):
            if part in ("", "."):
                continue
            here = os.listdir(path) if os.path.isdir(path) else []
            path = os.path.join(path, next((n for n in sorted(here) if n == part), None)
                                or next((n for n in sorted(here) if n.lower() == part.lower()),
                                        part))
        return path

    @staticmethod
    def windows(*command, folder):
        return subprocess.run([RUNNER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=plain_env(UTF8), timeout=120)

    def test_toncheck_says_what_the_run_the_copy_and_cmd_do(self):
        rng = random.Random(self.SEED)
        disagreements = []
        count = dict.fromkeys(["folders", "with traps", "answered", "agreed", "copies",
                               "copies agreed", "by cmd", "cmd agreed", "cmd fails"], 0)
        while count["folders"] < self.COUNT:
            traps = rng.random() < 0.4
            deep = traps and rng.random() < 0.25
            if traps:
                self.setUp()
                folder = self.deep_folder(232) if deep else self.folder
                files = windows_trap_folder(rng, len(windows_folder(folder)))
            else:
                files, _, _ = test_toncheck.generated_folder(rng)
                # Devices, symbolic links and another user's pipe are the
                # Linux tests' own, and so is a target linked to the list.
                if any(data in ("null", "zero", "full", "link to tonvale.dat",
                                "pipe of another user") or
                       (isinstance(data, str) and data.startswith("symlink to "))
                       for data in files.values()):
                    continue
            count["folders"] += 1
            count["with traps"] += traps

            def fresh():
                """The folder laid out anew; its path stays the same."""
                self.setUp()
                here = self.deep_folder(232) if deep else self.folder
                self.place(files, here)
                return here

            folder = fresh()
            checked = self.windows(PROGRAMS["toncheck"], folder=folder)
            predicted = test_toncheck.prediction(checked.stdout)
            count["answered"] += not predicted.startswith("no verdict")
            folder = fresh()
            outcome = test_toncheck.run_outcome(folder)
            if predicted != outcome:
                disagreements.append((files, predicted, outcome))
                continue
            count["agreed"] += 1
            if outcome not in ("replaces", "rewrites in place"):
                continue
            drawn = test_toncheck.drawn_positions(checked.stdout, folder)
            if not drawn:
                continue
            refused, more = test_toncheck.copy_refusals(checked.stdout)
            says_fails = all(position in refused for position in drawn)
            if more and not says_fails:
                continue
            line = next(data for name, data in read_folder(folder).items()
                        if name.lower() == "tonvale.bat")
            words = line.rstrip(b"\r\n").split(b" ")
            source, target = words[1], words[2] if len(words) > 2 else b""
            done = self.windows(PROGRAMS["toncopy"], folder=folder)
            count["copies"] += 1
            if (done.returncode != 0) != says_fails or (checked.returncode == 0 and refused):
                disagreements.append((files, "toncopy", drawn, sorted(refused), done.returncode,
                                      done.stderr, checked.stdout[-500:]))
                continue
            count["copies agreed"] += 1
            if says_fails:
                continue
            # Where toncheck says cmd's copy fails, cmd leaves the target as
            # it was; where it warns of nothing of cmd's for the drawn entry
            # and the directory line, cmd copies it as toncopy does.
            fails = bool(numbers_in(CMD_FAILS, checked.stdout) & set(drawn)) or \
                any(warning in checked.stdout for warning in CMD_FAILS_WHATEVER_IS_DRAWN)
            trapped = numbers_in(CMD_TRAP, checked.stdout)
            if any(position in trapped for position in drawn):
                continue
            if not fails and (b"warning: the directory line holds" in checked.stdout or
                              b"warning: the run is quiet" in checked.stdout):
                continue
            folder = fresh()
            test_toncheck.run_outcome(folder)
            name = next(n for n in os.listdir(folder) if n.lower() == "tonvale.bat")
            ran = run_batch_file(folder, name, env=UTF8)
            count["by cmd"] += 1
            count["cmd fails"] += fails
            target_path = self.windows_path(target, folder)
            got = None
            if os.path.isfile(target_path):
                with open(target_path, "rb") as f:
                    got = f.read()
            with open(self.windows_path(source, folder), "rb") as f:
                wanted = f.read()
            if (got == wanted) == fails:
                disagreements.append((files, "cmd", line, fails, ran.returncode, ran.stdout,
                                      ran.stderr))
                continue
            count["cmd agreed"] += 1
        print(f"\n{count['folders']} generated folders under Wine (seed {self.SEED}), "
              f"{count['with traps']} of them of Windows' traps: toncheck.exe answered "
              f"{count['answered']} and agreed with tonvale.exe in {count['agreed']}; "
              f"{count['copies agreed']} of {count['copies']} copies by toncopy.exe and "
              f"{count['cmd agreed']} of {count['by cmd']} by cmd ({count['cmd fails']} where "
              f"cmd fails) as it said: {len(disagreements)} disagreements")
        for disagreement in disagreements[:10]:
            print(disagreement)
        self.assertEqual(disagreements[:5], [])


@slow
@unittest.skipUnless(RUNNER, "not a Windows build")
@unittest.skipUnless(test_sound.HAVE_SOX and shutil.which("pulseaudio") and shutil.which("parecord"),
                     "pulseaudio, pulseaudio-utils and sox hear what plays")
class WindowsPlay(FolderTest):
    """toncopy.exe --play through PlaySound, as the logon sound plays, Wine's
    sound going to a PulseAudio server of the test's own."""

    def test_a_pcm_wav_is_heard_and_ogg_data_is_refused_with_the_reason(self):
        pulse = test_sound.PulseAudio()
        self.addCleanup(pulse.end)
        # Long tones: Wine's PlaySound returns before its sound server has
        # played the last second or so, which the program's end then cuts.
        for name, frequency in test_sound.TONES.items():
            test_sound.tone(self.path(name), frequency, "-b", "16", seconds=2.5)
        test_sound.tone(self.path("other.ogg"), 500)
        env = plain_env(pulse.env)
        self.write("tonvale.bat", b"@copy mid.wav tonvale.wav\r\n")
        capture = self.path("heard.raw")
        recorder = pulse.record(capture)
        done = subprocess.run([RUNNER, PROGRAMS["toncopy"], "--play"], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)
        pulse.stop(recorder, capture)
        self.assertEqual((done.returncode, done.stdout), (0, b"copied mid.wav over tonvale.wav\r\n"
                                                         if b"\r\n" in done.stdout else
                                                         b"copied mid.wav over tonvale.wav\n"))
        heard = test_sound.recorded(capture)
        scores = {name: test_sound.correlation(heard, test_sound.samples_of(self.path(name)))
                  for name in test_sound.TONES}
        print(f"\ntoncopy.exe --play, heard: {scores}")
        self.assertGreaterEqual(scores["mid.wav"], 0.95, scores)
        self.assertLessEqual(max(scores["low.wav"], scores["high.wav"]), 0.3, scores)

        self.write("tonvale.bat", b"@copy other.ogg tonvale.wav\r\n")
        done = subprocess.run([RUNNER, PROGRAMS["toncopy"], "--play"], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'cannot play the target "tonvale.wav": it holds Ogg Vorbis data, which '
                      b"PlaySound does not play", done.stderr)
        self.assertIn(b"; the copy is done", done.stderr)


@slow
@unittest.skipUnless(RUNNER, "not a Windows build")
@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("parecord"),
                     "pulseaudio and pulseaudio-utils hear what plays")
class WindowsHeaderTable(FolderTest):
    """Every row of the unit tests' header table that is a whole file,
    played through PlaySound under Wine with no check of the programs'
    before it, Wine's sound going to a PulseAudio null sink of the test's
    own: a row the Windows build lists as it is (one both players take)
    must be heard. Each such row is heard to its end: none lasts longer than
    five seconds, and the probe waits after Wine's PlaySound returns, which
    it does before its sound server has played the last of it. What
    PlaySound makes of every other row, its own verdict beside it, is shown
    (ctest -V)."""
    ctest_timeout = 1800

    def test_each_row_playsound_takes_is_heard(self):
        if not PROBE:
            self.skipTest("no probe built")
        unit_tests = os.path.join(os.path.dirname(PROGRAMS["tonvale"]), "tests", "unit_tests.exe")
        if not os.path.exists(unit_tests):
            self.skipTest("the unit tests write the table's rows")
        rows = self.path("rows")
        os.mkdir(rows)
        # Wine reads a Unix path through its drive Z:.
        subprocess.run([RUNNER, unit_tests, "--gtest_filter=SoundFormat.EachPlayerReadsTheHeaderAsMeasured"],
                       env={**plain_env(), "ROTATION_SOUND_ROWS": "Z:" + rows.replace("/", "\\")}, check=True,
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
        with open(os.path.join(rows, "verdicts.tsv")) as f:
            table = [line.rstrip("\n").split("\t") for line in f]
        self.assertGreater(len(table), 50)
        pulse = test_sound.PulseAudio()
        self.addCleanup(pulse.end)
        env = plain_env(pulse.env)
        results = []
        # The first sound Wine plays into a new server, recorded by a new
        # recorder, may be lost while they start: the first row is played
        # once more before the table, and not counted.
        def play(name):
            capture = self.path(name + ".raw")
            recorder = pulse.record(capture)
            try:
                done = subprocess.run([RUNNER, PROBE, "play", os.path.join(rows, name), "1.5"], cwd=rows,
                                      stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
                status = done.returncode
            except subprocess.TimeoutExpired:
                status = "still playing"
            pulse.stop(recorder, capture)
            heard = max((abs(s) for s in test_sound.recorded(capture)), default=0) > 64
            os.remove(capture)
            return status, heard

        for name, what, linux, _, verdict in [table[0]] + table:
            listed = "taken" if linux == verdict == "taken" else "left out"
            status, heard = play(name)
            plays = 1
            # A sound of a tenth of a second is now and then lost under
            # Wine, whose PlaySound opens its device anew for each: a row
            # listed is played up to three times, and the table says how
            # often it took.
            while listed == "taken" and not heard and status == 0 and plays < 3:
                status, heard = play(name)
                plays += 1
            results.append((what, listed, verdict, status, f"{'heard' if heard else 'silent'}/{plays}"))
        results = results[1:]
        print("\nthe header table, played through PlaySound under Wine: the Windows build's verdict, "
              "PlaySound's own in the table, what was recorded/in how many plays, and the probe's status")
        for what, listed, verdict, status, heard in results:
            print(f"  {listed:8} | {verdict:8} | {heard:8} {str(status):13} | {what}")
        for what, listed, _, status, heard in results:
            if listed == "taken":
                with self.subTest(row=what):
                    self.assertEqual((status, heard.split("/")[0]), (0, "heard"))


@slow
@shares("wine-user-profile")
@unittest.skipUnless(RUNNER, "not a Windows build")
class WindowsLogin(FolderTest):
    """tonlogin.cmd in Wine's cmd: the Startup folder's route turned on,
    heard at a simulated logon (Wine's wscript runs the script it wrote),
    and turned off, the user's folder as it was. Wine's Task Scheduler
    takes a task but never starts one at a logon: of the task route, what
    tonlogin.cmd does is tried, not the logon."""

    def setUp(self):
        super().setUp()
        self.sounds = self.path("my (1) & sounds")
        os.mkdir(self.sounds)
        appdata = self.cmd("echo %APPDATA%").stdout.decode().strip()
        done = subprocess.run([WINE_RUN, "winepath", "-u", appdata], capture_output=True,
                              env=plain_env(), timeout=120)
        self.appdata = done.stdout.decode().strip()
        # A state left by a test that was killed is no test's.
        self.tonlogin("off")
        self.addCleanup(self.tonlogin, "off")

    def cmd(self, line):
        return subprocess.run([WINE_RUN, "cmd", "/c", line], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(),
                              timeout=120)

    def tonlogin(self, *args, env=None):
        return subprocess.run([WINE_RUN, "cmd", "/c", os.environ["ROTATION_TONLOGIN_BIN"], *args],
                              cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                              env=plain_env(env), timeout=120)

    def set_up_sounds(self, seconds=None):
        for name, frequency in test_sound.TONES.items():
            if seconds is None:
                with open(os.path.join(self.sounds, name), "wb") as f:
                    f.write(pcm_wav(name.encode()))
            else:
                test_sound.tone(os.path.join(self.sounds, name), frequency, "-b", "16",
                                seconds=seconds)
        with open(os.path.join(self.sounds, "tonvale.dat"), "wb") as f:
            f.write(crlf_lines(*[n.encode() for n in test_sound.TONES], b"end", b"", b"quiet"))
        with open(os.path.join(self.sounds, "tonvale.bat"), "wb") as f:
            f.write(b"@copy low.wav tonvale.wav /Q\r\n")

    def lines(self, done):
        return done.stdout.decode().replace("\r\n", "\n")

    def test_usage(self):
        for args in [(), ("frob",), ("on", "nowhere", "x"), ("on", "task"), ("off", "a", "b"),
                     ("status", "x")]:
            with self.subTest(args=args):
                done = self.tonlogin(*args)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertTrue(done.stderr.startswith(b"tonlogin: "), done.stderr)
                self.assertIn(b"Try 'tonlogin --help'.", done.stderr)
        for option in ("/?", "--help"):
            done = self.tonlogin(option)
            self.assertEqual(done.returncode, 0)
            self.assertTrue(done.stdout.startswith(b"Usage: tonlogin on ROUTE FOLDER [--at EVENTS]\r\n"))
            self.assertIn(b"  /?, --help  show this text and exit", done.stdout)
        self.assertRegex(self.tonlogin("--version").stdout, rb"^tonlogin \(Tonvale\) [\d.]+\r\n$")

    @unittest.skipUnless(test_sound.HAVE_SOX and shutil.which("pulseaudio")
                         and shutil.which("parecord"),
                         "pulseaudio, pulseaudio-utils and sox hear what plays")
    def test_the_startup_route_plays_the_drawn_sound_and_off_leaves_the_folder_as_it_was(self):
        # Long tones: Wine's PlaySound returns before its sound server has
        # played the last second or so.
        self.set_up_sounds(2.5)
        before = test_login.snapshot(self.appdata)
        done = self.tonlogin("on", "startup", "my (1) & sounds")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        folder = "Z:" + self.sounds.replace("/", "\\")  # made absolute
        self.assertTrue(self.lines(done).endswith(f"the startup route is on for {folder}\n"),
                        done.stdout)
        startup = os.path.join(self.appdata, "Microsoft", "Windows", "Start Menu", "Programs",
                               "Startup")
        script = next(os.path.join(top, name) for top, _, names in os.walk(self.appdata)
                      for name in names if name == "tonvale-logon.vbs")
        self.assertEqual(os.path.normcase(os.path.dirname(script)).lower(), startup.lower())
        # What it wrote is the example, but for the folder and the programs.
        with open(script, encoding="utf-8") as f:
            written = f.read().replace(folder, "C:\\Users\\me\\Sounds")
        programs = os.path.dirname(os.environ["ROTATION_TONLOGIN_BIN"])
        drive = "Z:" + programs.replace("/", "\\")
        written = written.replace(drive, "C:\\Tonvale")
        with open(os.path.join(test_login.EXAMPLES, "tonvale-logon.vbs"), encoding="utf-8") as f:
            example = f.read()
        kept = lambda text: [l for l in text.splitlines() if not l.startswith("'")]
        self.assertEqual(kept(written), kept(example))

        on = test_login.snapshot(self.appdata)
        done = self.tonlogin("on", "startup", folder)
        self.assertEqual((done.returncode, self.lines(done)),
                         (0, f"the startup route is on for {folder} already: nothing changed\n"))
        self.assertEqual(test_login.snapshot(self.appdata), on)
        done = self.tonlogin("on", "task", folder)
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertIn(b"turn it off first: tonlogin off startup", done.stderr)
        self.assertTrue(self.lines(self.tonlogin("status")).startswith(
            f"on: startup for {folder}\n"))

        # A logon: the Startup folder's script, run by Wine's wscript.
        pulse = test_sound.PulseAudio()
        self.addCleanup(pulse.end)
        candidates = {n: test_sound.samples_of(os.path.join(self.sounds, n))
                      for n in test_sound.TONES}
        windows_script = subprocess.run([WINE_RUN, "winepath", "-w", script], capture_output=True,
                                        env=plain_env(), timeout=120).stdout.decode().strip()
        done, scores = test_login.hear(
            pulse, self.folder,
            lambda: subprocess.run([WINE_RUN, "wscript.exe", windows_script], cwd=self.folder,
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   env=plain_env(pulse.env), timeout=120),
            candidates)
        self.assertEqual(done.returncode, 0, done.stderr)
        drawn = read_folder(self.sounds)["tonvale.bat"].split(b" ")[1].decode()
        print(f"\nthe startup route, drawn {drawn}: {scores}")
        self.assertGreaterEqual(scores[drawn], 0.95, scores)
        self.assertLessEqual(max(s for n, s in scores.items() if n != drawn), 0.3, scores)

        done = self.tonlogin("off")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(self.lines(done).endswith("the startup route is off\n"))
        self.assertEqual(test_login.snapshot(self.appdata), before)

    def test_a_folder_named_with_a_bang_keeps_it(self):
        self.sounds = self.path("bang!")
        os.mkdir(self.sounds)
        self.set_up_sounds()
        folder = "Z:" + self.sounds.replace("/", "\\")
        before = test_login.snapshot(self.appdata)
        done = self.tonlogin("on", "startup", "bang!")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(self.lines(done).endswith(f"the startup route is on for {folder}\n"),
                        done.stdout)
        self.assertTrue(self.lines(self.tonlogin("status")).startswith(f"on: startup for {folder}\n"))
        done = self.tonlogin("on", "startup", "bang!")
        self.assertEqual((done.returncode, self.lines(done)),
                         (0, f"the startup route is on for {folder} already: nothing changed\n"))
        self.assertEqual(self.tonlogin("off").returncode, 0)
        self.assertEqual(test_login.snapshot(self.appdata), before)

    def test_a_task_that_schtasks_cannot_make_is_told_and_leaves_nothing(self):
        # A schtasks that fails, found before the system's in the current folder.
        self.set_up_sounds()
        shutil.copy(PROGRAMS["toncopy"], self.path("schtasks.exe"))
        before = test_login.snapshot(self.appdata)
        done = self.tonlogin("on", "task", self.sounds)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertNotIn(b"made the task", done.stdout)
        self.assertIn(b"schtasks could not make the task 'Tonvale login sound'", done.stderr)
        self.assertEqual(test_login.snapshot(self.appdata), before)
        self.assertEqual(self.lines(self.tonlogin("status")), "off: no route is on\n")

    def test_the_task_route_is_made_or_refused_and_off_leaves_the_folder_as_it_was(self):
        self.set_up_sounds()
        before = test_login.snapshot(self.appdata)
        done = self.tonlogin("on", "task", self.sounds)
        if done.returncode == 0:
            self.assertIn(b"made the task 'Tonvale login sound'", done.stdout)
            self.assertIn(b"  the task 'Tonvale login sound'", self.tonlogin("status").stdout)
            done = self.tonlogin("off")
            self.assertEqual(done.returncode, 0, done.stderr)
        else:
            # Nothing is left of a route that cannot be on.
            self.assertEqual(done.returncode, 1)
            self.assertIn(b"schtasks could not make the task", done.stderr)
        self.assertEqual(test_login.snapshot(self.appdata), before)

    @unittest.skipUnless(os.environ.get("ROTATION_TASK_SCHEDULER_STUB_BIN"),
                         "the build names its stand-in for schtasks")
    def test_the_task_at_unlock_and_wake_holds_the_schemas_triggers(self):
        # Wine's Task Scheduler takes no task's XML (schtasks /create /xml
        # fails with 0x80041315): a stand-in for schtasks keeps what it is
        # given, and the XML is read as a table of the schema's elements.
        self.set_up_sounds()
        ns = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
        user = self.cmd("echo %USERDOMAIN%\\%USERNAME%").stdout.decode().strip()
        appdata = self.cmd("echo %APPDATA%").stdout.decode().strip()
        script = appdata + "\\Tonvale\\tonvale-logon.vbs"
        wake = ("*[System[Provider[@Name='Microsoft-Windows-Power-Troubleshooter'] and "
                "EventID=1]]")
        before = test_login.snapshot(self.appdata)
        # --at as given (cmd parts arguments at commas too), the triggers
        cases = [(["--at", "login,unlock,wake"],
                  ["LogonTrigger", "SessionStateChangeTrigger", "EventTrigger"]),
                 (["--at", "unlock"], ["SessionStateChangeTrigger"]),
                 (["--at", "wake"], ["EventTrigger"]),
                 (["--at=wake,login"], ["LogonTrigger", "EventTrigger"]),
                 (["--at", "unlock", "wake"], ["SessionStateChangeTrigger", "EventTrigger"])]
        shutil.copy(os.environ["ROTATION_TASK_SCHEDULER_STUB_BIN"], self.path("schtasks.exe"))
        for at, triggers in cases:
            with self.subTest(at=at):
                for name in ("schtasks-calls.txt", "schtasks-task.xml"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                done = self.tonlogin("on", "task", self.sounds, *at)
                self.assertEqual((done.returncode, done.stderr), (0, b""), done.stdout)
                self.assertIn(b"made the task 'Tonvale login sound'", done.stdout)
                with open(self.path("schtasks-calls.txt"), encoding="utf-8") as f:
                    calls = [c.strip("\n").split("\n") for c in f.read().split("--\n") if c]
                created = [c for c in calls if c[0] == "/create"]
                self.assertEqual(created, [["/create", "/xml", appdata + "\\Tonvale\\tonvale-task.xml",
                                            "/tn", "Tonvale login sound"]])
                # Only the task keeps the XML.
                self.assertFalse(os.path.exists(os.path.join(self.appdata, "Tonvale",
                                                             "tonvale-task.xml")))
                with open(self.path("schtasks-task.xml"), "rb") as f:
                    data = f.read()
                self.assertTrue(data.startswith('<?xml version="1.0" encoding="UTF-16"?>'
                                                .encode("utf-16-le")), data[:80])
                task = ET.fromstring(data)
                self.assertEqual((task.tag, task.get("version")), (ns + "Task", "1.2"))
                self.assertEqual([t.tag for t in task.find(ns + "Triggers")],
                                 [ns + t for t in triggers])

                def children(path):
                    return [(c.tag[len(ns):], c.text) for c in task.find(path)]
                table = {
                    "Triggers/LogonTrigger": [("Enabled", "true"), ("UserId", user)],
                    "Triggers/SessionStateChangeTrigger": [
                        ("Enabled", "true"), ("UserId", user), ("StateChange", "SessionUnlock")],
                    "Principals/Principal": [("UserId", user), ("LogonType", "InteractiveToken"),
                                             ("RunLevel", "LeastPrivilege")],
                    "Settings": [("MultipleInstancesPolicy", "IgnoreNew"),
                                 ("DisallowStartIfOnBatteries", "false"),
                                 ("StopIfGoingOnBatteries", "false"),
                                 ("ExecutionTimeLimit", "PT10M"), ("Enabled", "true")],
                    "Actions/Exec": [("Command", self.cmd("echo %SystemRoot%").stdout.decode()
                                      .strip() + "\\System32\\wscript.exe"),
                                     ("Arguments", f'"{script}"')],
                }
                for path, expected in table.items():
                    if path.startswith("Triggers/") and path[len("Triggers/"):] not in triggers:
                        continue
                    self.assertEqual(children("/".join(ns + p for p in path.split("/"))),
                                     expected, path)
                self.assertEqual(task.find(ns + "Principals/" + ns + "Principal").get("id"), "Author")
                self.assertEqual(task.find(ns + "Actions").get("Context"), "Author")
                if "EventTrigger" in triggers:
                    event = task.find(ns + "Triggers/" + ns + "EventTrigger")
                    self.assertEqual([c.tag[len(ns):] for c in event], ["Enabled", "Subscription"])
                    query = ET.fromstring(event.find(ns + "Subscription").text)
                    self.assertEqual([(q.tag, q.attrib) for q in query.iter()],
                                     [("QueryList", {}), ("Query", {"Id": "0", "Path": "System"}),
                                      ("Select", {"Path": "System"})])
                    self.assertEqual(query.find("Query/Select").text, wake)
                words = [t for t in triggers]
                at_line = ",".join(e for e, t in (("login", "LogonTrigger"),
                                                   ("unlock", "SessionStateChangeTrigger"),
                                                   ("wake", "EventTrigger")) if t in words)
                self.assertIn(f"\nat: {at_line}\n", self.lines(self.tonlogin("status")))
                done = self.tonlogin("off")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"deleted the task 'Tonvale login sound'", done.stdout)
                self.assertEqual(test_login.snapshot(self.appdata), before)

    def test_the_events_beyond_the_logon_are_refused_where_nothing_hears_them(self):
        self.set_up_sounds()
        before = test_login.snapshot(self.appdata)
        # route, --at, status, what is told
        cases = [("startup", ["--at", "wake"], 2,
                  b"tonlogin: the startup route plays at logon only: --at wake needs the task "
                  b"route, whose triggers hear the unlock and the wake: tonlogin on task FOLDER "
                  b"--at wake\r\n"),
                 ("startup", ["--at", "login,unlock"], 2, b"--at login,unlock needs the task route"),
                 ("task", ["--at", "logout"], 2, b"--at takes events separated by commas, not "
                  b"'logout"),
                 ("task", ["--at", "wakelogin"], 2, b"unknown event 'wakelogin' in --at"),
                 ("task", ["--at"], 2, b"--at takes events"),
                 ("task", ["--on", "wake"], 2, b"on takes a route, a folder and --at EVENTS"),
                 # Wine's own schtasks, which takes no task's XML.
                 ("task", ["--at", "wake"], 1, b"schtasks could not make the task 'Tonvale login "
                  b"sound' from its XML")]
        for route, at, status, told in cases:
            with self.subTest(route=route, at=at):
                done = self.tonlogin("on", route, self.sounds, *at)
                self.assertEqual(done.returncode, status, (done.stdout, done.stderr))
                self.assertIn(told, done.stderr)
                self.assertNotIn(b"made the task", done.stdout)
                self.assertEqual(test_login.snapshot(self.appdata), before)
                self.assertEqual(self.lines(self.tonlogin("status")), "off: no route is on\n")


if __name__ == "__main__":
    unittest.main()
