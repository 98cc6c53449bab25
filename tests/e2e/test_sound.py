"""What plays at login, heard: sounds of every format through tonlist,
--convert and toncopy --play, and a rotation played through a real
PulseAudio server with a null sink, recorded from its monitor and compared
with every candidate sound; the GNOME route (the sound theme's
desktop-login pointed at the target) under Xvfb too."""

import array
import math
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import wave

from harness import (HEARD, NOT_HEARD, PROGRAMS, RUNNER, FolderTest, crlf_lines, drawn_position, plain_env, read_folder,
                     slow, tick_script)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

RATE = 8000
TONES = {"low.wav": 330, "mid.wav": 550, "high.wav": 880}
HAVE_SOX = shutil.which("sox") is not None


def tone(path, frequency, *options, seconds=0.6):
    """A sine tone made by sox in the format its options and name give."""
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", *options, path, "synth",
                    str(seconds), "sine", str(frequency), "fade", "0.02", str(seconds), "0.02"],
                   check=True, capture_output=True)


def samples_of(path):
    """The samples of a 16-bit mono WAV."""
    with wave.open(path, "rb") as f:
        assert f.getsampwidth() == 2 and f.getnchannels() == 1, path
        data = array.array("h", f.readframes(f.getnframes()))
    return list(data)


def correlation(recording, sound, windows=5, size=400):
    """How well the recording holds `sound`: the Pearson correlation of each
    of a few short windows from where the sound starts, each at its best
    lag around where the recording's sound starts, and the median of those.
    A player that skips a few samples under load (Wine's does) shifts what
    follows; each window finds its own alignment, and one window spoilt by
    the skip itself does not decide."""
    peak = max((abs(s) for s in recording), default=0)
    if peak == 0:
        return 0.0
    onset = next(i for i, s in enumerate(recording) if abs(s) > peak * 0.1)
    start = next(i for i, s in enumerate(sound) if abs(s) > max(abs(v) for v in sound) * 0.1)
    scores = []
    for offset in range(0, windows * size, size):
        b = sound[start + offset:start + offset + size]
        if len(b) < size:
            break
        mb = sum(b) / size
        db = [v - mb for v in b]
        nb = math.sqrt(sum(v * v for v in db))
        best = 0.0
        for lag in range(-80, 81):
            at = onset + offset + lag
            if at < 0 or at + size > len(recording):
                continue
            a = recording[at:at + size]
            ma = sum(a) / size
            da = [v - ma for v in a]
            na = math.sqrt(sum(v * v for v in da))
            if na and nb:
                best = max(best, sum(x * y for x, y in zip(da, db)) / (na * nb))
        scores.append(best)
    return sorted(scores)[len(scores) // 2] if scores else 0.0


def run_in(folder, command, env=None, **options):
    return subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                          env=plain_env(env), timeout=120, **options)


