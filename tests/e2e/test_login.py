"""tonlogin as a fresh account meets it: each route turned on, checked and
turned off again, the account's folders as they were before; the files it
writes read by the tools that read them at a login (desktop-file-validate,
systemd's autostart generator, systemd-analyze); and each route heard at a
simulated login through the suite's PulseAudio null sink, its command taken
from the file the tool wrote and run with systemd's default PATH."""

import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import types
import unittest

import test_sound
import test_wake
from harness import (HEARD, PROGRAMS, RUNNER, FolderTest, apart, crlf_lines, read_folder,
                     slow)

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
    value = re.sub(r"%(.)", lambda m: {"%": "%", "h": home}[m.group(1)], value).replace("$$", "$")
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
                ("systemd", "user", "graphical-session.target.wants", "tonvale-login.service"),
                ("systemd", "user", "default.target.wants", "tonvale-login.service")],
    "autostart": [("autostart", "tonvale-login.desktop"), ("tonvale", "tonvale-login.sh")],
    "theme": [("systemd", "user", "tonvale-rotate-at-logout.service"),
              ("systemd", "user", "graphical-session.target.wants",
               "tonvale-rotate-at-logout.service"),
              ("systemd", "user", "default.target.wants", "tonvale-rotate-at-logout.service")],
}


@apart
@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
class Routes(FolderTest):
    def account(self, top=None):
        account = Account(types.SimpleNamespace(folder=top) if top else self)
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
        def case(top, route):
            account = self.account(top)
            before = snapshot(account.home, leave_out=[os.path.join(".config", "glib-2.0")])
            # A relative folder, made absolute.
            done = account.tonlogin("on", route, "my sounds")
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            self.assertTrue(done.stdout.endswith(
                f"the {route} route is on for {account.sounds}\n".encode()), done.stdout)
            for parts in ROUTE_FILES[route]:
                self.assertTrue(os.path.lexists(account.config(*parts)), parts)
            with open(account.config(*ROUTE_FILES[route][-1 if route == "autostart" else 0]),
                      encoding="utf-8") as f:
                text = f.read()
            self.assertIn(account.sounds, text)
            # The desktop's own sound is named where it would play too.
            self.assertEqual(b"the desktop's own login sound" in done.stdout, route != "theme")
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

        self.each_row_at_once([{"route": route} for route in ROUTE_FILES], case)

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

        def a_link_at_the_state(account):
            os.makedirs(account.config("tonvale"))
            with open(os.path.join(account.home, "notes.txt"), "w") as f:
                f.write("my notes\n")
            os.symlink(os.path.join(account.home, "notes.txt"),
                       account.config("tonvale", "tonlogin.state"))

        def a_linked_folder(*parts):
            def change(account):
                elsewhere = os.path.join(account.top, "elsewhere")
                os.makedirs(elsewhere)
                os.makedirs(os.path.dirname(account.config(*parts)), exist_ok=True)
                os.symlink(elsewhere, account.config(*parts))
            return change

        def a_linked_theme(account):
            elsewhere = os.path.join(account.top, "elsewhere")
            shutil.move(account.theme(), elsewhere)
            os.symlink(elsewhere, account.theme())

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
            ("no such folder", None, "systemd", "elsewhere", "elsewhere: no such folder"),
            ("a link at the state", a_link_at_the_state, "systemd", "my sounds",
             "/.config/tonvale/tonlogin.state: not the file tonlogin keeps its state in"),
            ("the units' folder a link", a_linked_folder("systemd", "user"), "systemd", "my sounds",
             "/.config/systemd/user: a symbolic link to a folder elsewhere"),
            ("the autostart folder a link", a_linked_folder("autostart"), "autostart", "my sounds",
             "/.config/autostart: a symbolic link to a folder elsewhere"),
            ("the state's folder a link", a_linked_folder("tonvale"), "systemd", "my sounds",
             "/.config/tonvale: a symbolic link to a folder elsewhere"),
            ("the theme's folder a link", a_linked_theme, "theme", "my sounds",
             "/.local/share/sounds/freedesktop: a symbolic link to a folder elsewhere"),
        ]
        def case(top, what):
            _, change, route, folder, message = next(c for c in cases if c[0] == what)
            account = self.account(top)
            if change:
                change(account)
            before = snapshot(account.top)
            done = account.tonlogin("on", route, folder)
            self.assertEqual((done.returncode, done.stdout), (1, b""), done.stderr)
            self.assertTrue(done.stderr.startswith(b"tonlogin: "), done.stderr)
            self.assertIn(message.encode(), done.stderr)
            self.assertEqual(snapshot(account.top), before)

        self.each_row_at_once([{"what": what} for what, *_ in cases], case)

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
                     ("off", "nowhere"), ("status", "x"), ("frob",), ("on", "systemd", ""),
                     # The events: none, an unknown one, an empty one, or more.
                     ("on", "systemd", account.sounds, "--at"),
                     ("on", "systemd", account.sounds, "--at", ""),
                     ("on", "systemd", account.sounds, "--at", "logout"),
                     ("on", "systemd", account.sounds, "--at", "login,,wake"),
                     ("on", "systemd", account.sounds, "--at=*"),
                     ("on", "systemd", account.sounds, "--at", "wake", "x"),
                     ("on", "systemd", account.sounds, "--on", "wake")]:
            with self.subTest(args=args):
                done = account.tonlogin(*args)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertTrue(done.stderr.startswith(b"tonlogin: "), done.stderr)
                self.assertTrue(done.stderr.endswith(b"\nTry 'tonlogin --help'.\n"), done.stderr)
        done = account.tonlogin("--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(
            b"Usage: tonlogin [--tonvix] on ROUTE FOLDER [--at EVENTS]\n"))
        done = account.tonlogin("--version")
        self.assertRegex(done.stdout, rb"^tonlogin \(Tonvale\) \d+\.\d+\.\d+\n$")

    def test_the_examples_are_what_it_writes(self):
        # For the user me, ~/sounds, and the .deb's programs.
        def kept(text):
            return [l for l in text.splitlines()
                    if not l.startswith("#") and not l.startswith("Documentation=")]

        def case(top, name, route, at):
            account = Account(types.SimpleNamespace(folder=top), "sounds")
            account.set_up_sounds()
            self.assertEqual(account.tonlogin("on", route, "sounds", "--at", at).returncode, 0)
            path = next(account.config(*p) for p in ROUTE_FILES[route] + WAKE_FILES.get(route, [])
                        if p[-1] == name)
            with open(path, encoding="utf-8") as f:
                written = f.read().replace(account.home, "/home/me").replace(BUILD, "/usr/bin")
            with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                example = f.read()
            self.assertEqual(kept(written), kept(example))
            self.assertEqual(account.tonlogin("off").returncode, 0)

        self.each_row_at_once([
            {"name": name, "route": route, "at": at}
            for route, name, at in (("systemd", "tonvale-login.service", "login"),
                                    ("autostart", "tonvale-login.desktop", "login"),
                                    ("autostart", "tonvale-login.sh", "login"),
                                    ("theme", "tonvale-rotate-at-logout.service", "login"),
                                    ("systemd", "tonvale-wake.service", "login,unlock,wake"),
                                    ("autostart", "tonvale-wake.desktop", "login,unlock,wake"),
                                    ("autostart", "tonvale-wake.sh", "login,unlock,wake"))], case)

    @unittest.skipUnless(shutil.which("desktop-file-validate") and os.path.exists(GENERATOR)
                         and shutil.which("systemd-analyze"),
                         "desktop-file-utils and systemd read the login files")
    def test_the_files_validate(self):
        # A folder and programs whose names hold a blank and a percent sign;
        # the programs copied before the rows start, since a copy being
        # written while another row starts a program is held open in it.
        programs = os.path.join(self.folder, "opt dir", "bin")
        os.makedirs(programs)
        for name in ("tonvale", "toncopy", "tonlogin"):
            shutil.copy(PROGRAMS[name] if name != "tonlogin" else TONLOGIN, programs)
        tool = os.path.join(programs, "tonlogin")

        def case(top, route):
            account = Account(types.SimpleNamespace(folder=top), "my 100% sounds")
            account.set_up_sounds()
            runtime = tempfile.mkdtemp(prefix="rotation-runtime-")
            self.addCleanup(shutil.rmtree, runtime, True)
            verify_env = {"PATH": SYSTEM_PATH, "HOME": account.home, "XDG_RUNTIME_DIR": runtime}

            def verify(*units):
                done = subprocess.run(["systemd-analyze", "verify", "--user", *units],
                                      env=verify_env, capture_output=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""), units)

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
                with open(commands[0][1], encoding="utf-8") as f:
                    script = f.read()
            else:
                verify(path)
                folder, _ = unit_commands(path, "ExecStart", account.home)
                self.assertEqual(folder, account.sounds)  # the folder given
                script = None
            if script is not None:
                self.assertIn(f"cd -- '{account.sounds}' && '{programs}/tonvale'", script)
            self.assertEqual(subprocess.run([tool, "off"], env=account.env,
                                            capture_output=True).returncode, 0)

        self.each_row_at_once([{"route": route} for route in ROUTE_FILES], case)


