"""tonwake heard: logind mocked by python-dbusmock on a private system bus
and a screen saver on a private session bus, their signals sent as the real
ones are, and what tonwake plays recorded from the suite's PulseAudio null
sink. tonwake runs as its user service starts it: outside any session, in a
session of its own, finding the buses through the variables every D-Bus
client reads."""

import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BANNERS, CRLF, HEARD, PROGRAMS, FolderTest, crlf_lines, plain_env, read_folder, slow, tick_script
from test_sound import RATE, TONES, PulseAudio, correlation, recorded, samples_of, tone

PLATFORMS = ("linux",)

LOGIND = "org.freedesktop.login1"
MANAGER = "/org/freedesktop/login1"
SESSION = "/org/freedesktop/login1/session/c1"
SAVER = "org.gnome.ScreenSaver"
MOCK = "org.freedesktop.DBus.Mock"
# How long anything awaited may take on a loaded machine.
BOUND = 30


def mock_python():
    """A Python that has python-dbusmock: this one, or the system's (where
    Debian's python3-dbusmock puts it)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import dbusmock"], capture_output=True).returncode == 0:
            return python
    return None


MOCK_PYTHON = mock_python()
MISSING = [what for what, there in (
    ("python3-dbusmock", MOCK_PYTHON), ("dbus-daemon", shutil.which("dbus-daemon")),
    ("gdbus (libglib2.0-bin)", shutil.which("gdbus")), ("pulseaudio", shutil.which("pulseaudio")),
    ("parecord and pactl (pulseaudio-utils)", shutil.which("parecord") and shutil.which("pactl")),
    ("sox", shutil.which("sox")), ("tonwake (built with libsystemd)", PROGRAMS["tonwake-hooked"]))
    if not there]


def wait_until(check, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {bound} s: {what}")
        time.sleep(0.05)


class PrivateBus:
    """A message bus of the test's own, its address told by the daemon."""

    def __init__(self, home):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             "--address=unix:dir=" + home], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        ready, _, _ = select.select([self.process.stdout], [], [], BOUND)
        line = self.process.stdout.readline().decode().strip() if ready else ""
        self.process.stdout.close()
        if not line:
            self.end()
            raise unittest.SkipTest("no private D-Bus daemon could be started here")
        self.address = line
        self.mocks = []

    def mock(self, template, name, env_name):
        """The template's mock on this bus, once its name is owned."""
        process = subprocess.Popen([MOCK_PYTHON, "-m", "dbusmock", "--template", template],
                                   env={**os.environ, env_name: self.address},
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.mocks.append(process)
        subprocess.run(["gdbus", "wait", "--address", self.address, "--timeout", str(BOUND), name],
                       check=True, capture_output=True, timeout=BOUND + 5)

    def call(self, name, path, method, *arguments):
        return subprocess.run(["gdbus", "call", "--address", self.address, "--dest", name,
                               "--object-path", path, "--method", method, *arguments],
                              check=True, capture_output=True, timeout=BOUND).stdout

    def end(self):
        for process in self.mocks + [self.process]:
            if process.poll() is None:
                process.terminate()
                process.wait(10)


class Watched:
    """tonwake's standard output, read as it comes, line by line."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self._rest = b""

    def _read(self, bound):
        ready, _, _ = select.select([self.process.stdout], [], [], bound)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 65536)
        if not chunk:
            return False
        self._rest += chunk
        *whole, self._rest = self._rest.split(b"\n")
        self.lines += [line.decode("utf-8", "replace") for line in whole]
        return True

    def wait_for(self, pattern, after=0, bound=BOUND):
        """The index of the first line from `after` on that holds `pattern`
        (a regular expression), within `bound` seconds."""
        deadline = time.monotonic() + bound
        while True:
            for index in range(after, len(self.lines)):
                if re.search(pattern, self.lines[index]):
                    return index
            left = deadline - time.monotonic()
            if left <= 0 or (not self._read(left) and self.process.poll() is not None):
                raise AssertionError(f"tonwake never said /{pattern}/: {self.lines}")


def segments(recording, floor=200, gap=RATE // 5):
    """How many separate sounds a recording holds: runs above `floor`
    parted by at least `gap` samples below it."""
    count, quiet = 0, gap
    for sample in recording:
        if abs(sample) > floor:
            if quiet >= gap:
                count += 1
            quiet = 0
        else:
            quiet += 1
    return count


class MockedReturns:
    """The buses of a user's return to the machine, mocked, and the sink
    recorded: logind with the user's graphical session on a private system
    bus, GNOME's screen saver on a private session bus, and the signals sent
    as they send them. Mixed into a test case of its own; MISSING tells
    what it needs."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="rotation-wake-")
        cls.pulse = PulseAudio()
        try:
            cls.system = PrivateBus(cls.home)
            cls.session = PrivateBus(cls.home)
            cls.system.mock("logind", LOGIND, "DBUS_SYSTEM_BUS_ADDRESS")
            cls.session.mock("gnome_screensaver", SAVER, "DBUS_SESSION_BUS_ADDRESS")
        except BaseException:
            cls.tearDownClass()
            raise
        uid = os.getuid()
        # The template's GetUser adds a number to a string; logind gives the
        # user's path.
        cls.system.call(LOGIND, MANAGER, MOCK + ".AddMethod", "org.freedesktop.login1.Manager",
                        "GetUser", "u", "o", 'ret = "/org/freedesktop/login1/user/%d" % args[0]')
        cls.system.call(LOGIND, MANAGER, MOCK + ".AddSession", "c1", "seat0", str(uid),
                        pwd.getpwuid(uid).pw_name, "true")
        # The user's graphical session, as logind keeps it.
        cls.system.call(LOGIND, "/org/freedesktop/login1/user/%d" % uid,
                        "org.freedesktop.DBus.Properties.Set", "org.freedesktop.login1.User",
                        "Display", '<("c1", objectpath "%s")>' % SESSION)

    @classmethod
    def tearDownClass(cls):
        for bus in ("system", "session"):
            if hasattr(cls, bus):
                getattr(cls, bus).end()
        cls.pulse.end()
        shutil.rmtree(cls.home, True)

    # The signals, sent as logind and the screen saver send them.
    def wake(self):
        self.system.call(LOGIND, MANAGER, MOCK + ".EmitSignal", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", "[<false>]")

    def sleep(self):
        self.system.call(LOGIND, MANAGER, MOCK + ".EmitSignal", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", "[<true>]")

    def session_signal(self, member):
        self.system.call(LOGIND, SESSION, MOCK + ".EmitSignal", "org.freedesktop.login1.Session",
                         member, "", "[]")

    def locked_hint(self, locked):
        # The mock's SetLockedHint changes the property, which sends
        # PropertiesChanged as logind does.
        self.system.call(LOGIND, SESSION, "org.freedesktop.login1.Session.SetLockedHint",
                         "true" if locked else "false")

    def saver(self, active):
        self.session.call(SAVER, "/org/gnome/ScreenSaver", SAVER + ".SetActive",
                          "true" if active else "false")

    def bus_env(self):
        """The buses and the sound server, as tonwake's unit finds them."""
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.system.address,
                "DBUS_SESSION_BUS_ADDRESS": self.session.address, **self.pulse.env}

    def record(self, path):
        """The sink recorded into `path`, once the recording runs."""
        recorder = self.pulse.record(path)
        env = {**os.environ, **self.pulse.env}
        wait_until(lambda: subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                                          capture_output=True).stdout.strip() != b"",
                   "the recording starts")
        return recorder


@slow
@unittest.skipIf(MISSING, "missing here: " + ", ".join(MISSING))
class HeardAtTheReturn(MockedReturns, FolderTest):
    ctest_timeout = 900

    def setUp(self):
        super().setUp()
        for name, frequency in TONES.items():
            tone(self.path(name), frequency, "-b", "16")
        self.candidates = {name: samples_of(self.path(name)) for name in TONES}
        self.write("tonvale.dat", crlf_lines(*[n.encode() for n in TONES], b"end", b"", b""))
        self.write("tonvale.bat", b"@copy none tonvale.wav\r\n")

    def start(self, *options, merged=False):
        """tonwake as its unit starts it, once it listens on both buses; its
        standard error read with its output when `merged`."""
        env = plain_env(self.bus_env(), ticks=tick_script(3))
        for name in ("XDG_SESSION_ID", "XDG_SEAT", "XDG_VTNR"):
            env.pop(name, None)
        process = subprocess.Popen([PROGRAMS["tonwake-hooked"], *options, self.folder], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                                   start_new_session=True)

        def end():
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            if process.stderr is not None:
                process.stderr.close()
        self.addCleanup(end)
        watched = Watched(process)
        watched.wait_for(r"^tonwake: the user's graphical session is logind's session c1$")
        watched.wait_for(r"^tonwake: listening on the session bus for the screen savers' unlock$")
        return watched

    def test_each_return_plays_the_drawn_sound_once(self):
        # what, the steps (a signal sent, or a line of tonwake's awaited),
        # the sounds it plays
        cases = [
            ("a wake", [self.wake], 1),
            ("an unlock of the session", [lambda: self.session_signal("Unlock")], 1),
            ("the screen saver's unlock", [lambda: self.saver(True), "heard the lock",
                                           lambda: self.saver(False)], 1),
            ("a wake and an unlock within a second",
             [self.wake, lambda: self.session_signal("Unlock"),
              r"heard the unlock .*(no second one|one rotation for both)"], 1),
            ("a wake while locked", [lambda: self.locked_hint(True), "heard the lock", self.wake,
                                     "waits for the unlock", lambda: self.locked_hint(False)], 1),
            ("a lock and a sleep", [lambda: self.session_signal("Lock"), "heard the lock",
                                    self.sleep, "heard going to sleep .*: nothing plays"], 0),
        ]
        previous = None
        table = []
        for what, steps, sounds in cases:
            with self.subTest(what):
                before = read_folder(self.folder)["tonvale.bat"]
                watched = self.start()
                capture = self.path("heard.raw")
                recorder = self.record(capture)
                for step in steps:
                    if callable(step):
                        step()
                    else:
                        watched.wait_for(step)
                if sounds:
                    played = watched.wait_for(r"^tonwake: played ")
                    rotating = [i for i, line in enumerate(watched.lines) if ": rotating, as " in line]
                    self.assertEqual(len(rotating), 1, watched.lines)
                    if what == "a wake while locked":
                        self.assertIn("heard the unlock (logind's LockedHint of session c1 turning "
                                      "false): rotating", watched.lines[rotating[0]])
                # What was played has reached the recording: a fifth of a
                # second more of it.
                size = os.path.getsize(capture)
                wait_until(lambda: os.path.getsize(capture) >= size + RATE * 2 // 5,
                           "the recording goes on")
                watched.process.send_signal(signal.SIGTERM)
                ended = watched.wait_for(r"^tonwake: ended by SIGTERM$")
                self.assertEqual(watched.process.wait(BOUND), 0)
                recorder.terminate()
                recorder.wait(10)
                heard = recorded(capture)
                os.remove(capture)
                # Nothing on standard error but each run's banner.
                stderr = watched.process.stderr.read()
                self.assertEqual(stderr, (BANNERS["tonvale"] + CRLF) * sounds)
                self.assertEqual(segments(heard), sounds, watched.lines)
                line = read_folder(self.folder)["tonvale.bat"]
                if not sounds:
                    self.assertEqual(line, before)
                    self.assertFalse(any(": rotating, as " in l for l in watched.lines), watched.lines)
                    continue
                drawn = line.split(b" ")[1].decode()
                self.assertIn(f'tonwake: drew "{drawn}"; playing it', watched.lines)
                self.assertEqual(watched.lines[played], f'tonwake: played "{drawn}"')
                self.assertLess(played, ended)
                self.assertNotEqual(drawn, previous)
                previous = drawn
                scores = {name: correlation(heard, sound) for name, sound in self.candidates.items()}
                table.append((what, drawn, scores))
                self.assertHeardOnly(scores, drawn)
        print("\nheard at the return to the machine:")
        for what, drawn, scores in table:
            print(f"  {what}: drawn {drawn}: " + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))

    def test_tonvix_rotates_its_own_files(self):
        os.rename(self.path("tonvale.dat"), self.path("tonvix.dat"))
        os.rename(self.path("tonvale.bat"), self.path("tonvix.bat"))
        watched = self.start("--tonvix")
        capture = self.path("heard.raw")
        recorder = self.record(capture)
        self.wake()
        watched.wait_for(r"^tonwake: heard the wake from sleep \(logind's PrepareForSleep\(false\)\): "
                         r"rotating, as tonvix then toncopy --play tonvix.bat would$")
        played = watched.wait_for(r"^tonwake: played ")
        size = os.path.getsize(capture)
        wait_until(lambda: os.path.getsize(capture) >= size + RATE * 2 // 5, "the recording goes on")
        watched.process.send_signal(signal.SIGTERM)
        self.assertEqual(watched.process.wait(BOUND), 0)
        recorder.terminate()
        recorder.wait(10)
        heard = recorded(capture)
        files = read_folder(self.folder)
        drawn = files["tonvix.bat"].split(b" ")[1].decode()
        self.assertEqual(files["tonvix.bat"], b"@copy %s tonvix.wav\r\n" % drawn.encode())
        self.assertEqual(watched.lines[played], f'tonwake: played "{drawn}"')
        self.assertEqual(files["tonvix.wav"], files[drawn])
        self.assertNotIn("tonvale.bat", files)
        self.assertEqual(watched.process.stderr.read(), BANNERS["tonvix"] + CRLF)
        scores = {name: correlation(heard, sound) for name, sound in self.candidates.items()}
        self.assertGreaterEqual(scores[drawn], HEARD, (drawn, scores))

    def test_a_run_that_writes_no_command_file_plays_the_one_there(self):
        # A list of one entry draws nothing, as tonvale draws nothing from
        # it: toncopy then plays what the command file names, as after it.
        self.write("tonvale.dat", crlf_lines(b"low.wav", b"end", b"", b""))
        self.write("tonvale.bat", b"@copy mid.wav tonvale.wav\r\n")
        watched = self.start()
        capture = self.path("heard.raw")
        recorder = self.record(capture)
        self.wake()
        said = watched.wait_for(r"^tonwake: the run wrote no new tonvale.bat \(its report, if any, "
                                r"above\); toncopy plays what it names$")
        self.assertEqual(watched.lines[watched.wait_for(r"^tonwake: played ", said)],
                         'tonwake: played "mid.wav"')
        size = os.path.getsize(capture)
        wait_until(lambda: os.path.getsize(capture) >= size + RATE * 2 // 5, "the recording goes on")
        watched.process.send_signal(signal.SIGTERM)
        self.assertEqual(watched.process.wait(BOUND), 0)
        recorder.terminate()
        recorder.wait(10)
        self.assertFalse(any(line.startswith("tonwake: drew ") for line in watched.lines))
        scores = {name: correlation(recorded(capture), sound) for name, sound in self.candidates.items()}
        self.assertGreaterEqual(scores["mid.wav"], HEARD, scores)
        self.assertEqual(read_folder(self.folder)["tonvale.bat"], b"@copy mid.wav tonvale.wav\r\n")

    def test_sigterm_while_a_sound_plays_ends_it_and_leaves_the_folder_whole(self):
        for name, frequency in TONES.items():
            tone(self.path(name), frequency, "-b", "16", seconds=20)
        names = sorted(os.listdir(self.folder))
        watched = self.start()
        self.wake()
        watched.wait_for(r"^tonwake: drew ")
        env = {**os.environ, **self.pulse.env}

        def playing():
            return subprocess.run(["pactl", "list", "short", "sink-inputs"], env=env,
                                  capture_output=True).stdout.strip() != b""
        wait_until(playing, "the sound plays")
        # All ends long before the 20 seconds of the sound are up.
        watched.process.send_signal(signal.SIGTERM)
        watched.wait_for(r"^tonwake: ended by SIGTERM; the sound under way was ended too$", bound=8)
        self.assertEqual(watched.process.wait(BOUND), 0)
        wait_until(lambda: not playing(), "the sound stops", bound=8)
        files = read_folder(self.folder)
        self.assertEqual(sorted(files), sorted(names + ["tonvale.wav"]))
        drawn = files["tonvale.bat"].split(b" ")[1].decode()
        self.assertEqual(files["tonvale.wav"], files[drawn])

    def test_every_screen_saver_is_heard_and_only_logind_says_logind(self):
        # The four screen savers other than GNOME's, mocked under their own
        # names; and a client that is not logind sending logind's wake.
        others = ["org.freedesktop.ScreenSaver", "org.cinnamon.ScreenSaver",
                  "org.mate.ScreenSaver", "org.xfce.ScreenSaver"]
        mocks = []
        for name in others:
            mocks.append((self.session, name, "/" + name.replace(".", "/")))
        mocks.append((self.system, "org.example.NotLogind", MANAGER))
        for bus, name, path in mocks:
            interface = "org.freedesktop.login1.Manager" if bus is self.system else name
            process = subprocess.Popen(
                [MOCK_PYTHON, "-m", "dbusmock", *(["--system"] if bus is self.system else []),
                 name, path, interface],
                env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.session.address,
                     "DBUS_SYSTEM_BUS_ADDRESS": self.system.address},
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda p=process: (p.terminate(), p.wait()))
            subprocess.run(["gdbus", "wait", "--address", bus.address, "--timeout", str(BOUND), name],
                           check=True, capture_output=True, timeout=BOUND + 5)
        for name in others + [SAVER]:
            with self.subTest(name):
                watched = self.start()
                path = "/" + name.replace(".", "/")
                for active in ("true", "false"):
                    self.session.call(name, path, MOCK + ".EmitSignal", name, "ActiveChanged", "b",
                                      f"[<{active}>]")
                watched.wait_for(rf"^tonwake: heard the lock \({re.escape(name)}'s ActiveChanged\(true\)\): "
                                 r"nothing plays$")
                watched.wait_for(rf"^tonwake: heard the unlock \({re.escape(name)}'s ActiveChanged\(false\)\): "
                                 r"rotating, as tonvale then toncopy --play tonvale.bat would$")
                watched.wait_for(r"^tonwake: played ")
                watched.process.send_signal(signal.SIGTERM)
                self.assertEqual(watched.process.wait(BOUND), 0)
        with self.subTest("a wake sent by another than logind"):
            watched = self.start()
            self.system.call("org.example.NotLogind", MANAGER, MOCK + ".EmitSignal",
                             "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<false>]")
            # logind's own lock, sent after it, comes after it.
            self.session_signal("Lock")
            lock = watched.wait_for(r"^tonwake: heard the lock \(logind's Lock of session c1\)")
            self.assertFalse(any("heard the wake" in line for line in watched.lines[:lock]), watched.lines)
            watched.process.send_signal(signal.SIGTERM)
            self.assertEqual(watched.process.wait(BOUND), 0)
            self.assertFalse(any("heard the wake" in line for line in watched.lines), watched.lines)

    def display(self, session, path):
        self.system.call(LOGIND, "/org/freedesktop/login1/user/%d" % os.getuid(),
                         "org.freedesktop.DBus.Properties.Set", "org.freedesktop.login1.User",
                         "Display", '<("%s", objectpath "%s")>' % (session, path))

    def test_a_graphical_session_that_comes_later_is_found(self):
        # Started before the user's graphical session (a service started
        # with the user's manager, at boot with lingering): logind names
        # none, then its Display changes, as at the login.
        self.display("", "/")
        self.addCleanup(self.display, "c1", SESSION)
        env = plain_env(self.bus_env(), ticks=tick_script(3))
        process = subprocess.Popen([PROGRAMS["tonwake-hooked"], self.folder], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (process.poll() is None and (process.kill(), process.wait()),
                                 process.stdout.close()))
        watched = Watched(process)
        watched.wait_for(r"^tonwake: logind names no graphical session of this user: its unlock is "
                         r"listened for once there is one$")
        watched.wait_for(r"^tonwake: listening on the session bus")
        self.display("c1", SESSION)
        found = watched.wait_for(r"^tonwake: the user's graphical session is logind's session c1$")
        self.session_signal("Unlock")
        watched.wait_for(r"^tonwake: heard the unlock \(logind's Unlock of session c1\): rotating", found)
        watched.wait_for(r"^tonwake: played ", found)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(BOUND), 0)

    def test_a_bus_that_goes_away_is_waited_for_and_heard_again(self):
        # The session bus ends under tonwake and comes back at the same
        # address: tonwake says so, waits without spinning, and hears the
        # screen saver's unlock then.
        home = tempfile.mkdtemp(prefix="rotation-bus-")
        self.addCleanup(shutil.rmtree, home, True)
        socket = os.path.join(home, "bus")

        def bus():
            process = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:path=" + socket], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(lambda: process.poll() is None and (process.terminate(), process.wait()))
            ready, _, _ = select.select([process.stdout], [], [], BOUND)
            self.assertTrue(ready and process.stdout.readline().strip())
            process.stdout.close()
            return process

        # The socket's path alone, as a user's bus is named: the daemon's
        # guid in it would hold a client to the first daemon.
        address = "unix:path=" + socket
        daemon = bus()
        saved = self.session
        self.session = type("Bus", (), {"address": address})()
        try:
            watched = self.start(merged=True)
        finally:
            self.session = saved
        pid = watched.process.pid
        daemon.terminate()
        daemon.wait(10)
        went = watched.wait_for(r"^tonwake: the session bus went away \(.*\): waiting for it again")
        # Waiting, not spinning: a few tries a second at most.
        ticks = os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{pid}/stat") as f:
            used = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13])
        time.sleep(1.5)
        with open(f"/proc/{pid}/stat") as f:
            used = sum(int(v) for v in f.read().rsplit(")", 1)[1].split()[11:13]) - used
        self.assertLess(used / ticks, 0.2)
        daemon = bus()
        watched.wait_for(r"^tonwake: back on the session bus", went)
        mock = subprocess.Popen([MOCK_PYTHON, "-m", "dbusmock", "--template", "gnome_screensaver"],
                                env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address},
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (mock.terminate(), mock.wait()))
        subprocess.run(["gdbus", "wait", "--address", address, "--timeout", str(BOUND), SAVER],
                       check=True, capture_output=True, timeout=BOUND + 5)
        subprocess.run(["gdbus", "call", "--address", address, "--dest", SAVER, "--object-path",
                        "/org/gnome/ScreenSaver", "--method", SAVER + ".SetActive", "false"],
                       check=True, capture_output=True, timeout=BOUND)
        watched.wait_for(r"^tonwake: heard the unlock \(org.gnome.ScreenSaver's ActiveChanged\(false\)\): "
                         r"rotating", went)
        watched.wait_for(r"^tonwake: played ", went)
        watched.process.send_signal(signal.SIGINT)
        watched.wait_for(r"^tonwake: ended by SIGINT$")
        self.assertEqual(watched.process.wait(BOUND), 0)