@unittest.skipIf(RUNNER, "the Windows programs play through PlaySound, in test_windows")
@unittest.skipUnless(HAVE_SOX, "sox makes the sounds of every format")
class Formats(FolderTest):
    # file, sox options, kept as it is, converted by --convert
    ROWS = [
        ("pcm16.wav", ["-b", "16"], True, False),
        ("pcm8.wav", ["-b", "8", "-e", "unsigned-integer"], True, False),
        ("pcm24.wav", ["-b", "24"], False, True),
        ("pcm32.wav", ["-b", "32"], False, True),
        ("float.wav", ["-e", "floating-point", "-b", "32"], False, True),
        ("vorbis.ogg", [], True, False),
        ("lossless.flac", [], False, True),
        ("song.mp3", [], False, True),
    ]

    def test_tonlist_keeps_what_plays_and_converts_the_rest(self):
        for index, (name, options, _, _) in enumerate(self.ROWS):
            tone(self.path(name), 300 + 100 * index, *options)
        self.write("notes.wav", b"not a sound at all\n")
        tone(self.path("whole.wav"), 500, "-b", "16")
        with open(self.path("whole.wav"), "rb") as f:
            self.write("cut.wav", f.read(30))
        os.remove(self.path("whole.wav"))
        self.write("README", b"a file of another kind\n")
        before = read_folder(self.folder)

        done = run_in(self.folder, [PROGRAMS["tonlist"]])
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        listed = read_folder(self.folder)["tonvale.dat"].split(b"\r\n")
        for name, _, kept, _ in self.ROWS:
            self.assertEqual(name.encode() in listed, kept, name)
            if not kept:
                self.assertIn(b'left out "' + name.encode() + b'": ', done.stdout)
        self.assertIn(b'left out "notes.wav": not sound data', done.stdout)
        self.assertIn(b'left out "cut.wav": a sound file cut short', done.stdout)
        # Named too, though no sound: nothing of the folder goes unnamed.
        self.assertIn(b'left out "README": it holds no sound', done.stdout)
        self.assertIn(b'left out "lossless.flac": FLAC data: the desktop\'s event sounds play 8- or '
                      b'16-bit PCM WAV and Ogg Vorbis', done.stdout)

        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert", "--force"])
        self.assertEqual(done.returncode, 0, done.stderr)
        # Progress is told when more than a few are converted.
        self.assertIn(b"tonlist: converting 1 of 5: float.wav\n", done.stderr)
        files = read_folder(self.folder)
        listed = files["tonvale.dat"].split(b"\r\n")
        for index, (name, _, kept, converted) in enumerate(self.ROWS):
            with self.subTest(name=name):
                self.assertEqual(files[name], before[name])  # never touched
                if kept:
                    self.assertIn(name.encode(), listed)
                    continue
                stem = name.rsplit(".", 1)[0]
                made = stem + ("-16bit.wav" if name.endswith(".wav") else ".wav")
                self.assertEqual(converted, made.encode() in listed, done.stdout)
                self.assertIn(b'converted "' + name.encode() + b'" to "' + made.encode() + b'"',
                              done.stdout)
                with wave.open(self.path(made), "rb") as f:
                    self.assertEqual((f.getsampwidth(), f.getnchannels(), f.getframerate()),
                                     (2, 1, RATE))
                # The same sound, not merely a file of the right kind.
                reference = self.path("ref-" + stem + ".wav")
                tone(reference, 300 + 100 * index, "-b", "16")
                self.assertGreater(correlation(samples_of(self.path(made)),
                                               samples_of(reference)), 0.95)
                os.remove(reference)
        # A second --convert finds the copies listed and writes no more.
        names = sorted(os.listdir(self.folder))
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert", "--force"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), names)
        self.assertIn(b'left out "lossless.flac": its 16-bit PCM WAV "lossless.wav" is listed '
                      b'instead', done.stdout)
        # toncheck calls the folder clean: every entry plays at login.
        done = run_in(self.folder, [PROGRAMS["toncheck"], "--quiet"])
        self.assertEqual((done.returncode, done.stdout), (0, b""))

    def test_a_file_that_lies_about_its_format_is_left_out_whole(self):
        # A FLAC header over noise: it cannot be converted, and nothing is
        # written for it.
        tone(self.path("a.wav"), 440, "-b", "16")
        tone(self.path("b.wav"), 660, "-b", "16")
        self.write("liar.flac", b"fLaC\0\0\0\x22" + bytes(range(256)) * 4)
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'left out "liar.flac": cannot be converted: ', done.stdout)
        self.assertNotIn("liar.wav", os.listdir(self.folder))

    def test_toncheck_names_the_entries_a_login_player_refuses(self):
        tone(self.path("a.wav"), 440, "-b", "16")
        tone(self.path("b.flac"), 660)
        tone(self.path("c.wav"), 550, "-b", "24")
        # Windows Media Audio in a WAV: no player plays it, and no conversion
        # reads it.
        data = bytes(200)
        self.write("d.wav", b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                   struct.pack("<IHHIIHH", 16, 0x161, 2, 44100, 16000, 4, 16) + b"data" +
                   struct.pack("<I", len(data)) + data)
        self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.flac", b"c.wav", b"d.wav", b"end", b"", b""))
        self.write("tonvale.bat", b"@copy a.wav tonvale.wav\r\n")
        done = run_in(self.folder, [PROGRAMS["toncheck"]])
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'      2  "b.flac"  FLAC data', done.stdout)
        self.assertIn(b'      3  "c.wav"  24-bit PCM WAV, 1 channel, 8000 Hz', done.stdout)
        self.assertIn(b'error: entries 2, 3, 4: a login that draws one is silent: the login sound '
                      b'player refuses what it holds (the first: "b.flac": FLAC data)',
                      done.stdout)
        self.assertIn(b"    run: tonlist --convert --force\n", done.stdout)
        self.assertIn(b'note: entry 4: no conversion reads what it holds (the first: "d.wav": ', done.stdout)
        self.assertIn(b"tonlist --convert leaves it out", done.stdout)


