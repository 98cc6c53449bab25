"""toncheck explains a folder: every stop a run would make, quoted as the run
reports it, every trap as a warning, and nothing in the folder changed. Its
predictions are checked against the real programs."""

import collections
import errno
import os
import random
import re
import socket
import subprocess
import unittest

import test_errors
import test_run
from harness import (CRLF, PROGRAMS, RUNNER, FolderTest, chattr, crlf_lines, give,
                     may_switch_users, ordinary_user, pcm_wav, plain_env, program_for, run,
                     run_batch_file, run_without_terminal, slow, tick_script, wine_available,
                     without_preloads)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

OLD = b"@copy a.wav tonvale.wav\r\n"
TWO = crlf_lines(b"a.wav", b"b.wav", b"end")
SOUNDS = {"a.wav": pcm_wav(b"a"), "b.wav": pcm_wav(b"b")}
NOBODY = 65534
PREDICTED = re.compile(rb'error: a run stops with "(Error \d+  at pgm-ctr: \d+)"')
SHOWN = re.compile(rb"(Error \d+  at pgm-ctr: \d+) ")
EXAMPLE = re.compile(rb'command line, for one entry: "(.*)"\n')


def prediction(output):
    """What toncheck says a run of tonvale does: its report, or what it does
    with the command file."""
    part = output.split(b"tonvix.dat (read by tonvix):")[0]
    stop = PREDICTED.findall(part)
    if stop:
        return stop[0].decode()
    if b"tonvale.bat is a device: a run reads from it" in part:
        # What it writes goes into the device; no file here changes.
        return "writes nothing"
    if b"a run succeeds and writes nothing" in part:
        return "writes nothing"
    if b"a run succeeds and replaces" in part:
        return "replaces"
    if b"a run succeeds and rewrites" in part and b"in place" in part:
        return "rewrites in place"
    return "no verdict: " + part.decode(errors="replace")


def unquoted(text):
    """The bytes of a name as the companions quote it."""
    out, i = b"", 0
    while i < len(text):
        if text[i:i + 2] == b"\\x":
            out += bytes([int(text[i + 2:i + 4], 16)])
            i += 4
        elif text[i:i + 1] == b"\\":
            out += text[i + 1:i + 2]
            i += 2
        else:
            out += text[i:i + 1]
            i += 1
    return out


ENTRY_SHOWN = re.compile(rb'^ +(\d+)  "((?:[^"\\]|\\.)*)"(?:  .*)?$', re.M)
DIRECTORY_SHOWN = re.compile(rb'^  directory line: "(.*)"$', re.M)
QUIET_SHOWN = re.compile(rb"^  option line: .*\(quiet:", re.M)
SILENT_ENTRIES = re.compile(rb"error: entr(?:y|ies) ([\d, ]+): a login that draws one is silent")
REFUSED_ENTRIES = re.compile(rb"error: entr(?:y|ies) ([\d, ]+)( and \d+ more \(toncheck --all names them\))?: the copy fails")


def drawn_positions(output, folder):
    """The positions of the entries whose line is the one the run wrote, as
    toncheck lists them; None when no line was written to a file."""
    part = output.split(b"tonvix.dat (read by tonvix):")[0]
    directory = DIRECTORY_SHOWN.findall(part)
    names = [n for n in os.listdir(folder) if n.lower() == "tonvale.bat"]
    if not directory or len(names) != 1 or not os.path.isfile(os.path.join(folder, names[0])):
        return None
    with open(os.path.join(folder, names[0]), "rb") as f:
        written = f.read(4096)
    tail = b" /Q" if QUIET_SHOWN.search(part) else b""
    return [int(position) for position, entry in ENTRY_SHOWN.findall(part)
            if b"@copy " + unquoted(entry) + b" " + unquoted(directory[0]) + b"tonvale.wav" + tail
            + CRLF == written]


def copy_refusals(output):
    """The positions whose copy toncheck says fails, and whether it named
    only the first few of some."""
    part = output.split(b"tonvix.dat (read by tonvix):")[0]
    if b"the copy fails whatever is drawn" in part:
        return {int(position) for position, _ in ENTRY_SHOWN.findall(part)}, False
    refused, more = set(), False
    for numbers, rest in REFUSED_ENTRIES.findall(part):
        refused |= {int(n) for n in numbers.replace(b",", b" ").split()}
        more = more or bool(rest)
    return refused, more


