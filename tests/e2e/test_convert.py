"""tonlist --convert makes a folder of songs a login rotation: copies under
usable names, of a login's length and one loudness, found again by their
mark at the next run and never written over a file tonlist did not write;
each header as the players read it (left out with its reason, converted, or
refused); the copies' readers never more than their sources'; the workers,
the progress line, and what a failure in the middle of a decode leaves."""

import array
import ctypes
import math
import os
import pty
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import wave

from harness import (PROGRAMS, RUNNER, FolderTest, apart, as_user, crlf_lines, give, pcm_wav, plain_env,
                     program_for, read_folder, wait_until_stopped)

PLATFORMS = ("linux",)

HAVE_SOX = shutil.which("sox") is not None
NOBODY = 65534
DAEMON = 1


def sox(folder, *arguments):
    subprocess.run(["sox", *arguments], cwd=folder, check=True, capture_output=True)


def tone(folder, name, frequency, seconds=0.3, rate=8000, channels=1, *options):
    """A sine tone in the format the name and the options give."""
    sox(folder, "-n", "-r", str(rate), "-c", str(channels), *options, name, "synth", str(seconds),
        "sine", str(frequency))


def song(folder, name, seconds, gain=0.0, rate=44100):
    """Something like music, mastered at `gain` dB: a chord over noise."""
    sox(folder, "-n", "-r", str(rate), "-c", "2", "-b", "16", name, "synth", str(seconds), "pinknoise",
        "sine", "220", "sine", "330", "remix", "1,2", "1,3", "gain", str(-12 + gain))


def frames_of(path):
    """The samples of a 16-bit WAV, channels interleaved, and its layout."""
    with wave.open(path, "rb") as f:
        assert f.getsampwidth() == 2, path
        data = array.array("h", f.readframes(f.getnframes()))
        return list(data), f.getnchannels(), f.getframerate()


def sample_count(path):
    """How many samples a 16-bit WAV's data holds, every channel's."""
    with wave.open(path, "rb") as f:
        assert f.getsampwidth() == 2, path
        return len(f.readframes(f.getnframes())) // 2


def rms_db(samples):
    if not samples:
        return -math.inf
    power = sum(s * s for s in samples) / len(samples)
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def quoted(name):
    """A name as the companions quote it: UTF-8 as it stands, a control
    byte or a byte outside UTF-8 as \\xNN."""
    text = b'"'
    for char in name.encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape"):
        code = ord(char)
        if char in '"\\':
            text += b"\\" + char.encode()
        elif code < 0x20 or code == 0x7F or 0x80 <= code <= 0x9F or 0xDC80 <= code <= 0xDCFF:
            for byte in char.encode("utf-8", "surrogateescape"):
                text += b"\\x%02x" % byte
        else:
            text += char.encode()
    return text + b'"'


def wav_header(tag=1, channels=2, rate=44100, bits=16, data=b"", data_size=None, before=b"",
               data_chunk=True, container=b"RIFF", extensible=False, mask=0):
    """A WAV made by hand, as the players were measured to read it."""
    align = channels * ((bits + 7) // 8)
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, (rate * align) & 0xFFFFFFFF,
                      align & 0xFFFF, bits)
    if extensible:
        fmt += struct.pack("<HHI", 22, bits, mask) + struct.pack("<H", tag) + \
            b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    body = b"WAVEfmt " + struct.pack("<I", len(fmt)) + fmt + before
    if data_chunk:
        body += b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return container + struct.pack("<I", 0xFFFFFFFF if container == b"RF64" else len(body)) + body