# What each event adds to a route: the files written for it.
WAKE_FILES = {
    "systemd": [("systemd", "user", "tonvale-wake.service"),
                ("systemd", "user", "graphical-session.target.wants", "tonvale-wake.service"),
                ("systemd", "user", "default.target.wants", "tonvale-wake.service")],
    "autostart": [("autostart", "tonvale-wake.desktop"), ("tonvale", "tonvale-wake.sh")],
}
EVENT_WORDS = {"login": "login", "unlock,wake": "unlock and wake",
               "login,unlock,wake": "login, unlock and wake"}


def files_under(top):
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, folders, files in os.walk(top) for name in folders + files)


@apart
@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN and PROGRAMS["tonwake"], "the build names its tonlogin and tonwake")
@unittest.skipUnless(shutil.which("desktop-file-validate") and shutil.which("systemd-analyze"),
                     "desktop-file-utils and systemd-analyze read the files written")
class Events(FolderTest):
    """--at: each route with each set of events, the files it writes read
    by the tools that read them, status naming the events, off putting the
    home back."""

    def verify_units(self, account, paths):
        # Not under the row's folder (see AwkwardNames).
        runtime = tempfile.mkdtemp(prefix="rotation-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        done = subprocess.run(["systemd-analyze", "verify", "--user", *paths],
                              env={"PATH": SYSTEM_PATH, "HOME": account.home,
                                   "XDG_RUNTIME_DIR": runtime}, capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""), paths)

    def test_each_route_at_each_set_of_events(self):
        # the events given, those on (unlock and wake go together)
        sets = [("login", "login"), ("unlock", "unlock,wake"), ("wake", "unlock,wake"),
                ("unlock,wake", "unlock,wake"), ("wake,login", "login,unlock,wake"),
                ("login,unlock,wake", "login,unlock,wake"), ("login,login", "login")]
        on_of = dict(sets)

        def case(top, route, at):
            given, on = at, on_of[at]
            # A name that each file's quoting has to hold.
            account = Account(types.SimpleNamespace(folder=top), "Don't $ongs 100%")
            account.set_up_sounds()
            # The desktop's settings, which the theme route may change.
            os.makedirs(account.config("glib-2.0"))
            before = snapshot(account.home, leave_out=[os.path.join(".config", "glib-2.0")])
            done = account.tonlogin("on", route, account.sounds, "--at", given)
            if route == "theme" and on != "login":
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertIn(b"the theme route plays at login only: --at unlock needs the "
                              b"systemd or autostart route, which start tonwake\n",
                              done.stderr)
                self.assertEqual(snapshot(account.home, leave_out=[
                    os.path.join(".config", "glib-2.0")]), before)
                return
            self.assertEqual((done.returncode, done.stderr), (0, b""), done.stdout)
            self.assertEqual(b"both are on" in done.stdout,
                             ("unlock" in given) != ("wake" in given))
            self.assertEqual(b"the desktop's own login sound" in done.stdout,
                             "login" in on and route != "theme")
            expected = (ROUTE_FILES[route] if "login" in on else []) + \
                (WAKE_FILES.get(route, []) if "wake" in on else [])
            for parts in expected:
                self.assertTrue(os.path.lexists(account.config(*parts)), parts)
            written = [n for n in files_under(account.config())
                       if os.path.isfile(account.config(n))
                       and not n.startswith("glib-2.0") and not n.endswith(".state")]
            self.assertEqual(sorted(written), sorted(os.path.join(*p) for p in expected
                                                     if os.path.isfile(account.config(*p))
                                                     or os.path.islink(account.config(*p))))
            units = [account.config(*p) for p in expected
                     if p[-1].endswith(".service") and len(p) == 3]
            if units:
                self.verify_units(account, units)
            for parts in expected:
                if parts[-1].endswith(".desktop"):
                    done = subprocess.run(["desktop-file-validate", account.config(*parts)],
                                          capture_output=True)
                    self.assertEqual((done.returncode, done.stdout), (0, b""), parts)
            if "wake" in on and route == "systemd":
                folder, commands = unit_commands(account.config(*WAKE_FILES[route][0]),
                                                 "ExecStart", account.home)
                self.assertEqual(commands, [[PROGRAMS["tonwake"], account.sounds]])
                with open(account.config(*WAKE_FILES[route][0]), encoding="utf-8") as f:
                    text = f.read()
                self.assertIn("\nRestart=on-failure\n", text)
                self.assertNotIn("RemainAfterExit", text)
                self.assertIn("\nWantedBy=graphical-session.target default.target\n", text)
            if "wake" in on and route == "autostart":
                with open(account.config(*WAKE_FILES[route][1]), encoding="utf-8") as f:
                    script = f.read()
                self.assertEqual(shlex.split(script.splitlines()[-1]),
                                 ["exec", PROGRAMS["tonwake"], account.sounds])

            done = account.tonlogin("status")
            self.assertIn(f"\nat: {EVENT_WORDS[on]}\n".encode(), done.stdout)
            for parts in expected:
                self.assertIn(f"  {account.config(*parts)}\n".encode(), done.stdout)
            self.assertEqual(b"next unlock or wake: tonwake" in done.stdout, "wake" in on)
            self.assertEqual(b"next login:" in done.stdout, "login" in on)
            # Other events on the same route: off first.
            other = "login" if on != "login" else "wake"
            done = account.tonlogin("on", route, account.sounds, "--at", other)
            if route == "theme":
                self.assertEqual(done.returncode, 2)
            else:
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"turn it off first: tonlogin off {route}\n".encode(),
                              done.stderr)

            done = account.tonlogin("off")
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            self.assertEqual(snapshot(account.home,
                                      leave_out=[os.path.join(".config", "glib-2.0")]),
                             before)

        self.each_row_at_once([{"route": route, "at": given} for route in ROUTE_FILES
                               for given, _ in sets], case)

    def test_status_asks_the_user_manager_and_off_stops_tonwake(self):
        # A systemctl that answers as a user manager does, and keeps what it
        # was asked; then one that reaches none.
        account = Account(self)
        account.set_up_sounds()
        fake = os.path.join(self.folder, "fake")
        os.makedirs(fake)
        asked = os.path.join(self.folder, "asked")
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >>"$ASKED"\n'
                    'case $* in *is-active*) printf "%s\\n" "$STATE"; [ "$STATE" = active ] ;; esac\n')
        os.chmod(os.path.join(fake, "systemctl"), 0o755)
        account.env.update({"PATH": fake + ":" + account.env["PATH"], "ASKED": asked})
        done = account.tonlogin("on", "systemd", account.sounds, "--at", "unlock,wake")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"tonwake starts with the next login; to start it now: systemctl --user "
                      b"start tonvale-wake.service\n", done.stdout)
        # told, the exit status: a manager that says active, inactive, or none
        for state, told in [("active", b"  tonwake runs (tonvale-wake.service is active)\n"),
                            ("inactive", b"  tonwake does not run now (tonvale-wake.service is "
                                         b"inactive): it starts with the next login, or: "
                                         b"systemctl --user start tonvale-wake.service\n"),
                            ("", b"")]:
            with self.subTest(state=state):
                account.env["STATE"] = state
                done = account.tonlogin("status")
                self.assertEqual(done.returncode, 0, done.stdout)
                if told:
                    self.assertIn(told, done.stdout)
                self.assertEqual(b"tonwake runs" in done.stdout, state == "active")
                self.assertIn(b"next unlock or wake: tonwake (", done.stdout)
        with open(asked, "w"):
            pass
        self.assertEqual(account.tonlogin("off").returncode, 0)
        with open(asked) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[0], "--user stop tonvale-wake.service")
        self.assertIn("--user daemon-reload", calls)
        self.assertFalse(os.path.lexists(account.config(*WAKE_FILES["systemd"][0])))

    def test_tonvix_is_started_as_tonvix(self):
        account = Account(self)
        account.set_up_sounds()
        for name in ("dat", "bat"):
            os.rename(os.path.join(account.sounds, "tonvale." + name),
                      os.path.join(account.sounds, "tonvix." + name))
        done = account.tonlogin("--tonvix", "on", "systemd", account.sounds, "--at=wake")
        self.assertEqual(done.returncode, 0, done.stderr)
        _, commands = unit_commands(account.config(*WAKE_FILES["systemd"][0]), "ExecStart",
                                    account.home)
        self.assertEqual(commands, [[PROGRAMS["tonwake"], "--tonvix", account.sounds]])
        self.assertEqual(account.tonlogin("off").returncode, 0)

    def test_without_tonwake_the_unlock_and_the_wake_are_refused(self):
        # An install without tonwake, as a build without libsystemd makes.
        account = Account(self)
        account.set_up_sounds()
        programs = os.path.join(self.folder, "bin")
        os.makedirs(programs)
        for name in ("tonvale", "toncopy"):
            shutil.copy(PROGRAMS[name], programs)
        shutil.copy(TONLOGIN, programs)
        account.env["PATH"] = SYSTEM_PATH
        before = snapshot(account.home)
        for at in ("unlock", "wake", "login,wake"):
            with self.subTest(at):
                done = subprocess.run([os.path.join(programs, "tonlogin"), "on", "systemd",
                                       account.sounds, "--at", at], env=account.env,
                                      capture_output=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout.replace(b"tonwake hears the unlock "
                                  b"and the wake from sleep alike: both are on\n", b"")), (1, b""))
                self.assertIn(b"tonlogin: tonwake: not found beside tonlogin nor on PATH: this "
                              b"build has none (it needs libsystemd), so nothing hears an unlock "
                              b"or a wake; --at login works without it\n", done.stderr)
                self.assertEqual(snapshot(account.home), before)
        done = subprocess.run([os.path.join(programs, "tonlogin"), "on", "systemd",
                               account.sounds, "--at", "login"], env=account.env,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)


