"""tonlist sets a folder up: each folder of the table goes through tonlist,
then toncheck (clean), then tonvale and toncopy, and the target ends up
holding one of the listed sounds."""

import errno
import os
import stat
import subprocess
import unittest

from harness import (PROGRAMS, RUNNER, FolderTest, crlf_lines, drawn_position, pcm_wav, plain_env,
                     read_folder, without_preloads)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

OLD_LIST = crlf_lines(b"old.wav", b"older.wav", b"end", b"", b"")
# Refused on Linux: what the list's reader, the read-back or toncopy cannot
# take. What only cmd cannot take is listed there, with a note; the Windows
# rules are in test_windows.
TOO_LONG = "n" * 246 + ".wav"
REFUSED = ["my song.wav", "a,b.wav", '"q.wav', "sub\x1a.wav", "a\\b.wav", "J:x.wav", TOO_LONG]
CMD_ONLY = ["(live).wav", "50%.wav", "a<b.wav", "a>b.wav", "a^b.ogg", "a|b.wav", "hey!.wav",
            "rock&roll.mp3", "a+b.wav", "c;d.wav", "e=f.ogg"]
KEPT = ["ctl\x01.wav", 'q"x.wav', "tab\there.wav"]
# Names Windows takes for devices: listed here, with a note, since a list
# may be carried there; left out on Windows (test_windows).
DEVICES = ["aux.wav", "COM1.wav", "nul.wav", "Con", "lpt9.ogg"]
# What a replacement in the making leaves, on either system: never listed,
# whatever it holds.
LEFTOVERS = [".ok1.wav.1234-0.new", "~ok2.wav.4294967295-999.new", "rf1a2b.tmp", "rf.tmp",
             "RFxyz.TMP", "rf12345.tmp"]


def quoted(name):
    """A name as the companions show it."""
    text = b'"'
    for byte in name.encode():
        if byte in b'"\\':
            text += b"\\" + bytes([byte])
        elif byte < 0x20 or byte >= 0x7F:
            text += b"\\x%02x" % byte
        else:
            text += bytes([byte])
    return text + b'"'


def sound(name):
    """Each sound file's bytes tell which it is."""
    return pcm_wav(name.encode())


class Setup:
    """Runs the programs of a folder, natively or under Wine."""

    def program(self, name, *arguments, ticks=None):
        command = [PROGRAMS[name + ("-hooked" if ticks else "")], *arguments]
        if RUNNER:
            command.insert(0, RUNNER)
        env = plain_env(ticks=ticks)
        return subprocess.run(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=env, timeout=120)

    def lay_out(self, files):
        for name, data in files.items():
            if name.endswith("/"):
                os.mkdir(self.path(name[:-1]))
            else:
                self.write(name, sound(name) if data is None else data)

    def check_the_whole_login(self, program, listed, target):
        """toncheck finds nothing to say, a run picks a listed sound, and
        toncopy puts that sound in the target's place."""
        done = self.program("toncheck", "--quiet")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        done = self.program(program, ticks="1")
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        line = next(data for name, data in read_folder(self.folder).items()
                    if name.lower() == program + ".bat")
        chosen = [name for name in listed if line.startswith(b"@copy " + name.encode() + b" ")]
        self.assertEqual(len(chosen), 1, line)
        done = self.program("toncopy", program + ".bat")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        with open(self.path(target), "rb") as f:
            self.assertEqual(f.read(), sound(chosen[0]))