def noise(size, seed=1):
    """Bytes that sound like something: a sine's 16-bit samples, repeated."""
    one = b"".join(struct.pack("<h", int(8000 * math.sin(i * 2 * math.pi * 440 / 8000 + seed)))
                   for i in range(800))
    return (one * (size // len(one) + 1))[:size]


class Convert(FolderTest):
    def tonlist(self, *arguments, program="tonlist", env=None, folder=None, **options):
        return subprocess.run([PROGRAMS[program], *arguments], cwd=folder or self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(env), timeout=300,
                              **options)

    def listed(self, folder=None):
        data = read_folder(folder or self.folder).get("tonvale.dat")
        if data is None:
            return None
        lines = data.split(b"\r\n")
        return lines[:lines.index(b"end")]

    def files(self):
        """Every file's bytes, inode and modification time."""
        found = {}
        for name in os.listdir(self.folder):
            info = os.lstat(self.path(name))
            with open(self.path(name), "rb") as f:
                found[name] = (f.read(), info.st_ino, info.st_mtime_ns)
        return found


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Names(Convert):
    # source, its copy's name
    ROWS = [
        ("Don't Stop Me Now.mp3", "Don't_Stop_Me_Now.wav"),
        ("Café Intro.mp3", "Café_Intro.wav"),
        ("Rain Sounds.flac", "Rain_Sounds.wav"),
        ("a,b.flac", "a_b.wav"),
        ('"quoted.ogg', "_quoted.wav"),
        ("bell\x07.flac", "bell_.wav"),
        ("my song.wav", "my_song.wav"),
        ("harp.flac", "harp.wav"),
    ]

    def test_every_sound_whose_name_cannot_stand_gets_a_copy_of_a_usable_name(self):
        for index, (name, _) in enumerate(self.ROWS):
            tone(self.folder, name, 300 + 50 * index, 0.3, 8000, 1, *(["-b", "16"] if name.endswith(".wav") else []))
        before = self.files()
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        copies = sorted(copy.encode() for _, copy in self.ROWS)
        self.assertEqual(self.listed(), copies)
        for name, copy in self.ROWS:
            with self.subTest(name=name):
                # Told as the list holds it: UTF-8 as UTF-8, a control byte escaped.
                # A sound that would play but for its name is told so, with
                # what is wrong with the name.
                self.assertRegex(done.stdout, re.escape(b"converted " + quoted(name) + b" to " + quoted(copy) +
                                                        b" (16-bit PCM WAV, 1 channel, 8000 Hz)") +
                                 (rb"; the original's name is not taken as it is: (a blank|a quotation mark "
                                  rb"at the start): [^\n]+\n" if name.endswith((".wav", ".ogg")) else
                                  rb"; the original is not taken as it is: [^\n]+\n"))
                self.assertEqual(self.files()[name][:2], before[name][:2])  # never touched
                samples, channels, rate = frames_of(self.path(copy))
                self.assertEqual((channels, rate), (1, 8000))
                # An MP3 decoder adds the encoder's delay and padding.
                self.assertGreaterEqual(len(samples), 2400 if name.endswith(".mp3") else 2400)
                self.assertLessEqual(len(samples), 2400 + (2 * 1152 if name.endswith(".mp3") else 0))
        self.assertIn(b"\n  Caf\xc3\xa9_Intro.wav\n", done.stdout)
        # The list works: toncheck calls it clean, a run draws one, toncopy
        # copies it, each companion showing the names as the list holds them.
        done = self.tonlist(program="toncheck")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn('"Café_Intro.wav"  16-bit PCM WAV, 1 channel, 8000 Hz'.encode(), done.stdout)
        self.write("tonvale.bat", "@copy Café_Intro.wav tonvale.wav\r\n".encode())
        done = self.tonlist(program="toncopy")
        self.assertEqual((done.returncode, done.stdout), (0, "copied Café_Intro.wav over tonvale.wav\n".encode()))

    def test_without_convert_each_is_left_out_with_the_name_of_its_copy(self):
        tone(self.folder, "my song.wav", 440, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "ok.wav", 550, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "fine.wav", 660, 0.3, 8000, 1, "-b", "16")
        done = self.tonlist()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "my song.wav": a blank: ', done.stdout)
        self.assertIn(b'; tonlist --convert lists a copy of it named "my_song.wav"\n', done.stdout)

    def test_a_collision_never_overwrites_another_file(self):
        # harp.wav is the user's own (8-bit, no mark): the copy of harp.flac
        # takes the next name, and so at every run.
        tone(self.folder, "harp.flac", 440)
        tone(self.folder, "harp.wav", 550, 0.3, 8000, 1, "-b", "8", "-e", "unsigned-integer")
        tone(self.folder, "a b.flac", 660)
        tone(self.folder, "a_b.wav", 770, 0.3, 8000, 1, "-b", "8", "-e", "unsigned-integer")
        mine = read_folder(self.folder)
        for run in range(2):
            done = self.tonlist("--convert", *(["--force"] if run else []))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(self.listed(), [b"a_b-16bit.wav", b"a_b.wav", b"harp-16bit.wav", b"harp.wav"])
            for name in ("harp.wav", "a_b.wav", "harp.flac", "a b.flac"):
                self.assertEqual(read_folder(self.folder)[name], mine[name])
        self.assertIn(b'left out "harp.flac": its 16-bit PCM WAV "harp-16bit.wav" is listed instead', done.stdout)

    def test_every_name_taken_leaves_the_sound_out_with_the_reason(self):
        tone(self.folder, "x.flac", 440)
        for suffix in ["", "-16bit"] + ["-%d" % n for n in range(2, 10)]:
            self.write("x%s.wav" % suffix, b"someone else's file")
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "x.flac": no free name beside it for its copy ("x.wav" to "x-9.wav" are '
                      b'other files)\n', done.stdout)


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Reruns(Convert):
    def test_a_second_convert_finds_its_copies_and_writes_nothing(self):
        tone(self.folder, "Rain Sounds.flac", 440)
        tone(self.folder, "deep.wav", 550, 0.3, 8000, 1, "-b", "24")
        tone(self.folder, "song.mp3", 660)
        for arguments in ([], ["--seconds", "2", "--level"]):
            with self.subTest(arguments=arguments):
                done = self.tonlist("--convert", "--force", *arguments)
                self.assertEqual(done.returncode, 0, done.stderr)
                first = self.files()
                listed = self.listed()
                self.assertEqual(listed, [b"Rain_Sounds.wav", b"deep-16bit.wav", b"song.wav"])
                done = self.tonlist("--convert", "--force", *arguments)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn(b"converted", done.stdout)
                self.assertEqual(self.listed(), listed)
                after = self.files()
                for name in listed:
                    self.assertEqual(after[name.decode()], first[name.decode()])
                self.assertIn(b'left out "song.mp3": its 16-bit PCM WAV "song.wav" is listed instead\n',
                              done.stdout)
                # Without --convert its copies are listed, whatever they were
                # made with, and nothing suggests converting again.
                done = self.tonlist("--force")
                self.assertEqual(self.listed(), listed)
                self.assertNotIn(b"--convert", done.stdout)

    def test_a_changed_source_or_changed_settings_make_the_copy_anew(self):
        tone(self.folder, "harp.flac", 440, 1.0)
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        old = read_folder(self.folder)["harp.wav"]
        tone(self.folder, "harp.flac", 880, 1.0)  # edited
        done = self.tonlist("--convert", "--force")
        self.assertIn(b'converted "harp.flac" to "harp.wav" (16-bit PCM WAV, 1 channel, 8000 Hz), made anew: '
                      b'the copy there was made of another version of it; the original is not taken as it is: FLAC data: '
                      b'the desktop\'s event sounds play 8- or 16-bit PCM WAV and Ogg Vorbis\n', done.stdout)
        self.assertNotEqual(read_folder(self.folder)["harp.wav"], old)
        # A source changed past its first bytes, its size the same (a song
        # under the same tag and cover): made anew too.
        tone(self.folder, "deep.wav", 550, 1.0, 8000, 1, "-b", "24")
        done = self.tonlist("--convert", "--force")
        self.assertIn(b'converted "deep.wav" to "deep-16bit.wav"', done.stdout)
        old = read_folder(self.folder)["deep-16bit.wav"]
        size = os.path.getsize(self.path("deep.wav"))
        with open(self.path("deep.wav"), "r+b") as f:
            f.seek(size - 3000)
            f.write(bytes(3000))
        self.assertEqual(os.path.getsize(self.path("deep.wav")), size)
        done = self.tonlist("--convert", "--force")
        self.assertIn(b'converted "deep.wav" to "deep-16bit.wav" (16-bit PCM WAV, 1 channel, 8000 Hz), made anew: '
                      b'the copy there was made of another version of it; the original is not taken as it is: '
                      b'24-bit PCM WAV', done.stdout)
        self.assertNotEqual(read_folder(self.folder)["deep-16bit.wav"], old)
        os.remove(self.path("deep.wav"))
        os.remove(self.path("deep-16bit.wav"))
        done = self.tonlist("--convert", "--force", "--seconds", "0.5")
        self.assertIn(b'converted "harp.flac" to "harp.wav" (16-bit PCM WAV, 1 channel, 8000 Hz; its first '
                      b'0.5 s, faded out), made anew: the copy there was made with no --seconds or --level; the '
                      b'original is not taken as it is: FLAC data: ', done.stdout)
        samples, _, _ = frames_of(self.path("harp.wav"))
        self.assertEqual(len(samples), 4000)
        # Back to the whole sound: made anew again.
        done = self.tonlist("--convert", "--force")
        self.assertIn(b"made anew: the copy there was made with --seconds 0.5; the original is not taken as it is: FLAC data",
                      done.stdout)
        self.assertEqual(len(frames_of(self.path("harp.wav"))[0]), 8000)
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.wav", "harp.flac", "harp.wav", "tonvale.bat",
                                                          "tonvale.dat"])

    def test_the_copies_of_an_earlier_release_are_known_and_listed_as_they_are(self):
        # 1.2.x named a copy X.wav, or X-16bit.wav for a WAV, and wrote a
        # bare 44-byte header.
        tone(self.folder, "song.flac", 440)
        tone(self.folder, "song.wav", 440, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "deep.wav", 550, 0.3, 8000, 1, "-b", "24")
        tone(self.folder, "deep-16bit.wav", 550, 0.3, 8000, 1, "-b", "16")
        before = self.files()
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"converted", done.stdout)
        self.assertEqual(self.listed(), [b"deep-16bit.wav", b"song.wav"])
        self.assertIn(b'left out "deep.wav": its 16-bit PCM WAV "deep-16bit.wav" is listed instead\n', done.stdout)
        self.assertIn(b'left out "song.flac": its 16-bit PCM WAV "song.wav" is listed instead\n', done.stdout)
        for name, state in before.items():
            self.assertEqual(self.files()[name], state)
        # Asked for other settings, they stay as they are, left out, and the
        # new copies take the next names.
        done = self.tonlist("--convert", "--force", "--seconds", "0.2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.listed(), [b"deep-2.wav", b"song-16bit.wav"])
        self.assertIn(b'left out "song.wav": a copy that an earlier tonlist made of "song.flac", with no '
                      b'--seconds or --level; it is kept as it is', done.stdout)
        for name, state in before.items():
            self.assertEqual(self.files()[name][0], state[0])

    def test_a_name_made_while_it_converts_is_never_taken(self):
        # tonlist stops itself at the first write of the copy's new file;
        # meanwhile another user makes the copy's name a link to a file of
        # root's alone. The copy never goes through it, and nothing is left.
        tone(self.folder, "z.flac", 440, 2.0)
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
        os.chmod(self.folder, 0o1777)
        secret = self.path("secret")
        self.write("secret", b"root's alone")
        os.chmod(secret, 0o600)
        link = as_user(NOBODY, ["ln", "-s", secret, self.path("z.wav")])
        process = subprocess.Popen([PROGRAMS["tonlist-hooked"], "--convert"], cwd=self.folder,
                                   env=plain_env({"ROTATION_TEST_FAULT": "write@+z.wav:1:sig19"}),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{process.pid}/stat") as f:
                if f.read().split(") ")[1].startswith("T"):
                    break
            time.sleep(0.01)
        subprocess.run(link, check=True)
        process.send_signal(signal.SIGCONT)
        stdout, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertIn(b'left out "z.flac": cannot write "z.wav": renameat2 ', stdout)
        self.assertIn(b": File exists\n", stdout)
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), b"root's alone")
        self.assertTrue(os.path.islink(self.path("z.wav")))
        self.assertNotIn(b"z.wav", read_folder(self.folder)["tonvale.dat"])
        self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".new")], [])


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Sources(Convert):
    """A source is read only as a regular file, never waited on, and never
    through a link the kernel's rule would not follow."""

    def stopped(self, process):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{process.pid}/stat") as f:
                if f.read().split(") ")[1].startswith("T"):
                    return True
            time.sleep(0.01)
        return False

    def test_a_source_swapped_for_a_pipe_or_a_device_is_left_out_at_once(self):
        # tonlist stops itself just before the conversion opens the source;
        # meanwhile the source becomes a named pipe with no writer, or a link
        # to /dev/zero. Neither is waited on or read.
        for swap in ("pipe", "device"):
            with self.subTest(swap=swap):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                tone(self.folder, "long.flac", 440, 2.0)
                tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
                tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
                process = subprocess.Popen([PROGRAMS["tonlist-hooked"], "--convert"], cwd=self.folder,
                                           env=plain_env({"ROTATION_TEST_FAULT": "open@long.flac:2:sig19"}),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertTrue(self.stopped(process))
                os.remove(self.path("long.flac"))
                if swap == "pipe":
                    os.mkfifo(self.path("long.flac"))
                else:
                    os.symlink("/dev/zero", self.path("long.flac"))
                process.send_signal(signal.SIGCONT)
                stdout, _ = process.communicate(timeout=30)
                self.assertEqual(process.returncode, 0)
                kind = b"a named pipe" if swap == "pipe" else b"a device"
                self.assertIn(b'left out "long.flac": it is not a regular file (' + kind + b") by now\n", stdout)
                self.assertEqual(self.listed(), [b"a.wav", b"b.wav"])
                self.assertNotIn("long.wav", os.listdir(self.folder))

    # What another user plants in a sticky folder that others may write,
    # beside root's sounds; each returns what the run must say and list.

    def a_link_to_a_file_of_roots_alone(self):
        # Named like a sound: root's tonlist neither reads nor converts it.
        secret = os.path.join(self.folder + "-secret")
        tone(os.path.dirname(secret), os.path.basename(secret) + ".flac", 440)
        self.addCleanup(os.remove, secret + ".flac")
        os.chmod(secret + ".flac", 0o600)
        subprocess.run(as_user(NOBODY, ["ln", "-s", secret + ".flac", self.path("song.flac")]), check=True)
        return (b'left out "song.flac": it is, or leads through, a symbolic link that is not followed',
                [b"a.wav", b"b.wav"], {})

    def a_file_that_carries_the_mark_of_roots_copy(self):
        # Its bytes are those of the copy that root's tonlist made of root's
        # own song.flac, but the file is nobody's; song.flac is then edited.
        # A mark is anybody's to write: the file is nobody's own, never
        # written over, and the copy takes the next name.
        tone(self.folder, "song.flac", 440, 1.0)
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        forged = read_folder(self.folder)["song.wav"]
        os.remove(self.path("song.wav"))
        self.write("song.wav", forged)
        give(self.path("song.wav"), NOBODY)
        tone(self.folder, "song.flac", 880, 1.0)
        return (b'converted "song.flac" to "song-16bit.wav" (16-bit PCM WAV, 1 channel, 8000 Hz); the original '
                b'is not taken as it is: FLAC data: the desktop\'s event sounds play 8- or 16-bit PCM WAV and '
                b'Ogg Vorbis\n'
                b'note: "song.wav" carries the mark of a copy that tonlist made of "song.flac", but belongs to '
                b'another user: it is theirs, and never written over\n',
                [b"a.wav", b"b.wav", b"song-16bit.wav", b"song.wav"], {"song.wav": (forged, NOBODY)})

    def test_another_users_file_in_a_shared_folder_is_never_read_or_written(self):
        for case in (self.a_link_to_a_file_of_roots_alone, self.a_file_that_carries_the_mark_of_roots_copy):
            with self.subTest(case=case.__name__):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                os.chmod(self.folder, 0o1777)
                tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
                tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
                said, listed, theirs = case()
                done = self.tonlist("--convert", "--force")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(said, done.stdout)
                self.assertEqual(self.listed(), listed)
                for name, (data, owner) in theirs.items():
                    self.assertEqual((read_folder(self.folder)[name], os.stat(self.path(name)).st_uid),
                                     (data, owner))
                self.assertNotIn(b"made anew", done.stdout)
                self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".new")], [])

    def test_a_folder_of_one_sound_keeps_its_copy_and_says_so(self):
        tone(self.folder, "bits24.wav", 440, 0.3, 8000, 1, "-b", "24")
        self.write("noise.mp3", b"garbage, no frames at all")
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'converted "bits24.wav" to "bits24-16bit.wav"', done.stdout)
        self.assertIn(b'left out "noise.mp3": not sound data', done.stdout)
        self.assertEqual(done.stderr, b"tonlist: .: one sound file only that a run can use: with fewer than two "
                                      b"entries a run changes nothing. No list is written; the copies made are "
                                      b"kept, and tonlist --convert lists them once the folder holds more sounds.\n")
        self.assertEqual(sorted(os.listdir(self.folder)), ["bits24-16bit.wav", "bits24.wav", "noise.mp3"])