def state_of(account):
    with open(account.config("tonvale", "tonlogin.state"), encoding="utf-8") as f:
        return f.read()


@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
class Accounts(FolderTest):
    """Accounts and folders unlike a fresh one: no home, planted links, a
    hand-edited state, a name that ends in a newline, the other profile."""

    def account(self, folder_name="my sounds"):
        account = Account(self, folder_name)
        account.set_up_sounds()
        return account

    def test_no_home_neither_loops_nor_stops_help(self):
        account = self.account()
        for home in ("/nonexistent", None, "relative"):
            with self.subTest(home=home):
                account.env.pop("HOME", None)
                if home:
                    account.env["HOME"] = home
                for args in (("--help",), ("--version",)):
                    done = account.tonlogin(*args)
                    self.assertEqual((done.returncode, done.stderr), (0, b""), args)
                done = account.tonlogin("on", "systemd", account.sounds)
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                self.assertIn(b"HOME is not set to an absolute folder" if home != "/nonexistent"
                              else b"/nonexistent: the home folder does not exist", done.stderr)
        done = account.tonlogin("status")
        self.assertEqual(done.returncode, 1)
        account.env["HOME"] = "/nonexistent"
        self.assertEqual(account.tonlogin("status").stdout, b"off: no route is on\n")

    def test_a_link_at_the_states_new_name_is_never_written_through(self):
        account = self.account()
        notes = os.path.join(account.home, "notes.txt")
        with open(notes, "w") as f:
            f.write("my notes\n")
        os.makedirs(account.config("tonvale"))
        for name in ("tonlogin.state.new", ".tonlogin.state.XXXXXX"):
            os.symlink(notes, account.config("tonvale", name))
        self.assertEqual(account.tonlogin("on", "systemd", account.sounds).returncode, 0)
        self.assertFalse(os.path.islink(account.config("tonvale", "tonlogin.state")))
        self.assertIn("route=systemd\n", state_of(account))
        self.assertEqual(account.tonlogin("off").returncode, 0)
        with open(notes) as f:
            self.assertEqual(f.read(), "my notes\n")
        self.assertFalse(os.path.lexists(account.config("tonvale", "tonlogin.state")))

    def test_a_hand_edited_state_undoes_nothing_outside_its_own_places(self):
        account = self.account()
        self.assertEqual(account.tonlogin("on", "systemd", account.sounds).returncode, 0)
        victim = os.path.join(self.folder, "victim.txt")
        with open(victim, "w") as f:
            f.write('# Written by tonlogin; "tonlogin off" removes it.\n')
        home = account.home
        os.symlink(victim, os.path.join(home, "somelink"))
        os.mkdir(os.path.join(home, "emptydir"))
        with open(os.path.join(home, "x.before-tonvale"), "w") as f:
            f.write("mine\n")
        before = snapshot(self.folder, leave_out=[os.path.join("home", ".config")])
        with open(account.config("tonvale", "tonlogin.state"), "a") as f:
            f.write(f"file={victim}\nmoved={home}/x\nlink={home}/somelink\t{victim}\n"
                    f"made={home}/emptydir\nmade={home}\nfile={account.config('notes')}\n")
        done = account.tonlogin("off")
        self.assertEqual(done.returncode, 1)
        for path in (victim, f"{home}/x", f"{home}/somelink", f"{home}/emptydir", home):
            self.assertIn(f"{path}: not a ".encode(), done.stderr)
        self.assertEqual(snapshot(self.folder, leave_out=[os.path.join("home", ".config")]), before)
        # What tonlogin made is gone all the same, and so is the state.
        self.assertFalse(os.path.lexists(account.config(*ROUTE_FILES["systemd"][0])))
        self.assertFalse(os.path.lexists(account.config("tonvale", "tonlogin.state")))

    def test_what_off_leaves_stays_in_the_state_and_a_second_off_finishes(self):
        account = self.account()
        self.assertEqual(account.tonlogin("on", "systemd", account.sounds).returncode, 0)
        unit = account.config(*ROUTE_FILES["systemd"][0])
        with open(unit, "w") as f:
            f.write("[Unit]\nDescription=mine now\n")
        done = account.tonlogin("off")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"\"tonlogin off\" tries it again", done.stderr)
        self.assertFalse(os.path.lexists(account.config(*ROUTE_FILES["systemd"][1])))
        self.assertEqual(account.tonlogin("status").stdout.splitlines()[0],
                         f"on: systemd for {account.sounds}".encode())
        self.assertIn(f"file={unit}\n", state_of(account))
        os.remove(unit)
        done = account.tonlogin("off")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertFalse(os.path.lexists(account.config()))

    def test_a_folder_whose_name_ends_in_a_newline_is_that_folder(self):
        account = self.account("sounds\n")
        plain = os.path.join(account.home, "sounds")
        os.mkdir(plain)
        self.assertEqual(account.tonlogin("on", "systemd", account.sounds).returncode, 0)
        self.assertIn("folder=" + account.sounds.replace("\n", "\\n") + "\n", state_of(account))
        folder, commands = unit_commands(account.config(*ROUTE_FILES["systemd"][0]), "ExecStart",
                                         account.home)
        self.assertEqual(commands[0][:2], ["/bin/sh", "-c"])
        self.assertEqual(commands[0][4], account.sounds)
        self.assertTrue(account.tonlogin("status").stdout.startswith(
            f"on: systemd for {account.sounds}\n".encode()))
        self.assertEqual(account.tonlogin("off").returncode, 0)

    def test_tonvix_is_hooked_up_with_its_own_files(self):
        account = self.account()
        for name in ("dat", "bat"):
            os.rename(os.path.join(account.sounds, "tonvale." + name),
                      os.path.join(account.sounds, "tonvix." + name))
        done = account.tonlogin("on", "systemd", account.sounds)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"tonvale.dat: no such file", done.stderr)
        done = account.tonlogin("--tonvix", "on", "systemd", account.sounds)
        self.assertEqual(done.returncode, 0, done.stderr)
        _, commands = unit_commands(account.config(*ROUTE_FILES["systemd"][0]), "ExecStart",
                                    account.home)
        self.assertEqual(commands, [[os.path.join(BUILD, "tonvix")],
                                    [PROGRAMS["toncopy"], "--play", "tonvix.bat"]])
        self.assertEqual(account.tonlogin("off").returncode, 0)

    def test_the_theme_route_runs_the_rotation_once_for_a_target_toncopy_names(self):
        account = self.account()
        # No target yet, in a folder of its own, named with backslashes.
        os.remove(os.path.join(account.sounds, "tonvale.wav"))
        os.mkdir(os.path.join(account.sounds, "out"))
        with open(os.path.join(account.sounds, "tonvale.bat"), "wb") as f:
            f.write(b"@copy low.wav out\\tonvale.wav /Q\r\n")
        with open(os.path.join(account.sounds, "tonvale.dat"), "wb") as f:
            f.write(crlf_lines(*[n.encode() for n in test_sound.TONES], b"end", b"out\\",
                               b"quiet"))
        done = account.tonlogin("on", "theme", account.sounds)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"running the rotation once", done.stdout)
        link = os.path.join(account.home, ".local", "share", "sounds", "freedesktop", "stereo",
                            "desktop-login.wav")
        target = os.path.join(account.sounds, "out", "tonvale.wav")
        self.assertEqual(os.readlink(link), target)
        self.assertTrue(os.path.isfile(target))
        self.assertEqual(account.tonlogin("off").returncode, 0)