class PulseAudio:
    """A PulseAudio server of the test's own with a null sink, as root
    needs it (no system instance, no session), ended with the test."""

    def __init__(self, kept_running=True):
        self.home = tempfile.mkdtemp(prefix="rotation-pulse-")
        self.socket = os.path.join(self.home, "native")
        env = {**os.environ, "HOME": self.home, "XDG_RUNTIME_DIR": self.home,
               "PULSE_RUNTIME_PATH": self.home}
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=null rate=44100", "-L", "module-always-sink"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.env = {"PULSE_SERVER": "unix:" + self.socket, "HOME": self.home}
        self.keeper = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if subprocess.run(["pactl", "info"], env={**os.environ, **self.env},
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            self.end()
            raise unittest.SkipTest("no PulseAudio server could be started here")
        if not kept_running:
            return
        try:
            self.keep_the_sink_running()
        except BaseException:
            self.end()
            raise

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env={**os.environ, **self.env},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def keep_the_sink_running(self):
        """The null sink renders two seconds ahead while no stream asks for
        less, and a stream that comes meanwhile waits for that block's end:
        a recording of its monitor held for the server's life asks for
        little, and a suspend and a resume start the sink afresh at that
        latency. Its first samples tell that the sink runs."""
        kept = os.path.join(self.home, "kept.raw")
        self.keeper = self.record(kept)
        self.pactl("suspend-sink", "null", "1")
        self.pactl("suspend-sink", "null", "0")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.keeper.poll() is None:
            if os.path.exists(kept) and os.path.getsize(kept) > 0:
                return
            time.sleep(0.005)
        raise AssertionError("the null sink's monitor gave no samples")

    def streams(self, kind):
        """How many streams of `kind` (sink-inputs: plays, source-outputs:
        recordings) the server has."""
        done = subprocess.run(["pactl", "list", "short", kind], env={**os.environ, **self.env},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return len(done.stdout.splitlines()) if done.returncode == 0 else 0

    def wait_for_stream(self, kind, what, timeout=20, more_than=0):
        deadline = time.monotonic() + timeout
        while self.streams(kind) <= more_than:
            if time.monotonic() > deadline:
                raise AssertionError(f"the server never had {what}")
            time.sleep(0.01)

    def record(self, path):
        """Starts recording the null sink's monitor to `path`, raw; returns
        once the server records it."""
        before = self.streams("source-outputs")
        recorder = subprocess.Popen(
            ["parecord", "--device=null.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
             "--channels=1", "--latency-msec=20", path],
            env={**os.environ, **self.env}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.wait_for_stream("source-outputs", "the recorder's stream", more_than=before)
        return recorder

    def stop(self, recorder, path, after=0.2):
        """Ends the recording to `path` once it holds `after` seconds more
        than now: the monitor's samples come in as the sink plays them, the
        last of a sound a little later."""
        size = os.path.getsize(path) if os.path.exists(path) else 0
        wanted = size + after * RATE * 2
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and recorder.poll() is None:
            if os.path.exists(path) and os.path.getsize(path) >= wanted:
                break
            time.sleep(0.01)
        recorder.terminate()
        recorder.wait(10)

    def end(self):
        if self.keeper is not None and self.keeper.poll() is None:
            self.keeper.terminate()
            self.keeper.wait(10)
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.home, True)


def x_server(test):
    """The display of an X server of the test's own, ended with it: the
    server picks a display number that no other uses and says it once it
    takes connections."""
    told, telling = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(telling), "-nolisten", "tcp"],
                              pass_fds=(telling,), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    os.close(telling)
    test.addCleanup(lambda: (server.terminate(), server.wait(10)))
    number = b""
    with os.fdopen(told, "rb", buffering=0) as f:
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([f], [], [], 1)[0]:
                continue
            got = f.read(16)
            if not got:
                break  # it ended
            number += got
    if not number.strip().isdigit():
        raise AssertionError(f"Xvfb told no display: {number!r}")
    return ":" + number.strip().decode()


def recorded(path):
    with open(path, "rb") as f:
        return list(array.array("h", f.read()))


@slow
@unittest.skipIf(RUNNER, "the Windows programs play through PlaySound, in test_windows")
@unittest.skipUnless(HAVE_SOX and shutil.which("pulseaudio") and shutil.which("parecord"),
                     "pulseaudio, pulseaudio-utils and sox hear what plays")
class HeardAtLogin(FolderTest):
    @classmethod
    def setUpClass(cls):
        cls.pulse = PulseAudio()

    @classmethod
    def tearDownClass(cls):
        cls.pulse.end()

    def setUp(self):
        super().setUp()
        for name, frequency in TONES.items():
            tone(self.path(name), frequency, "-b", "16")
        self.candidates = {name: samples_of(self.path(name)) for name in TONES}

    def hear(self, command, env=None):
        """Runs `command` while the sink is recorded; its result and the
        correlation of what was heard with each candidate."""
        capture = self.path("heard.raw")
        recorder = self.pulse.record(capture)
        done = run_in(self.folder, command, {**self.pulse.env, **(env or {})})
        self.pulse.stop(recorder, capture)
        heard = recorded(capture)
        os.remove(capture)
        return done, {name: correlation(heard, sound) for name, sound in self.candidates.items()}

    def test_each_rotation_plays_the_drawn_sound(self):
        # A folder of FLAC, MP3, Ogg and WAV, set up by tonlist --convert,
        # then the login line of docs/guide.md at each rotation.
        for name in TONES:
            os.remove(self.path(name))
        tone(self.path("low.flac"), 330)
        tone(self.path("mid.mp3"), 550)
        tone(self.path("high.ogg"), 880)
        tone(self.path("top.wav"), 1320, "-b", "16")
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert"])
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = read_folder(self.folder)["tonvale.dat"].split(b"\r\n")
        self.assertEqual(listed[:5], [b"high.ogg", b"low.wav", b"mid.wav", b"top.wav", b"end"])
        # What each entry sounds like: the WAVs as they are, the Ogg decoded.
        subprocess.run(["sox", self.path("high.ogg"), "-b", "16", self.path("ref-high.wav")],
                       check=True)
        self.candidates = {"high.ogg": samples_of(self.path("ref-high.wav")),
                           **{n: samples_of(self.path(n)) for n in ("low.wav", "mid.wav", "top.wav")}}
        table = []
        for rotation in range(6):
            done = run_in(self.folder, [PROGRAMS["tonvale-hooked"]],
                          {"ROTATION_TEST_TICKS": tick_script(1 + 7 * rotation)})
            self.assertEqual(done.returncode, 0, done.stderr)
            line = read_folder(self.folder)["tonvale.bat"]
            drawn = line.split(b" ")[1].decode()
            done, scores = self.hear([PROGRAMS["toncopy"], "--play", "tonvale.bat"])
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            table.append((drawn, scores))
            self.assertHeardOnly(scores, drawn)
        print("\ntoncopy --play after tonlist --convert, heard:")
        for drawn, scores in table:
            print(f"  drawn {drawn}: " + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))
        self.assertGreater(len({drawn for drawn, _ in table}), 2)

    def test_tonlists_next_line_plays_the_drawn_sound(self):
        # The line tonlist ends with, run as it is printed: the user hears
        # what the login will play.
        done = run_in(self.folder, [PROGRAMS["tonlist"]])
        self.assertEqual(done.returncode, 0, done.stderr)
        line = done.stdout.split(b"next: ")[1].decode()
        self.assertEqual(line, "tonvale && toncopy --play tonvale.bat\n")
        tools = {"PATH": os.path.dirname(PROGRAMS["tonvale"]) + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        done, scores = self.hear(["sh", "-c", line], tools)
        self.assertEqual(done.returncode, 0, done.stderr)
        drawn = read_folder(self.folder)["tonvale.bat"].split(b" ")[1].decode()
        self.assertHeardOnly(scores, drawn)

    @unittest.skipUnless(shutil.which("canberra-gtk-play") and shutil.which("Xvfb"),
                         "gnome-session-canberra and xvfb play the desktop's login sound")
    def test_the_desktops_login_sound_pointed_at_the_target_plays_the_drawn_sound(self):
        # The sound theme's desktop-login file is a link to the target, as
        # tonlogin(1)'s theme route makes it.
        themes = self.path("share")
        os.makedirs(os.path.join(themes, "sounds", "freedesktop", "stereo"))
        with open(os.path.join(themes, "sounds", "freedesktop", "index.theme"), "w") as f:
            f.write("[Sound Theme]\nName=freedesktop\nDirectories=stereo\n\n"
                    "[stereo]\nOutputProfile=stereo\n")
        os.symlink(self.path("tonvale.wav"),
                   os.path.join(themes, "sounds", "freedesktop", "stereo", "desktop-login.wav"))
        display = x_server(self)
        self.write("tonvale.dat", crlf_lines(*[n.encode() for n in TONES], b"end", b"", b"quiet"))
        self.write("tonvale.bat", b"@copy none tonvale.wav /Q\r\n")
        table = []
        for rotation in range(3):
            done = run_in(self.folder, [PROGRAMS["tonvale-hooked"]],
                          {"ROTATION_TEST_TICKS": tick_script(2 + 5 * rotation)})
            self.assertEqual(done.returncode, 0, done.stderr)
            done = run_in(self.folder, [PROGRAMS["toncopy"]])
            self.assertEqual((done.returncode, done.stdout), (0, b""), done.stderr)
            drawn = read_folder(self.folder)["tonvale.bat"].split(b" ")[1].decode()
            done, scores = self.hear(
                ["canberra-gtk-play", "-i", "desktop-login"],
                {"DISPLAY": display, "XDG_DATA_DIRS": themes, "GTK_MODULES": ""})
            self.assertEqual(done.returncode, 0, done.stderr)
            table.append((drawn, scores))
            self.assertHeardOnly(scores, drawn)
        print("\nthe desktop's login sound, heard:")
        for drawn, scores in table:
            print(f"  drawn {drawn}: " + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))

    def test_play_of_each_format(self):
        # What tonlist keeps plays and is heard; what it leaves out is
        # refused with its format named, the copy done, nothing heard.
        rows = [(name, options, kept) for name, options, kept, _ in Formats.ROWS]
        rows += [("notes.wav", None, False), ("cut.wav", None, False)]
        for index, (name, options, kept) in enumerate(rows):
            with self.subTest(name=name):
                frequency = 300 + 100 * index
                if options is None:
                    self.write(name, b"not a sound at all\n" if name == "notes.wav" else
                               b"RIFF\x00\x10\x00\x00WAVEfmt ")
                else:
                    tone(self.path(name), frequency, *options)
                tone(self.path("reference.wav"), frequency, "-b", "16")
                self.candidates = {"reference.wav": samples_of(self.path("reference.wav"))}
                self.write("tonvale.bat", b"@copy " + name.encode() + b" tonvale.wav\r\n")
                done, scores = self.hear([PROGRAMS["toncopy"], "--play"])
                self.assertEqual(read_folder(self.folder)["tonvale.wav"],
                                 read_folder(self.folder)[name])
                if kept:
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
                    self.assertGreaterEqual(scores["reference.wav"], HEARD, scores)
                else:
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(b'cannot play the target "tonvale.wav": it holds ', done.stderr)
                    self.assertTrue(done.stderr.endswith(b"; the copy is done\n"), done.stderr)
                    self.assertLess(scores["reference.wav"], NOT_HEARD, scores)

    def test_what_cannot_play_is_told_and_the_copy_stays_done(self):
        tone(self.path("b.flac"), 660)
        cases = [
            # what, command file, environment, message, the target afterwards
            ("FLAC data", b"@copy b.flac tonvale.wav\r\n", {},
             b'cannot play the target "tonvale.wav": it holds FLAC data, which the desktop\'s '
             b"event sounds do not play", "b.flac"),
            ("no sound server", b"@copy low.wav tonvale.wav\r\n",
             {"PULSE_SERVER": "unix:" + self.path("nowhere")},
             b"no sound server takes event sounds here", "low.wav"),
            ("a copy that fails", b"@copy gone.wav tonvale.wav\r\n", {},
             b'the source "gone.wav" does not exist', None),
        ]
        for what, command_file, env, message, target in cases:
            with self.subTest(what):
                if os.path.exists(self.path("tonvale.wav")):
                    os.remove(self.path("tonvale.wav"))
                self.write("tonvale.bat", command_file)
                done, scores = self.hear([PROGRAMS["toncopy"], "--play"], env)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stderr.endswith(b"; the copy is done\n"), target is not None)
                files = read_folder(self.folder)
                if target is None:
                    self.assertNotIn("tonvale.wav", files)
                else:
                    self.assertEqual(files["tonvale.wav"], files[target])
                # Nothing was heard.
                self.assertTrue(all(score < NOT_HEARD for score in scores.values()), scores)