@apart
@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Settings(Convert):
    def test_seconds_and_level_are_read_or_refused_before_anything_is_done(self):
        tone(self.folder, "a.flac", 440)
        tone(self.folder, "b.flac", 550)
        for arguments in (["--seconds", "0"], ["--seconds", "-1"], ["--seconds", "abc"], ["--seconds", "8s"],
                          ["--seconds", ""], ["--seconds", "1e3"], ["--seconds", "3601"], ["--seconds", "0.05"],
                          ["--seconds", ".5"], ["--seconds", "5."], ["--seconds", "8.0001"],
                          ["--seconds", "nan"], ["--seconds", "inf"], ["--seconds", "0x10"],
                          ["--seconds"]):
            with self.subTest(arguments=arguments):
                done = self.tonlist("--convert", *arguments)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith(b"tonlist: "), done.stderr)
                self.assertEqual(sorted(os.listdir(self.folder)), ["a.flac", "b.flac"])
        for arguments in (["--seconds", "8"], ["--level"]):
            done = self.tonlist(*arguments)
            self.assertEqual(done.returncode, 2)
            self.assertIn(b"it goes with --convert", done.stderr)
        for seconds in ("0.1", "2.5", "3600", "8"):
            done = self.tonlist("--convert", "--force", "--seconds", seconds)
            self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_long_sound_keeps_its_first_seconds_faded_out(self):
        # A 40-second WAV that plays, and a 20-second FLAC: both cut to 8
        # seconds, the last half second falling to nothing; 2 seconds fade
        # for their last tenth. What is kept is the source's own.
        tone(self.folder, "long.wav", 440, 40, 8000, 1, "-b", "16")
        tone(self.folder, "song.flac", 550, 20)
        tone(self.folder, "short.wav", 660, 1, 8000, 1, "-b", "16")
        original, _, _ = frames_of(self.path("long.wav"))
        for seconds, fade in ((8, 0.5), (2, 0.2)):
            with self.subTest(seconds=seconds):
                done = self.tonlist("--convert", "--force", "--seconds", str(seconds))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.listed(), [b"long-16bit.wav", b"short.wav", b"song.wav"])
                for copy in ("long-16bit.wav", "song.wav"):
                    samples, _, rate = frames_of(self.path(copy))
                    self.assertEqual(len(samples), seconds * rate)
                    fading = int(fade * rate)
                    self.assertEqual(samples[-1], 0)
                    # The envelope of the fade falls, window by window.
                    windows = [rms_db(samples[len(samples) - fading + i * fading // 5:
                                              len(samples) - fading + (i + 1) * fading // 5]) for i in range(5)]
                    self.assertEqual(windows, sorted(windows, reverse=True), windows)
                    self.assertLess(windows[-1], windows[0] - 10)
                samples, _, _ = frames_of(self.path("long-16bit.wav"))
                self.assertEqual(samples[:len(samples) - int(fade * 8000)],
                                 original[:len(samples) - int(fade * 8000)])
                self.assertNotIn(b"note:", done.stdout)

    def test_an_entry_longer_than_a_login_is_noted_with_its_length(self):
        tone(self.folder, "long.wav", 440, 40, 8000, 1, "-b", "16")
        tone(self.folder, "short.wav", 550, 1, 8000, 1, "-b", "16")
        tone(self.folder, "night.ogg", 660, 31)
        done = self.tonlist()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'note: "long.wav" is listed, and plays for 0:40 (40.0 s) at every login: tonlist '
                      b'--convert --seconds N lists a copy of its first N seconds, faded out\n', done.stdout)
        self.assertIn(b'note: "night.ogg" is listed, and plays for 0:31 (31.0 s)', done.stdout)
        self.assertNotIn(b'"short.wav" is listed', done.stdout)
        self.write("tonvale.bat", b"@copy short.wav tonvale.wav\r\n")
        done = self.tonlist(program="toncheck")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(b'"long.wav"  16-bit PCM WAV, 1 channel, 8000 Hz, 0:40 (40.0 s)\n', done.stdout)
        self.assertIn(b"note: entries 1, 2: play for more than 30 seconds at each login (the first: "
                      b'"long.wav", 0:40 (40.0 s)); tonlist --convert --seconds N --force', done.stdout)

    def test_level_brings_songs_mastered_far_apart_to_one_loudness(self):
        for index, gain in enumerate((0, -5.5, -11, -16.5, -22)):
            song(self.folder, "song%d.flac" % index, 3, gain)
        done = self.tonlist("--convert", "--level")
        self.assertEqual(done.returncode, 0, done.stderr)
        levels = [rms_db(frames_of(self.path("song%d.wav" % index))[0]) for index in range(5)]
        self.assertLess(max(levels) - min(levels), 1.0, levels)
        # The mark says what each was made with, and toncheck shows it.
        self.write("tonvale.bat", b"@copy song0.wav tonvale.wav\r\n")
        done = self.tonlist(program="toncheck")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(len(re.findall(rb'; a copy that tonlist [^ ]+ made of "song\d.flac", with --level, '
                                        rb'-1[56]\.\d LUFS, true peak -[\d.]+ dBTP\n', done.stdout)), 5,
                         done.stdout)
        # A sound already within 1 LU is listed as it is: song0's copy,
        # written again without its mark, is measured and kept.
        samples, channels, rate = frames_of(self.path("song0.wav"))
        with wave.open(self.path("ready.wav"), "wb") as f:
            f.setnchannels(channels)
            f.setsampwidth(2)
            f.setframerate(rate)
            f.writeframes(array.array("h", samples).tobytes())
        done = self.tonlist("--convert", "--level", "--force")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"ready.wav", self.listed())
        self.assertNotIn(b"ready-16bit.wav", os.listdir(self.folder))
        self.assertNotIn(b"converted", done.stdout)

    def loudness_before(self, path):
        """The integrated loudness of a 16-bit WAV as libebur128 reads it:
        its samples as a 24-bit WAV, which tonlist --level converts and whose
        gain it tells, in a folder of its own."""
        samples, channels, rate = frames_of(path)
        folder = tempfile.mkdtemp(prefix="measured-", dir=self.folder)
        try:
            with wave.open(os.path.join(folder, "it.wav"), "wb") as f:
                f.setnchannels(channels)
                f.setsampwidth(3)
                f.setframerate(rate)
                f.writeframes(b"".join(b"\0" + struct.pack("<h", sample) for sample in samples))
            for name in ("a.wav", "b.wav"):
                tone(folder, name, 550, 0.3, 8000, 1, "-b", "16")
            done = subprocess.run([PROGRAMS["tonlist"], "--convert", "--level"], cwd=folder, capture_output=True,
                                  stdin=subprocess.DEVNULL, env=plain_env(), timeout=300)
            told = re.search(rb'converted "it.wav" [^\n]*; ([+-][\d.]+) dB: (-[\d.]+) LUFS', done.stdout)
            self.assertIsNotNone(told, done.stdout)
            return float(told.group(2)) - float(told.group(1))
        finally:
            shutil.rmtree(folder)

    def test_too_quiet_or_silent_is_never_too_short_and_never_ends_louder(self):
        # A long sound whose every part is under the gate of a reading is
        # too quiet to measure, not too short: raised no further than the
        # target. Silence stays as it is. Only a short one is too short.
        # An hour of silence read as zeros: sox's null input makes the same
        # file four times slower.
        zeros = ["-t", "raw", "-r", "8000", "-b", "16", "-e", "signed", "-c", "1", "/dev/zero"]
        rows = [
            # what, what sox reads, how sox makes it, what is told, what the
            # copy's loudness is at most
            # Noise made the same at every run (-R), well under the gate in
            # every block: random noise near it is read in one run and not
            # in the next.
            ("pink noise at -78 dB RMS for 3 s", ["-n"], ["-R", "-b", "24", "quiet.flac", "synth", "3",
                                                          "pinknoise", "norm", "-66"],
             b"too quiet to measure its loudness (every part under -70 LUFS), so under -16 LUFS still", -16.0),
            ("an hour of silence", zeros, ["-D", "-r", "8000", "-b", "16", "silence.flac", "trim", "0", "3600"],
             b"+0.0 dB: silent, nothing to bring up", None),
            ("a tone of 0.2 s", ["-n"], ["-r", "8000", "-b", "24", "short.flac", "synth", "0.2", "sine", "440"],
             b"too short to measure its loudness, true peak -1.0 dBTP", None),
        ]

        def case(folder, what):
            _, read, made, told, loudest = next(row for row in rows if row[0] == what)
            sox(folder, *read, "-c", "2" if loudest else "1", *made)
            tone(folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
            tone(folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
            done = self.tonlist("--convert", "--level", folder=folder)
            self.assertEqual(done.returncode, 0, done.stderr)
            source = made[made.index("-b") + 2]
            copy = os.path.join(folder, source.replace(".flac", ".wav"))
            line = re.search(rb'converted "' + source.encode() + rb'" [^\n]*\n', done.stdout)
            self.assertIsNotNone(line, done.stdout)
            self.assertIn(told, line.group(0))
            if source != "short.flac":
                self.assertNotIn(b"too short", line.group(0))
            self.assertIn(os.path.basename(copy).encode(), self.listed(folder))
            if loudest is not None:
                self.assertLessEqual(self.loudness_before(copy), loudest + 0.05)
            if source == "silence.flac":
                with wave.open(copy, "rb") as f:
                    self.assertEqual(f.getnframes(), 3600 * 8000)
                    data = f.readframes(f.getnframes())
                self.assertEqual(data.count(0), len(data))

        self.each_row_at_once([{"what": what} for what, *_ in rows], case)


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Headers(Convert):
    """Each header of the measured table: left out with what is wrong, and
    with --convert either a copy that plays or left out with the reason."""

    def rows(self):
        frame = noise(4000)
        heard = wav_header(data=noise(40000))  # 10000 frames: taken as it is
        frame_wav = wav_header(data=frame)  # its format chunk in the head behind its data

        def riff(body):
            return b"RIFF" + struct.pack("<I", len(body)) + body
        return [
            # name, bytes, what the reason says (None: listed), --convert: "copy CHANNELS RATE" or reason
            # Channels past the set mixed down to stereo, a rate outside it
            # resampled to the nearest one in it (48000 Hz above).
            ("300ch.wav", wav_header(channels=300, data=noise(6000)), b"300 channels: the desktop's event sounds play 1 to 6",
             "copy 2 44100"),
            ("9ch.wav", wav_header(channels=9, extensible=True, data=noise(9 * 2 * 4410)), b"9 channels", "copy 2 44100"),
            ("18ch.wav", wav_header(channels=18, extensible=True, data=noise(18 * 2 * 2205)), b"18 channels",
             "copy 2 44100"),
            ("rate50.wav", wav_header(channels=1, rate=50, data=noise(200)), b"50 Hz", "copy 1 8000"),
            ("rate7999.wav", wav_header(channels=1, rate=7999, data=noise(8000)), b"7999 Hz", "copy 1 8000"),
            ("rate192001.wav", wav_header(channels=1, rate=192001, data=noise(96000)), b"192001 Hz", "copy 1 48000"),
            ("rate384000.wav", wav_header(channels=1, rate=384000, data=noise(96000)), b"384000 Hz", "copy 1 48000"),
            ("65535ch.wav", wav_header(channels=65535, data_size=131070), b"65535 channels",
             b"cannot be converted: libsndfile"),
            ("maxrate.wav", wav_header(rate=4294967295, data=frame), b"4294967295 Hz: the desktop's event sounds play 8000",
             b"cannot be converted"),
            ("nodata.wav", wav_header(data_chunk=False), b"no data chunk", b"cannot be converted: "),
            ("unknown.wav", wav_header(data=frame, data_size=0xFFFFFFFF), b"a data chunk of size 0xFFFFFFFF",
             "copy 2 44100"),
            ("empty.wav", wav_header(data=frame, data_size=0), b"a data chunk of size 0", b"it holds no sound to play"),
            ("less.wav", wav_header(data=b"\1\2\3"), b"less than one frame", b"cannot be converted: "),
            # The players play what a cut file holds, and so does its copy.
            ("past.wav", wav_header(data=frame, data_size=100000), b"a data chunk of 100000 bytes where the file holds 4000",
             "copy 2 44100"),
            ("seven.wav", wav_header(channels=7, data=noise(7 * 400)), b"7 channels", "copy 7 44100"),
            ("six24.wav", wav_header(channels=6, bits=24, rate=48000, data=noise(18 * 400)), b"24-bit PCM WAV, 6 channels",
             "copy 6 48000"),
            ("padded.wav", wav_header(before=b"JUNK\3\0\0\0abc\0", data=frame), b"padded to an even size",
             "copy 2 44100"),
            ("odd.wav", wav_header(channels=1, data=noise(201)), b"not a whole number of 2-byte frames", "copy 1 44100"),
            ("garbage.ogg", b"OggS\0\2" + bytes(20) + b"\1\x1e\x01vorbis" + bytes(4) + b"\x02" +
             struct.pack("<I", 44100) + bytes(13) + b"g" * 3000, None, b"cannot be converted: "),
            ("tonvale.bat", pcm_wav(noise(400)), b"a list file or command file of tonvale's or tonvix's", None),
            # Outside the set taken as it is, each for its one reason.
            ("twofmt.wav", wav_header(before=b"fmt " + struct.pack("<I", 16) + heard[20:36], data=noise(40000)),
             b"more than one format chunk", "copy 2 44100"),
            ("fmt20.wav", riff(b"WAVEfmt " + struct.pack("<I", 20) + heard[20:36] + bytes(4) + heard[36:]),
             b"a format chunk of 20 bytes", "copy 2 44100"),
            ("riff0.wav", b"RIFF" + bytes(4) + heard[8:], b"a RIFF size of 0", "copy 2 44100"),
            ("datafirst.wav", riff(b"WAVE" + frame_wav[36:] + frame_wav[12:36]), b"its data chunk comes before its format chunk",
             "copy 2 44100"),
            ("emptyjunk.wav", wav_header(before=b"JUNK" + bytes(4), data=noise(40000)),
             b"a chunk of size 0 before the sound data", "copy 2 44100"),
            ("short.wav", wav_header(data=noise(1000)), b"250 frames at 44100 Hz: a sound shorter than 1024 frames or 50 ms",
             "copy 2 44100"),
        ]

    def test_each_header_is_left_out_with_what_is_wrong_or_converted_so_that_it_plays(self):
        rows = self.rows()
        for name, data, _, _ in rows:
            self.write(name, data)
        sox(self.folder, "-n", "-r", "22050", "-c", "2", "-b", "16", "song.aiff", "synth", "0.3", "sine", "440")
        sox(self.folder, "-n", "-r", "8000", "-c", "1", "-b", "16", "song.au", "synth", "0.3", "sine", "440")
        sox(self.folder, "-n", "-r", "8000", "-c", "1", "-b", "16", "song.w64", "synth", "0.3", "sine", "440")
        sox(self.folder, "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", "gsm.wav", "synth", "0.3", "sine", "440")
        # RF64: a WAV grown past 4 GiB, its sizes in a ds64 chunk.
        samples = noise(8000)
        self.write("big.wav", wav_header(container=b"RF64", before=b"ds64" + struct.pack("<IQQQI", 28, 0, len(samples), 0, 0),
                                         data=samples, data_size=0xFFFFFFFF))
        for name, kind in (("song.aiff", b"16-bit PCM AIFF"), ("song.au", b"16-bit PCM AU"), ("song.w64", b"16-bit PCM W64"),
                           ("gsm.wav", b"GSM 6.10 WAV"), ("big.wav", b"16-bit PCM RF64")):
            rows.append((name, None, kind, "copy"))
        tone(self.folder, "a.wav", 440, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "b.wav", 550, 0.3, 8000, 1, "-b", "16")
        done = self.tonlist()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.listed(), [b"a.wav", b"b.wav"])
        for name, _, reason, _ in rows:
            with self.subTest(name=name):
                if reason is None:
                    self.assertIn(b'left out "' + name.encode() + b'": an Ogg Vorbis header over data', done.stdout)
                else:
                    self.assertRegex(done.stdout, rb'left out "' + re.escape(name.encode()) + rb'": [^\n]*' +
                                     re.escape(reason))
        done = self.tonlist("--convert", "--force")
        self.assertEqual(done.returncode, 0, done.stderr)
        for name, _, _, converted in rows:
            with self.subTest(name=name, convert=True):
                if converted is None:
                    continue
                if isinstance(converted, bytes):
                    self.assertRegex(done.stdout, rb'left out "' + re.escape(name.encode()) + rb'": [^\n]*' +
                                     re.escape(converted))
                    continue
                self.assertRegex(done.stdout, rb'converted "' + re.escape(name.encode()) + rb'" to "[^"]+" \(16-bit PCM')
                words = converted.split()
                if len(words) == 3:
                    copy = re.search(rb'converted "' + re.escape(name.encode()) + rb'" to "([^"]+)"', done.stdout).group(1)
                    with open(self.path(copy.decode()), "rb") as f:
                        head = f.read(64)
                    channels, rate = struct.unpack("<HI", head[22:28])
                    self.assertEqual((channels, rate), (int(words[1]), int(words[2])))
        # Whatever is listed plays at login.
        self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
        done = self.tonlist(program="toncheck")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertNotIn(b"silent", done.stdout)

    def test_a_header_that_declares_hours_takes_no_more_room_than_its_file_could_hold(self):
        # A FLAC of 633 bytes whose header declares 2^31 - 100000 frames,
        # on a disk of 8 MiB: the copy's room taken ahead would be 8.8 MB
        # for the 100 s kept and meet a full disk; it is only what 633 bytes
        # could hold, so the decode itself finds the sound broken off. (All
        # of it would pass the players' 64 MiB, and is left out before any
        # room is taken.)
        disk = self.path("disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=755", "tmpfs", disk],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no small file system can be mounted here (it needs root)")
        self.addCleanup(subprocess.run, ["umount", disk])
        frames = 2 ** 31 - 100000
        info = struct.pack(">HH", 4096, 4096) + bytes(6) + \
            ((44100 << 44) | (0 << 41) | (15 << 36) | frames).to_bytes(8, "big") + bytes(16)
        liar = b"fLaC\x80" + len(info).to_bytes(3, "big") + info
        with open(os.path.join(disk, "liar.flac"), "wb") as f:
            f.write(liar + bytes(633 - len(liar)))
        tone(disk, "a.wav", 440, 0.3, 8000, 1, "-b", "16")
        tone(disk, "b.wav", 550, 0.3, 8000, 1, "-b", "16")
        done = subprocess.run([PROGRAMS["tonlist"], "--convert", "--seconds", "100"], cwd=disk,
                              stdin=subprocess.DEVNULL, capture_output=True, env=plain_env(), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "liar.flac": cannot be converted: the sound breaks off after 0.0 s of the '
                      b"48693.5 s its header declares", done.stdout)
        self.assertEqual(sorted(os.listdir(disk)), ["a.wav", "b.wav", "liar.flac", "tonvale.bat", "tonvale.dat"])

    def test_a_copy_past_4_gib_is_never_written_and_seconds_shorten_it(self):
        # An RF64 of 5 GiB of 16-bit samples, sparse: its copy would pass
        # what a WAV can hold.
        size = 5 * 1024 ** 3
        with open(self.path("huge.wav"), "wb") as f:
            f.write(wav_header(container=b"RF64", before=b"ds64" + struct.pack("<IQQQI", 28, 0, size, 0, 0),
                               data=b"", data_size=0xFFFFFFFF))
            f.truncate(f.tell() + size)
        tone(self.folder, "a.wav", 440, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "b.wav", 550, 0.3, 8000, 1, "-b", "16")
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "huge.wav": cannot be converted: its copy would hold 5120 MiB of samples, and the '
                      b'desktop\'s event sounds refuse a WAV of 64 MiB or more; --seconds shortens it\n', done.stdout)
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.wav", "b.wav", "huge.wav", "tonvale.bat", "tonvale.dat"])
        done = self.tonlist("--convert", "--force", "--seconds", "8")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(frames_of(self.path("huge-16bit.wav"))[0]), 8 * 44100 * 2)

    def test_a_song_past_64_mib_is_left_out_naming_seconds_and_one_under_it_is_listed(self):
        # Sparse 16-bit stereo songs, their sizes whole: six minutes at
        # 48 kHz (69 MB) pass what the desktop's event sounds play, five
        # at 44.1 kHz (53 MB) do not.
        for name, rate, minutes in (("six.wav", 48000, 6), ("five.wav", 44100, 5)):
            size = minutes * 60 * rate * 4
            header = bytearray(wav_header(rate=rate, data_size=size))
            header[4:8] = struct.pack("<I", 36 + size)
            with open(self.path(name), "wb") as f:
                f.write(header)
                f.truncate(len(header) + size)
        tone(self.folder, "a.wav", 440, 0.3, 8000, 1, "-b", "16")
        done = self.tonlist()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "six.wav": a RIFF size of 69120036 bytes: the desktop\'s event sounds refuse 64 MiB '
                      b'(67108864 bytes) and more; tonlist --convert', done.stdout)
        self.assertEqual(self.listed(), [b"a.wav", b"five.wav"])
        self.assertIn(b'"five.wav" is listed, and plays for 5:00', done.stdout)
        done = self.tonlist("--convert", "--force")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "six.wav": cannot be converted: its copy would hold 65 MiB of samples, and the '
                      b'desktop\'s event sounds refuse a WAV of 64 MiB or more; --seconds shortens it\n', done.stdout)
        self.assertNotIn("six-16bit.wav", os.listdir(self.folder))
        done = self.tonlist("--convert", "--force", "--seconds", "8")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'converted "six.wav" to "six-16bit.wav" (16-bit PCM WAV, 2 channels, 48000 Hz; its first 8 s, '
                      b'faded out); the original is not taken as it is: a RIFF size of 69120036 bytes', done.stdout)
        self.assertEqual(len(frames_of(self.path("six-16bit.wav"))[0]), 8 * 48000 * 2)
        self.assertIn(b"six-16bit.wav", self.listed())


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Workers(Convert):
    def lay_out(self):
        for index in range(12):
            tone(self.folder, "tone %02d.flac" % index, 300 + 40 * index, 0.5)
        self.write("liar.flac", b"fLaC\0\0\0\x22" + bytes(range(256)) * 4)
        tone(self.folder, "deep.wav", 550, 0.3, 8000, 1, "-b", "24")

    def test_the_list_the_messages_and_the_copies_are_those_of_one_worker(self):
        self.lay_out()
        alone = subprocess.run(["taskset", "-c", "0", PROGRAMS["tonlist"], "--convert"], cwd=self.folder,
                               capture_output=True, env=plain_env(), stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        one = read_folder(self.folder)
        for name in list(one):
            if name.endswith(".wav") and name != "deep.wav" or name.startswith("tonvale."):
                os.remove(self.path(name))
        many = self.tonlist("--convert")
        self.assertEqual((many.returncode, many.stdout, many.stderr), (0, alone.stdout, alone.stderr))
        self.assertEqual(read_folder(self.folder), one)
        self.assertIn(b'left out "liar.flac": cannot be converted: ', many.stdout)
        # Progress counts what is converted: the liar is tried, not the
        # copies there already.
        self.assertIn(b"tonlist: converting 14 of 14: tone 11.flac\n", many.stderr)
        # Again: only the liar is tried, and one file tells no progress.
        done = self.tonlist("--convert", "--force")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(b'left out "liar.flac": cannot be converted: ', done.stdout)

    def test_on_a_terminal_the_progress_is_one_line_rewritten(self):
        self.lay_out()
        main, secondary = pty.openpty()
        try:
            done = subprocess.run([PROGRAMS["tonlist"], "--convert"], cwd=self.folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=secondary, env=plain_env(), timeout=300)
            os.close(secondary)
            secondary = None
            shown = b""
            while True:
                try:
                    chunk = os.read(main, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if secondary is not None:
                os.close(secondary)
            os.close(main)
        self.assertEqual(done.returncode, 0)
        self.assertNotIn(b"\n", shown)
        updates = shown.split(b"\r\x1b[K")
        self.assertEqual(updates[0], b"")
        self.assertEqual(updates[-1], b"")  # the line is cleared at the end
        self.assertEqual(updates[1:-1], [b"tonlist: converting %d of 14: %s" % (n + 1, name)
                                         for n, name in enumerate([b"deep.wav", b"liar.flac"] +
                                                                  [b"tone %02d.flac" % i for i in range(12)])])

    def test_the_same_ending_signal_twice_leaves_no_new_file(self):
        # tonlist stops itself in a worker's write of a copy's new file;
        # meanwhile SIGTERM is sent twice: to two workers at once, to the
        # process twice, or to both. Whichever thread takes which, the new
        # files are gone before the program ends, and each copy is whole or
        # absent. A few times each, since which thread takes it varies.
        if b"libtsan" in subprocess.run(["ldd", PROGRAMS["tonlist"]], capture_output=True).stdout:
            # Its runtime holds a signal back until the thread that takes it
            # reaches a call it watches, and two at once may come as one.
            self.skipTest("ThreadSanitizer delivers signals at its own moments, not the kernel's")
        for index in range(4):
            tone(self.folder, "song %d.flac" % index, 300 + 100 * index, 1.0, 44100, 2)
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        stock = read_folder(self.folder)
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        copies = {n: d for n, d in read_folder(self.folder).items() if n not in stock and n.endswith(".wav")}
        self.assertEqual(len(copies), 4)
        tgkill = ctypes.CDLL(None, use_errno=True).tgkill
        for aimed in ("at two workers", "at the process, twice", "at the process and a worker"):
            for attempt in range(4):
                with self.subTest(aimed=aimed, attempt=attempt):
                    for name in os.listdir(self.folder):
                        if name not in stock:
                            os.remove(self.path(name))
                    process = subprocess.Popen([PROGRAMS["tonlist-hooked"], "--convert"], cwd=self.folder,
                                               env=plain_env({"ROTATION_TEST_FAULT": "write@+song_1.wav:2:sig19"}),
                                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE)
                    self.addCleanup(lambda: process.poll() is None and process.kill())
                    wait_until_stopped(process)
                    # The workers, then the main thread: on a machine of one
                    # core, or once the others are done, it stands in.
                    threads = sorted(int(t) for t in os.listdir(f"/proc/{process.pid}/task")
                                     if int(t) != process.pid) + [process.pid]
                    if aimed == "at two workers":
                        for worker in threads[:2]:
                            self.assertEqual(tgkill(process.pid, worker, signal.SIGTERM), 0)
                        os.kill(process.pid, signal.SIGCONT)
                    elif aimed == "at the process, twice":
                        # A second one pending on a stopped process is one.
                        os.kill(process.pid, signal.SIGTERM)
                        os.kill(process.pid, signal.SIGCONT)
                        os.kill(process.pid, signal.SIGTERM)
                    else:
                        os.kill(process.pid, signal.SIGTERM)
                        self.assertEqual(tgkill(process.pid, threads[0], signal.SIGTERM), 0)
                        os.kill(process.pid, signal.SIGCONT)
                    process.communicate(timeout=60)
                    self.assertEqual(process.returncode, -signal.SIGTERM)
                    files = read_folder(self.folder)
                    self.assertEqual([n for n in files if n.endswith(".new")], [])
                    for name, data in files.items():
                        if name not in stock and name.endswith(".wav"):
                            self.assertEqual(data, copies[name], name)
                    for name, data in stock.items():
                        self.assertEqual(files[name], data)


@apart
@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Faults(Convert):
    """What a failure in the middle of a conversion leaves: nothing of the
    copy, nothing listed of it, the reason told; the rest goes on."""

    ROWS = [
        # what, the fault, what the reason holds
        ("an I/O error at the fifth read", "read@long.flac:5:5", b'cannot be read: read "long.flac": Input/output error'),
        ("an I/O error at the fortieth read", "read@long.flac:40:5", b'cannot be read: read "long.flac": Input/output error'),
        ("a seek that fails", "seek@long.flac:2:5", b'cannot be read: lseek "long.flac": Input/output error'),
        ("no memory for a read", "read@long.flac:3:12", b'cannot be read: read "long.flac": Cannot allocate memory'),
        ("a read refused", "read@long.flac:2:13", b'cannot be read: read "long.flac": Permission denied'),
        ("the disk full at a write of the copy", "write@+long.wav:3:28", b'cannot write "long.wav": write "'),
        ("the copy's room refused", "reserve@+long.wav:1:28", b'cannot write "long.wav": fallocate "'),
        ("the copy's flush fails", "datasync@+long.wav:1:5", b'cannot write "long.wav": fdatasync "'),
        ("the copy's cut fails", "truncate@+long.wav:1:5", b'cannot write "long.wav": ftruncate "'),
        ("the copy's rename fails", "rename@+long.wav:1:5", b'cannot write "long.wav": renameat2 "'),
        ("the copy's rights refused", "chmod@+long.wav:1:1", b'cannot write "long.wav": fchmod "'),
    ]

    def test_each_decode_fault_leaves_the_sound_out_whole(self):
        tone(self.folder, "long.flac", 440, 20, 44100, 2)
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
        before = read_folder(self.folder)
        for what, fault, reason in self.ROWS:
            with self.subTest(what):
                for name in os.listdir(self.folder):
                    if name not in before:
                        os.remove(self.path(name))
                done = self.tonlist("--convert", program="tonlist-hooked", env={"ROTATION_TEST_FAULT": fault})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b'left out "long.flac": ' + reason, done.stdout)
                self.assertEqual(self.listed(), [b"a.wav", b"b.wav"])
                self.assertEqual(sorted(os.listdir(self.folder)), sorted([*before, "tonvale.bat", "tonvale.dat"]))
                for name, data in before.items():
                    self.assertEqual(read_folder(self.folder)[name], data)

    def test_the_copies_are_flushed_together_before_their_renames(self):
        # Every copy's writeback is started as it is written, then every
        # copy's data is flushed, then they are renamed, then the folder's
        # names are flushed once; the hint and the folder's flush failing
        # leave every copy made and listed, only less sure to outlast a
        # crash.
        for index, name in enumerate(("a.flac", "b.flac", "c.flac", "d.flac")):
            tone(self.folder, name, 300 + 100 * index, 0.3, 8000, 1)
        before = read_folder(self.folder)
        trace = self.path("calls")
        done = self.tonlist("--convert", program="tonlist-hooked", env={"ROTATION_TEST_CALLS": trace})
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(trace) as f:
            calls = f.read().split()
        os.remove(trace)
        made = {name: data for name, data in read_folder(self.folder).items() if name not in before}
        copies = ["a.wav", "b.wav", "c.wav", "d.wav"]
        self.assertLessEqual(set(copies), set(made))

        def where(kind):
            return [at for at, call in enumerate(calls) if call.startswith(kind + "@") and ".wav" in call
                    and "tonvale" not in call]

        writebacks, flushes, renames = where("writeback"), where("datasync"), where("rename")
        self.assertEqual((len(writebacks), len(flushes), len(renames)), (4, 4, 4), calls)
        self.assertLess(max(writebacks), min(flushes))
        self.assertLess(max(flushes), min(renames))
        folder_flushes = [at for at, call in enumerate(calls) if call.startswith("sync@") and at > max(renames)]
        self.assertTrue(folder_flushes, calls)
        self.assertEqual([at for at in where("sync") if at < max(renames)], [])
        for fault in ("writeback@+a.wav:1:5", f"sync:{len([c for c in calls[:folder_flushes[0] + 1] if c.startswith('sync@')])}:5"):
            with self.subTest(fault):
                for name in os.listdir(self.folder):
                    if name not in before:
                        os.remove(self.path(name))
                done = self.tonlist("--convert", program="tonlist-hooked", env={"ROTATION_TEST_FAULT": fault})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.listed(), [name.encode() for name in copies])
                self.assertEqual(read_folder(self.folder), {**before, **made})

    def test_every_failed_read_of_a_source_is_told_as_itself(self):
        # Each read of the source fails in turn, with one error or another:
        # the header's reads too, where libsndfile goes on and finds no
        # frames in a data chunk whose size it could not read. Measured
        # first (--level, a 16-bit WAV that may stay as it is) or converted
        # (a 24-bit WAV), the sound is left out with the failure and its
        # file's name: never kept as silence, never "no whole frame".
        errors = [(5, b"Input/output error"), (28, b"No space left on device"), (13, b"Permission denied"),
                  (12, b"Cannot allocate memory")]
        for source, bits, arguments in (("quiet.wav", "16", ["--level"]), ("deep.wav", "24", [])):
            with self.subTest(source=source):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                tone(self.folder, source, 440, 1.0, 44100, 2, "-b", bits)
                tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
                tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
                before = read_folder(self.folder)
                trace = self.path("calls")
                done = self.tonlist("--convert", *arguments, program="tonlist-hooked",
                                    env={"ROTATION_TEST_CALLS": trace})
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(trace) as f:
                    reads = f.read().split().count(f"read@{source}")
                self.assertGreater(reads, 4)
                failed = []
                for read in range(1, reads + 1):
                    for name in os.listdir(self.folder):
                        if name not in before:
                            os.remove(self.path(name))
                    code, words = errors[read % len(errors)]
                    done = self.tonlist("--convert", *arguments, program="tonlist-hooked",
                                        env={"ROTATION_TEST_FAULT": f"read@{source}:{read}:{code}"})
                    told = b'left out "%s": cannot be read: read "%s": %s\n' % (source.encode(), source.encode(),
                                                                                   words)
                    if done.returncode != 0 or told not in done.stdout or source.encode() in (
                            read_folder(self.folder).get("tonvale.dat") or b""):
                        failed.append((read, code, done.returncode, done.stdout[:300]))
                self.assertEqual(failed, [])

    def test_without_memory_it_says_so_and_ends_with_status_1(self):
        linked = subprocess.run(["ldd", PROGRAMS["tonlist"]], capture_output=True).stdout
        if b"libasan" in linked or b"libtsan" in linked:
            self.skipTest("a sanitizer's shadow memory takes no limit on the address space")
        tone(self.folder, "long.flac", 440, 60, 44100, 2)
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "b.wav", 660, 0.3, 8000, 1, "-b", "16")
        before = read_folder(self.folder)
        statuses = set()
        for megabytes in range(8, 64, 4):
            with self.subTest(megabytes=megabytes):
                for name in os.listdir(self.folder):
                    if name not in before:
                        os.remove(self.path(name))
                done = subprocess.run(["prlimit", "--as=%d" % (megabytes * 1024 * 1024), PROGRAMS["tonlist"],
                                       "--convert"], cwd=self.folder, capture_output=True, env=plain_env(),
                                      stdin=subprocess.DEVNULL, timeout=300)
                statuses.add(done.returncode)
                # The loader may find no room for the program itself (127);
                # once it runs, it ends with a status of its own.
                self.assertIn(done.returncode, (0, 1, 127), done.stderr)
                if done.returncode == 1:
                    self.assertIn(b"not enough memory", done.stdout + done.stderr)
                left = sorted(set(os.listdir(self.folder)) - set(before))
                self.assertEqual([n for n in left if n.endswith(".new")], [])
                if "long.wav" in left:
                    self.assertEqual(sample_count(self.path("long.wav")), 60 * 44100 * 2)
        self.assertIn(0, statuses)


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX and shutil.which("setfacl"), "sox makes the sounds, setfacl the lists")
class Rights(Convert):
    def test_a_copy_is_never_read_by_someone_who_could_not_read_its_source(self):
        # As root: the copy gets the source's bits and access list.
        tone(self.folder, "bits24.wav", 440, 0.3, 8000, 1, "-b", "24")
        tone(self.folder, "a.wav", 550, 0.3, 8000, 1, "-b", "16")
        os.chmod(self.path("bits24.wav"), 0o600)
        subprocess.run(["setfacl", "-m", "u:nobody:---", self.path("bits24.wav")], check=True)
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("bits24-16bit.wav")).st_mode), 0o600)
        acl = subprocess.run(["getfacl", "-c", self.path("bits24-16bit.wav")], capture_output=True).stdout
        self.assertIn(b"user:nobody:---", acl)
        denied = subprocess.run(as_user(NOBODY, ["cat", "bits24-16bit.wav"]), cwd=self.folder,
                                capture_output=True)
        self.assertNotEqual(denied.returncode, 0)
        # As another user, who cannot give the copy the source's owner: the
        # copy is that user's alone, unless everyone may read the source.
        give(self.folder, NOBODY)
        for name in ("bits24-16bit.wav", "tonvale.dat", "tonvale.bat"):
            os.remove(self.path(name))
        # Everyone may read the source but daemon, whom its list refuses.
        os.chmod(self.path("bits24.wav"), 0o644)
        subprocess.run(["setfacl", "-b", "-m", "u:daemon:---", self.path("bits24.wav")], check=True)
        tone(self.folder, "open24.wav", 550, 0.3, 8000, 1, "-b", "24")
        done = subprocess.run(as_user(NOBODY, [program_for("tonlist", NOBODY), "--convert"]),
                              cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("bits24-16bit.wav")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("open24-16bit.wav")).st_mode), 0o644)
        self.assertIn(b'note: only the user who ran tonlist may read "bits24-16bit.wav": ', done.stdout)
        denied = subprocess.run(as_user(DAEMON, ["cat", "bits24-16bit.wav"]), cwd=self.folder,
                                capture_output=True)
        self.assertNotEqual(denied.returncode, 0)
        self.assertNotIn(b'may read "open24-16bit.wav"', done.stdout)