@unittest.skipUnless(PROGRAMS["tonwake"], "tonwake is not built here (it needs libsystemd)")
class CommandLine(FolderTest):
    def test_what_it_refuses_before_it_listens(self):
        alone = self.path("alone")
        os.mkdir(alone)
        shutil.copy2(PROGRAMS["tonwake"], os.path.join(alone, "tonwake"))
        os.mkdir(self.path("sounds"))
        self.write("file", b"")
        cases = [
            # what, the command, status, the message
            ("no folder", [PROGRAMS["tonwake"]], 2,
             b"tonwake: the folder to rotate in is needed\nTry 'tonwake --help'.\n"),
            ("two folders", [PROGRAMS["tonwake"], self.folder, self.folder], 2,
             b"tonwake: one folder at most\nTry 'tonwake --help'.\n"),
            ("an unknown option", [PROGRAMS["tonwake"], "--tonvox", self.folder], 2,
             b"tonwake: unknown option \"--tonvox\"\nTry 'tonwake --help'.\n"),
            ("no such folder", [PROGRAMS["tonwake"], self.path("gone")], 2,
             self.path("gone").encode() + b": no such folder\n"),
            ("a file for a folder", [PROGRAMS["tonwake"], self.path("file")], 2,
             self.path("file").encode() + b": not a folder\n"),
            ("no toncopy beside it", [os.path.join(alone, "tonwake"), self.path("sounds")], 1,
             b'tonwake: cannot find toncopy beside tonwake (looked for "' +
             os.path.join(alone, "toncopy").encode() + b'"): it plays what the rotation draws\n'),
        ]
        for what, command, status, message in cases:
            with self.subTest(what):
                done = subprocess.run(command, cwd=self.folder, env=plain_env(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=BOUND)
                self.assertEqual((done.returncode, done.stdout), (status, b""), done.stderr)
                self.assertTrue(done.stderr.endswith(message), done.stderr)


if __name__ == "__main__":
    unittest.main()
