"""tonlogin as a fresh account meets it: each route turned on, checked and
turned off again, the account's folders as they were before; the files it
writes read by the tools that read them at a login (desktop-file-validate,
systemd's autostart generator, systemd-analyze); and each route heard at a
simulated login through the suite's PulseAudio null sink, its command taken
from the file the tool wrote and run with systemd's default PATH."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

import test_sound
from harness import PROGRAMS, RUNNER, FolderTest, crlf_lines, read_folder, slow

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

TONLOGIN = os.environ.get("ROTATION_TONLOGIN_BIN", "")
BUILD = os.path.dirname(PROGRAMS["tonvale"])
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples", "login")
GENERATOR = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
HAVE_GSETTINGS = subprocess.run(["sh", "-c", "gsettings list-keys org.gnome.desktop.sound"],
                                capture_output=True).returncode == 0


def default_user_path():
    """The PATH that systemd gives a user's services."""
    if shutil.which("systemd-path"):
        done = subprocess.run(["systemd-path", "search-binaries-default"], capture_output=True,
                              text=True)
        if done.returncode == 0 and done.stdout.strip():
            return done.stdout.strip()
    return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"


ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
           "\\": "\\", '"': '"', "'": "'", "s": " "}


def systemd_words(value, home):
    """A command line of a unit as systemd reads it: specifiers, then words in
    quotation marks with C escapes; an escape systemd does not know keeps
    its backslash, as systemd keeps it."""
    value = re.sub(r"%(.)", lambda m: {"%": "%", "h": home}[m.group(1)], value)
    value = value.lstrip("@-:+!")
    words, word, quote, i, started = [], "", None, 0, False
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            word += ESCAPES.get(value[i + 1], "\\" + value[i + 1])
            i += 2
            started = True
            continue
        if quote:
            if c == quote:
                quote = None
            else:
                word += c
        elif c in "\"'":
            quote, started = c, True
        elif c.isspace():
            if started:
                words.append(word)
            word, started = "", False
        else:
            word += c
            started = True
        i += 1
    if started:
        words.append(word)
    return words


def unit_commands(path, key, home):
    """The working directory and each command of KEY= in a unit file."""
    folder, commands = home, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("WorkingDirectory="):
                folder = line[len("WorkingDirectory="):].lstrip("-").replace("%%", "%")
            elif line.startswith(key + "="):
                commands.append(systemd_words(line[len(key) + 1:], home))
    return folder, commands


def generated_unit(config_home, out):
    """The unit systemd's generator makes of the autostart entries there."""
    done = subprocess.run([GENERATOR, out, out, out], capture_output=True, timeout=60,
                          env={"XDG_CONFIG_HOME": config_home, "XDG_CONFIG_DIRS": "/nonexistent",
                               "PATH": SYSTEM_PATH})
    assert done.returncode == 0, done.stderr
    units = [n for n in os.listdir(out) if n.endswith(".service")]
    return [os.path.join(out, n) for n in units]


def snapshot(top, leave_out=()):
    """Every name under `top`: a folder's mode, a link's target, a file's
    bytes, mode and modification time."""
    seen = {}
    for folder, folders, files in os.walk(top):
        relative = os.path.relpath(folder, top)
        if any(relative == x or relative.startswith(x + os.sep) for x in leave_out):
            continue
        seen[relative] = ("folder", os.lstat(folder).st_mode)
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if os.path.islink(path):
                seen[os.path.join(relative, name)] = ("link", os.readlink(path))
            elif not os.path.isdir(path):
                with open(path, "rb") as f:
                    seen[os.path.join(relative, name)] = ("file", f.read(), info.st_mode,
                                                          info.st_mtime_ns)
    return seen