@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds")
class Decoders(Convert):
    """What the linked libsndfile was built without, as the test builds can
    be told, is named with what to do, never taken as a sound it reads."""

    def test_a_kind_the_linked_libsndfile_lacks_is_left_out_naming_what_it_lacks(self):
        tone(self.folder, "song.mp3", 660)
        tone(self.folder, "rain.flac", 440)
        tone(self.folder, "bell.wav", 550, 0.3, 8000, 1, "-b", "16")
        tone(self.folder, "chime.wav", 770, 0.3, 8000, 1, "-b", "16")
        lacks = {"ROTATION_TEST_SNDFILE_LACKS": "mpeg"}
        for arguments in ([], ["--convert"]):
            with self.subTest(arguments=arguments):
                done = self.tonlist("--force", *arguments, program="tonlist-hooked", env=lacks)
                self.assertEqual(done.returncode, 0, done.stderr)
                said = re.search(rb'left out "song.mp3": [^\n]*\n', done.stdout)
                self.assertIsNotNone(said, done.stdout)
                self.assertRegex(said.group(0), rb"the linked libsndfile-[0-9.]+ was built without MPEG audio: "
                                                rb"a libsndfile built with mpg123 \(1.1.0 and later\) reads it")
                self.assertNotIn(b"--convert adds", said.group(0))
                self.assertNotIn("song.wav", os.listdir(self.folder))
        self.assertEqual(self.listed(), [b"bell.wav", b"chime.wav", b"rain.wav"])
        # The same sound in a list of the user's own: toncheck names it too.
        self.write("tonvale.dat", b"song.mp3\r\nbell.wav\r\nend\r\n\r\n\r\n")
        self.write("tonvale.bat", b"@copy bell.wav tonvale.wav\r\n")
        done = self.tonlist(program="toncheck-hooked", env=lacks)
        self.assertIn(b'no conversion reads what it holds (the first: "song.mp3": MP3 data', done.stdout)
        self.assertIn(b"was built without MPEG audio", done.stdout)
        # Told nothing, the test build reads what the linked library reads.
        done = self.tonlist(program="toncheck-hooked")
        self.assertNotIn(b"was built without", done.stdout)