def files_now(folder):
    """Each regular file's identity and time, links followed."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.realpath(os.path.join(folder, name))
        if os.path.isfile(path):
            info = os.stat(path)
            found[path] = (info.st_ino, info.st_mtime_ns)
    return found


def run_outcome(folder, user=None):
    """What a real run of tonvale does to the folder, as prediction() says it."""
    before = files_now(folder)
    done = run_without_terminal("tonvale", folder, user=user, ticks=tick_script(1))
    shown = SHOWN.findall(done.stderr)
    if shown:
        return shown[0].decode()
    after = files_now(folder)
    for path, (inode, mtime) in before.items():
        if path not in after:
            continue
        if after[path][0] != inode:
            return "replaces"
        if after[path][1] != mtime:
            return "rewrites in place"
    created = set(after) - set(before)
    return "replaces" if created else "writes nothing"


def toncheck(folder, *arguments, user=None, timeout=120):
    def as_user():
        if user is not None:
            os.setgid(user)
            os.setuid(user)
    return subprocess.run([program_for("toncheck", user), *arguments], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          preexec_fn=as_user)


class CheckedFolder(FolderTest):
    def lay_out(self, files):
        for name, data in files.items():
            if data == "dir":
                os.mkdir(self.path(name))
            elif data == "fifo":
                os.mkfifo(self.path(name))
            elif data == "zero":
                os.symlink("/dev/zero", self.path(name))
            elif isinstance(data, str) and data.startswith("hardlink:"):
                os.link(self.path(data.removeprefix("hardlink:")), self.path(name))
            elif data is not None:
                self.write(name, data)
            elif os.path.exists(self.path(name)):
                os.remove(self.path(name))

    def snapshot(self):
        found = {}
        for top, folders, names in os.walk(self.folder):
            for name in folders + names:
                path = os.path.join(top, name)
                info = os.lstat(path)
                data = None
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        data = f.read()
                found[os.path.relpath(path, self.folder)] = (info.st_mode, info.st_mtime_ns, data)
        return found


@unittest.skipIf(RUNNER, "the Windows build checks toncheck in test_windows")
class Folders(CheckedFolder):
    # (what, files, exit status, lines the output holds); every folder gets
    # the two sound files too.
    ROWS = [
        ("a clean folder", {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD}, 0,
         [b'previous choice (read back from tonvale.bat): "a.wav"',
          b'command line, for one entry: "@copy b.wav tonvale.wav"',
          b"verdict: a run succeeds and replaces tonvale.bat"]),
        ("no list file", {"a.wav": None, "b.wav": None}, 1,
         [b'"Error 53  at pgm-ctr: 1"', b"neither tonvale.dat nor tonvix.dat",
          b"(tonlist does it for a folder of sound files)"]),
        ("a list that is a folder", {"tonvale.dat": "dir"}, 1, [b'"Error 75  at pgm-ctr: 1"']),
        ("a list that is a pipe", {"tonvale.dat": "fifo"}, 1, [b"is a named pipe: a run would wait on it"]),
        ("no end marker", {"tonvale.dat": crlf_lines(b"a.wav", b"b.wav")}, 1,
         [b'"Error 62  at pgm-ctr: 2"', b"it read 2 fields before the data ended.",
          b"add a line holding exactly `end`"]),
        ("an end marker mistyped", {"tonvale.dat": crlf_lines(b"a.wav", b"b.wav", b"edn", b"", b"",
                                                              b"c.wav", b" END ")}, 1,
         [b'"Error 62  at pgm-ctr: 2"', b"it read 7 fields before the data ended; nearly the "
          b'marker, but not exactly `end`: field 3 "edn", field 7 "END "']),
        ("a Ctrl+Z before the end marker",
         {"tonvale.dat": b"a.wav\r\nb.wav\x1a\r\nend\r\n\r\n\r\n"}, 1,
         [b'"Error 62  at pgm-ctr: 2"', b"the byte 0x1A (Ctrl+Z) at offset 12 of tonvale.dat "
          b"ends the list's data there"]),
        ("no directory line", {"tonvale.dat": TWO}, 1, [b'"Error 62  at pgm-ctr: 3"']),
        ("LF line ends and an empty directory line", {"tonvale.dat": b"a.wav\nb.wav\nend\n\nquiet\n"},
         1, [b'"Error 62  at pgm-ctr: 4"', b"This file has LF line ends", b'write "" or a single comma']),
        ("an option line without a line end", {"tonvale.dat": TWO + b"\r\nquiet"}, 1,
         [b'"Error 62  at pgm-ctr: 4"', b"no line end after it"]),
        ("no command file", {"tonvale.dat": TWO + crlf_lines(b"", b"")}, 1,
         [b'"Error 53  at pgm-ctr: 6"',
          b"create tonvale.bat with one line, for example `@copy none tonvale.wav`"]),
        ("a command file that is a folder", {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": "dir"},
         1, [b'"Error 75  at pgm-ctr: 6"']),
        ("a command file that is a pipe", {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": "fifo"},
         1, [b"tonvale.bat is a named pipe: a run would wait on it"]),
        ("an empty command file", {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": b""}, 1,
         [b'"Error 62  at pgm-ctr: 7"']),
        ("a one-entry list", {"tonvale.dat": crlf_lines(b"a.wav", b"end", b"", b"")}, 0,
         [b"warning: the list has one entry: a run shows the banner and ends without writing tonvale.bat"]),
        ("traps in the entries",
         {"tonvale.dat": crlf_lines(b"a.wav", b"", b"my song.wav", b'"x,y.wav"', b"b.wav  ", b"gone.wav",
                                    b"tab\there.wav", b"L" * 250, b"end", b"", b""),
          "tonvale.bat": OLD}, 1,
         [b"warning: entry 2: empty", b"warning: entries 3, 4: a blank or a comma in the name",
          b"warning: entry 5: blanks at the end", b"note: entry 7: a control byte",
          b"warning: entry 8: longer than 249 bytes",
          b"error: entry 2: the copy fails: toncopy refuses the command a run writes (the first: "
          b"the command names no source",
          # A trailing blank is a name more, as toncopy reads the line.
          b"error: entries 3, 5: the copy fails: toncopy refuses the command a run writes (the "
          b"first: the command has more than two names",
          b'error: entries 4, 6, 7, 8: the copy fails: toncopy refuses the command a run writes '
          b'(the first: the source "x,y.wav" does not exist)',
          b'    5  "b.wav  "', b'    7  "tab\\x09here.wav"']),
        ("a directory line without a separator, read as a switch",
         {"tonvale.dat": TWO + crlf_lines(b"/nowhere/sounds", b""), "tonvale.bat": OLD}, 1,
         [b'glued onto it: "/nowhere/soundstonvale.wav"',
          b"note: the directory line holds a /, which Windows' cmd",
          b"error: the copy fails whatever is drawn: toncopy refuses every command a run writes: "
          b'the target\'s folder "/nowhere" does not exist.']),
        ("a directory line cut at 255 bytes",
         {"tonvale.dat": TWO + crlf_lines(b"d" * 254 + b"/quiet", b""), "tonvale.bat": OLD,
          "d" * 254: "dir"}, 0,
         [b"the directory line is 255 bytes, the most a field holds",
          b"copy: toncopy carries out the command a run writes, for each of the 2 entries."]),
        # Every trap of a directory line is told, not the first alone.
        ("a directory line of several traps",
         {"tonvale.dat": TWO + crlf_lines(b"50% My/", b""), "tonvale.bat": OLD}, 1,
         [b"warning: the directory line holds a blank", b"note: the directory line holds one of "
          b"cmd's special characters", b"note: the directory line holds a /",
          b"error: entries 1, 2: the copy fails: toncopy refuses the command a run writes (the "
          b"first: the command has more than two names"]),
        ("a line end in a quoted directory line",
         {"tonvale.dat": TWO + b'"out\r\nx/"\r\n\r\n', "tonvale.bat": OLD}, 1,
         [b"error: entries 1, 2: the copy fails: toncopy refuses the command a run writes (the "
          b"first: the command file is not one line ended by CR LF"]),
        ("a quoted comma toncopy copies",
         {"tonvale.dat": crlf_lines(b'"a,b.wav"', b"b.wav", b"end", b"", b""), "tonvale.bat": OLD,
          "a,b.wav": pcm_wav(b"a,b")}, 0,
         [b"copy: toncopy carries out the command a run writes, for each of the 2 entries."]),
        ("a command file that is a device",
         {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": "zero"}, 1,
         [b"error: tonvale.bat is a device: a run reads from it whatever it gives"]),
        # toncopy and Wine's cmd take /Q: only on Windows is it a warning.
        ("a quiet run", {"tonvale.dat": TWO + crlf_lines(b"", b"quiet"), "tonvale.bat": OLD}, 0,
         [b'option line: "quiet" (quiet: no banner, the command ends in /Q)',
          b'command line, for one entry: "@copy b.wav tonvale.wav /Q"']),
        ("almost quiet", {"tonvale.dat": TWO + crlf_lines(b"", b"Quiet "), "tonvale.bat": OLD}, 0,
         [b'the option line "Quiet " is not exactly `quiet`']),
        ("every entry the previous one", {"tonvale.dat": crlf_lines(b"a.wav", b"a.wav", b"end", b"", b""),
                                          "tonvale.bat": OLD}, 0,
         [b"every entry equals the previous choice"]),
        # A list may be carried to Windows, where these are devices.
        ("names Windows takes for devices",
         {"tonvale.dat": crlf_lines(b"a.wav", b"aux.wav", b"Nul", b"com1.ogg", b"end", b"nul.", b""),
          "tonvale.bat": OLD, "aux.wav": pcm_wav(b"x"), "Nul": pcm_wav(b"n"),
          "com1.ogg": pcm_wav(b"c")}, 0,
         [b"note: entries 2, 3, 4: Windows takes the name for a device (CON, PRN, AUX, NUL, COM0 "
          b"to COM9, LPT0 to LPT9, CONIN$, CONOUT$), whatever its extension: carried to Windows, "
          b"cmd's copy hangs on a port or empties the target (from NUL), and toncopy refuses it; "
          b"here toncopy copies it.",
          b'note: the directory line makes a device of the target: Windows takes the target '
          b'"nul.tonvale.wav" for a device',
          b"copy: toncopy carries out the command a run writes, for each of the 4 entries."]),
        ("LF line ends with an empty line that still parses",
         {"tonvale.dat": b"a.wav\nb.wav\nend\n\nd/\nx\n", "tonvale.bat": OLD, "d": "dir"}, 0,
         [b"the list has LF line ends and empty lines", b'directory line: "d/"']),
        # Each file is named as the folder spells it.
        ("tonvix only, in other cases", {"TONVIX.DAT": TWO + crlf_lines(b"", b""), "Tonvix.Bat": OLD}, 0,
         [b"TONVIX.DAT (read by tonvix):", b"verdict: a run succeeds and replaces Tonvix.Bat",
          b'previous choice (read back from Tonvix.Bat): "a.wav"']),
        ("sounds but no list", {}, 1, [b"let tonlist write the list", b"    run: tonlist\n"]),
        # Its header is never read: a pipe would hold toncheck for ever.
        ("an unlisted sound that is a named pipe",
         {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD, "c.wav": "fifo"}, 0,
         [b"copy: toncopy carries out the command a run writes, for each of the 2 entries."]),
        ("both, one broken", {"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD,
                              "tonvix.dat": TWO}, 1,
         [b"verdict: a run succeeds and replaces tonvale.bat", b'"Error 62  at pgm-ctr: 3"']),
    ]

    def test_each_folder(self):
        for what, files, status, lines in self.ROWS:
            with self.subTest(what):
                self.setUp()
                self.lay_out({**SOUNDS, **files})
                done = toncheck(self.folder)
                self.assertEqual((done.returncode, done.stderr), (status, b""), done.stdout)
                for line in lines:
                    self.assertIn(line, done.stdout)

    def test_sounds_the_list_lacks_are_named_with_the_fix(self):
        # Only what tonlist would list: a playable sound under a usable
        # name, neither the target, nor one an entry names in another case,
        # nor a FLAC the players refuse (its WAV is what a list names).
        self.lay_out({**SOUNDS, "tonvale.dat": crlf_lines(b"a.wav", b"B.WAV", b"end", b"", b""),
                      "tonvale.bat": OLD, "new.wav": pcm_wav(b"n"), "tonvale.wav": pcm_wav(b"t"),
                      "song.flac": b"fLaC\0\0\0\x22" + bytes(34), "my song.wav": pcm_wav(b"m")})
        done = toncheck(self.folder)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(b'warning: 1 sound file in the folder is not in the list, so no run draws '
                      b'it: "new.wav". To list every sound of the folder (after adding sounds, '
                      b'for one):\n      run: tonlist --force\n', done.stdout)

    def test_every_name_is_seen_with_all(self):
        # Seven missing sources and seven sounds the list lacks: the first
        # five of each are named, and the way to see the rest; --all names
        # every one.
        missing = [b"m%d.wav" % n for n in range(1, 8)]
        self.lay_out({**{"u%d.wav" % n: pcm_wav(b"u") for n in range(1, 8)},
                      "tonvale.dat": crlf_lines(*missing, b"end", b"", b""), "tonvale.bat": OLD})
        few = toncheck(self.folder).stdout
        self.assertIn(b"error: entries 1, 2, 3, 4, 5 and 2 more (toncheck --all names them): the "
                      b"copy fails", few)
        self.assertIn(b'"u5.wav" and 2 more (toncheck --all names them). To list', few)
        every = toncheck(self.folder, "--all").stdout
        self.assertIn(b"error: entries 1, 2, 3, 4, 5, 6, 7: the copy fails", every)
        self.assertIn(b'"u6.wav", "u7.wav". To list', every)
        self.assertNotIn(b"more", every)

    def test_quiet_prints_only_the_problems(self):
        self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD})
        self.assertEqual(toncheck(self.folder, "--quiet").stdout, b"")
        self.write("tonvale.dat", TWO + crlf_lines(b"", b"quiet"))
        os.remove(self.path("b.wav"))
        done = toncheck(self.folder, "--quiet")
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith(b'tonvale.dat: error: entry 2: the copy fails: toncopy '
                                            b'refuses the command a run writes (the first: the '
                                            b'source "b.wav" does not exist)'),
                        lines)
        # A missing source is fixed by listing what the folder holds.
        self.assertEqual(lines[1], b"tonvale.dat:     run: tonlist --force")

    def test_a_sound_whose_first_bytes_cannot_be_read_is_an_error(self):
        # toncheck cannot tell what such an entry plays, nor that the copy
        # works: never a pass. The entry says why.
        self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD})
        for fault, said in ((f"read@b.wav:1:{errno.EIO}", b'read "b.wav": Input/output error'),
                            (f"open@b.wav:1:{errno.EMFILE}", b'open "b.wav": Too many open files'),
                            (f"open@b.wav:1:{errno.EACCES}", b'open "b.wav": Permission denied'),
                            (f"read@b.wav:1:{errno.ENOMEM}",
                             b'read "b.wav": Cannot allocate memory')):
            with self.subTest(fault=fault):
                done = subprocess.run([PROGRAMS["toncheck-hooked"]], cwd=self.folder,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                      env=plain_env({"ROTATION_TEST_FAULT": fault}))
                self.assertEqual((done.returncode, done.stderr), (1, b""), done.stdout)
                self.assertIn(b'    2  "b.wav"  cannot be read: ' + said + b"\n", done.stdout)
                self.assertIn(b"error: entry 2: the copy fails: the sound cannot be read (the "
                              b'first: "b.wav" cannot be read: ' + said + b")", done.stdout)
                self.assertNotIn(b"copy: toncopy carries out", done.stdout)

    def test_a_read_only_command_file_as_the_user_who_runs(self):
        self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD})
        os.chmod(self.path("tonvale.bat"), 0o444)
        done = toncheck(self.folder, user=ordinary_user())
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'"Error 75  at pgm-ctr: 15"', done.stdout)

    def test_a_list_at_the_count_limit(self):
        # One byte per entry: a comma ends an empty field.
        self.lay_out({"tonvale.dat": b"," * 16_777_300 + b"end,,\r\n", "tonvale.bat": OLD})
        # Sixteen million fields, read three times: under the sanitizers
        # that takes a while.
        done = toncheck(self.folder, "--quiet", timeout=500)
        self.assertIn(b"the list holds 16777216 or more entries; the count stops at 16,777,216", done.stdout)
        # Every entry is empty, and no copy names a source.
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"error: entries 1, 2, 3, 4, 5 and 16777211 more (toncheck --all names "
                      b"them): the copy fails", done.stdout)

    def test_usage(self):
        self.write("file", b"")
        for arguments, status, stream, text in [
                (["--help"], 0, "stdout", b"Usage: toncheck [--quiet] [--all] [FOLDER]"),
                (["--version"], 0, "stdout", b"toncheck (Tonvale) "),
                (["--bogus"], 2, "stderr", b'unknown option "--bogus"'),
                (["a", "b"], 2, "stderr", b"one folder at most"),
                ([""], 2, "stderr", b"toncheck: the folder name is empty"),
                (["missing"], 2, "stderr", b"toncheck: missing: no such folder"),
                (["file"], 2, "stderr", b"toncheck: file: not a folder")]:
            with self.subTest(arguments=arguments):
                done = toncheck(self.folder, *arguments)
                self.assertEqual(done.returncode, status)
                self.assertIn(text, getattr(done, stream))
        # Output that cannot be written is no success.
        with open("/dev/full", "wb") as full:
            done = subprocess.run([PROGRAMS["toncheck"], "--help"], stdout=full,
                                  stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"toncheck: cannot write to standard output (No space left on "
                             b"device)\n"))
        # A closed one too: what was meant for it is lost.
        done = subprocess.run([PROGRAMS["toncheck"], self.folder], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1),
                              env=without_preloads())
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"toncheck: cannot write to standard output: it is closed\n"))

    def test_a_folder_given_is_checked_from_outside(self):
        self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD})
        done = toncheck("/", self.folder)
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"verdict: a run succeeds", done.stdout)
        self.assertNotIn(b"warning", done.stdout)


RUN = re.compile(rb"^ *run: (.*)$", re.M)


def fix_commands(output):
    """The commands toncheck gives to carry its fixes out."""
    return [line.decode() for line in RUN.findall(output)]


@unittest.skipIf(RUNNER, "the Windows build checks its fixes in test_windows")
class Fixes(CheckedFolder):
    # Each fix given as a command is run literally, by the shell, from where
    # toncheck was started, for a folder named on its command line whose
    # name needs quoting; the folder then checks clean.
    ROWS = [
        # what, the command file (None: none), user
        ("no command file", None, None),
        ("an empty command file", b"", None),
        ("a command file without a line end", b"@copy a.wav tonvale.wav", None),
        ("a read-only command file", OLD, NOBODY),
    ]

    def test_every_fix_fixes_its_folder(self):
        for what, command_file, user in self.ROWS:
            with self.subTest(what):
                self.setUp()
                os.chmod(self.folder, 0o777)
                inside = os.path.join(self.folder, "my sounds")
                os.mkdir(inside)
                files = {**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b"")}
                if command_file is not None:
                    files["tonvale.bat"] = command_file
                for name, data in files.items():
                    with open(os.path.join(inside, name), "wb") as f:
                        f.write(data)
                if user is not None:
                    give(inside, user)
                    give(os.path.join(inside, "tonvale.bat"), user)
                    os.chmod(os.path.join(inside, "tonvale.bat"), 0o444)
                before = toncheck(self.folder, "my sounds", user=user)
                self.assertEqual(before.returncode, 1)
                commands = fix_commands(before.stdout)
                self.assertTrue(commands, before.stdout)
                for command in commands:
                    done = subprocess.run(["sh", "-c", command], cwd=self.folder, capture_output=True,
                                          stdin=subprocess.DEVNULL, timeout=60,
                                          preexec_fn=(lambda: (os.setgid(user), os.setuid(user)))
                                          if user else None)
                    self.assertEqual(done.returncode, 0, (command, done.stderr))
                after = toncheck(self.folder, "my sounds", user=user)
                self.assertEqual(after.returncode, 0, (commands, after.stdout))
                self.assertNotIn(b"error:", after.stdout)
                done = run_without_terminal("tonvale", inside, user=user, ticks="1")
                self.assertNotIn(b"Error", done.stderr)


def generated_folder(rng):
    """One folder from a small grammar: the list's fields and separators,
    where its data ends, the command file's state, the files' kinds and who
    runs. Returns the files (name: bytes, "dir", "null" or "link to NAME"),
    the modes to set and the user."""
    separators = [b"\r\n", b"\r\n", b"\n", b"\r", b",", b"\n\r", b"\r\r"]
    entries = [b"a.wav", b"b.wav", b"", b"  c.wav", b'"q,1.wav"', b'"end"', b"End", b"end ",
               b"x" * 130, b"tab\tx.wav", b"y" * 260, b'"open', b"a.wav", b"b.wav ", b"A.WAV",
               b"sub\\a.wav", b"sub/a.wav", b"J:x.wav", b'"a.wav\r\nb"', b"50%.wav"]

    def field(value):
        return value + rng.choice(separators)

    data = b"".join(field(rng.choice(entries)) for _ in range(rng.randrange(5)))
    if rng.random() < 0.85:
        data += field(rng.choice([b"end", b"   end", b'"end"']))
        if rng.random() < 0.9:
            data += field(rng.choices(
                [b"", b"d/", b'""', b"My Sounds/", b"C:\\SND\\", b"sub/", b"sub\\", b"50% My/",
                 b"(x) /", b'"sub\r\n/"', b"sub", b"/nowhere/", b"SUB/", b"Sub\\"],
                [30, 4, 8, 4, 4, 12, 8, 4, 4, 4, 4, 4, 4, 3])[0])
            if rng.random() < 0.9:
                option = rng.choice([b"", b"quiet", b"Quiet"])
                data += field(option) if rng.random() < 0.85 else option
    if rng.random() < 0.05:
        data = data[:rng.randrange(len(data) + 1)] + b"\x1a" + data
    files = {"a.wav": pcm_wav(b"a"), "b.wav": pcm_wav(b"b")}
    if rng.random() < 0.5:
        files["sub"] = "dir"
        files["sub/a.wav"] = pcm_wav(b"sub")
    if rng.random() < 0.3:
        files["q,1.wav"] = rng.choice([pcm_wav(b"q"), b"fLaC\0\0\0\x22"])
    # The target, and links between the programs' own files, to devices and
    # into a folder that is not there.
    # Another user's pipe as the target, in a folder others may write, as
    # an attacker lays it for root's copy: a reader there would take the
    # sound.
    target = rng.choices([None, b"old", "dir", "null", "zero", "full", "symlink to tonvale.dat",
                          "symlink to tonvale.bat", "link to tonvale.dat",
                          "symlink to nowhere/tonvale.wav", "symlink to gone.wav",
                          "pipe of another user"],
                         [80, 14, 6, 1, 1, 1, 2, 2, 1, 2, 1, 3])[0]
    if target is not None:
        files["tonvale.wav"] = target
    if rng.random() < 0.03:
        files["b.wav"] = rng.choice(["zero", "full"])
    files["tonvale.dat"] = rng.choices([data, None, "dir", "null", "symlink to tonvale.bat"],
                                       [90, 4, 3, 3, 2])[0]
    old = rng.choices([None, b"", OLD, b"@copy b.wav x\r\n", b"@copy a.wav", b"   ", b"@copy\r\n",
                       "dir", "null", "hard link", "zero", "both cases", "full",
                       "symlink to tonvale.dat"],
                      [10, 8, 30, 15, 8, 5, 5, 4, 3, 12, 2, 4, 2, 3])[0]
    if files["tonvale.dat"] == "symlink to tonvale.bat" and old in ("zero", "full"):
        # A list read from a device that gives bytes for ever: a run never
        # ends, as toncheck says; no outcome to compare.
        old = OLD
    if old == "hard link":
        files["tonvale.bat"] = OLD
        files["other.bat"] = "link to tonvale.bat"
    elif old == "both cases":
        files["TONVALE.BAT"] = OLD
        files["tonvale.bat"] = b"@copy b.wav tonvale.wav\r\n"
    else:
        files["tonvale.bat"] = old
    user = NOBODY if rng.random() < 0.25 else None
    modes = {}
    if user is not None:
        modes["."] = rng.choice([0o777, 0o555, 0o1777])
    elif target == "pipe of another user":
        modes["."] = 0o1777
        if isinstance(files["tonvale.bat"], bytes):
            modes["tonvale.bat"] = rng.choice([0o666, 0o444, 0o644])
    # A file that may only grow, or never change (chattr), where it is one.
    for name in ("tonvale.bat", "tonvale.wav", "tonvale.dat", "a.wav"):
        if rng.random() < 0.04:
            modes[name] = rng.choice(["+a", "+i"])
    # A folder that may only grow: the command file's, or the target's.
    for folder in ("./", "sub/"):
        if rng.random() < 0.05:
            modes[folder] = "+a"
    return files, modes, user


def kinds_of(files, modes, applied):
    """The kinds of trap a generated folder holds, for the counts."""
    found = set()
    for name, data in files.items():
        if data in ("null", "zero", "full"):
            found.add("device links")
        if isinstance(data, str) and data.startswith(("symlink to tonvale.", "link to tonvale.")):
            found.add("links between the programs' own files")
        if data in ("symlink to nowhere/tonvale.wav", "symlink to gone.wav"):
            found.add("dangling target links")
        if data == "pipe of another user":
            found.add("another user's pipe as the target")
    if applied and any(name.endswith("/") for name in modes):
        found.add("append-only folders")
    if applied and any(isinstance(mode, str) and not name.endswith("/")
                       for name, mode in modes.items()):
        found.add("append-only or immutable files")
    data = files.get("tonvale.dat")
    if isinstance(data, bytes) and (b"SUB/" in data or b"Sub\\" in data) and "sub" in files:
        found.add("a directory line in another case than its folder")
    return found


@slow
@unittest.skipIf(RUNNER, "the Windows build checks toncheck in test_windows")
class GeneratedFolders(CheckedFolder):
    """Folders from a seeded grammar, each run through toncheck and the real
    program: what toncheck says a run does is what the run does. A few
    hundred here; CI's fuzz step asks for more."""
    COUNT = int(os.environ.get("ROTATION_DIFFERENTIAL_FOLDERS", "300"))
    SEED = int(os.environ.get("ROTATION_DIFFERENTIAL_SEED", "20261223"))

    def place(self, files, modes):
        """Lays the folder out; returns whether an attribute was set (the
        file system or the user may refuse it: the folder is then without)."""
        os.chmod(self.folder, 0o755)
        links = {}
        for name, data in files.items():
            path = self.path(name)
            if data == "dir":
                os.mkdir(path)
            elif data in ("null", "zero", "full"):
                os.symlink("/dev/" + data, path)
            elif data == "pipe of another user":
                os.mkfifo(path)
                if may_switch_users():
                    os.chown(path, NOBODY, NOBODY)
            elif isinstance(data, str) and data.startswith(("link to ", "symlink to ")):
                links[name] = data
            elif data is not None:
                self.write(name, data)
        # Links once what they lead to is there; a hard link only of a file.
        for name, data in links.items():
            to = data.split(" to ", 1)[1]
            if data.startswith("symlink to "):
                os.symlink(to, self.path(name))
            elif os.path.isfile(self.path(to)) and not os.path.islink(self.path(to)):
                os.link(self.path(to), self.path(name))
        applied = False
        if "." in modes:
            # Before the attributes are taken away: a folder that may only
            # grow keeps its mode too.
            self.addCleanup(os.chmod, self.folder, 0o755)
        for name, mode in modes.items():
            path = self.path(name)
            if not isinstance(mode, str):
                os.chmod(path, mode)
            elif (os.path.isdir(path) if name.endswith("/") else
                  os.path.isfile(path) and not os.path.islink(path)) and \
                    subprocess.run(["chattr", mode, path], capture_output=True).returncode == 0:
                self.addCleanup(subprocess.run, ["chattr", "-a", "-i", path], capture_output=True)
                applied = True
        return applied

    def test_toncheck_says_what_the_run_and_the_copy_do(self):
        rng = random.Random(self.SEED)
        disagreements = []
        copies = carried_out = 0
        kinds = collections.Counter()
        for number in range(self.COUNT):
            files, modes, user = generated_folder(rng)
            if not may_switch_users():
                user = None  # the folder as the suite's own user finds it
            self.setUp()
            kinds.update(kinds_of(files, modes, self.place(files, modes)))
            checked = toncheck(self.folder, user=user)
            predicted = prediction(checked.stdout)
            self.setUp()
            self.place(files, modes)
            outcome = run_outcome(self.folder, user)
            if predicted != outcome:
                disagreements.append((number, files, modes, user, predicted, outcome))
                continue
            if outcome not in ("replaces", "rewrites in place"):
                # The run stops or writes nothing: no copy is asked for.
                if outcome != "writes nothing" and checked.returncode != 1:
                    disagreements.append((number, files, "status", checked.returncode))
                continue
            # The copy of what was drawn: toncopy's verdict is toncheck's for
            # that entry, and toncheck passes only a folder where every
            # entry's copy succeeds.
            drawn = drawn_positions(checked.stdout, self.folder)
            if drawn is None:
                continue
            done = subprocess.run([program_for("toncopy", user)], cwd=self.folder,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                  preexec_fn=(lambda: (os.setgid(user), os.setuid(user)))
                                  if user else None, env=plain_env())
            copies += 1
            carried_out += done.returncode == 0
            refused, more = copy_refusals(checked.stdout)
            says_fails = bool(drawn) and all(position in refused for position in drawn)
            if more and not says_fails:
                continue  # the drawn entry may be among those not named
            if (done.returncode != 0) != says_fails or (checked.returncode == 0 and refused):
                disagreements.append((number, files, modes, user, "copy", drawn, sorted(refused),
                                      done.returncode, done.stderr, checked.stdout[-600:]))
                continue
            if done.returncode == 0:
                # What plays at login: toncheck calls silent exactly the
                # entries whose sound no login player plays.
                target = os.path.join(self.folder, done.stdout.split(b" over ")[-1].strip()
                                      .decode(errors="replace")) if done.stdout else None
                if target and os.path.isfile(target):
                    with open(target, "rb") as f:
                        head = f.read(64)
                    plays = head[:4] == b"RIFF" and head[8:16] == b"WAVEfmt " and \
                        head[20:22] == b"\x01\x00" and head[34:36] in (b"\x08\x00", b"\x10\x00")
                    silent = set()
                    for numbers in SILENT_ENTRIES.findall(checked.stdout):
                        silent |= {int(n) for n in numbers.replace(b",", b" ").split()}
                    if plays == all(position in silent for position in drawn) or \
                            (not plays and checked.returncode == 0):
                        disagreements.append((number, files, "silent", drawn, sorted(silent),
                                              head))
        print(f"\n{self.COUNT} generated folders (seed {self.SEED}), {copies} copies "
              f"({carried_out} carried out): {len(disagreements)} disagreements")
        print("folders of each kind: " + ", ".join(f"{kind} {count}"
                                                   for kind, count in sorted(kinds.items())))
        for disagreement in disagreements[:20]:
            print(disagreement)
        self.assertEqual(disagreements[:5], [])