def song(path, seconds, gain, rate=44100):
    """Something like music, mastered at `gain` dB: a chord over noise."""
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2", "-b", "16", path, "synth", str(seconds),
                    "pinknoise", "sine", "220", "sine", "330", "remix", "1,2", "1,3", "gain", str(-12 + gain)],
                   check=True, capture_output=True)


def level_db(samples):
    power = sum(s * s for s in samples) / max(len(samples), 1)
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def sounding(recording, floor=4):
    """Where the sound in a recording starts and ends, in samples: the first
    and the last sample above `floor`. The sink's monitor records digital
    silence when nothing plays, so a fade is heard to its last steps."""
    loud = [i for i, s in enumerate(recording) if abs(s) > floor]
    return (loud[0], loud[-1]) if loud else (0, 0)


@slow
@unittest.skipIf(RUNNER, "the Windows programs play through PlaySound, in test_windows")
@unittest.skipUnless(HAVE_SOX and shutil.which("pulseaudio") and shutil.which("parecord"),
                     "pulseaudio, pulseaudio-utils and sox hear what plays")
class HeardAsARotation(FolderTest):
    """A folder of songs set up by tonlist --convert, heard at login through
    docs/guide.md's line, toncopy --play, and recorded from the sink."""

    @classmethod
    def setUpClass(cls):
        cls.pulse = PulseAudio()

    @classmethod
    def tearDownClass(cls):
        cls.pulse.end()

    def record_play(self, entry):
        """Plays `entry` as a login does, the sink recorded meanwhile."""
        self.write("tonvale.bat", b"@copy " + entry + b" tonvale.wav\r\n")
        return self.record_login()

    def record_login(self):
        """Carries out the command file as a login does, playing what it
        copied, the sink recorded meanwhile."""
        capture = self.path("heard.raw")
        recorder = self.pulse.record(capture)
        done = run_in(self.folder, [PROGRAMS["toncopy"], "--play"], self.pulse.env)
        self.pulse.stop(recorder, capture)
        heard = recorded(capture)
        os.remove(capture)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        return heard

    def test_a_leveled_rotation_is_heard_at_one_loudness(self):
        # Five songs mastered 22 LU apart.
        for index, gain in enumerate((0, -5.5, -11, -16.5, -22)):
            song(self.path("song %d.flac" % index), 4, gain)
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert", "--seconds", "3", "--level"])
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = read_folder(self.folder)["tonvale.dat"].split(b"\r\n")[:5]
        self.assertEqual(listed, [b"song_%d.wav" % index for index in range(5)])
        levels = []
        for entry in listed:
            heard = self.record_play(entry)
            start, end = sounding(heard)
            # The steady part: after the onset, before the fade.
            levels.append(level_db(heard[start + RATE // 4:start + 5 * RATE // 2]))
        print("\nleveled rotation, heard: " + ", ".join(f"{level:.2f} dB" for level in levels))
        self.assertLessEqual(max(levels) - min(levels), 1.0, levels)

    def test_a_login_length_copy_of_a_long_song_is_heard_for_its_seconds_fading_out(self):
        song(self.path("four minutes.flac"), 240, 0)
        # An 8-second WAV that plays as it is, to hear what the monitor
        # misses of every sound: the first moments of a stream, which the
        # sink mixes into what it has already rendered (and the monitor
        # recorded as silence).
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", self.path("eight.wav"), "synth", "8",
                        "sine", "440", "gain", "-6"], check=True, capture_output=True)
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert", "--seconds", "8"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"  eight.wav\n", done.stdout)
        start, end = sounding(self.record_play(b"eight.wav"))
        missed = 8.0 - (end + 1 - start) / RATE
        heard = self.record_play(b"four_minutes.wav")
        start, end = sounding(heard)
        seconds = (end + 1 - start) / RATE
        print(f"\n--seconds 8 copy of a four-minute song, heard for {seconds:.3f} s; of an 8 s WAV "
              f"{8 - missed:.3f} s")
        self.assertLess(abs(missed), 0.05)
        self.assertAlmostEqual(seconds + missed, 8.0, delta=0.02)
        # Its last half second falls, window by window.
        fade = [level_db(heard[end - RATE // 2 + i * RATE // 10:end - RATE // 2 + (i + 1) * RATE // 10])
                for i in range(5)]
        self.assertEqual(fade, sorted(fade, reverse=True), fade)
        self.assertLess(fade[-1], fade[0] - 10, fade)

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg makes the songs (Debian: ffmpeg)")
    def test_songs_only_ffmpeg_decodes_are_heard_as_their_copies(self):
        # M4A from a phone, a lossless M4A, an old WMA: tones apart, so that
        # each copy heard is told from the others.
        songs = [("phone.m4a", "aac", 330), ("lossless.m4a", "alac", 550), ("old.wma", "wmav2", 770)]
        for name, codec, frequency in songs:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            f"sine=frequency={frequency}:duration=10:sample_rate={RATE}", "-c:a", codec,
                            self.path(name)], check=True, capture_output=True)
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert", "--seconds", "8"])
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = read_folder(self.folder)["tonvale.dat"].split(b"\r\n")[:3]
        self.assertEqual(listed, [b"lossless.wav", b"old.wav", b"phone.wav"])
        references = {entry: samples_of(self.path(entry.decode())) for entry in listed}
        heard_as = []
        for entry in listed:
            heard = self.record_play(entry)
            scores = {copy: correlation(heard, reference) for copy, reference in references.items()}
            self.assertGreaterEqual(scores[entry], 0.95, (entry, scores))
            for copy, score in scores.items():
                if copy != entry:
                    self.assertLessEqual(score, 0.3, (entry, scores))
            start, end = sounding(heard)
            heard_as.append(f"{entry.decode()} {scores[entry]:.3f} for {(end + 1 - start) / RATE:.2f} s")
            self.assertGreater((end + 1 - start) / RATE, 7.5, entry)
        print("\nsongs that only ffmpeg decodes, their copies heard: " + ", ".join(heard_as))

    def test_names_that_cannot_stand_reach_the_ear_under_the_copys_name(self):
        sources = [("my song.mp3", 330, "my_song.wav"), ("a,b.flac", 440, "a_b.wav"),
                   ("Don't.flac", 550, "Don't.wav"), ('"quoted.flac', 660, "_quoted.wav"),
                   ("Café.mp3", 770, "Café.wav"), ("bell\x07.wav", 880, "bell_.wav")]
        for name, frequency, _ in sources:
            tone(self.path(name), frequency, *(["-b", "24"] if name.endswith(".wav") else []))
        done = run_in(self.folder, [PROGRAMS["tonlist"], "--convert"])
        self.assertEqual(done.returncode, 0, done.stderr)
        copies = sorted(copy.encode() for _, _, copy in sources)
        listed = read_folder(self.folder)["tonvale.dat"].split(b"\r\n")[:len(copies)]
        self.assertEqual(listed, copies)
        references = {}
        for name, frequency, copy in sources:
            tone(self.path("ref.wav"), frequency, "-b", "16")
            references[copy] = samples_of(self.path("ref.wav"))
            os.remove(self.path("ref.wav"))
        # Each drawn by a run in turn, then played as the login plays it.
        heard_names = []
        for position, entry in enumerate(listed, start=1):
            tick = next(t for t in range(1, 100000) if drawn_position(t, len(listed)) == position)
            done = run_in(self.folder, [PROGRAMS["tonvale-hooked"]], {"ROTATION_TEST_TICKS": tick_script(tick)})
            self.assertEqual(done.returncode, 0, done.stderr)
            line = read_folder(self.folder)["tonvale.bat"]
            self.assertEqual(line, b"@copy " + entry + b" tonvale.wav\r\n")
            heard = self.record_login()
            scores = {copy: correlation(heard, reference) for copy, reference in references.items()}
            drawn = entry.decode()
            self.assertHeardOnly(scores, drawn)
            heard_names.append((drawn, scores[drawn]))
        print("\ncopies under usable names, heard: " +
              ", ".join(f"{name!r} {score:.3f}" for name, score in heard_names))


@slow
@unittest.skipIf(RUNNER, "the Windows programs play through PlaySound, in test_windows")
@unittest.skipUnless(HAVE_SOX and shutil.which("pulseaudio"), "pulseaudio and sox play the sounds")
class PlayedToTheEnd(FolderTest):
    """toncopy --play waits for the player's word, as long as the sound
    lasts: its status tells what happened."""

    ctest_timeout = 600

    def test_a_server_that_dies_in_the_middle_is_a_failure_and_the_copy_is_done(self):
        pulse = PulseAudio()
        self.addCleanup(pulse.end)
        tone(self.path("long.wav"), 440, "-b", "16", seconds=20)
        self.write("tonvale.bat", b"@copy long.wav tonvale.wav\r\n")
        started = time.monotonic()
        process = subprocess.Popen([PROGRAMS["toncopy"], "--play"], cwd=self.folder, env=plain_env(pulse.env),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Killed once the sound plays, and a little into it.
        pulse.wait_for_stream("sink-inputs", "the sound's stream")
        time.sleep(0.5)
        os.killpg(pulse.process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate(timeout=60)
        elapsed = time.monotonic() - started
        print(f"\nthe server killed while a 20 s sound played: status {process.returncode} after {elapsed:.1f} s")
        self.assertEqual(process.returncode, 1)
        self.assertLess(elapsed, 15)
        self.assertEqual(stdout, b"copied long.wav over tonvale.wav\n")
        self.assertRegex(stderr, rb'^toncopy: tonvale.bat: cannot play the target "tonvale.wav": the player '
                                 rb'reports: [^\n]+; the copy is done\n\Z')
        self.assertEqual(read_folder(self.folder)["tonvale.wav"], read_folder(self.folder)["long.wav"])

    def test_a_sound_longer_than_the_start_up_margin_is_played_whole(self):
        # The player waits for the server's word for the sound's length and
        # a margin (10 s to start it, a tenth for drift): a wait of its own
        # that is shorter than the sound shows with any sound longer than
        # the margin, as a failure or as a play cut short.
        seconds = 25
        pulse = PulseAudio()
        self.addCleanup(pulse.end)
        tone(self.path("long.wav"), 440, "-b", "16", seconds=seconds)
        self.write("tonvale.bat", b"@copy long.wav tonvale.wav\r\n")
        started = time.monotonic()
        done = subprocess.run([PROGRAMS["toncopy"], "--play"], cwd=self.folder, env=plain_env(pulse.env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        elapsed = time.monotonic() - started
        print(f"\na {seconds} s sound played: status {done.returncode} after {elapsed:.1f} s")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertGreaterEqual(elapsed, seconds)
        self.assertLess(elapsed, seconds + 10 + seconds * 0.1)


if __name__ == "__main__":
    unittest.main()