SILENT_TONCOPY = """#!/bin/sh
# A toncopy built without the player, as the tarball's is.
case $1$2 in
  --dry-run--play) echo "toncopy: cannot play: this build of toncopy plays nothing (it is built without libcanberra)" >&2; exit 1 ;;
esac
exec "$REAL_TONCOPY" "$@"
"""


@apart
@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
class WhatALoginNeeds(FolderTest):
    def install(self, toncopy=None):
        """tonlogin, tonvale and toncopy in an install of their own."""
        programs = os.path.join(self.folder, "programs")
        os.makedirs(programs)
        shutil.copy(TONLOGIN, programs)
        shutil.copy(PROGRAMS["tonvale"], programs)
        if toncopy:
            with open(os.path.join(programs, "toncopy"), "w") as f:
                f.write(toncopy)
            os.chmod(os.path.join(programs, "toncopy"), 0o755)
        else:
            shutil.copy(PROGRAMS["toncopy"], programs)
        return programs

    def run_tool(self, programs, account, *args):
        return subprocess.run([os.path.join(programs, "tonlogin"), *args], env=account.env,
                              cwd=account.home, capture_output=True, timeout=60)

    def test_status_tells_what_the_next_login_plays_and_what_it_lacks(self):
        programs = self.install()
        account = Account(self)
        account.set_up_sounds()
        for route, next_login in (
                ("systemd", f"next login: a sound drawn from {account.sounds}/tonvale.dat "
                            f"(never {account.sounds}/low.wav, the last one)"),
                ("theme", f"next login: the desktop plays {account.sounds}/tonvale.wav, now a copy "
                          f"of {account.sounds}/low.wav")):
            with self.subTest(route):
                self.assertEqual(self.run_tool(programs, account, "on", route, account.sounds)
                                 .returncode, 0)
                done = self.run_tool(programs, account, "status")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn(next_login.encode(), done.stdout)
                self.assertEqual(self.run_tool(programs, account, "off").returncode, 0)
        self.assertEqual(self.run_tool(programs, account, "on", "systemd", account.sounds)
                         .returncode, 0)
        # Uninstalled: every login would fail, and status says so.
        for name, lost in (("tonvale", "tonvale"), ("toncopy", "toncopy"),
                           ("the list", "tonvale.dat")):
            with self.subTest(lost=name):
                path = (os.path.join(account.sounds, lost) if name == "the list"
                        else os.path.join(programs, lost))
                os.rename(path, path + ".away")
                done = self.run_tool(programs, account, "status")
                os.rename(path + ".away", path)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(f"  missing: {path}".encode(), done.stdout)
                self.assertNotIn(b"next login:", done.stdout)
        self.assertEqual(self.run_tool(programs, account, "status").returncode, 0)
        self.assertEqual(self.run_tool(programs, account, "off").returncode, 0)

    def test_a_route_through_a_toncopy_that_cannot_play_is_refused_for_the_one_that_works(self):
        programs = self.install(SILENT_TONCOPY)
        account = Account(self)
        account.set_up_sounds()
        account.env["REAL_TONCOPY"] = PROGRAMS["toncopy"]
        before = snapshot(account.home)
        for route in ("systemd", "autostart"):
            with self.subTest(route):
                done = self.run_tool(programs, account, "on", route, account.sounds)
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                self.assertIn(f"the {route} route would be silent: {programs}/toncopy cannot play "
                              f"(this build of toncopy plays nothing (it is built without "
                              f"libcanberra)); the theme route works with it, since the desktop "
                              f"plays the target itself: tonlogin on theme \"{account.sounds}\""
                              .encode(), done.stderr)
                self.assertEqual(snapshot(account.home), before)
        done = self.run_tool(programs, account, "on", "theme", account.sounds)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.run_tool(programs, account, "status").returncode, 0)
        self.assertEqual(self.run_tool(programs, account, "off").returncode, 0)

    def test_a_signal_leaves_no_temporary_and_changes_nothing(self):
        # The check of the player is held until the run has been sent its
        # signal: ended meanwhile, the run goes on when the check ends.
        programs = self.install("""#!/bin/sh
case $1$2 in --dry-run--play) : >"$HELD.begun"; read -r _ <"$HELD" ;; esac
exec "$REAL_TONCOPY" "$@"
""")

        def case(top, name):
            number = signal.Signals[name]
            account = Account(types.SimpleNamespace(folder=top))
            account.set_up_sounds()
            temporaries = os.path.join(top, "tmp")
            os.mkdir(temporaries)
            held = os.path.join(top, "held")
            os.mkfifo(held)
            account.env.update({"REAL_TONCOPY": PROGRAMS["toncopy"], "TMPDIR": temporaries,
                                "HELD": held})
            before = snapshot(account.home)
            run = subprocess.Popen([os.path.join(programs, "tonlogin"), "on", "systemd",
                                    account.sounds], env=account.env, cwd=account.home,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
            deadline = time.monotonic() + 10
            while not os.path.exists(held + ".begun") and run.poll() is None and \
                    time.monotonic() < deadline:
                time.sleep(0.005)
            self.assertIsNone(run.poll(), "it ended before the check of the player")
            self.assertTrue(os.path.exists(held + ".begun"), "the check of the player never began")
            # The folder of the check, made once the trap is set.
            self.assertTrue([n for n in os.listdir(temporaries) if n.startswith("tmp.")])
            run.send_signal(number)
            with open(held, "w") as f:
                f.write("\n")
            run.communicate(timeout=60)
            self.assertEqual(run.returncode, 128 + number)
            self.assertEqual(os.listdir(temporaries), [])
            self.assertEqual(snapshot(account.home), before)

        self.each_row_at_once([{"name": name} for name in ("SIGTERM", "SIGINT", "SIGHUP")], case)

    def test_try_needs_a_route(self):
        account = Account(self)
        done = account.tonlogin("try")
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertIn(b"no route is on: turn one on first", done.stderr)
        done = account.tonlogin("try", "x")
        self.assertEqual(done.returncode, 2)


# Folder names with each character that a login file must quote, escape or
# carry some other way: none of them is refused.
AWKWARD_NAMES = [
    "Don't songs", 'say "hi"', "back`tick", "$HOME songs", "${x}", "back\\slash",
    "ends in a backslash\\", " edge blanks ", "100% sure %h", "tab\there", "new\nline",
    "ends in a newline\n", "semi;colon & (pipe|)", "~tilde #hash", "ünïcödé",
]

FAKE_PROGRAM = """#!/bin/sh
# Tells where it ran and with what, as a login would run it.
case $1 in --dry-run) echo low.wav; echo tonvale.wav; exit 0 ;; esac
{ pwd; printf '%s\\n' "$0" "$@"; } >>"$RAN_LOG"
"""


@apart
@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
@unittest.skipUnless(shutil.which("desktop-file-validate") and os.path.exists(GENERATOR)
                     and shutil.which("systemd-analyze"),
                     "desktop-file-utils and systemd read the login files")
class AwkwardNames(FolderTest):
    def test_every_route_runs_in_the_folder_named_whatever_it_holds(self):
        programs = os.path.join(self.folder, "programs")
        os.makedirs(programs)
        for name in ("tonvale", "toncopy"):
            with open(os.path.join(programs, name), "w") as f:
                f.write(FAKE_PROGRAM)
            os.chmod(os.path.join(programs, name), 0o755)
        tool = os.path.join(programs, "tonlogin")
        shutil.copy(TONLOGIN, tool)

        def case(top, name, route):
            account = Account(types.SimpleNamespace(folder=top), name)
            account.set_up_sounds()
            done = subprocess.run([tool, "on", route, account.sounds], env=account.env,
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            path = account.config(*ROUTE_FILES[route][0])
            # Not under the row's folder: the sockets of the units it reads
            # lie in it, and their names have room for few characters.
            runtime = tempfile.mkdtemp(prefix="rotation-runtime-")
            self.addCleanup(shutil.rmtree, runtime, True)
            verify_env = {"PATH": SYSTEM_PATH, "HOME": account.home, "XDG_RUNTIME_DIR": runtime}
            if route == "autostart":
                done = subprocess.run(["desktop-file-validate", path], capture_output=True)
                self.assertEqual((done.returncode, done.stdout), (0, b""))
                out = tempfile.mkdtemp(prefix="generated-", dir=top)
                units = generated_unit(account.config(), out)
                self.assertEqual(len(units), 1, os.listdir(out))
                path = units[0]
            done = subprocess.run(["systemd-analyze", "verify", "--user", path],
                                  env=verify_env, capture_output=True, timeout=60)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
            folder, commands = unit_commands(path, "ExecStop" if route == "theme"
                                             else "ExecStart", account.home)
            log = os.path.join(top, "ran.log")
            done = run_commands(folder, commands, {"PATH": SYSTEM_PATH, "RAN_LOG": log})
            self.assertEqual(done.returncode, 0, done.stderr)
            play = ["--play"] if route != "theme" else []
            with open(log, encoding="utf-8") as f:
                self.assertEqual(f.read(), "".join(
                    line + "\n" for line in [
                        account.sounds, os.path.join(programs, "tonvale"),
                        account.sounds, os.path.join(programs, "toncopy"), *play,
                        "tonvale.bat"]))
            done = subprocess.run([tool, "status"], env=account.env, capture_output=True)
            self.assertTrue(done.stdout.startswith(
                f"on: {route} for {account.sounds}\n".encode()), done.stdout)
            done = subprocess.run([tool, "off"], env=account.env, capture_output=True)
            self.assertEqual((done.returncode, done.stderr), (0, b""))

        self.each_row_at_once([{"name": name, "route": route} for name in AWKWARD_NAMES
                               for route in ROUTE_FILES], case)

    def test_only_what_a_format_cannot_hold_is_refused(self):
        account = Account(self)
        account.set_up_sounds()
        account.env["XDG_CONFIG_HOME"] = os.path.join(account.home, "conf$ig")
        done = account.tonlogin("on", "autostart", account.sounds)
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertIn(b"conf$ig/tonvale: the name holds a dollar sign or a control character, "
                      b"which systemd's generator of autostart units does not keep", done.stderr)
        self.assertFalse(os.path.exists(account.env["XDG_CONFIG_HOME"]))
        done = account.tonlogin("on", "systemd", account.sounds)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(account.tonlogin("off").returncode, 0)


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

    def test_try_plays_the_next_sound_now_and_status_tells_it(self):
        for route in ("systemd", "theme"):
            with self.subTest(route):
                self.account.env.update(self.pulse.env)
                self.assertEqual(self.account.tonlogin("on", route, self.account.sounds).returncode, 0)
                heard = []
                for _ in range(2):
                    done, scores = hear(self.pulse, self.folder,
                                        lambda: self.account.tonlogin("try"), self.candidates)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertHeardOnly(scores, self.drawn())
                    heard.append(self.drawn())
                    done = self.account.tonlogin("status")
                    self.assertEqual(done.returncode, 0, done.stdout)
                    self.assertIn(f"{self.account.sounds}/{self.drawn()}".encode(), done.stdout)
                    self.assertNotIn(b"no sound server", done.stdout)
                self.assertNotEqual(heard[0], heard[1])
                self.assertEqual(self.account.tonlogin("off").returncode, 0)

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


LIBFAKETIME = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))), None)
COMEBACK_MISSING = test_wake.MISSING + [what for what, there in (
    ("systemd-analyze", shutil.which("systemd-analyze")),
    ("libfaketime (Debian: faketime)", LIBFAKETIME)) if not there]