@slow
@unittest.skipIf(RUNNER, "the Windows build checks toncheck in test_windows")
class AgainstThePrograms(CheckedFolder):
    def test_the_predicted_stop_is_the_one_the_program_makes(self):
        cases = [(files, None) for files in (
            {"tonvale.dat": list_file, "tonvale.bat": old}
            for _, list_file, old, program, env, *_ in test_errors.ErrorStops.CASES
            if program == "tonvale" and not env)]
        cases += [({"tonvale.dat": TWO + crlf_lines(b"", b""), "tonvale.bat": OLD}, NOBODY),
                  ({"tonvale.dat": crlf_lines(b"a.wav", b"end", b"", b"")}, None)]
        cases += [({program + ".dat": list_file, program + ".bat": b"@copy a.wav x\r\n"}, None)
                  for program, list_file, _ in test_run.CommandFileAndBanner.CASES]
        for files, user in cases:
            with self.subTest(files=files, user=user):
                self.setUp()
                self.lay_out(files)
                if user is not None:
                    os.chmod(self.path("tonvale.bat"), 0o444)
                program = "tonvix" if "tonvix.dat" in files else "tonvale"
                shown = SHOWN.findall(run(program, self.folder, user=user, ticks="1").terminal)
                self.setUp()
                self.lay_out(files)
                if user is not None:
                    os.chmod(self.path("tonvale.bat"), 0o444)
                self.assertEqual(self.prediction_as(user), shown[0] if shown else None)

    def prediction_as(self, user):
        found = PREDICTED.findall(toncheck(self.folder, user=user).stdout)
        return found[0] if found else None

    def test_the_folders_where_they_once_disagreed(self):
        def dangling_link_beside_the_real_file(t):
            os.rename(t.path("tonvale.bat"), t.path("TONVALE.BAT"))
            os.symlink("nowhere/tonvale.bat", t.path("tonvale.bat"))

        def through_a_plain_file(name):
            def lay_out(t):
                t.write("plain", b"")
                os.remove(t.path(name))
                os.symlink("plain/x", t.path(name))
            return lay_out

        def a_socket_as_the_list(t):
            os.remove(t.path("tonvale.dat"))
            server = socket.socket(socket.AF_UNIX)
            server.bind(t.path("tonvale.dat"))
            t.addCleanup(server.close)

        def the_null_device_as(name):
            def lay_out(t):
                if os.path.exists(t.path(name)):
                    os.remove(t.path(name))
                os.symlink("/dev/null", t.path(name))
            return lay_out

        def another_users_file_in_a_sticky_folder(t):
            os.chmod(t.path("tonvale.bat"), 0o666)
            os.chmod(t.folder, 0o1777)

        def a_folder_that_takes_no_new_file(t):
            os.chmod(t.path("tonvale.bat"), 0o666)
            os.chmod(t.folder, 0o555)
            t.addCleanup(os.chmod, t.folder, 0o755)

        def a_second_hard_link(t):
            os.link(t.path("tonvale.bat"), t.path("other.bat"))

        rows = [
            # what, how the folder differs, user, what both must say
            ("a dangling link beside the real TONVALE.BAT", dangling_link_beside_the_real_file,
             None, "replaces"),
            ("a command file through a plain file", through_a_plain_file("tonvale.bat"), None,
             "Error 76  at pgm-ctr: 6"),
            ("a list through a plain file", through_a_plain_file("tonvale.dat"), None,
             "Error 76  at pgm-ctr: 1"),
            ("a socket as the list", a_socket_as_the_list, None, "Error 57  at pgm-ctr: 1"),
            ("the null device as the list", the_null_device_as("tonvale.dat"), None,
             "Error 62  at pgm-ctr: 2"),
            ("the null device as the command file", the_null_device_as("tonvale.bat"), None,
             "Error 62  at pgm-ctr: 7"),
            ("another user's file in a sticky folder", another_users_file_in_a_sticky_folder,
             NOBODY, "rewrites in place"),
            ("a folder that takes no new file", a_folder_that_takes_no_new_file, NOBODY,
             "rewrites in place"),
            ("a second hard link", a_second_hard_link, None, "rewrites in place"),
        ]
        for what, lay_out, user, expected in rows:
            with self.subTest(what):
                for program in ("toncheck", "tonvale"):
                    self.setUp()
                    os.chmod(self.folder, 0o755)
                    self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""),
                                  "tonvale.bat": OLD})
                    lay_out(self)
                    if program == "toncheck":
                        said = prediction(toncheck(self.folder, user=user).stdout)
                    else:
                        said = run_outcome(self.folder, user)
                    self.assertEqual(said, expected, program)

    def test_around_links_devices_and_attributes(self):
        # What toncheck says of the run and of the copy after it is what the
        # run and toncopy then do: the run's report or what it does to the
        # command file; whether toncopy refuses, in its words; and toncheck's
        # status, 1 whenever either fails or the folder is lost after one run.
        def link(name, to):
            def lay_out(t):
                if os.path.lexists(t.path(name)):
                    os.remove(t.path(name))
                os.symlink(to, t.path(name))
            return lay_out

        def hard_link(name, to):
            return lambda t: os.link(t.path(to), t.path(name))

        def attribute(flag, name):
            def lay_out(t):
                if name == "tonvale.wav":
                    t.write(name, pcm_wav(b"old"))
                chattr(t, flag, t.path(name))
            return lay_out

        def out_folder_append_only(t):
            os.mkdir(t.path("out"))
            t.write("tonvale.dat", TWO + crlf_lines(b"out/", b""))
            chattr(t, "a", t.path("out"))

        def directory_in_another_case(t):
            os.mkdir(t.path("out"))
            t.write("tonvale.dat", TWO + crlf_lines(b"OUT/", b""))

        rows = [
            # what, how the folder differs, what the run does, what toncopy
            # says when it refuses (None: it copies; "no copy": the run
            # stopped), what toncheck says besides
            ("the target a link to the list", link("tonvale.wav", "tonvale.dat"), "replaces",
             b'the target "tonvale.wav" is, or leads to, the list file "tonvale.dat": a copy must '
             b"never overwrite the list or the command file", None),
            ("the target a link to the command file", link("tonvale.wav", "tonvale.bat"),
             "replaces", b"is, or leads to, the command file it was read from", None),
            ("the target a hard link of the list", hard_link("tonvale.wav", "tonvale.dat"),
             "replaces", b'is, or leads to, the list file "tonvale.dat"', None),
            ("the command file a link to the full device", link("tonvale.bat", "/dev/full"),
             "Error 61  at pgm-ctr: 16", "no copy",
             b'cause: tonvale.bat leads to "/dev/full", which takes no byte written'),
            ("the command file a link to the null device", link("tonvale.bat", "/dev/null"),
             "Error 62  at pgm-ctr: 7", "no copy", None),
            ("the command file append-only", attribute("a", "tonvale.bat"),
             "Error 75  at pgm-ctr: 15", "no copy",
             b"cause: tonvale.bat is append-only (chattr +a)"),
            ("the command file immutable", attribute("i", "tonvale.bat"),
             "Error 75  at pgm-ctr: 15", "no copy", b"run: chattr -i tonvale.bat"),
            ("the target append-only", attribute("a", "tonvale.wav"), "replaces",
             b'the target "tonvale.wav" is append-only (chattr +a)', None),
            ("the target immutable", attribute("i", "tonvale.wav"), "replaces",
             b'the target "tonvale.wav" is immutable (chattr +i)', None),
            # A folder that may only grow: written in place, the target
            # made at its own name.
            ("the command file's folder append-only", attribute("a", "."), "rewrites in place",
             None, None),
            ("the target's folder append-only", out_folder_append_only, "replaces", None, None),
            ("the target a dangling link into a missing folder",
             link("tonvale.wav", "nowhere/tonvale.wav"), "replaces",
             b'the target "tonvale.wav" leads to "nowhere/tonvale.wav", in a folder that does '
             b"not exist", None),
            ("the directory line in another case than its folder", directory_in_another_case,
             "replaces", b'the target\'s folder "OUT" does not exist (there is "out"', None),
            # The run writes its line over the list: it succeeds once, and
            # the folder is lost.
            ("the command file a link to the list", link("tonvale.bat", "tonvale.dat"),
             "replaces", None, b"error: tonvale.bat is, or leads to, the list file tonvale.dat: "
             b"a run writes its command line over the list"),
        ]
        for what, lay_out, outcome, copy_refused, said in rows:
            with self.subTest(what):
                results = {}
                for program in ("toncheck", "tonvale"):
                    self.setUp()
                    self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""),
                                  "tonvale.bat": OLD})
                    lay_out(self)
                    if program == "toncheck":
                        checked = toncheck(self.folder)
                        results[program] = prediction(checked.stdout)
                    else:
                        results[program] = run_outcome(self.folder)
                self.assertEqual(results, {"toncheck": outcome, "tonvale": outcome},
                                 checked.stdout)
                self.assertEqual(checked.returncode, 0 if copy_refused is None and said is None
                                 else 1, checked.stdout)
                if said is not None:
                    self.assertIn(said, checked.stdout)
                if copy_refused == "no copy":
                    continue
                with open(self.path("tonvale.dat"), "rb") as f:
                    listed = f.read()
                copied = subprocess.run([PROGRAMS["toncopy"]], cwd=self.folder,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                if copy_refused is None:
                    self.assertEqual((copied.returncode, copied.stderr), (0, b""))
                    self.assertNotIn(b"toncopy refuses", checked.stdout)
                else:
                    self.assertEqual(copied.returncode, 1)
                    self.assertIn(copy_refused, copied.stderr)
                    self.assertIn(b"the copy fails whatever is drawn: toncopy refuses every "
                                  b"command a run writes: ", checked.stdout)
                    self.assertIn(copy_refused, checked.stdout)
                # The copy never lands on the list.
                with open(self.path("tonvale.dat"), "rb") as f:
                    self.assertEqual(f.read(), listed)

    def test_a_list_of_the_previous_choice_only_shows_the_line_the_run_writes(self):
        self.lay_out({**SOUNDS, "tonvale.dat": crlf_lines(b"a.wav", b"a.wav", b"end", b"d/", b""),
                      "tonvale.bat": OLD})
        line = EXAMPLE.findall(toncheck(self.folder).stdout)
        run_without_terminal("tonvale", self.folder, ticks="1")
        with open(self.path("tonvale.bat"), "rb") as f:
            self.assertEqual(line, [f.read()[:-2]])

    def test_what_toncopy_does_after_the_run(self):
        # The copy after the run: toncheck says toncopy refuses it exactly
        # when toncopy does.
        rows = [
            # what, list file's directory line, files, user, refused
            ("a clean folder", b"", {}, None, False),
            ("a blank in the directory line", b"My Sounds/", {"My Sounds": "dir"}, None, True),
            ("a target that is a folder", b"", {"tonvale.wav": "dir"}, None, True),
            ("a target that is a pipe", b"", {"tonvale.wav": "fifo"}, None, True),
            ("a target folder the user may not write", b"out/", {"out": "dir"}, NOBODY, True),
            ("sound files the user may not read", b"", {}, NOBODY, True),
            ("a drive on Linux", b"C:\\SND\\", {}, None, True),
            ("sounds that are the target under other names", b"",
             {"b.wav": "hardlink:a.wav", "tonvale.wav": "hardlink:a.wav"}, None, True),
        ]
        for what, directory, files, user, refused in rows:
            with self.subTest(what):
                self.setUp()
                self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(directory, b""),
                              "tonvale.bat": OLD, **files})
                if user is not None:
                    os.chmod(self.folder, 0o777)
                    os.chmod(self.path("tonvale.bat"), 0o666)
                    if what.startswith("sound files"):
                        for name in SOUNDS:
                            os.chmod(self.path(name), 0o600)
                    if "out" in files:
                        os.chmod(self.path("out"), 0o555)
                said = toncheck(self.folder, user=user).stdout
                self.assertEqual(b"toncopy refuses" in said, refused, said)
                done = run_without_terminal("tonvale", self.folder, user=user, ticks="1")
                self.assertNotIn(b"Error", done.stderr)
                copied = subprocess.run([program_for("toncopy", user)], cwd=self.folder,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                        preexec_fn=(lambda: (os.setgid(user), os.setuid(user)))
                                        if user else None)
                self.assertEqual(copied.returncode, 1 if refused else 0, copied.stderr)

    def test_a_folder_that_can_be_entered_but_not_listed(self):
        # Only a name in another case needs the folder's listing: toncheck
        # tells all the rest, names the folder as what cannot be read, and
        # its status follows what the run and the copy then do.
        rows = [
            # what, the file left out, what the run does, toncheck's status,
            # what it says
            ("every file there as written", None, "rewrites in place", 0,
             b'warning: tonvix.dat is not there as written, and its folder "'),
            ("no target yet", "tonvale.wav", "rewrites in place", 1,
             b'the target "tonvale.wav" cannot be looked up: not there as written, and its '
             b'folder "'),
            ("no command file", "tonvale.bat", "Error 75  at pgm-ctr: 6", 1,
             b"fix: let the user who runs the program read the folder, or create tonvale.bat"),
            ("no list", "tonvale.dat", "Error 75  at pgm-ctr: 1", 1,
             b"cause: tonvale.dat is not there as written, and its folder \""),
        ]
        for what, missing, outcome, status, said in rows:
            with self.subTest(what):
                results = {}
                for program in ("toncheck", "tonvale"):
                    self.setUp()
                    self.lay_out({**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b""),
                                  "tonvale.bat": OLD, "tonvale.wav": pcm_wav(b"old")})
                    if missing is not None:
                        os.remove(self.path(missing))
                    for name in os.listdir(self.folder):
                        os.chmod(self.path(name), 0o666)
                    os.chmod(self.folder, 0o711)
                    if program == "toncheck":
                        checked = toncheck(self.folder, user=NOBODY)
                        checked_in = os.path.realpath(self.folder)
                        results[program] = prediction(checked.stdout)
                    else:
                        results[program] = run_outcome(self.folder, NOBODY)
                self.assertEqual(results, {"toncheck": outcome, "tonvale": outcome},
                                 checked.stdout)
                self.assertEqual(checked.returncode, status, checked.stdout)
                self.assertIn(said, checked.stdout)
                self.assertIn(b'folder "' + checked_in.encode() + b'" cannot '
                              b"be listed", checked.stdout)
                self.assertNotIn(b"opendir", checked.stdout)
                if outcome == "rewrites in place":
                    copied = subprocess.run([program_for("toncopy", NOBODY)], cwd=self.folder,
                                            stdin=subprocess.DEVNULL, capture_output=True,
                                            timeout=60, preexec_fn=lambda: (os.setgid(NOBODY),
                                                                            os.setuid(NOBODY)))
                    self.assertEqual(copied.returncode, status, copied.stderr)

    @unittest.skipUnless(wine_available(), "Wine's cmd runs the command file")
    def test_what_cmd_does_after_the_run(self):
        # Names with cmd's special characters: toncheck warns, and cmd does
        # not copy them, where toncopy would.
        for names in ([b"rock&roll.wav", b"50%.wav"], [b"a.wav", b"b.wav"]):
            with self.subTest(names=names):
                self.setUp()
                self.lay_out({name.decode(): pcm_wav(name) for name in names})
                self.lay_out({"tonvale.dat": crlf_lines(*names, b"end", b"", b""),
                              "tonvale.bat": b"@copy none tonvale.wav\r\n",
                              "tonvale.wav": b"old"})
                warned = b"cmd's special characters" in toncheck(self.folder).stdout
                run_without_terminal("tonvale", self.folder, ticks="1")
                run_batch_file(self.folder, "tonvale.bat")
                with open(self.path("tonvale.wav"), "rb") as f:
                    copied = f.read() != b"old"
                self.assertEqual(warned, not copied)

    def test_nothing_in_the_folder_changes(self):
        folders = [
            {**SOUNDS, "tonvale.dat": TWO + crlf_lines(b"", b"quiet"), "tonvale.bat": OLD},
            {"tonvale.dat": TWO, "tonvix.dat": "fifo", "tonvix.bat": "dir"},
            {"TONVALE.DAT": crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"")},
        ]
        for files in folders:
            with self.subTest(files=files):
                self.setUp()
                self.lay_out(files)
                before = self.snapshot()
                toncheck(self.folder)
                toncheck(self.folder, "--quiet")
                self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