class Folders(Setup, FolderTest):
    # what, files (None: a sound file; a name ending in / a folder),
    # arguments, exit status, entries written in order (None: no list
    # written), names left out, the command file afterwards
    ROWS = [
        ("plain names", {"b.wav": None, "a.wav": None, "c.mp3": None}, [], 0,
         ["a.wav", "b.wav", "c.mp3"], [], b"@copy none tonvale.wav\r\n"),
        ("extensions in mixed case", {"A.WAV": None, "b.Ogg": None, "c.FlAc": None, "d.OPUS": None,
                                      "e.oga": None, "notes.txt": b"", "wav": b""}, [], 0,
         ["A.WAV", "b.Ogg", "c.FlAc", "d.OPUS", "e.oga"], [], b"@copy none tonvale.wav\r\n"),
        ("every refused kind of name", {"ok1.wav": None, "ok2.wav": None,
                                        **{name: None for name in REFUSED + CMD_ONLY + KEPT}},
         [], 0, sorted(["ok1.wav", "ok2.wav"] + CMD_ONLY + KEPT), REFUSED,
         b"@copy none tonvale.wav\r\n"),
        ("device names and leftovers", {"ok1.wav": None, "ok2.wav": None,
                                        **{name: None for name in DEVICES + LEFTOVERS}},
         [], 0, sorted(["ok1.wav", "ok2.wav"] + DEVICES), LEFTOVERS,
         b"@copy none tonvale.wav\r\n"),
        ("the target present", {"a.wav": None, "b.wav": None, "tonvale.wav": b"old", "TONVALE.WAV": b"old"},
         [], 0, ["a.wav", "b.wav"], ["TONVALE.WAV", "tonvale.wav"], b"@copy none tonvale.wav\r\n"),
        ("a subfolder named like a sound", {"a.wav": None, "b.wav": None, "dir.wav/": None}, [], 0,
         ["a.wav", "b.wav"], ["dir.wav"], b"@copy none tonvale.wav\r\n"),
        ("fewer than two usable", {"a.wav": None, "my song.wav": None}, [], 1, None, ["my song.wav"],
         None),
        ("an existing list without --force", {"a.wav": None, "b.wav": None, "tonvale.dat": OLD_LIST},
         [], 1, None, [], None),
        ("an existing list with --force", {"a.wav": None, "b.wav": None, "tonvale.dat": OLD_LIST,
                                           "tonvale.bat": b"@copy old.wav tonvale.wav\r\n"},
         ["--force"], 0, ["a.wav", "b.wav"], [], b"@copy old.wav tonvale.wav\r\n"),
        ("an existing command file kept", {"a.wav": None, "b.wav": None,
                                           "TONVALE.BAT": b"@copy a.wav tonvale.wav\r\n"},
         [], 0, ["a.wav", "b.wav"], [], b"@copy a.wav tonvale.wav\r\n"),
        ("tonvix, quiet, a directory", {"a.wav": None, "b.wav": None, "out/": None, "tonvix.wav": b""},
         ["--tonvix", "--quiet", "--dir", "out"], 0, ["a.wav", "b.wav"], ["tonvix.wav"],
         b"@copy none out/tonvix.wav /Q\r\n"),
    ]

    @unittest.skipIf(RUNNER, "the Windows rows are in test_windows")
    def test_each_folder(self):
        for what, files, arguments, status, entries, left_out, command_file in self.ROWS:
            with self.subTest(what):
                self.setUp()
                self.lay_out(files)
                if "--force" in arguments:
                    os.chmod(self.path("tonvale.dat"), 0o640)
                before = read_folder(self.folder)
                done = self.program("tonlist", *arguments)
                self.assertEqual(done.returncode, status, done.stderr)
                program = "tonvix" if "--tonvix" in arguments else "tonvale"
                listed = read_folder(self.folder).get(program + ".dat")
                for name in left_out:
                    self.assertIn(b'left out ' + quoted(name) + b': ', done.stdout)
                for name in entries or []:
                    self.assertNotIn(b'left out ' + quoted(name), done.stdout)
                    if name in CMD_ONLY:
                        self.assertIn(b"note: " + quoted(name) + b" is listed; cmd", done.stdout)
                    if name in DEVICES:
                        self.assertIn(b"note: " + quoted(name) + b" is listed; Windows takes its "
                                      b"name for a device", done.stdout)
                for name in LEFTOVERS:
                    if name in files:
                        self.assertIn(b"left out " + quoted(name) + b": a new file that tonvale",
                                      done.stdout)
                if entries is None:
                    # Nothing written, and the message names the file or folder.
                    self.assertEqual(read_folder(self.folder), before)
                    self.assertRegex(done.stderr, rb"^tonlist: [^:]+: ")
                    continue
                directory = b"out/" if "--dir" in arguments else b""
                quiet = b"quiet" if "--quiet" in arguments else b""
                self.assertEqual(listed, crlf_lines(*[e.encode() for e in entries], b"end",
                                                    directory, quiet))
                self.assertEqual(done.stderr, b"")
                bat = [n for n in read_folder(self.folder) if n.lower() == program + ".bat"]
                self.assertEqual(read_folder(self.folder)[bat[0]], command_file)
                self.assertIn(b"next: " + program.encode() + b" && toncopy --play " + program.encode()
                              + b".bat\n", done.stdout)
                if "--force" in arguments:
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("tonvale.dat")).st_mode), 0o640)
                # No sound file was touched.
                for name, data in read_folder(self.folder).items():
                    if name in files and name not in (program + ".dat", program + ".bat"):
                        self.assertEqual(data, before[name], name)
                target = ("out/" if directory else "") + program + ".wav"
                self.check_the_whole_login(program, entries, target)

    @unittest.skipIf(RUNNER, "the Windows rows are in test_windows")
    def test_each_reason_holds_for_the_run_and_the_copy(self):
        # Each name written into a list as tonlist writes one, beside one
        # other entry that the run before chose, at a tick that draws the
        # name: the run chooses it, and toncopy then copies it or the login
        # fails there. A name tonlist keeps must reach the target; a name it
        # refuses must not.
        tick = str(next(t for t in range(1, 1000) if drawn_position(t, 2) == 1))
        for name in REFUSED + CMD_ONLY + KEPT + ["plain.wav"]:
            with self.subTest(name=name):
                self.setUp()
                self.lay_out({name: None, "other.wav": None})
                self.write("tonvale.dat", crlf_lines(name.encode(), b"other.wav", b"end", b"", b""))
                self.write("tonvale.bat", b"@copy other.wav tonvale.wav\r\n")
                ran = self.program("tonvale", ticks=tick)
                copied = self.program("toncopy") if ran.returncode == 0 else None
                target = read_folder(self.folder).get("tonvale.wav")
                reached = copied is not None and copied.returncode == 0 and target == sound(name)
                if name != TOO_LONG:
                    self.assertEqual(reached, name not in REFUSED,
                                     (ran.stderr, copied and copied.stderr))
                    continue
                # The longest name is copied, but its read-back is cut: with
                # it as the choice before, a draw of it is not seen as a
                # repeat and is written again.
                self.assertTrue(reached, (ran.stderr, copied.stderr))
                ran = self.program("tonvale", ticks=tick)
                self.assertEqual(read_folder(self.folder)["tonvale.bat"],
                                 b"@copy " + name.encode() + b" tonvale.wav\r\n", ran.stderr)

    @unittest.skipIf(RUNNER, "the test build's faults are made on POSIX calls")
    def test_a_read_back_that_fails_is_told_and_the_next_tonlist_finishes(self):
        # The read-back of a first list meets a failure: told in the system's
        # words, and no command file written. The next plain tonlist knows
        # the list as its own (byte for byte what it writes for the folder)
        # and writes the command file; a list it did not write is refused.
        listed = crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"")
        rows = [
            # fault, what the message says
            (f"open@tonvale.dat:1:{errno.EMFILE}", b'open "tonvale.dat": Too many open files'),
            (f"read@tonvale.dat:1:{errno.EIO}", b'read "tonvale.dat": Input/output error'),
            (f"read@tonvale.dat:2:{errno.ENOMEM}", b'read "tonvale.dat": Cannot allocate memory'),
        ]
        for fault, said in rows:
            with self.subTest(fault=fault):
                self.setUp()
                self.lay_out({"a.wav": None, "b.wav": None})
                done = subprocess.run([PROGRAMS["tonlist-hooked"]], cwd=self.folder,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                      env=plain_env({"ROTATION_TEST_FAULT": fault}))
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, b"tonlist: tonvale.dat: was written, but cannot be "
                                 b"read back to check it: " + said + b"; no command file is "
                                 b"written. Run tonlist again, with the same options, to check "
                                 b"the list and finish.\n")
                self.assertNotIn(b"report this", done.stderr)
                self.assertEqual(sorted(read_folder(self.folder)), ["a.wav", "b.wav", "tonvale.dat"])
                done = self.program("tonlist")
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertIn(b"kept tonvale.dat: 2 sound files", done.stdout)
                self.assertEqual(read_folder(self.folder)["tonvale.dat"], listed)
                self.assertEqual(read_folder(self.folder)["tonvale.bat"],
                                 b"@copy none tonvale.wav\r\n")
                self.check_the_whole_login("tonvale", ["a.wav", "b.wav"], "tonvale.wav")
        # Not its own: another list, or its list for other options.
        for what, data, arguments in (("edited", listed + b"\r\n", []),
                                      ("for other options", listed, ["--quiet"])):
            with self.subTest(what):
                self.setUp()
                self.lay_out({"a.wav": None, "b.wav": None, "tonvale.dat": data})
                done = self.program("tonlist", *arguments)
                self.assertEqual((done.returncode, done.stderr),
                                 (1, b"tonlist: tonvale.dat: exists already; nothing is written. "
                                     b"Give --force to replace it.\n"))
                self.assertEqual(sorted(read_folder(self.folder)), ["a.wav", "b.wav", "tonvale.dat"])

    @unittest.skipIf(RUNNER, "the Windows rows are in test_windows")
    def test_a_folder_named_on_the_command_line(self):
        os.mkdir(self.path("my sounds"))
        for name in ("a.wav", "b.wav"):
            self.write("my sounds/" + name, sound(name))
        done = self.program("tonlist", "my sounds")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The line to run next goes there first, quoted for the shell.
        self.assertIn(b"next: cd 'my sounds' && tonvale && toncopy --play tonvale.bat\n", done.stdout)
        # The line as the shell takes it, without the play that needs a
        # sound server (test_sound hears the whole line).
        line = done.stdout.split(b"next: ")[1].decode().replace(" --play ", " ")
        done = subprocess.run(["sh", "-c", line],
                              cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                              env=plain_env({"PATH": os.path.dirname(PROGRAMS["tonvale"]) + ":"
                                             + os.environ.get("PATH", "/usr/bin:/bin")}),
                              start_new_session=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(read_folder(self.path("my sounds"))["tonvale.wav"],
                      (sound("a.wav"), sound("b.wav")))

    @unittest.skipIf(RUNNER, "the Windows rows are in test_windows")
    def test_usage(self):
        cases = [
            (["--help"], 0, b"Usage: tonlist"),
            (["--version"], 0, b"tonlist (Tonvale) "),
            (["--frobnicate"], 2, b'unknown option "--frobnicate"'),
            ([""], 2, b"the folder name is empty"),
            (["a", "b"], 2, b"one folder at most"),
            (["--dir"], 2, b"--dir needs a directory"),
            (["--dir", "My Sounds"], 2, b'the directory "My Sounds/" cannot stand in the copy '
                                        b"command: a blank"),
            # Only cmd would stumble on it, and toncopy copies here.
            (["--dir", "50%"], 1, b"tonlist: .: no sound file that a run can use"),
            (["--dir", "J:"], 2, b"a drive letter at the start"),
            (["nowhere"], 2, b"nowhere: no such folder"),
        ]
        for arguments, status, text in cases:
            with self.subTest(arguments=arguments):
                done = self.program("tonlist", *arguments)
                self.assertEqual(done.returncode, status)
                self.assertIn(text, done.stdout if status == 0 else done.stderr)
        self.assertEqual(os.listdir(self.folder), [])

    @unittest.skipIf(RUNNER, "POSIX standard streams")
    def test_its_status_tells_what_was_done_when_standard_output_fails(self):
        # The list and the command file written are a success whatever
        # becomes of the report; what was done is said on standard error.
        # Nothing written is a failure, said there as before.
        def run(*arguments, stdout):
            if stdout == "a closed pipe":
                reader, writer = os.pipe()
                os.close(reader)
                target, close = writer, None
            elif stdout == "closed":
                target, close = subprocess.DEVNULL, lambda: os.close(1)
            else:
                target, close = open("/dev/full", "wb"), None
            try:
                return subprocess.run([PROGRAMS["tonlist"], *arguments], cwd=self.folder, stdin=subprocess.DEVNULL,
                                      stdout=target, stderr=subprocess.PIPE, timeout=60, preexec_fn=close,
                                      env=without_preloads())
            finally:
                if stdout == "a closed pipe":
                    os.close(target)
                elif stdout == "/dev/full":
                    target.close()

        why = {"/dev/full": b" (No space left on device)", "a closed pipe": b" (Broken pipe)",
               "closed": b": it is closed"}
        for stdout in ("/dev/full", "a closed pipe", "closed"):
            with self.subTest(stdout=stdout):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                self.write("a.wav", sound("a.wav"))
                self.write("b.wav", sound("b.wav"))
                done = run(stdout=stdout)
                self.assertEqual((done.returncode, done.stderr),
                                 (0, b"tonlist: cannot write to standard output" + why[stdout] +
                                  b'; wrote tonvale.dat (2 sound files), wrote tonvale.bat: '
                                  b'"@copy none tonvale.wav"; next: tonvale && toncopy --play tonvale.bat\n'))
                self.assertEqual(read_folder(self.folder)["tonvale.dat"],
                                 crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""))
                done = run("--force", stdout=stdout)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"; wrote tonvale.dat (2 sound files), kept tonvale.bat as it is; next: ", done.stderr)
                # Refused: nothing written, status 1.
                done = run(stdout=stdout)
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"tonlist: tonvale.dat: exists already", done.stderr)
                # Asked only for the report, and it was lost: a failure.
                done = run("--help", stdout=stdout)
                self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
