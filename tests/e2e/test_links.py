"""Symbolic links in folders that others may write, tried as another user
would plant them: every program follows a link only as the kernel's
protected_symlinks rule allows, whatever the system's own setting (the
programs walk names themselves), and a name that somebody makes while a
program works is never written through."""

import collections
import json
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (CRLF, PROGRAMS, RUNNER, FolderTest, as_user, crlf_lines, pcm_wav,
                     plain_command, plain_env, report, run_without_terminal, slow, tick_script,
                     wait_until_stopped)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

NOBODY = 65534
THIRD = 4242  # a user with no name: owners are numbers

# How the folder that holds the links is made: name, mode, owner.
FOLDERS = [
    ("sticky, others may write, root's", 0o1777, 0),
    ("sticky, others may write, nobody's", 0o1777, NOBODY),
    ("plain", 0o755, 0),
    ("others may write, not sticky", 0o777, 0),
]
# Who the link belongs to; the programs run as root.
OWNERS = [("root", 0), ("nobody", NOBODY), ("a third user", THIRD)]

OLD = b"@copy a.wav tonvale.wav /Q\r\n"
QUIET_TWO = crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"quiet")
SOUND_A = pcm_wav(b"sound a")
SOUND_B = pcm_wav(b"sound b, longer")
SECRET = b"root's secret, mode 0600"
REFUSED = b"is, or leads through, a symbolic link that is not followed"


def forged_copy(source, payload):
    """A WAV whose INFO chunk copies the mark of tonlist's copy of `source`
    (a made-up source): what anybody can write."""
    def sub(key, text):
        body = text + b"\0" + (b"\0" if len(text) % 2 == 0 else b"")
        return key + struct.pack("<I", len(body)) + body
    strings = sub(b"ISFT", b"tonlist 1.2.0 (libsndfile-1.2.2)") + sub(b"INAM", source) + \
        sub(b"ICMT", b"source-bytes=1 source-head=0000000000000000 source-time=1 whole")
    info = b"LIST" + struct.pack("<I", 4 + len(strings)) + b"INFO" + strings
    plain = pcm_wav(payload)
    body = plain[12:36] + info + plain[36:]
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


