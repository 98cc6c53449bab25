"""toncopy carries out a command file: every good form copies the source over
the target, every refusal names the file and the problem and changes
nothing, and a reader of the target never sees half a sound."""

import os
import signal
import subprocess
import threading
import unittest

from harness import (PROGRAMS, RUNNER, FolderTest, chattr, read_folder, reachable,
                     wait_until_stopped,
                     without_preloads)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

SOUND = b"RIFF\x24\x00\x00\x00WAVEfmt "
OLD = b"the old sound"
LIST = b"bell.wav\r\nbell.wav\r\nend\r\n\r\n\r\n"



def toncopy(folder, *arguments):
    return subprocess.run([PROGRAMS["toncopy"], *arguments], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


@unittest.skipIf(RUNNER, "the Windows program is checked in test_windows")
class CommandFiles(FolderTest):
    # (what, command file bytes, other files, exit status, files changed
    #  afterwards, what standard output or the message holds)
    GOOD = [
        ("plain", b"@copy bell.wav tonvale.wav\r\n", {"bell.wav": SOUND, "tonvale.wav": OLD},
         {"tonvale.wav": SOUND}, b"copied bell.wav over tonvale.wav\n"),
        ("quiet", b"@copy bell.wav tonvale.wav /Q\r\n", {"bell.wav": SOUND},
         {"tonvale.wav": SOUND}, b""),
        ("a directory", b"@copy bell.wav out/tonvale.wav /Q\r\n", {"bell.wav": SOUND, "out/": None},
         {"out/tonvale.wav": SOUND}, b""),
        ("backslashes", b"@copy snd\\bell.wav out\\tonvale.wav /Q\r\n",
         {"snd/bell.wav": SOUND, "out/tonvale.wav": OLD}, {"out/tonvale.wav": SOUND}, b""),
        ("names in another case", b"@copy BELL.WAV tonvale.wav /Q\r\n",
         {"bell.wav": SOUND, "TONVALE.WAV": OLD}, {"TONVALE.WAV": SOUND}, b""),
        ("an empty source file", b"@copy empty.wav tonvale.wav /Q\r\n",
         {"empty.wav": b"", "tonvale.wav": OLD}, {"tonvale.wav": b""}, b""),
    ]
    REFUSED = [
        ("no line end", b"@copy bell.wav tonvale.wav", {"bell.wav": SOUND},
         b"not one line ended by CR LF"),
        ("an LF line end", b"@copy bell.wav tonvale.wav\n", {"bell.wav": SOUND},
         b"not one line ended by CR LF"),
        ("two lines", b"@copy bell.wav tonvale.wav\r\n@copy bell.wav x.wav\r\n",
         {"bell.wav": SOUND}, b"not one line ended by CR LF"),
        ("an empty file", b"", {}, b"not one line ended by CR LF"),
        ("another command", b"@del tonvale.wav\r\n", {}, b'does not start with "@copy "'),
        ("an empty source", b"@copy  tonvale.wav /Q\r\n", {}, b"names no source"),
        ("no target", b"@copy bell.wav\r\n", {"bell.wav": SOUND}, b"names no target"),
        ("a name with a blank", b"@copy my bell.wav tonvale.wav\r\n", {"my": SOUND},
         b"more than two names"),
        ("a missing source", b"@copy gone.wav tonvale.wav\r\n", {}, b'"gone.wav" does not exist'),
        # What a first command file holds before any run drew a sound.
        ("a first command file", b"@copy none tonvale.wav\r\n", {},
         b'the source "none" does not exist: the command file names no sound until tonvale has '
         b'drawn one; run tonvale first\n'),
        ("a first command file of tonvix", b"@copy none out/tonvix.wav /Q\r\n", {"out/": None},
         b'"none" does not exist: the command file names no sound until tonvix has drawn one; '
         b'run tonvix first\n'),
        ("a missing source of another target", b"@copy none out.wav\r\n", {},
         b'the source "none" does not exist\n'),
        ("a source that is a directory", b"@copy snd tonvale.wav\r\n", {"snd/": None},
         b'"snd" is a directory'),
        ("a source that is a pipe", b"@copy pipe tonvale.wav\r\n", {"pipe|": None},
         b'"pipe" is not a regular file'),
        ("a target in a missing directory", b"@copy bell.wav gone/tonvale.wav\r\n",
         {"bell.wav": SOUND}, b'the target\'s folder "gone" does not exist'),
        ("a target that is a directory", b"@copy bell.wav out\r\n", {"bell.wav": SOUND, "out/": None},
         b'"out" is a directory'),
        ("a target that is a pipe", b"@copy bell.wav tonvale.wav\r\n",
         {"bell.wav": SOUND, "tonvale.wav|": None}, b'"tonvale.wav" is not a regular file'),
        ("source and target the same", b"@copy bell.wav ./bell.wav\r\n", {"bell.wav": SOUND},
         b"are the same file"),
        ("the same through another case", b"@copy bell.wav BELL.WAV\r\n", {"bell.wav": SOUND},
         b"are the same file"),
        ("a drive", b"@copy C:\\SND\\bell.wav C:\\SND\\tonvale.wav\r\n", {}, b"starts with a drive (C:)"),
        ("a zero byte", b"@copy bell\x00.wav tonvale.wav\r\n", {}, b"zero byte"),
        ("a line too long", b"@copy " + b"a" * 600 + b" tonvale.wav\r\n", {},
         b"not one line ended by CR LF"),
        # A sound copied over the list or the command file ends the rotation.
        ("a target that links to the list", b"@copy bell.wav tonvale.wav\r\n",
         {"bell.wav": SOUND, "tonvale.dat": LIST, "tonvale.wav@": b"tonvale.dat"},
         b'the target "tonvale.wav" is, or leads to, the list file "tonvale.dat": a copy must '
         b"never overwrite the list or the command file"),
        ("a target that links to the command file", b"@copy bell.wav tonvale.wav\r\n",
         {"bell.wav": SOUND, "tonvale.wav@": b"tonvale.bat"},
         b'is, or leads to, the command file it was read from "tonvale.bat": a copy must never'),
        ("a target that is a hard link of the list", b"@copy bell.wav tonvale.wav\r\n",
         {"bell.wav": SOUND, "tonvale.dat": LIST, "tonvale.wav+": b"tonvale.dat"},
         b'is, or leads to, the list file "tonvale.dat"'),
        ("a target that is tonvix's list, in another case", b"@copy bell.wav TONVIX.DAT\r\n",
         {"bell.wav": SOUND}, b'the target "TONVIX.DAT" is, or leads to, the list file'),
        ("a target that links into a missing folder", b"@copy bell.wav tonvale.wav\r\n",
         {"bell.wav": SOUND, "tonvale.wav@": b"nowhere/x.wav"},
         b'the target "tonvale.wav" leads to "nowhere/x.wav", in a folder that does not exist'),
        ("a target folder in another case", b"@copy bell.wav OUT/tonvale.wav\r\n",
         {"bell.wav": SOUND, "out/": None},
         b'the target\'s folder "OUT" does not exist (there is "out", but a folder on a path is '
         b"found only in its own case)"),
        ("a target that links to the full device", b"@copy bell.wav tonvale.wav\r\n",
         {"bell.wav": SOUND, "tonvale.wav@": b"/dev/full"},
         b'the target "tonvale.wav" is not a regular file (the full device)'),
    ]

    def lay_out(self, command, files):
        # NAME/ a folder, NAME| a named pipe, NAME@ a symbolic link to the
        # bytes given, NAME+ a second hard link of the file they name.
        self.write("tonvale.bat", command)
        for name, data in files.items():
            path = self.path(name.rstrip("/|@+"))
            if name.endswith("/"):
                os.makedirs(path, exist_ok=True)
            elif name.endswith("|"):
                os.mkfifo(path)
            elif name.endswith("@"):
                os.symlink(data, path)
            elif name.endswith("+"):
                os.link(self.path(data.decode()), path)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)

    def tree(self):
        """Every file below the folder, with its bytes."""
        found = {}
        for top, folders, names in os.walk(self.folder):
            for name in folders + names:
                path = os.path.join(top, name)
                key = os.path.relpath(path, self.folder)
                found[key] = None
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        found[key] = f.read()
        return found

    def test_good_forms_copy_the_source_over_the_target(self):
        for what, command, files, changed, output in self.GOOD:
            with self.subTest(what):
                self.setUp()
                self.lay_out(command, files)
                before = self.tree()
                # A dry run names the source and the target as the copy finds
                # them, and changes nothing.
                done = toncopy(self.folder, "--dry-run")
                source = next(n for n, data in files.items() if data == changed[next(iter(changed))])
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, f"{source}\n{next(iter(changed))}\n".encode(), b""))
                self.assertEqual(self.tree(), before)
                done = toncopy(self.folder)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, output, b""))
                self.assertEqual(self.tree(), {**before, **changed})

    def test_refusals_name_the_file_and_the_problem_and_change_nothing(self):
        for what, command, files, message in self.REFUSED:
            with self.subTest(what):
                self.setUp()
                self.lay_out(command, files)
                before = self.tree()
                for dry in ([], ["--dry-run"]):
                    done = toncopy(self.folder, *dry)
                    self.assertEqual((done.returncode, done.stdout), (1, b""), dry)
                    self.assertTrue(done.stderr.startswith(b"toncopy: tonvale.bat: "), done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(self.tree(), before)

    def test_the_command_file_named_and_the_usual_options(self):
        self.write("bell.wav", SOUND)
        self.write("TONVIX.BAT", b"@copy bell.wav tonvix.wav /Q\r\n")
        self.assertEqual(toncopy(self.folder, "tonvix.bat").returncode, 0)
        self.assertEqual(read_folder(self.folder)["tonvix.wav"], SOUND)
        for arguments, status, stream in [
                (["--help"], 0, "stdout"), (["--version"], 0, "stdout"),
                (["--bogus"], 2, "stderr"), (["a.bat", "b.bat"], 2, "stderr"),
                (["missing.bat"], 1, "stderr")]:
            with self.subTest(arguments=arguments):
                done = toncopy(self.folder, *arguments)
                self.assertEqual(done.returncode, status)
                self.assertNotEqual(getattr(done, stream), b"")
        self.assertIn(b"Usage: toncopy [--play] [--dry-run] [COMMAND-FILE]", toncopy(self.folder, "--help").stdout)
        # The line that says what was copied cannot reach a closed output;
        # the copy is done all the same, and the message says so.
        self.write("tonvale.bat", b"@copy bell.wav tonvale.wav\r\n")
        done = subprocess.run([PROGRAMS["toncopy"]], cwd=self.folder, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1),
                              env=without_preloads())
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"toncopy: cannot write to standard output: it is closed; "
                             b"the copy is done\n"))
        self.assertEqual(read_folder(self.folder)["tonvale.wav"], SOUND)

    @unittest.skipUnless(os.geteuid() == 0, "another user's run needs root to start it")
    def test_where_the_target_may_be_written_but_not_replaced_it_is_rewritten_in_place(self):
        # As the run does with its command file: a folder that takes no new
        # file, and another user's target in a sticky folder such as /tmp.
        nobody = 65534
        for folder_mode in (0o555, 0o1777):
            with self.subTest(folder=oct(folder_mode)):
                self.setUp()
                self.lay_out(b"@copy bell.wav tonvale.wav\r\n",
                             {"bell.wav": SOUND, "tonvale.wav": OLD + b" and more of it"})
                os.chmod(self.path("tonvale.wav"), 0o666)
                inode = os.stat(self.path("tonvale.wav")).st_ino
                os.chmod(self.folder, folder_mode)
                self.addCleanup(os.chmod, self.folder, 0o755)
                done = subprocess.run([reachable(PROGRAMS["toncopy"], nobody)], cwd=self.folder,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                      user=nobody, group=nobody)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(read_folder(self.folder)["tonvale.wav"], SOUND)
                self.assertEqual(os.stat(self.path("tonvale.wav")).st_ino, inode)
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 ["bell.wav", "tonvale.bat", "tonvale.wav"])

    def test_a_target_that_only_grows_or_never_changes_is_refused(self):
        # Its open for writing fails for root too: refused before anything
        # is made, with the attribute named.
        for flag, said in (("a", b'the target "tonvale.wav" is append-only (chattr +a)'),
                           ("i", b'the target "tonvale.wav" is immutable (chattr +i)')):
            with self.subTest(flag=flag):
                self.setUp()
                self.lay_out(b"@copy bell.wav tonvale.wav\r\n", {"bell.wav": SOUND, "tonvale.wav": OLD})
                chattr(self, flag, self.path("tonvale.wav"))
                before = self.tree()
                done = toncopy(self.folder)
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                self.assertTrue(done.stderr.startswith(b"toncopy: tonvale.bat: " + said), done.stderr)
                self.assertEqual(self.tree(), before)

    def test_the_new_target_keeps_the_old_permission_bits(self):
        self.lay_out(b"@copy bell.wav tonvale.wav /Q\r\n", {"bell.wav": SOUND, "tonvale.wav": OLD})
        os.chmod(self.path("tonvale.wav"), 0o640)
        self.assertEqual(toncopy(self.folder).returncode, 0)
        self.assertEqual(os.stat(self.path("tonvale.wav")).st_mode & 0o777, 0o640)