@slow
@unittest.skipIf(RUNNER, "tonlogin.cmd is tried in test_windows")
@unittest.skipUnless(TONLOGIN, "the build names its tonlogin")
@unittest.skipIf(COMEBACK_MISSING, "missing here: " + ", ".join(COMEBACK_MISSING))
class BackAtTheMachine(test_wake.MockedReturns, FolderTest):
    """A fresh account turns the systemd route on at login, unlock and
    wake; tonwake, started as its unit says, outside any session, plays the
    drawn sound at a mocked wake and at an unlock; try plays the next;
    status tells what is missing once the programs are gone."""
    ctest_timeout = 900

    def test_login_unlock_and_wake_on_a_fresh_account(self):
        account = Account(self, "songs")
        account.set_up_sounds()
        candidates = {n: test_sound.samples_of(os.path.join(account.sounds, n))
                      for n in test_sound.TONES}
        # The programs of an install that can be taken away again.
        programs = os.path.join(self.folder, "bin")
        os.makedirs(programs)
        for name in ("tonvale", "toncopy", "tonwake"):
            shutil.copy(PROGRAMS[name], programs)
        shutil.copy(TONLOGIN, programs)
        account.env["PATH"] = SYSTEM_PATH
        account.env["PULSE_SERVER"] = self.pulse.env["PULSE_SERVER"]

        def tonlogin(*args):
            return subprocess.run([os.path.join(programs, "tonlogin"), *args], env=account.env,
                                  cwd=account.home, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=60)

        def drawn():
            return read_folder(account.sounds)["tonvale.bat"].split(b" ")[1].decode()

        def assert_heard_only(heard, name):
            scores = {n: test_sound.correlation(heard, sound) for n, sound in candidates.items()}
            self.assertHeardOnly(scores, name)
            return scores

        # The home but for the folder of sounds, which every return rotates,
        # and the sound client's own files (its cookie), which every play
        # may make.
        os.makedirs(account.config("pulse"), mode=0o700)
        os.chmod(account.config(), 0o700)
        kept = ["songs", os.path.join(".config", "pulse")]
        before = snapshot(account.home, leave_out=kept)
        done = tonlogin("on", "systemd", "~/songs".replace("~", account.home), "--at",
                        "login,unlock,wake")
        self.assertEqual((done.returncode, done.stderr), (0, b""), done.stdout)
        unit = account.config("systemd", "user", "tonvale-wake.service")
        runtime = tempfile.mkdtemp(prefix="rotation-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        verified = subprocess.run(
            ["systemd-analyze", "verify", "--user", unit,
             account.config("systemd", "user", "tonvale-login.service")],
            env={"PATH": SYSTEM_PATH, "HOME": account.home, "XDG_RUNTIME_DIR": runtime},
            capture_output=True, timeout=60)
        self.assertEqual((verified.returncode, verified.stderr), (0, b""))

        # tonwake as the unit starts it: its command line as systemd reads
        # it, systemd's PATH, the buses and the server; no session. Its clock
        # is moved on between the returns, so that they are two, not one.
        _, commands = unit_commands(unit, "ExecStart", account.home)
        self.assertEqual(commands, [[os.path.join(programs, "tonwake"), account.sounds]])
        clock = os.path.join(self.folder, "clock")
        with open(clock, "w") as f:
            f.write("+0\n")
        env = {**self.bus_env(), "PATH": default_user_path(), "HOME": account.home,
               "LD_PRELOAD": LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE": clock,
               "FAKETIME_NO_CACHE": "1"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
        process = subprocess.Popen(commands[0], env=env, cwd="/", stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   start_new_session=True)

        def end():
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
        self.addCleanup(end)
        watched = test_wake.Watched(process)
        watched.wait_for(r"^tonwake: the user's graphical session is logind's session c1$")
        watched.wait_for(r"^tonwake: listening on the session bus for the screen savers' unlock$")

        heard = []
        returns = [("the wake from sleep", self.wake, r"heard the wake from sleep"),
                   ("the unlock", lambda: self.session_signal("Unlock"), r"heard the unlock")]
        after = 0
        for number, (what, send, said) in enumerate(returns):
            with self.subTest(what):
                if number:
                    # Long after the last return, as the next one comes.
                    with open(clock, "w") as f:
                        f.write("+600\n")
                capture = os.path.join(self.folder, "heard.raw")
                recorder = self.record(capture)
                send()
                watched.wait_for(said + r" .*: rotating", after)
                after = watched.wait_for(r"^tonwake: played ", after) + 1
                size = os.path.getsize(capture)
                test_wake.wait_until(lambda: os.path.getsize(capture) >= size + test_sound.RATE * 2 // 5,
                                     "the recording goes on")
                recorder.terminate()
                recorder.wait(10)
                sound = test_sound.recorded(capture)
                os.remove(capture)
                self.assertEqual(watched.lines[after - 1], f'tonwake: played "{drawn()}"')
                scores = assert_heard_only(sound, drawn())
                heard.append(drawn())
                print(f"\n{what}, drawn {drawn()}: "
                      + ", ".join(f"{n} {s:.3f}" for n, s in scores.items()))
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(test_wake.BOUND), 0)

        # try: the next sound, now.
        done, scores = hear(self.pulse, self.folder, lambda: tonlogin("try"), candidates)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreaterEqual(scores[drawn()], HEARD, scores)
        heard.append(drawn())
        self.assertNotEqual(heard[0], heard[1])
        self.assertNotEqual(heard[1], heard[2])

        done = tonlogin("status")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"\nat: login, unlock and wake\n", done.stdout)
        self.assertIn(f"next unlock or wake: tonwake ({programs}/tonwake)".encode(), done.stdout)
        # The programs taken away: each is told missing.
        for name in ("tonvale", "toncopy", "tonwake"):
            os.remove(os.path.join(programs, name))
        done = tonlogin("status")
        self.assertEqual(done.returncode, 1, done.stdout)
        for name in ("tonvale", "toncopy", "tonwake"):
            self.assertIn(f"  missing: {programs}/{name}: ".encode(), done.stdout)
        self.assertNotIn(b"next unlock or wake", done.stdout)

        done = tonlogin("off")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(snapshot(account.home, leave_out=kept), before)


if __name__ == "__main__":
    unittest.main()