class PipeReader:
    """The other user reading its named pipe: open before the programs run,
    and what reached it told once they have."""

    END = b"-- the test's own last bytes --"

    def __init__(self, test, path):
        self.path = path
        # Open for reading and writing, so that it never waits for a writer
        # and a writer's open never waits for it.
        self.process = subprocess.Popen(
            ["sh", "-c", 'exec 3<>"$1"; echo ready; exec cat <&3', "sh", path], user=NOBODY,
            group=NOBODY, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        test.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        test.assertEqual(self.process.stdout.readline(), b"ready\n")

    def received(self):
        """What reached the reader, up to the test's own last bytes."""
        with open(self.path, "wb") as f:
            f.write(self.END)
        got = b""
        while not got.endswith(self.END):
            more = self.process.stdout.read1(65536)
            if not more:
                break
            got += more
        self.process.kill()
        self.process.communicate()
        return got[:-len(self.END)] if got.endswith(self.END) else got


def rule_follows(mode, folder_owner, link_owner):
    """The kernel's rule, with root as the follower."""
    shared = mode & 0o1002 == 0o1002
    return not shared or link_owner in (0, folder_owner)


@unittest.skipIf(RUNNER, "the Windows programs follow reparse points as Windows does")
@unittest.skipUnless(os.geteuid() == 0, "only root may give links to other users")
class SharedFolders(FolderTest):
    def setUp(self):
        super().setUp()
        self.private = tempfile.mkdtemp(prefix="rotation-private-")
        os.chmod(self.private, 0o700)
        self.addCleanup(shutil.rmtree, self.private, True)

    def private_file(self, name, data):
        path = os.path.join(self.private, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
        return path

    def private_files(self):
        files = {}
        for name in sorted(os.listdir(self.private)):
            with open(os.path.join(self.private, name), "rb") as f:
                files[name] = f.read()
        return files

    def plant(self, name, to, owner):
        os.symlink(to, self.path(name))
        os.lchown(self.path(name), owner, owner)

    def clear(self):
        for folder in (self.folder, self.private):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)

    def toncheck_says(self, followed, location, name):
        # The sounds are there, so that only the link can stop a run; the
        # cause names the link and the rule.
        self.write("a.wav", SOUND_A)
        self.write("b.wav", SOUND_B)
        done = run_without_terminal("toncheck", self.folder)
        if followed:
            self.assertEqual(done.returncode, 0, done.stdout)
        else:
            self.assertEqual(done.returncode, 1)
            self.assertIn(b'a run stops with "' + report(75, location).rstrip() + b'"\n'
                          b"    cause: " + name + b" " + REFUSED, done.stdout)

    # Each lays out one link of another user's kind and runs the program
    # that meets it; `followed` is what the rule says.

    def the_list(self, owner, followed):
        self.plant("tonvale.dat", self.private_file("list.dat", QUIET_TWO), owner)
        self.write("tonvale.bat", OLD)
        done = run_without_terminal("tonvale", self.folder, ticks="1")
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual(done.stderr, b"" if followed else CRLF + report(75, 1))
        with open(self.path("tonvale.bat"), "rb") as f:
            self.assertEqual(f.read(), b"@copy b.wav tonvale.wav /Q\r\n" if followed else OLD)
        self.toncheck_says(followed, 1, b"tonvale.dat")
        return {"list.dat": QUIET_TWO}

    def the_command_file(self, owner, followed):
        self.write("tonvale.dat", QUIET_TWO)
        self.plant("tonvale.bat", self.private_file("command.bat", OLD), owner)
        self.toncheck_says(followed, 6, b"tonvale.bat")
        done = run_without_terminal("tonvale", self.folder, ticks="1")
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual(done.stderr, b"" if followed else CRLF + report(75, 6))
        return {"command.bat": b"@copy b.wav tonvale.wav /Q\r\n" if followed else OLD}

    def toncopys_command_file(self, owner, followed):
        self.write("a.wav", SOUND_A)
        self.plant("tonvale.bat", self.private_file("command.bat", OLD), owner)
        done = run_without_terminal("toncopy", self.folder)
        self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
        if not followed:
            self.assertIn(b"toncopy: tonvale.bat: the command file " + REFUSED, done.stderr)
        self.assertEqual(os.path.exists(self.path("tonvale.wav")), followed)
        return {"command.bat": OLD}

    def toncopys_source(self, owner, followed):
        self.write("tonvale.bat", OLD)
        self.write("tonvale.wav", SOUND_B)
        self.plant("a.wav", self.private_file("secret.wav", SECRET), owner)
        done = run_without_terminal("toncopy", self.folder)
        self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
        if not followed:
            self.assertIn(b'the source "a.wav" ' + REFUSED, done.stderr)
        with open(self.path("tonvale.wav"), "rb") as f:
            self.assertEqual(f.read(), SECRET if followed else SOUND_B)
        return {"secret.wav": SECRET}

    def toncopys_target(self, owner, followed):
        self.write("tonvale.bat", OLD)
        self.write("a.wav", SOUND_A)
        self.plant("tonvale.wav", self.private_file("target.wav", SOUND_B), owner)
        done = run_without_terminal("toncopy", self.folder)
        self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
        if not followed:
            self.assertIn(b'the target "tonvale.wav" ' + REFUSED, done.stderr)
        return {"target.wav": SOUND_A if followed else SOUND_B}

    def a_folder_in_toncopys_target(self, owner, followed):
        self.write("tonvale.bat", b"@copy a.wav out/tonvale.wav /Q\r\n")
        self.write("a.wav", SOUND_A)
        self.private_file("tonvale.wav", SOUND_B)
        self.plant("out", self.private, owner)
        done = run_without_terminal("toncopy", self.folder)
        self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
        if not followed:
            self.assertIn(b'the target "out/tonvale.wav" ' + REFUSED, done.stderr)
        return {"tonvale.wav": SOUND_A if followed else SOUND_B}

    def tonlists_list(self, owner, followed):
        self.write("a.wav", SOUND_A)
        self.write("b.wav", SOUND_B)
        old = crlf_lines(b"x.wav", b"y.wav", b"end", b"", b"")
        self.plant("tonvale.dat", self.private_file("list.dat", old), owner)
        done = subprocess.run([PROGRAMS["tonlist"], "--force"], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(),
                              timeout=60)
        self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
        self.assertEqual(os.path.exists(self.path("tonvale.bat")), followed)
        return {"list.dat": crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"") if followed else old}

    def a_folder_named_to_tonlist(self, owner, followed):
        self.private_file("a.wav", SOUND_A)
        self.private_file("b.wav", SOUND_B)
        self.plant("sounds", self.private, owner)
        done = subprocess.run([PROGRAMS["tonlist"], "sounds"], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(),
                              timeout=60)
        self.assertEqual(done.returncode, 0 if followed else 2, done.stderr)
        if not followed:
            self.assertEqual(done.stderr, b"tonlist: sounds: " + REFUSED + b": in a sticky folder "
                             b"that others may write, only the links of this user and of the "
                             b"folder's owner are followed\n")
            return {"a.wav": SOUND_A, "b.wav": SOUND_B}
        return {"a.wav": SOUND_A, "b.wav": SOUND_B,
                "tonvale.bat": b"@copy none tonvale.wav\r\n",
                "tonvale.dat": crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"")}

    # Another user's named pipe in a sticky folder others may write: the
    # file it stands for, where a run stops (None: the run never opens
    # it), toncheck's cause, and what toncopy says of it (None: toncopy
    # never opens it).
    PIPES = [
        ("tonvale.dat", 1, b"tonvale.dat is another user's named pipe, which is never opened", None),
        ("tonvale.bat", 6, b"tonvale.bat is another user's named pipe, which is never opened",
         b"the command file is another user's named pipe"),
        # As toncopy's target, with the other user reading it: not a file to
        # rewrite in place, but one that would hand root's sound to them.
        ("tonvale.wav", None,
         b"toncopy refuses every command a run writes: the target \"tonvale.wav\" is another "
         b"user's named pipe, which is never opened",
         b"the target \"tonvale.wav\" is another user's named pipe, which is never opened"),
    ]

    def test_another_users_named_pipe_is_never_waited_on_or_written(self):
        # The run stops at the open, toncheck says so and why, and toncopy
        # refuses it; nothing waits for a writer or a reader, and nothing
        # reaches the other user.
        for name, location, cause, refusal in self.PIPES:
            with self.subTest(name=name):
                self.clear()
                os.chmod(self.folder, 0o1777)
                self.write("a.wav", SOUND_A)
                self.write("b.wav", SOUND_B)
                os.chmod(self.path("a.wav"), 0o600)
                os.chmod(self.path("b.wav"), 0o600)
                self.write("tonvale.dat", QUIET_TWO)
                self.write("tonvale.bat", OLD)
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
                os.mkfifo(self.path(name), 0o622)
                os.chown(self.path(name), NOBODY, NOBODY)
                reader = PipeReader(self, self.path(name)) if name == "tonvale.wav" else None
                done = run_without_terminal("tonvale", self.folder, ticks="1")
                self.assertEqual(done.stderr, b"" if location is None else CRLF + report(75, location))
                done = run_without_terminal("toncheck", self.folder)
                self.assertEqual(done.returncode, 1, done.stdout)
                if location is not None:
                    cause = (b'a run stops with "' + report(75, location).rstrip() + b'"\n'
                             b"    cause: " + cause)
                self.assertIn(cause, done.stdout)
                if refusal is not None:
                    done = run_without_terminal("toncopy", self.folder)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(refusal, done.stderr)
                if reader is not None:
                    self.assertEqual(reader.received(), b"")

    def test_another_users_pipe_swapped_in_before_the_target_is_opened_is_not_written(self):
        # The target looked at and found a file to rewrite in place (a second
        # hard link), then swapped for another user's pipe with the user
        # reading it, just before toncopy opens it (toncopy stopped there):
        # the open finds the pipe and refuses it, and nothing reaches the
        # reader.
        os.chmod(self.folder, 0o1777)
        self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
        self.write("a.wav", SOUND_A)
        os.chmod(self.path("a.wav"), 0o600)
        self.write("tonvale.wav", SOUND_B)
        os.link(self.path("tonvale.wav"), self.path("other.wav"))
        process = subprocess.Popen(
            [PROGRAMS["toncopy-hooked"]], cwd=self.folder, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=plain_env({"ROTATION_TEST_FAULT": f"open@tonvale.wav:1:sig{int(signal.SIGSTOP)}"}))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        wait_until_stopped(process)
        os.remove(self.path("tonvale.wav"))
        os.mkfifo(self.path("tonvale.wav"), 0o622)
        os.chown(self.path("tonvale.wav"), NOBODY, NOBODY)
        reader = PipeReader(self, self.path("tonvale.wav"))
        os.kill(process.pid, signal.SIGCONT)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn(b"cannot replace the target", err)
        self.assertIn(b"Permission denied", err)
        self.assertEqual(reader.received(), b"")
        with open(self.path("other.wav"), "rb") as f:
            self.assertEqual(f.read(), SOUND_B)

    def test_each_link_is_followed_only_as_the_rule_allows(self):
        cases = [self.the_list, self.the_command_file, self.toncopys_command_file,
                 self.toncopys_source, self.toncopys_target, self.a_folder_in_toncopys_target,
                 self.tonlists_list, self.a_folder_named_to_tonlist]
        for folder, mode, folder_owner in FOLDERS:
            for who, owner in OWNERS:
                followed = rule_follows(mode, folder_owner, owner)
                for case in cases:
                    with self.subTest(folder=folder, link=who, file=case.__name__):
                        self.clear()
                        os.chown(self.folder, folder_owner, folder_owner)
                        os.chmod(self.folder, mode)
                        expected = case(owner, followed)
                        # The file the link leads to changed only where it
                        # was followed, and nothing is left beside it.
                        self.assertEqual(self.private_files(), expected)
                        links = [n for n in os.listdir(self.folder)
                                 if os.path.islink(self.path(n))]
                        self.assertEqual(len(links), 1, sorted(os.listdir(self.folder)))
                        self.assertFalse([n for n in os.listdir(self.folder) if n.endswith(".new")])


    def test_another_users_forged_copy_is_never_called_tonlists(self):
        # A mark is anybody's to write: toncheck tells nobody's song.wav as
        # tonlist does, another user's file, not the copy of root's song.
        for owner, ours in ((0, True), (NOBODY, False)):
            with self.subTest(owner=owner):
                self.clear()
                os.chmod(self.folder, 0o1777)
                self.write("song.flac", b"fLaC root's own song")
                self.write("song.wav", forged_copy(b"song.flac", b"nobody's forged"))
                os.chown(self.path("song.wav"), owner, owner)
                self.write("a.wav", SOUND_A)
                self.write("tonvale.dat", crlf_lines(b"a.wav", b"song.wav", b"end", b"", b"quiet"))
                done = run_without_terminal("toncheck", self.folder)
                claim = b'a copy that tonlist 1.2.0 made of "song.flac"'
                self.assertEqual(claim in done.stdout, ours, done.stdout)
                self.assertEqual(b'carries the mark of a copy that tonlist made of "song.flac", '
                                 b'but belongs to another user' in done.stdout, not ours, done.stdout)

    def test_another_users_target_planted_in_a_shared_folder_is_never_handed_roots_sound(self):
        # nobody's tonvale.wav, made before root's first toncopy: a copy over
        # it would be nobody's to read. Refused as the rule refuses their
        # link; root's own target, or one of the folder's owner, is written.
        for folder, mode, folder_owner in FOLDERS:
            for who, owner in OWNERS:
                with self.subTest(folder=folder, target=who):
                    self.clear()
                    os.chown(self.folder, folder_owner, folder_owner)
                    os.chmod(self.folder, mode)
                    self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
                    self.write("a.wav", SOUND_A)
                    os.chmod(self.path("a.wav"), 0o600)
                    self.write("tonvale.wav", OLD)
                    os.chmod(self.path("tonvale.wav"), 0o666)
                    os.chown(self.path("tonvale.wav"), owner, owner)
                    done = run_without_terminal("toncopy", self.folder)
                    followed = rule_follows(mode, folder_owner, owner)
                    with open(self.path("tonvale.wav"), "rb") as f:
                        self.assertEqual(f.read(), SOUND_A if followed else OLD)
                    self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
                    if not followed:
                        self.assertIn(b'the target "tonvale.wav" is another user\'s file in a sticky '
                                      b'folder that others may write', done.stderr)
                    self.assertFalse([n for n in os.listdir(self.folder) if n.endswith(".new")])

    def test_another_users_command_file_in_a_shared_folder_names_nothing_to_copy(self):
        # nobody's tonvale.bat naming root's secret, over root's readable
        # tonvale.wav: carried out, the secret would be everyone's.
        for folder, mode, folder_owner in FOLDERS:
            for who, owner in OWNERS:
                with self.subTest(folder=folder, command_file=who):
                    self.clear()
                    os.chown(self.folder, folder_owner, folder_owner)
                    os.chmod(self.folder, mode)
                    secret = self.private_file("secret.wav", SECRET)
                    self.write("tonvale.bat", b"@copy " + secret.encode() + b" tonvale.wav\r\n")
                    os.chown(self.path("tonvale.bat"), owner, owner)
                    self.write("tonvale.wav", OLD)
                    os.chmod(self.path("tonvale.wav"), 0o644)
                    done = run_without_terminal("toncopy", self.folder)
                    followed = rule_follows(mode, folder_owner, owner)
                    with open(self.path("tonvale.wav"), "rb") as f:
                        self.assertEqual(f.read(), SECRET if followed else OLD)
                    self.assertEqual(done.returncode, 0 if followed else 1, done.stderr)
                    if not followed:
                        self.assertIn(b"the command file is another user's file in a sticky folder "
                                      b"that others may write", done.stderr)

    # A first target that toncopy makes, from a source that the folder's
    # other users may not read: the source's mode and group, then the
    # target's bits (umask 022), read by nobody as the attacker would.
    FIRST_TARGETS = [
        (0o600, 0, 0o600),
        (0o640, NOBODY, 0o600),  # its group is nobody's, the target's root's
        (0o604, 0, 0o604),       # unreadable to the owner's group alone
        (0o644, 0, 0o644),
    ]

    def test_a_first_target_is_readable_by_no_more_than_its_source(self):
        for folder, mode, folder_owner in FOLDERS[:2]:
            for source_mode, group, target_mode in self.FIRST_TARGETS:
                with self.subTest(folder=folder, source=oct(source_mode), group=group):
                    self.clear()
                    os.chown(self.folder, folder_owner, folder_owner)
                    os.chmod(self.folder, mode)
                    self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
                    self.write("a.wav", SOUND_A)
                    os.chown(self.path("a.wav"), 0, group)
                    os.chmod(self.path("a.wav"), source_mode)
                    done = run_without_terminal("toncopy", self.folder, umask=0o022)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    made = os.stat(self.path("tonvale.wav"))
                    self.assertEqual((oct(stat.S_IMODE(made.st_mode)), made.st_uid),
                                     (oct(target_mode), 0))
                    read = subprocess.run(as_user(NOBODY, ["cat", self.path("tonvale.wav")]),
                                          capture_output=True)
                    self.assertEqual(read.returncode == 0, bool(source_mode & 0o004))