class Account:
    """A fresh account's home, folder of sounds and sound themes."""

    def __init__(self, test, folder_name="my sounds"):
        self.top = test.folder
        self.home = os.path.join(self.top, "home")
        self.sounds = os.path.join(self.home, folder_name)
        self.system = os.path.join(self.top, "system")
        os.makedirs(self.sounds)
        os.makedirs(self.system)
        self.env = {"HOME": self.home, "PATH": os.environ.get("PATH", SYSTEM_PATH),
                    "XDG_DATA_DIRS": self.system, "LANG": "C",
                    # The desktop's settings in the account's own folder; their
                    # schemas where the system keeps them, outside the data
                    # folders the account's themes are looked up in.
                    "GSETTINGS_BACKEND": "keyfile",
                    "GSETTINGS_SCHEMA_DIR": "/usr/share/glib-2.0/schemas"}

    def tonlogin(self, *args, cwd=None):
        return subprocess.run([TONLOGIN, *args], cwd=cwd or self.home, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def config(self, *parts):
        return os.path.join(self.home, ".config", *parts)

    def theme(self, *parts):
        return os.path.join(self.home, ".local", "share", "sounds", "freedesktop", *parts)

    def gsettings(self, *args):
        return subprocess.run(["gsettings", *args, "org.gnome.desktop.sound", "event-sounds"],
                              env=self.env, capture_output=True, text=True).stdout.strip()

    def set_up_sounds(self):
        for name, frequency in test_sound.TONES.items():
            test_sound.tone(os.path.join(self.sounds, name), frequency, "-b", "16")
        with open(os.path.join(self.sounds, "tonvale.dat"), "wb") as f:
            f.write(crlf_lines(*[n.encode() for n in test_sound.TONES], b"end", b"", b"quiet"))
        with open(os.path.join(self.sounds, "tonvale.bat"), "wb") as f:
            f.write(b"@copy low.wav tonvale.wav /Q\r\n")
        shutil.copy(os.path.join(self.sounds, "low.wav"), os.path.join(self.sounds, "tonvale.wav"))


ROUTE_FILES = {
    "systemd": [("systemd", "user", "tonvale-login.service"),
                ("systemd", "user", "graphical-session.target.wants", "tonvale-login.service")],
    "autostart": [("autostart", "tonvale-login.desktop")],
    "theme": [("systemd", "user", "tonvale-rotate-at-logout.service"),
              ("systemd", "user", "graphical-session.target.wants",
               "tonvale-rotate-at-logout.service")],
}


@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
class Routes(FolderTest):
    def account(self):
        account = Account(self)
        account.set_up_sounds()
        # The theme's own login sound, in the user's folder of the theme, and
        # the desktop's event sounds off.
        os.makedirs(account.theme("stereo"))
        with open(account.theme("stereo", "desktop-login.wav"), "wb") as f:
            f.write(b"the theme's own sound")
        if HAVE_GSETTINGS:
            subprocess.run(["gsettings", "set", "org.gnome.desktop.sound", "event-sounds",
                            "false"], env=account.env, check=True)
        return account

    def test_each_route_on_status_off_leaves_the_account_as_it_was(self):
        for route in ROUTE_FILES:
            with self.subTest(route=route):
                self.setUp()
                account = self.account()
                before = snapshot(account.home, leave_out=[os.path.join(".config", "glib-2.0")])
                # A relative folder, made absolute.
                done = account.tonlogin("on", route, "my sounds")
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(done.stdout.endswith(
                    f"the {route} route is on for {account.sounds}\n".encode()), done.stdout)
                for parts in ROUTE_FILES[route]:
                    self.assertTrue(os.path.lexists(account.config(*parts)), parts)
                with open(account.config(*ROUTE_FILES[route][0]), encoding="utf-8") as f:
                    text = f.read()
                self.assertIn(account.sounds, text)
                self.assertIn(PROGRAMS["toncopy"], text)
                if route == "theme":
                    link = account.theme("stereo", "desktop-login.wav")
                    self.assertEqual(os.readlink(link), os.path.join(account.sounds, "tonvale.wav"))
                    with open(link + ".before-tonvale", "rb") as f:
                        self.assertEqual(f.read(), b"the theme's own sound")
                    # The system's folder holds no index of the theme: one is written.
                    self.assertTrue(os.path.exists(account.theme("index.theme")))
                    if HAVE_GSETTINGS:
                        self.assertEqual(account.gsettings("get"), "true")

                # A second "on" changes nothing: no backup of a backup.
                on = snapshot(account.home)
                done = account.tonlogin("on", route, account.sounds)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(done.stdout, f"the {route} route is on for {account.sounds} "
                                 "already: nothing changed\n".encode())
                self.assertEqual(snapshot(account.home), on)

                done = account.tonlogin("status")
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith(
                    f"on: {route} for {account.sounds}\n".encode()), done.stdout)

                # Another route is refused, with the command that turns this one off.
                other = "autostart" if route != "autostart" else "systemd"
                done = account.tonlogin("on", other, account.sounds)
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                self.assertIn(f"two routes would play the sound twice at every login; turn it "
                              f"off first: tonlogin off {route}\n".encode(), done.stderr)
                self.assertEqual(snapshot(account.home), on)

                done = account.tonlogin("off")
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(done.stdout.endswith(f"the {route} route is off\n".encode()))
                self.assertEqual(snapshot(account.home,
                                          leave_out=[os.path.join(".config", "glib-2.0")]), before)
                if HAVE_GSETTINGS:
                    self.assertEqual(account.gsettings("get"), "false")
                done = account.tonlogin("status")
                self.assertEqual((done.returncode, done.stdout), (0, b"off: no route is on\n"))
                done = account.tonlogin("off")
                self.assertEqual((done.returncode, done.stdout), (0, b"no route is on: nothing changed\n"))

    def test_refused_before_anything_is_changed(self):
        def hand_made_entry(account):
            os.makedirs(account.config("autostart"))
            with open(account.config("autostart", "tonvale-login.desktop"), "w") as f:
                f.write("[Desktop Entry]\n")

        def link_at_the_unit(account):
            os.makedirs(account.config("systemd", "user"))
            with open(os.path.join(account.top, "victim"), "w") as f:
                f.write("another's file\n")
            os.symlink(os.path.join(account.top, "victim"),
                       account.config("systemd", "user", "tonvale-login.service"))

        def backup_there(account):
            with open(account.theme("stereo", "desktop-login.wav.before-tonvale"), "w") as f:
                f.write("an earlier backup\n")

        def no_list(account):
            os.remove(os.path.join(account.sounds, "tonvale.dat"))

        def no_target(account):
            os.remove(os.path.join(account.sounds, "tonvale.wav"))

        def dollar(account):
            os.rename(account.sounds, os.path.join(account.home, "$sounds"))

        cases = [
            # what, the change, route, folder, the message
            ("a route on by hand", hand_made_entry, "systemd", "my sounds",
             "/.config/autostart/tonvale-login.desktop: the autostart route is on, not turned "
             "on by tonlogin: two routes would play the sound twice at every login"),
            ("a link at the unit's name", link_at_the_unit, "systemd", "my sounds",
             "/.config/systemd/user/tonvale-login.service: exists and tonlogin did not write it"),
            ("a backup from before", backup_there, "theme", "my sounds",
             "desktop-login.wav.before-tonvale: a backup is there already, and tonlogin never "
             "overwrites one"),
            ("no list", no_list, "autostart", "my sounds",
             "my sounds/tonvale.dat: no such file: the folder needs its list first"),
            ("no target yet", no_target, "theme", "my sounds",
             "my sounds/tonvale.wav: the target does not exist yet: run the rotation once "
             "first: cd "),
            ("no such folder", None, "systemd", "elsewhere", "elsewhere: no such folder"),
            ("a name no login file holds", dollar, "autostart", "$sounds",
             "$sounds: the name holds a quotation mark, a dollar sign"),
        ]
        for what, change, route, folder, message in cases:
            with self.subTest(what):
                self.setUp()
                account = self.account()
                if change:
                    change(account)
                before = snapshot(account.top)
                done = account.tonlogin("on", route, folder)
                self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr)
                self.assertTrue(done.stderr.startswith(b"tonlogin: "), done.stderr)
                self.assertIn(message.encode(), done.stderr)
                self.assertEqual(snapshot(account.top), before)

    def test_off_leaves_what_is_no_longer_its_own(self):
        account = self.account()
        self.assertEqual(account.tonlogin("on", "autostart", account.sounds).returncode, 0)
        entry = account.config("autostart", "tonvale-login.desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nName=mine now\n")
        done = account.tonlogin("off")
        self.assertEqual(done.returncode, 1)
        self.assertIn(entry.encode() + b": changed since tonlogin wrote it", done.stderr)
        with open(entry) as f:
            self.assertEqual(f.read(), "[Desktop Entry]\nName=mine now\n")

    def test_usage(self):
        account = Account(self)
        for args in [(), ("on",), ("on", "systemd"), ("on", "nowhere", "x"), ("off", "a", "b"),
                     ("off", "nowhere"), ("status", "x"), ("frob",), ("on", "systemd", "")]:
            with self.subTest(args=args):
                done = account.tonlogin(*args)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertTrue(done.stderr.startswith(b"tonlogin: "), done.stderr)
                self.assertTrue(done.stderr.endswith(b"\nTry 'tonlogin --help'.\n"), done.stderr)
        done = account.tonlogin("--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(b"Usage: tonlogin on ROUTE FOLDER\n"))
        done = account.tonlogin("--version")
        self.assertRegex(done.stdout, rb"^tonlogin \(Tonvale\) \d+\.\d+\.\d+\n$")

    def test_the_examples_are_what_it_writes(self):
        # For the user me, ~/sounds, and the .deb's programs.
        account = Account(self, "sounds")
        account.set_up_sounds()
        for route, name in (("systemd", "tonvale-login.service"),
                            ("autostart", "tonvale-login.desktop"),
                            ("theme", "tonvale-rotate-at-logout.service")):
            with self.subTest(route):
                self.assertEqual(account.tonlogin("on", route, "sounds").returncode, 0)
                path = [account.config(*p) for p in ROUTE_FILES[route]][0]
                with open(path, encoding="utf-8") as f:
                    written = f.read().replace(account.home, "/home/me").replace(BUILD, "/usr/bin")
                with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                    example = f.read()

                def kept(text):
                    return [l for l in text.splitlines()
                            if not l.startswith("#") and not l.startswith("Documentation=")]
                self.assertEqual(kept(written), kept(example))
                self.assertEqual(account.tonlogin("off").returncode, 0)

    @unittest.skipUnless(shutil.which("desktop-file-validate") and os.path.exists(GENERATOR)
                         and shutil.which("systemd-analyze"),
                         "desktop-file-utils and systemd read the login files")
    def test_the_files_validate(self):
        # A folder and programs whose names hold a blank and a percent sign.
        account = Account(self, "my 100% sounds")
        account.set_up_sounds()
        programs = os.path.join(self.folder, "opt dir", "bin")
        os.makedirs(programs)
        for name in ("tonvale", "toncopy", "tonlogin"):
            shutil.copy(PROGRAMS[name] if name != "tonlogin" else TONLOGIN, programs)
        tool = os.path.join(programs, "tonlogin")
        runtime = tempfile.mkdtemp(prefix="rotation-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        verify_env = {"PATH": SYSTEM_PATH, "HOME": account.home, "XDG_RUNTIME_DIR": runtime}

        def verify(*units):
            done = subprocess.run(["systemd-analyze", "verify", "--user", *units],
                                  env=verify_env, capture_output=True, timeout=60)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""), units)

        for route in ROUTE_FILES:
            with self.subTest(route):
                done = subprocess.run([tool, "on", route, account.sounds], env=account.env,
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                path = account.config(*ROUTE_FILES[route][0])
                if route == "autostart":
                    done = subprocess.run(["desktop-file-validate", path], capture_output=True)
                    self.assertEqual((done.returncode, done.stdout), (0, b""))
                    out = tempfile.mkdtemp(prefix="rotation-generated-")
                    self.addCleanup(shutil.rmtree, out, True)
                    units = generated_unit(account.config(), out)
                    self.assertEqual(len(units), 1, os.listdir(out))
                    verify(*units)
                    _, commands = unit_commands(units[0], "ExecStart", account.home)
                    script = commands[0][2]
                else:
                    verify(path)
                    folder, _ = unit_commands(path, "ExecStart", account.home)
                    self.assertEqual(folder, account.sounds)  # the folder given
                    script = None
                if script is not None:
                    self.assertIn(f"cd '{account.sounds}' && '{programs}/tonvale'", script)
                self.assertEqual(subprocess.run([tool, "off"], env=account.env,
                                                capture_output=True).returncode, 0)


def hear(pulse, folder, run, candidates):
    """Runs `run()` while the null sink is recorded; its result and the
    correlation of what was heard with each candidate."""
    capture = os.path.join(folder, "heard.raw")
    recorder = pulse.record(capture)
    result = run()
    pulse.stop(recorder, capture)
    heard = test_sound.recorded(capture)
    os.remove(capture)
    return result, {name: test_sound.correlation(heard, sound) for name, sound in candidates.items()}


def run_commands(folder, commands, env):
    """The commands of a unit one after the other, as systemd runs them:
    the first that fails ends it."""
    for words in commands:
        done = subprocess.run(words, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        if done.returncode != 0:
            return done
    return done


@slow
@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
@unittest.skipUnless(test_sound.HAVE_SOX and shutil.which("pulseaudio") and shutil.which("parecord")
                     and os.path.exists(GENERATOR),
                     "pulseaudio, pulseaudio-utils, sox and systemd hear what plays")
class Heard(FolderTest):
    @classmethod
    def setUpClass(cls):
        cls.pulse = test_sound.PulseAudio()

    @classmethod
    def tearDownClass(cls):
        cls.pulse.end()

    def setUp(self):
        super().setUp()
        self.account = Account(self)
        self.account.set_up_sounds()
        self.candidates = {n: test_sound.samples_of(os.path.join(self.account.sounds, n))
                           for n in test_sound.TONES}
        # What a login's services see: systemd's PATH, the home, the server.
        self.login_env = {**self.pulse.env, "PATH": default_user_path(),
                          "HOME": self.account.home}

    def login_command(self, route):
        """The folder and the commands a login runs for the route, read from
        the files the tool wrote."""
        if route == "systemd":
            return unit_commands(self.account.config(*ROUTE_FILES[route][0]), "ExecStart",
                                 self.account.home)
        out = tempfile.mkdtemp(prefix="rotation-generated-")
        self.addCleanup(shutil.rmtree, out, True)
        units = generated_unit(self.account.config(), out)
        if not units:
            return None, []
        return unit_commands(units[0], "ExecStart", self.account.home)

    def drawn(self):
        return read_folder(self.account.sounds)["tonvale.bat"].split(b" ")[1].decode()

    def assertHeardOnly(self, scores, drawn):
        self.assertGreaterEqual(scores[drawn], 0.95, (drawn, scores))
        for name, score in scores.items():
            if name != drawn:
                self.assertLessEqual(score, 0.3, (drawn, scores))

    def test_systemd_and_autostart_play_the_drawn_sound_and_nothing_once_off(self):
        for route in ("systemd", "autostart"):
            with self.subTest(route):
                self.assertEqual(self.account.tonlogin("on", route, self.account.sounds).returncode, 0)
                for _ in range(2):
                    folder, commands = self.login_command(route)
                    done, scores = hear(self.pulse, self.folder,
                                        lambda: run_commands(folder, commands, self.login_env),
                                        self.candidates)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertHeardOnly(scores, self.drawn())
                    print(f"\n{route} route, drawn {self.drawn()}: "
                          + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))
                self.assertEqual(self.account.tonlogin("off").returncode, 0)
                # Nothing is left for a login to run.
                self.assertFalse(os.path.lexists(self.account.config(*ROUTE_FILES[route][0])))
                if route == "autostart":
                    self.assertEqual(self.login_command(route), (None, []))

    @unittest.skipUnless(shutil.which("canberra-gtk-play") and shutil.which("Xvfb"),
                         "gnome-session-canberra and xvfb play the desktop's login sound")
    def test_the_theme_route_plays_the_drawn_sound_and_the_themes_own_once_off(self):
        account = self.account
        # The system's theme holds its index; the user's folder of it holds
        # the theme's own login sound, another tone.
        os.makedirs(os.path.join(account.system, "sounds", "freedesktop"))
        with open(os.path.join(account.system, "sounds", "freedesktop", "index.theme"), "w") as f:
            f.write("[Sound Theme]\nName=freedesktop\nDirectories=stereo\n\n"
                    "[stereo]\nOutputProfile=stereo\n")
        os.makedirs(account.theme("stereo"))
        own = account.theme("stereo", "desktop-login.wav")
        test_sound.tone(own, 1320, "-b", "16")
        with open(own, "rb") as f:
            own_bytes = f.read()
        self.candidates["own"] = test_sound.samples_of(own)
        display = test_sound.x_server(self)
        desktop_env = {**self.login_env, "DISPLAY": display, "XDG_DATA_DIRS": account.system,
                       "GTK_MODULES": ""}

        def desktop_login_sound():
            return subprocess.run(["canberra-gtk-play", "-i", "desktop-login"], env=desktop_env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

        self.assertEqual(account.tonlogin("on", "theme", account.sounds).returncode, 0)
        for _ in range(2):
            # The session ends: the unit rotates; the next login plays.
            folder, commands = unit_commands(account.config(*ROUTE_FILES["theme"][0]), "ExecStop",
                                             account.home)
            self.assertEqual(folder, account.sounds)
            done = run_commands(folder, commands, self.login_env)
            self.assertEqual(done.returncode, 0, done.stderr)
            done, scores = hear(self.pulse, self.folder, desktop_login_sound, self.candidates)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertHeardOnly(scores, self.drawn())
            print(f"\ntheme route, drawn {self.drawn()}: "
                  + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))
        self.assertEqual(account.tonlogin("off").returncode, 0)
        with open(own, "rb") as f:
            self.assertEqual(f.read(), own_bytes)
        done, scores = hear(self.pulse, self.folder, desktop_login_sound, self.candidates)
        self.assertHeardOnly(scores, "own")

    def test_a_late_sound_server_is_waited_for_and_none_is_told_within_the_bound(self):
        self.assertEqual(self.account.tonlogin("on", "systemd", self.account.sounds).returncode, 0)
        folder, commands = self.login_command("systemd")
        late = os.path.join(tempfile.mkdtemp(prefix="rotation-late-"), "native")
        self.addCleanup(shutil.rmtree, os.path.dirname(late), True)
        env = {**self.login_env, "PULSE_SERVER": "unix:" + late}
        pactl_env = {**os.environ, **self.pulse.env}

        def login_then_server():
            # The server takes the route's connections two seconds after the
            # route has started.
            route = subprocess.Popen(["sh", "-c", " && ".join(shlex.join(w) for w in commands)],
                                     cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(2)
            module = subprocess.run(["pactl", "load-module", "module-native-protocol-unix",
                                     f"socket={late}", "auth-anonymous=1"], env=pactl_env,
                                    capture_output=True, text=True, check=True).stdout.strip()
            self.addCleanup(subprocess.run, ["pactl", "unload-module", module], env=pactl_env)
            out, err = route.communicate(timeout=60)
            return route.returncode, err

        (status, err), scores = hear(self.pulse, self.folder, login_then_server, self.candidates)
        self.assertEqual((status, err), (0, b""))
        self.assertHeardOnly(scores, self.drawn())
        print(f"\na server two seconds late, drawn {self.drawn()}: "
              + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))

        # No server at all: the message once the wait is over, the copy done.
        env["PULSE_SERVER"] = "unix:" + os.path.join(self.folder, "nowhere")
        started = time.monotonic()
        done = run_commands(folder, commands, env)
        waited = time.monotonic() - started
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"no sound server takes event sounds here (none came within 10 seconds)"
                      b"; the copy is done\n", done.stderr)
        self.assertTrue(8 <= waited <= 30, waited)
        files = read_folder(self.account.sounds)
        self.assertEqual(files["tonvale.wav"], files[self.drawn()])


if __name__ == "__main__":
    unittest.main()