if __name__ == "__main__":
    unittest.main()


HAVE_FFMPEG = shutil.which("ffmpeg") is not None


def ffmpeg(folder, *arguments):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *arguments], cwd=folder,
                   check=True, capture_output=True)


def music(folder, name, codec, frequency, seconds, channels=2, rate=44100):
    """A song in a format libsndfile does not read, made by ffmpeg itself:
    two tones, one a channel, so that a channel swapped shows."""
    ffmpeg(folder, "-f", "lavfi", "-i", f"sine=frequency={frequency}:duration={seconds}:sample_rate={rate}",
           "-f", "lavfi", "-i", f"sine=frequency={frequency * 3 // 2}:duration={seconds}:sample_rate={rate}",
           "-filter_complex", "[0][1]amerge=inputs=2" if channels == 2 else "[0]anull",
           "-c:a", codec, "file:" + name)


def decoded(folder, name):
    """The 16-bit samples ffmpeg itself makes of a file, interleaved."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "file:" + name,
                           "-map", "0:a:0", "-f", "s16le", "-c:a", "pcm_s16le", "-"],
                          cwd=folder, check=True, capture_output=True)
    return list(array.array("h", done.stdout))


def children_of(pid):
    """The processes whose parent is `pid`, as /proc shows them, and their state."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found[int(entry)] = fields[0]
    return found