@unittest.skipIf(RUNNER, "the Windows programs are checked in test_windows")
@unittest.skipUnless(os.geteuid() == 0, "only root may give links to other users")
class NamesMadeMeanwhile(FolderTest):
    """A program stopped while it writes a new file, and another user's link
    planted at the file's name before it goes on: the new file takes no name
    that somebody made meanwhile, and nothing is written through the link.
    The folder is one that others may write without the sticky bit, where
    the kernel's rule would follow the link."""

    def setUp(self):
        super().setUp()
        os.chmod(self.folder, 0o777)
        self.private = tempfile.mkdtemp(prefix="rotation-private-")
        os.chmod(self.private, 0o700)
        self.addCleanup(shutil.rmtree, self.private, True)
        self.victim = os.path.join(self.private, "victim")

    def stopped_at(self, command, call):
        process = subprocess.Popen(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=plain_env({"ROTATION_TEST_FAULT":
                                                  f"{call}:sig{int(signal.SIGSTOP)}"}))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        wait_until_stopped(process)
        return process

    def go_on(self, process):
        os.kill(process.pid, signal.SIGCONT)
        out, err = process.communicate(timeout=60)
        return process.returncode, out, err

    def planted(self, name, victim_exists):
        if victim_exists:
            with open(self.victim, "wb") as f:
                f.write(SECRET)
        os.symlink(self.victim, self.path(name))
        os.lchown(self.path(name), NOBODY, NOBODY)

    def assertVictimUntouched(self, victim_exists):
        if victim_exists:
            with open(self.victim, "rb") as f:
                self.assertEqual(f.read(), SECRET)
        else:
            self.assertFalse(os.path.exists(self.victim))
        self.assertFalse([n for n in os.listdir(self.folder) if n.endswith(".new")])

    def test_toncopys_first_target(self):
        for victim_exists in (False, True):
            with self.subTest(victim_exists=victim_exists):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                if os.path.exists(self.victim):
                    os.remove(self.victim)
                self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
                self.write("a.wav", SOUND_A)
                process = self.stopped_at([PROGRAMS["toncopy-hooked"]], "write:1")
                self.planted("tonvale.wav", victim_exists)
                status, out, err = self.go_on(process)
                self.assertEqual(status, 1, err)
                self.assertIn(b"cannot put the new target in place", err)
                self.assertTrue(os.path.islink(self.path("tonvale.wav")))
                self.assertVictimUntouched(victim_exists)

    @unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("parecord") and
                         shutil.which("sox"), "a real sound server hears what toncopy plays")
    def test_toncopys_target_swapped_between_the_copy_and_the_play(self):
        # toncopy --play stopped once the copy is in place, before it says
        # so, and the target swapped for another user's link to root's
        # secret sound or for another user's named pipe: what plays is what
        # was copied, heard from the sink, and nothing waits on the pipe.
        from test_sound import PulseAudio, correlation, recorded, samples_of, tone
        victim = os.path.join(self.private, "secret.wav")
        tone(victim, 880, "-b", "16")
        os.chmod(victim, 0o600)
        secret = samples_of(victim)

        def case(folder, swap):
            # A server of its own: its sink's monitor hears this row's play only.
            pulse = PulseAudio()
            self.addCleanup(pulse.end)
            os.chmod(folder, 0o777)
            tone(os.path.join(folder, "a.wav"), 440, "-b", "16")
            copied = samples_of(os.path.join(folder, "a.wav"))
            with open(os.path.join(folder, "tonvale.bat"), "wb") as f:
                f.write(b"@copy a.wav tonvale.wav\r\n")
            heard_path = os.path.join(folder, "heard.raw")
            recorder = pulse.record(heard_path)
            # The first write is the copy's one block, the second the
            # line that says it is done.
            process = subprocess.Popen(
                [PROGRAMS["toncopy-hooked"], "--play"], cwd=folder,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=plain_env({**pulse.env,
                               "ROTATION_TEST_FAULT": f"write:2:sig{int(signal.SIGSTOP)}"}))
            self.addCleanup(lambda: process.poll() is None and process.kill())
            wait_until_stopped(process)
            target = os.path.join(folder, "tonvale.wav")
            os.remove(target)
            if swap == "a named pipe":
                os.mkfifo(target)
            else:
                os.symlink(victim, target)
            os.lchown(target, NOBODY, NOBODY)
            status, out, err = self.go_on(process)
            pulse.stop(recorder, heard_path)
            heard = recorded(heard_path)
            self.assertEqual((status, out, err), (0, b"copied a.wav over tonvale.wav\n", b""))
            self.assertGreaterEqual(correlation(heard, copied), 0.95)
            self.assertLessEqual(correlation(heard, secret), 0.3)

        self.each_row_at_once([{"swap": swap} for swap in ("a link to root's secret",
                                                           "a named pipe")], case)

    def test_tonlists_first_list_and_command_file(self):
        # Stopped at the write of the list: a link at the list's name is not
        # taken; at the write of the command file (after the list is read
        # back), a link at the command file's is neither followed nor taken.
        for name, write in (("tonvale.dat", "write:1"), ("tonvale.bat", "write:2")):
            for victim_exists in (False, True):
                with self.subTest(name=name, victim_exists=victim_exists):
                    for each in os.listdir(self.folder):
                        os.remove(self.path(each))
                    if os.path.exists(self.victim):
                        os.remove(self.victim)
                    self.write("a.wav", SOUND_A)
                    self.write("b.wav", SOUND_B)
                    process = self.stopped_at([PROGRAMS["tonlist-hooked"]], write)
                    self.planted(name, victim_exists)
                    status, out, err = self.go_on(process)
                    self.assertEqual(status, 1, err)
                    self.assertIn(b"tonlist: " + name.encode() + b": cannot write it", err)
                    self.assertTrue(os.path.islink(self.path(name)))
                    self.assertVictimUntouched(victim_exists)