@unittest.skipIf(RUNNER, "the Windows program is checked in test_windows")
class Atomicity(FolderTest):
    def test_a_reader_sees_the_old_sound_or_the_new_one_never_half(self):
        sounds = {b"a": bytes([1]) * (4 << 20), b"b": bytes([2]) * (6 << 20)}
        for name, data in sounds.items():
            self.write(name.decode() + ".wav", data)
        self.write("tonvale.wav", sounds[b"a"])
        seen, stop = [], threading.Event()

        def read_on():
            while not stop.is_set():
                with open(self.path("tonvale.wav"), "rb") as f:
                    seen.append(f.read())

        reader = threading.Thread(target=read_on)
        reader.start()
        try:
            for turn in range(20):
                source = b"ab"[turn % 2: turn % 2 + 1]
                self.write("tonvale.bat", b"@copy " + source + b".wav tonvale.wav /Q\r\n")
                self.assertEqual(toncopy(self.folder).returncode, 0)
        finally:
            stop.set()
            reader.join()
        self.assertTrue(seen)
        partial = [len(data) for data in seen if data not in sounds.values()]
        self.assertEqual(partial, [])
        self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".new")], [])


@unittest.skipIf(RUNNER, "the Windows program is checked in test_windows")
class SourceSwapped(FolderTest):
    """The source swapped after toncopy checked it, just before it is opened
    (toncopy stopped there): a named pipe is never waited on, a link to a
    device never copied; the refusal says what is there now."""

    def test_a_pipe_or_a_device_in_the_sources_place_is_refused(self):
        for swapped, said in (("a named pipe", b"is not a regular file (a named pipe)"),
                              ("a link to /dev/zero", b"is not a regular file (a device)")):
            with self.subTest(swapped=swapped):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                self.write("tonvale.bat", b"@copy bell.wav tonvale.wav\r\n")
                self.write("bell.wav", SOUND)
                self.write("tonvale.wav", OLD)
                # The second open is the source's: the first reads the
                # command file.
                process = subprocess.Popen(
                    [PROGRAMS["toncopy-hooked"]], cwd=self.folder, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env={**without_preloads(), "ROTATION_TEST_FAULT": f"open:2:sig{int(signal.SIGSTOP)}"})
                self.addCleanup(lambda: process.poll() is None and process.kill())
                wait_until_stopped(process)
                os.remove(self.path("bell.wav"))
                if swapped == "a named pipe":
                    os.mkfifo(self.path("bell.wav"))
                else:
                    os.symlink("/dev/zero", self.path("bell.wav"))
                os.kill(process.pid, signal.SIGCONT)
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 1, err)
                self.assertEqual(err, b'toncopy: tonvale.bat: the source "bell.wav" ' + said +
                                 b"; the target is unchanged\n")
                with open(self.path("tonvale.wav"), "rb") as f:
                    self.assertEqual(f.read(), OLD)
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 ["bell.wav", "tonvale.bat", "tonvale.wav"])


if __name__ == "__main__":
    unittest.main()