def alive(pid):
    """True while `pid` is a process that is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@apart
@unittest.skipIf(RUNNER, "the Windows build converts nothing")
@unittest.skipUnless(HAVE_FFMPEG, "ffmpeg makes the songs (Debian: ffmpeg)")
class Music(Convert):
    """Songs as people have them: M4A (AAC or ALAC) and WMA, which only the
    ffmpeg program decodes."""

    SONGS = [("song.m4a", "aac", 440), ("lossless.m4a", "alac", 330), ("old.wma", "wmav2", 550)]

    def assert_copy_of(self, copy, source, seconds):
        """The copy holds ffmpeg's own decode of the source: its first
        seconds, the last half second faded out, nothing clipped."""
        samples, channels, rate = frames_of(self.path(copy))
        expected = decoded(self.folder, source)
        self.assertEqual((channels, rate), (2, 44100), copy)
        kept = round(seconds * rate)
        self.assertEqual(len(samples), kept * channels, copy)
        unfaded = (kept - round(0.5 * rate)) * channels
        worst = max(abs(a - b) for a, b in zip(samples[:unfaded], expected[:unfaded]))
        self.assertLessEqual(worst, 1, copy)
        # The fade: never louder than the source, silent at its end.
        for at in range(unfaded, kept * channels):
            self.assertLessEqual(abs(samples[at]), abs(expected[at]) + 1, (copy, at))
        self.assertEqual(samples[-channels:], [0] * channels, copy)

    def test_a_folder_of_songs_becomes_a_list_of_copies_of_the_right_sound(self):
        for name, codec, frequency in self.SONGS:
            music(self.folder, name, codec, frequency, 10)
        self.write("cover.jpg", b"\xff\xd8\xff\xe0 not a sound\n")
        self.write("notes.txt", b"bought 2019\n")
        before = read_folder(self.folder)
        # No list yet: toncheck tells the command that makes one of songs.
        done = subprocess.run([PROGRAMS["toncheck"]], cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=plain_env(), timeout=60)
        self.assertIn(b"run: tonlist --convert\n", done.stdout)
        done = self.tonlist("--convert", "--seconds", "8")
        self.assertEqual(done.returncode, 0, done.stderr)
        copies = {"song.m4a": b"song.wav", "lossless.m4a": b"lossless.wav", "old.wma": b"old.wav"}
        self.assertEqual(self.listed(), sorted(copies.values()))
        for source, copy in copies.items():
            self.assertIn(b'converted "%s" to "%s" (16-bit PCM WAV, 2 channels, 44100 Hz; its first 8 s, '
                          b'faded out)' % (source.encode(), copy), done.stdout)
            self.assert_copy_of(copy.decode(), source, 8)
        # What holds no sound is named too, on one line.
        self.assertIn(b'left out "cover.jpg", "notes.txt": they hold no sound', done.stdout)
        for name, data in before.items():
            self.assertEqual(read_folder(self.folder)[name], data)
        # Found again by their mark: nothing is decoded or written anew.
        files = self.files()
        done = self.tonlist("--convert", "--seconds", "8", "--force")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"converted", done.stdout)
        self.assertEqual({n: f for n, f in self.files().items() if not n.startswith("tonvale.")},
                         {n: f for n, f in files.items() if not n.startswith("tonvale.")})

    def test_level_measures_and_writes_over_two_decodes(self):
        music(self.folder, "quiet.m4a", "aac", 440, 3)
        music(self.folder, "loud.m4a", "aac", 660, 3)
        done = self.tonlist("--convert", "--level")
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in (b"quiet", b"loud"):
            self.assertRegex(done.stdout, rb'converted "' + name + rb'.m4a" to "' + name +
                             rb'.wav" \(16-bit PCM WAV, 2 channels, 44100 Hz; [-+][0-9.]+ dB: -1[56]\.[0-9] LUFS')
            # Whole: as long as ffmpeg's own decode (AAC's last frame padded).
            samples, _, _ = frames_of(self.path(name.decode() + ".wav"))
            self.assertEqual(len(samples), len(decoded(self.folder, name.decode() + ".m4a")))

    def test_names_that_look_like_options_or_protocols_are_decoded_as_those_files(self):
        names = ["-i.m4a", "http:x.m4a", "concat:a.m4a", "pipe:0.m4a"]
        for index, name in enumerate(names):
            music(self.folder, name, "aac", 300 + 110 * index, 2)
        done = self.tonlist("--convert", "--seconds", "1.5")
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = self.listed()
        self.assertEqual(len(listed), len(names), done.stdout)
        for name in names:
            copy = re.search(rb'converted "' + re.escape(name.encode()) + rb'" to "([^"]+)"', done.stdout)
            self.assertIsNotNone(copy, (name, done.stdout))
            self.assert_copy_of(copy.group(1).decode(), name, 1.5)

    def test_without_ffmpeg_each_song_is_named_with_the_command_that_converts_it(self):
        for name, codec, frequency in self.SONGS:
            music(self.folder, name, codec, frequency, 1)
        tone_of = pcm_wav(b"\x10\x00" * 4000)
        self.write("a.wav", tone_of)
        self.write("b.wav", tone_of)
        # Music named as a WAV: the command never writes over what it reads.
        with open(self.path("song.m4a"), "rb") as f:
            self.write("voice.wav", f.read())
        empty = os.path.join(self.folder, "no-programs")
        os.mkdir(empty)
        without = {"PATH": empty}
        kinds = {"song.m4a": b"MPEG-4 audio", "lossless.m4a": b"MPEG-4 audio", "old.wma": b"ASF (WMA) data",
                 "voice.wav": b"MPEG-4 audio"}
        for options in ([], ["--convert"]):
            with self.subTest(options=options):
                done = self.tonlist(*options, "--force", env=without)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.listed(), [b"a.wav", b"b.wav"])
                for name, kind in kinds.items():
                    copy = name.rsplit(".", 1)[0] + ("-16bit.wav" if name.endswith(".wav") else ".wav")
                    line = re.search(rb'left out "' + re.escape(name.encode()) + rb'": (.*)\n', done.stdout)
                    self.assertIsNotNone(line, (name, done.stdout))
                    self.assertTrue(line.group(1).startswith(kind), line.group(1))
                    self.assertIn(b"install ffmpeg", line.group(1))
                    self.assertIn(b"`ffmpeg -i ./%s ./%s`" % (name.encode(), copy.encode()), line.group(1))
        # The command given converts it, as it stands.
        subprocess.run(["sh", "-c", "ffmpeg -nostdin -loglevel error -i ./song.m4a ./song.wav"], cwd=self.folder,
                       check=True)
        self.assertTrue(os.path.exists(self.path("song.wav")))
        os.remove(self.path("song.wav"))
        # toncheck names them too, in the folder and in the list.
        with open(self.path("tonvale.dat"), "wb") as f:
            f.write(b"old.wma\r\na.wav\r\nend\r\n\r\n\r\n")
        done = subprocess.run([PROGRAMS["toncheck"]], cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=plain_env(without), timeout=60)
        self.assertIn(b'"lossless.m4a" (MPEG-4 audio', done.stdout)
        self.assertIn(b'"song.m4a" (MPEG-4 audio', done.stdout)
        self.assertIn(b"ffmpeg is not installed here", done.stdout)
        self.assertIn(b"`ffmpeg -i ./lossless.m4a ./lossless.wav`", done.stdout)
        self.assertIn(b"entry 1: only the ffmpeg program decodes what it holds", done.stdout)
        self.assertIn(b"`ffmpeg -i ./old.wma ./old.wav`", done.stdout)
        # With the program, toncheck names what tonlist --convert does.
        done = subprocess.run([PROGRAMS["toncheck"]], cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=plain_env(), timeout=60)
        self.assertIn(b"music that only the ffmpeg program decodes", done.stdout)
        self.assertIn(b"tonlist --convert --force", done.stdout)
        self.assertNotIn(b"not installed", done.stdout)

    def test_what_ffmpeg_cannot_decode_is_left_out_with_its_words(self):
        music(self.folder, "song.m4a", "aac", 440, 2)
        with open(self.path("song.m4a"), "rb") as f:
            whole = f.read()
        # An MP4 box header over nothing of a song, and a song cut short.
        self.write("box.m4a", whole[:32] + noise(4000))
        self.write("cut.m4a", whole[:len(whole) // 2])
        self.write("a.wav", pcm_wav(b"\x10\x00" * 4000))
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'converted "song.m4a" to "song.wav"', done.stdout)
        for name in (b"box.m4a", b"cut.m4a"):
            self.assertRegex(done.stdout, rb'left out "' + name + rb'": cannot be converted: ffmpeg cannot decode '
                             rb'it: \S')
        self.assertEqual(self.listed(), [b"a.wav", b"song.wav"])
        self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".new")], [])

    def test_a_rate_or_channels_no_player_takes_are_resampled_or_mixed_down_by_ffmpeg(self):
        ffmpeg(self.folder, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=384000:duration=1",
               "-c:a", "pcm_s24le", "hi.mka")
        ffmpeg(self.folder, "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-filter_complex",
               "[0]pan=hexadecagonal|" + "|".join(f"c{n}=c0" for n in range(16)), "-c:a", "pcm_s16le",
               "many.mka")
        done = self.tonlist("--convert")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'converted "hi.mka" to "hi.wav" (16-bit PCM WAV, 1 channel, 192000 Hz)', done.stdout)
        self.assertIn(b'converted "many.mka" to "many.wav" (16-bit PCM WAV, 2 channels, 44100 Hz)', done.stdout)
        self.assertEqual(self.listed(), [b"hi.wav", b"many.wav"])
        for name, rate, channels in (("hi.wav", 192000, 1), ("many.wav", 44100, 2)):
            samples, got_channels, got_rate = frames_of(self.path(name))
            self.assertEqual((got_channels, got_rate), (channels, rate))
            self.assertAlmostEqual(len(samples) / channels / rate, 1.0, delta=0.01)
            self.assertGreater(rms_db(samples), -30, name)

    def test_ffmpeg_that_cannot_be_started_is_the_reason(self):
        music(self.folder, "song.m4a", "aac", 440, 1)
        self.write("a.wav", pcm_wav(b"\x10\x00" * 4000))
        self.write("b.wav", pcm_wav(b"\x20\x00" * 4000))
        for fault, words in (("fork@ffmpeg:1:11", b"Resource temporarily unavailable"),
                             ("pipe@ffmpeg:2:24", b"Too many open files")):
            with self.subTest(fault=fault):
                done = self.tonlist("--convert", "--force", program="tonlist-hooked",
                                    env={"ROTATION_TEST_FAULT": fault})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b'left out "song.m4a": cannot be converted: the ffmpeg program cannot be run: ' +
                              words, done.stdout)
                self.assertEqual(self.listed(), [b"a.wav", b"b.wav"])

    def test_a_killed_tonlist_leaves_no_ffmpeg_and_no_new_file(self):
        music(self.folder, "song.m4a", "aac", 440, 30)
        self.write("a.wav", pcm_wav(b"\x10\x00" * 4000))
        stock = read_folder(self.folder)
        for ending in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(ending=ending):
                # Stopped in the write of the copy, its ffmpeg running.
                process = subprocess.Popen([PROGRAMS["tonlist-hooked"], "--convert"], cwd=self.folder,
                                           env=plain_env({"ROTATION_TEST_FAULT": "write@+song.wav:3:sig19"}),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.addCleanup(lambda: process.poll() is None and process.kill())
                wait_until_stopped(process)
                children = [pid for pid, state in children_of(process.pid).items() if state != "Z"]
                self.assertEqual(len(children), 1, "its ffmpeg runs")
                os.kill(process.pid, ending)
                os.kill(process.pid, signal.SIGCONT)
                process.communicate(timeout=60)
                self.assertEqual(process.returncode, -ending)
                deadline = time.monotonic() + 10
                while alive(children[0]) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertFalse(alive(children[0]), "its ffmpeg outlives it")
                files = read_folder(self.folder)
                if ending != signal.SIGKILL:
                    self.assertEqual([n for n in files if n.endswith(".new")], [])
                    self.assertEqual(sorted(files), sorted(stock))
                for name in [n for n in files if n not in stock]:
                    os.remove(self.path(name))