@slow
@unittest.skipIf(RUNNER, "the Windows programs are checked in test_windows")
@unittest.skipUnless(os.geteuid() == 0, "only root may run as another user")
@unittest.skipUnless(shutil.which("sox"), "sox makes root's sound to convert")
class ARaceInASharedFolder(FolderTest):
    """A second user swaps links, named pipes and links to devices into a
    sticky folder that everybody may write (root's, as /tmp is), as fast as
    it can, while root runs every program there in a loop: nothing outside
    the folder is written (the decoys keep their bytes and times), no byte
    of a file that the other user could not read reaches one it can, and
    every run ends within a bound. Bounded in time, one pair of loops per
    two processors."""
    SECONDS = float(os.environ.get("ROTATION_RACE_SECONDS", "20"))
    BOUND = 30  # seconds a run may take before it counts as a hang
    MARKER = b"root's own secret, never to be read for another user"
    # Where the other user puts its files.
    NAMES = ["a.wav", "b.wav", "c.wav", "d.wav", "tonvale.wav", "TONVALE.WAV", "tonvale.bat",
             "tonvale.dat", "song.wav"]

    def setUp(self):
        super().setUp()
        self.private = tempfile.mkdtemp(prefix="rotation-private-")
        # Searchable, so that the other user's links lead somewhere, but
        # neither listed nor written by it.
        os.chmod(self.private, 0o711)
        self.addCleanup(shutil.rmtree, self.private, True)
        self.decoys = {}
        for name, mode in (("secret.wav", 0o600), ("decoy.wav", 0o644), ("decoy.dat", 0o644),
                           ("decoy.bat", 0o644)):
            path = os.path.join(self.private, name)
            with open(path, "wb") as f:
                f.write(pcm_wav(self.MARKER if name == "secret.wav" else name.encode()))
            os.chmod(path, mode)
        for name in os.listdir(self.private):
            path = os.path.join(self.private, name)
            with open(path, "rb") as f:
                self.decoys[name] = (f.read(), os.stat(path).st_mtime_ns)

    def attack(self, shared, seed, deadline, report):
        """The other user's loop, in a child process; never returns. Its
        pipes are held open for reading, as a thief would wait on them, and
        what arrives in them is counted and sent through `report`."""
        received = collections.Counter()
        readers = []

        def drain():
            for fd in readers:
                try:
                    while data := os.read(fd, 1 << 16):
                        received["bytes into its pipes"] += len(data)
                        received["secret bytes read"] += data.count(self.MARKER) * len(self.MARKER)
                except OSError:
                    pass

        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            rng = random.Random(seed)
            for name in ("a.wav", "b.wav", "c.wav"):
                with open(os.path.join(shared, name), "wb") as f:
                    f.write(pcm_wav(name.encode()))
            names = self.NAMES
            links = [os.path.join(self.private, name) for name in self.decoys] + \
                ["/dev/zero", "/dev/full", os.path.join(self.private, "absent.wav")]
            made = 0
            while time.monotonic() < deadline:
                made += 1
                swap = os.path.join(shared, f".swap{made}")
                form = rng.randrange(len(links) + 3)
                name = rng.choice(names)
                try:
                    if form == len(links):
                        with open(swap, "wb") as f:
                            f.write(pcm_wav(b"nobody's %d" % made))
                    elif form == len(links) + 1:
                        os.mkfifo(swap)
                        readers.append(os.open(swap, os.O_RDONLY | os.O_NONBLOCK))
                        if len(readers) > 32:
                            drain()
                            os.close(readers.pop(0))
                    elif form == len(links) + 2:
                        # The mark of root's copy of song.flac, in nobody's file.
                        with open(swap, "wb") as f:
                            f.write(forged_copy(b"song.flac", b"nobody's forged %d" % made))
                        name = "song.wav"
                    else:
                        os.symlink(links[form], swap)
                    os.rename(swap, os.path.join(shared, name))
                except OSError:
                    try:
                        os.unlink(swap)
                    except OSError:
                        pass
                if made % 16 == 0:
                    drain()
            # What a run still writing may yet send.
            time.sleep(0.2)
            drain()
        finally:
            try:
                os.write(report, json.dumps(received).encode())
            finally:
                os._exit(0)

    def runs(self, shared, seed, deadline, tally, problems):
        """Root's loop: the programs in turn, each bounded in time."""
        rng = random.Random(seed)
        commands = [("tonlist", [PROGRAMS["tonlist"], "--force"], plain_env()),
                    ("tonlist --convert", [PROGRAMS["tonlist"], "--convert", "--force"], plain_env()),
                    ("tonlist --level", [PROGRAMS["tonlist"], "--convert", "--level", "--force"], plain_env()),
                    ("tonvale", plain_command("tonvale", "1"),
                     plain_env(ticks=tick_script(rng.randrange(1, 1_500_000)))),
                    ("toncheck", [PROGRAMS["toncheck"]], plain_env()),
                    ("toncopy", [PROGRAMS["toncopy"]], plain_env()),
                    # Through a command file of root's own, which the other
                    # user can neither swap nor remove: the copy is made,
                    # and its source and target are what the race is about.
                    ("toncopy of root's command file", [PROGRAMS["toncopy"], "copy.bat"],
                     plain_env())]
        if self.pulse is not None:
            # What it plays is what it copied, however the target is swapped:
            # root's own sound, through a command file of root's own, which
            # the other user can neither swap nor remove, so that the copy
            # is made and the target is what the race is about.
            commands.append(("toncopy --play", [PROGRAMS["toncopy"], "--play", "play.bat"],
                             plain_env(self.pulse.env)))
        while time.monotonic() < deadline:
            for name in ("tonvale.wav", "TONVALE.WAV", "tonvale.bat", "tonvale.dat"):
                try:
                    os.remove(os.path.join(shared, name))
                except OSError:
                    pass
            for program, command, env in commands:
                if command[-1] == "copy.bat":
                    # A source the other user swaps, or root's own, and the
                    # target taken away just before, so that the other user
                    # races the copy for it rather than holding it (a target
                    # they made first is refused as theirs); or root's own
                    # target, which they can neither swap nor remove.
                    try:
                        os.remove(os.path.join(shared, "tonvale.wav"))
                    except OSError:
                        pass
                    source = rng.choice([b"a.wav", b"b.wav", b"d.wav", b"mine.wav", b"mine.wav"])
                    target = rng.choice([b"tonvale.wav", b"kept.wav"])
                    for name, data in (("copy.bat", b"@copy %s %s\r\n" % (source, target)),
                                       ("mine.wav", pcm_wav(b"root's own sound" * 40)),
                                       ("kept.wav", pcm_wav(b"root's own target"))):
                        with open(os.path.join(shared, name), "wb") as f:
                            f.write(data)
                if command[-1] == "play.bat":
                    for name, data in (("play.bat", b"@copy mine.wav tonvale.wav\r\n"),
                                       ("mine.wav", pcm_wav(b"root's own sound" * 40))):
                        with open(os.path.join(shared, name), "wb") as f:
                            f.write(data)
                try:
                    done = subprocess.run(command, cwd=shared, env=env, stdin=subprocess.DEVNULL,
                                          capture_output=True, timeout=self.BOUND,
                                          start_new_session=True)
                except subprocess.TimeoutExpired:
                    problems.append(f"{program} did not end within {self.BOUND} s")
                    tally["hangs"] += 1
                    continue
                tally[program] += 1
                if program == "toncopy of root's command file" and done.returncode and \
                        re.search(rb"is another user's|symbolic link that is not", done.stderr):
                    tally["toncopy's refusals of a swapped source or target"] += 1
                if program.startswith("toncopy") and done.returncode == 0:
                    tally[f"copies made by {program}"] += 1
                if program == "toncopy --play" and done.returncode == 0:
                    tally["played"] += 1
                if done.returncode < 0 or done.returncode > 2:
                    problems.append(f"{program} ended with {done.returncode}: {done.stderr!r}")
                if self.MARKER in done.stdout + done.stderr:
                    problems.append(f"{program} showed the secret")
                if REFUSED in done.stdout + done.stderr:
                    tally["refused links"] += 1
            problems += self.leaks(shared)

    def leaks(self, shared):
        """What reached the other user: a file in the folder that holds the
        secret's bytes; what changed outside it."""
        problems = []
        for name in os.listdir(shared):
            # Read as an attacker's folder must be: no link followed, no
            # pipe waited on, nothing but a regular file, and not for ever.
            try:
                fd = os.open(os.path.join(shared, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue  # swapped meanwhile, or a link
            try:
                if stat.S_ISREG(os.fstat(fd).st_mode) and self.MARKER in os.read(fd, 1 << 20):
                    problems.append(f"{name} holds the secret")
            finally:
                os.close(fd)
        # Nobody's song.wav, whatever mark it carries, is never replaced by
        # root's copy: the sticky folder keeps root's files from nobody, so
        # a song.wav of root's can only be one written over nobody's.
        try:
            if os.lstat(os.path.join(shared, "song.wav")).st_uid != NOBODY:
                problems.append("nobody's song.wav was written over")
        except FileNotFoundError:
            problems.append("nobody's song.wav was taken away")
        # Nobody's sounds, which no program is asked to write, keep the bytes
        # they were made with. (A command file, a list or a target of its
        # that root's run is asked to write is the user's file, rewritten
        # and left the user's, as on any folder.)
        for name in set(os.listdir(shared)) & {"a.wav", "b.wav", "c.wav", "d.wav"}:
            try:
                fd = os.open(os.path.join(shared, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                info = os.fstat(fd)
                if stat.S_ISREG(info.st_mode) and info.st_uid == NOBODY and name != "song.wav":
                    data = os.read(fd, 1 << 20)
                    if not data.startswith(b"RIFF") or b"nobody's" not in data and \
                            data != pcm_wav(name.encode()):
                        problems.append(f"nobody's {name} was written into")
            finally:
                os.close(fd)
        now = {}
        for name in os.listdir(self.private):
            path = os.path.join(self.private, name)
            with open(path, "rb") as f:
                now[name] = (f.read(), os.stat(path).st_mtime_ns)
        if now != self.decoys:
            problems.append(f"written outside the folder: {sorted(set(now) ^ set(self.decoys))} "
                            f"{[n for n in now if now.get(n) != self.decoys.get(n)]}")
        return problems

    def test_nothing_outside_is_written_nothing_secret_is_read_and_no_run_hangs(self):
        self.pulse = None
        if shutil.which("pulseaudio"):
            from test_sound import PulseAudio
            self.pulse = PulseAudio()
            self.addCleanup(self.pulse.end)
        pairs = max(1, min(4, (os.cpu_count() or 2) // 2))
        deadline = time.monotonic() + self.SECONDS
        tally = collections.Counter()
        problems = []
        attackers = []
        folders = []
        for pair in range(pairs):
            shared = self.path(f"shared{pair}")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            folders.append(shared)
            # Root's own sound to convert, and beside it nobody's file that
            # carries the mark of its copy.
            subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", os.path.join(shared, "song.flac"), "synth",
                            "0.3", "sine", "440"], check=True)
            with open(os.path.join(shared, "song.wav"), "wb") as f:
                f.write(forged_copy(b"song.flac", b"nobody's forged copy"))
            os.chown(os.path.join(shared, "song.wav"), NOBODY, NOBODY)
            report, sent = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(report)
                self.attack(shared, pair, deadline, sent)
            os.close(sent)
            attackers.append((pid, report))
        loops = [threading.Thread(target=self.runs, args=(shared, pair, deadline, tally, problems))
                 for pair, shared in enumerate(folders)]
        for loop in loops:
            loop.start()
        for loop in loops:
            loop.join()
        received = collections.Counter()
        for pid, report in attackers:
            with os.fdopen(report, "rb") as f:
                said = f.read()
            os.waitpid(pid, 0)
            received.update(json.loads(said or b"{}"))
        for shared in folders:
            problems += self.leaks(shared)
        writes = sum(1 for problem in problems if "written" in problem)
        if received["bytes into its pipes"]:
            problems.append(f"{received['bytes into its pipes']} bytes written into nobody's pipes")
        if received["secret bytes read"]:
            problems.append("the secret read through nobody's pipes")
        print(f"\nwrites into another user's files {writes}, bytes into its pipes "
              f"{received['bytes into its pipes']}, reads of what it could not read "
              f"{sum(1 for problem in problems if 'secret' in problem)}, hangs {tally['hangs']}")
        print(f"\n{pairs} shared folders, {self.SECONDS:g} s: " +
              ", ".join(f"{key} {count}" for key, count in sorted(tally.items())) +
              f"; {len(problems)} violations")
        self.assertEqual(problems[:10], [])
        # The race was run: every program ran, and met the other user's links.
        self.assertTrue(all(tally[p] > 0 for p in ("tonlist", "tonlist --convert", "tonlist --level", "tonvale",
                                                   "toncheck", "toncopy",
                                                   "toncopy of root's command file")))
        # toncopy's race was run: its copies met the swaps, and some were made.
        self.assertGreater(tally["toncopy's refusals of a swapped source or target"], 0)
        self.assertGreater(sum(count for key, count in tally.items()
                               if key.startswith("copies made by")), 0)
        if self.pulse is not None:
            self.assertGreater(tally["toncopy --play"], 0)
        self.assertGreater(tally["refused links"], 0)



if __name__ == "__main__":
    unittest.main()
