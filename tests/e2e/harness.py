"""Runs the built programs the way a user's terminal does.

Each run gets a fresh pseudo-terminal as its controlling terminal, with no
output processing, so the bytes the program sends are the bytes the test
sees. The harness can play a terminal that answers the cursor-position query
or one that stays silent, and it captures standard output and standard error
separately so that a test can insist they stay empty.
"""

import atexit
import concurrent.futures
import ctypes
import fcntl
import os
import pty
import re
import resource
import select
import signal
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

PROGRAMS = {
    "tonvale": os.environ.get("ROTATION_TONVALE_BIN", ""),
    "tonvix": os.environ.get("ROTATION_TONVIX_BIN", ""),
    "tonvale-hooked": os.environ.get("ROTATION_TONVALE_HOOKED_BIN", ""),
    "tonvix-hooked": os.environ.get("ROTATION_TONVIX_HOOKED_BIN", ""),
    "toncopy": os.environ.get("ROTATION_TONCOPY_BIN", ""),
    "toncheck": os.environ.get("ROTATION_TONCHECK_BIN", ""),
    "tonlist": os.environ.get("ROTATION_TONLIST_BIN", ""),
    "toncopy-hooked": os.environ.get("ROTATION_TONCOPY_HOOKED_BIN", ""),
    "toncheck-hooked": os.environ.get("ROTATION_TONCHECK_HOOKED_BIN", ""),
    "tonlist-hooked": os.environ.get("ROTATION_TONLIST_HOOKED_BIN", ""),
    "tonwake": os.environ.get("ROTATION_TONWAKE_BIN", ""),
    "tonwake-hooked": os.environ.get("ROTATION_TONWAKE_HOOKED_BIN", ""),
}
# Preloaded to make the poll calls of a sound client's main loop fail.
POLL_FAULT_LIB = os.environ.get("ROTATION_POLL_FAULT_LIB", "")

# Set for the Windows programs: the command that runs them (Wine).
RUNNER = os.environ.get("ROTATION_RUNNER")
WINE_RUN = os.environ.get("ROTATION_WINE_RUN")


# ---- The tests' own room: no terminal, no process left behind --------------

_PR_SET_CHILD_SUBREAPER = 36


def _leave_the_terminal():
    """The tests run in a session of their own, without the terminal the
    suite was started from, and with nothing to read: a program under test
    that opens its controlling terminal, or writes to an inherited one,
    reaches no user's screen, and none waits on keys. A program that is to
    meet a terminal gets a pseudo-terminal of its own (Session). The suite
    then behaves the same typed into a terminal and run by CI."""
    if os.getsid(0) != os.getpid():
        try:
            os.setsid()
        except PermissionError:
            pass  # a process group's leader already: ctest starts none
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)


def _adopt_orphans():
    """What a test's programs leave running when they end (a daemon, the
    child of a killed program) becomes this process's child rather than
    init's, so that it can be found and ended with the test."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


if os.name == "posix":
    _leave_the_terminal()
    _adopt_orphans()

_PR_SET_PDEATHSIG = 1


def in_a_forked_run():
    """A process forked to run some of an entry's tests: it takes in the
    orphans of its own tests' programs, as the entry does (the kernel does
    not hand that on), and ends when the entry does."""
    _adopt_orphans()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _children():
    """Every process's parent, as /proc shows it: {parent: [children]}."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        # Read raw, once a test begins and once it ends, for every process
        # of a shared machine: a file object's cost shows.
        try:
            stat = os.open(f"/proc/{name}/stat", os.O_RDONLY)
            try:
                data = os.read(stat, 4096)
            finally:
                os.close(stat)
            parent = int(data[data.rindex(b")") + 1:].split(None, 2)[1])
        except (OSError, IndexError, ValueError):
            continue
        found.setdefault(parent, []).append(int(name))
    return found


def descendants():
    """The processes this one started, and theirs, and the orphans it took."""
    if not os.path.isdir("/proc"):
        return set()
    children = _children()
    found, todo = set(), [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def _wine_process(pid):
    """Wine's server and its services are shared by the tests that run at
    the same time and by the entries that ctest runs side by side: the
    suite's cleanup ends them (wineserver -k), not one test."""
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return False
    return exe.startswith("wine") or comm.startswith("wine") or comm.lower().endswith(".exe")


def end_processes(pids):
    """Kills `pids` (Wine's aside) and takes their exit, so that none lives
    on, nor lingers as a zombie."""
    ended = [pid for pid in pids if not _wine_process(pid)]
    for pid in ended:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid in ended:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass  # not ours to take: its own parent takes it
        except OSError:
            pass


def end_with_test(test):
    """Every process `test` starts from now on, and every one they leave
    behind, is ended when the test ends, however it ends. Once a test: a
    test that sets up a fresh folder for each of its cases asks again."""
    if getattr(test, "_processes_before", None) is not None:
        return

    def end():
        end_processes(descendants() - test._processes_before)
        test._processes_before = None

    test._processes_before = descendants()
    test.addCleanup(end)


atexit.register(lambda: end_processes(descendants()))


# ---- Other users -------------------------------------------------------------

def may_switch_users():
    return os.name == "posix" and os.geteuid() == 0


def need_root(why):
    """Skips the test unless the suite runs as root: another user, another
    owner, a mount. Nothing asks for a password."""
    if not may_switch_users():
        raise unittest.SkipTest(f"{why}: only root may, and the tests run as user {os.geteuid()}")


def _need_user(user):
    if user is not None and user != os.geteuid():
        need_root(f"a run as user {user}")


def ordinary_user():
    """A user whom files' permissions hold, for a test of a refusal: the
    suite's own (None) unless it runs as root, who may write any file;
    then nobody."""
    return 65534 if may_switch_users() else None


def as_user(user, command):
    """`command` run as the user id `user` (its group alike, no other
    groups), through setpriv: root's tool that asks nothing. Skips the test
    where the suite is not root's."""
    _need_user(user)
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command]


def give(path, user, group=None, follow=True):
    """Makes `user` the owner of `path`; skips the test where the suite may
    not give files away."""
    group = user if group is None else group
    if user == os.geteuid() and group in (os.getegid(), -1):
        return
    need_root(f"giving {os.path.basename(path)!r} to user {user}")
    (os.chown if follow else os.lchown)(path, user, group)


def slow(cls):
    """Marks a test class that takes seconds, not a moment: ctest runs it as
    an entry of its own with the label slow, which the quick preset leaves
    out (see ctest_entries.py)."""
    cls.slow = True
    return cls


def apart(cls):
    """Marks a test class that takes a good part of its module's time: ctest
    runs it as an entry of its own beside the module's other classes (see
    ctest_entries.py)."""
    cls.apart = True
    return cls


def shares(resource):
    """Marks a test class whose tests change what lies outside their own
    folders, `resource` (one word), and look at it: ctest runs no two tests
    that share one side by side (see ctest_entries.py)."""
    def mark(cls):
        cls.shares = resource
        return cls
    return mark

GREY = b"\x1b[0;37;40m"
RESET = b"\x1b[0m"
QUERY = b"\x1b[6n"
CRLF = b"\r\n"
BANNERS = {
    "tonvale": b"TonVale - random sound rotation",
    "tonvix": b"  Tonvix - random sound rotation",
}


# ---- The draw, worked out as the programs make it --------------------------

SECONDS_PER_TICK = 0.0549254932197991916
TICKS_PER_DAY = 1573040


def drawn_position(tick, count):
    """The position (1 to count) that a draw at `tick` gives."""
    t = tick * SECONDS_PER_TICK
    seed = struct.unpack("<I", struct.pack("<f", t * t + t))[0]
    state = (seed * 134775813 + 1) & 0xFFFFFFFF
    return 1 + ((count * (state >> 1)) >> 31)


def tick_script(start, ticks=40):
    """Clock readings for the test build: a draw at `start`, then for each
    later tick the look that finds it changed and the next draw's three
    readings. The last reading repeats for ever."""
    readings = [start] * 3
    for tick in range(start + 1, start + ticks):
        readings += [tick] * 4
    return ",".join(str(t) for t in readings)


def expected_choice(entries, previous, start, ticks=40):
    """What a run with tick_script(start) writes: the first draw whose entry
    differs from the previous choice; when the script's ticks give none and
    its clock then stands still, the first entry that differs."""
    if all(entry == previous for entry in entries):
        return entries[drawn_position(start, len(entries)) - 1]
    for tick in range(start, start + ticks):
        entry = entries[drawn_position(tick, len(entries)) - 1]
        if entry != previous:
            return entry
    return next(entry for entry in entries if entry != previous)


def shown(text):
    """What the terminal receives for a text shown in the console colours."""
    return GREY + text + RESET


# Every signal whose default is to end a program (or to dump its core) and
# that a program can catch, on Linux; SIGPIPE and SIGXFSZ, which the
# programs ignore, and SIGINT, their break key, left out.
ENDING_SIGNALS = [
    getattr(signal, name, number) for name, number in (
        ("SIGHUP", 1), ("SIGQUIT", 3), ("SIGILL", 4), ("SIGTRAP", 5), ("SIGABRT", 6),
        ("SIGBUS", 7), ("SIGFPE", 8), ("SIGUSR1", 10), ("SIGSEGV", 11), ("SIGUSR2", 12),
        ("SIGALRM", 14), ("SIGTERM", 15), ("SIGSTKFLT", 16), ("SIGXCPU", 24), ("SIGVTALRM", 26),
        ("SIGPROF", 27), ("SIGPOLL", 29), ("SIGPWR", 30), ("SIGSYS", 31))
] + [signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX]


def signalled_env(env=None):
    """`env` for a program that is to meet signals of faults as a signal
    from outside: AddressSanitizer, where the build has it, leaves them to
    the program."""
    options = os.environ.get("ASAN_OPTIONS", "")
    extra = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
    return {**(env or {}), "ASAN_OPTIONS": f"{options}:{extra}" if options else extra}


def without_core_dumps(test):
    """No core file lands in a test's folder while `test` runs."""
    limits = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (0, limits[1]))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, limits)


def report(number, location):
    return b"Error " + str(number).encode() + b"  at pgm-ctr: " + str(location).encode() + b" "


class Result:
    def __init__(self, terminal, stdout, stderr, status, folder, termios_before, termios_after):
        self.terminal = terminal
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.files = read_folder(folder)
        self.termios_before = termios_before
        self.termios_after = termios_after


def pcm_wav(payload=b"", rate=8000):
    """A 16-bit PCM WAV file, mono, whose samples are `payload`: what every
    login player plays, each one told apart by its bytes. Its data holds
    whole frames, one at least (an empty one, silence): the players refuse
    a data chunk of size 0, or one that ends inside a frame. Silence after
    the payload makes it as long as a sound taken as it is must be: 1024
    frames, and 50 ms."""
    if not payload:
        payload = b"\0\0"
    if len(payload) % 2:
        payload += b"\0"
    frames = max(1024, (50 * rate + 999) // 1000)
    payload += bytes(max(0, 2 * frames - len(payload)))
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(payload)) + b"WAVEfmt " + struct.pack("<I", 16)
            + fmt + b"data" + struct.pack("<I", len(payload)) + payload)


def read_folder(folder):
    files = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                files[name] = f.read()
        else:
            files[name] = None
    return files


# Written by the harness after a program has ended, behind what it wrote.
_END_MARK = b"\0\x7f-the-program-has-ended-\x7f\0"


class Session:
    """One program run in its own pseudo-terminal."""

    def __init__(self, program, folder, *, columns=80, rows=24, cursor_column=None,
                 env=None, args=(), user=None, background=False, tostop=False,
                 echo=True, flush_on_break=True, ticks=None, typed_ahead=b""):
        _need_user(user)
        self.folder = folder
        self.cursor_column = cursor_column
        self.rows = rows
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # exact bytes: no LF to CR LF on the way
        if tostop:
            attrs[3] |= termios.TOSTOP
        if not echo:
            attrs[3] &= ~termios.ECHO
        if not flush_on_break:
            # The terminal keeps typed keys at Ctrl+C: only the program can
            # throw them away.
            attrs[3] |= termios.NOFLSH
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.master = master
        self.slave = slave
        self.termios_before = termios.tcgetattr(slave)
        if typed_ahead:
            os.write(master, typed_ahead)
            # The line discipline has taken them once they can be counted.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                waiting = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0]
                if waiting >= len(typed_ahead):
                    break
                time.sleep(0.01)

        env = dict(env or {})
        if ticks is not None:
            program += "-hooked"
            env["ROTATION_TEST_TICKS"] = ticks
        command = [program_for(program, user), *args]
        if background:
            # A job-control shell starts the program in a process group of
            # its own that is not the terminal's foreground group.
            # Its job messages go nowhere; the program keeps the real stderr.
            command = ["bash", "-c", 'exec 3>&2 2>/dev/null; set -m; "$@" 2>&3 3>&- & wait $!',
                       "bash", *command]

        def become_terminal_owner():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if user is not None:
                os.setgid(user)
                os.setuid(user)

        base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C", **faked_clock()}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TZ"):
            if key in os.environ:
                base_env[key] = os.environ[key]
        base_env.update(env)
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            command, cwd=folder, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=become_terminal_owner, env=base_env, close_fds=True)
        self._terminal = bytearray()
        self._out = {"stdout": bytearray(), "stderr": bytearray()}
        self._lock = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        streams = {self.master: None, self.process.stdout.fileno(): "stdout",
                   self.process.stderr.fileno(): "stderr"}
        answered = 0
        marked = None  # how much of the end mark went onto the terminal
        while True:
            open_pipes = [fd for fd, name in streams.items() if name is not None]
            if not open_pipes and self.process.poll() is not None:
                # The program has gone. What it wrote may still be on its way
                # to this end of the terminal: a mark written after it comes
                # after it, and once the mark is here, all of it is.
                if marked is None:
                    marked = self._mark_the_end()
                    # A terminal left to change what it sends never shows it.
                    given_up = time.monotonic() + 5
                mark = _END_MARK[:marked]
                if marked == len(_END_MARK) and self._terminal.endswith(mark):
                    break
                if (marked < len(_END_MARK) or time.monotonic() > given_up) and \
                        not select.select([self.master], [], [], 0.05)[0]:
                    break  # output held: what came in a pause with nothing more
            ready, _, _ = select.select(list(streams), [], [], 0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if fd == self.master:
                    with self._lock:
                        self._terminal += data
                        queries = self._terminal.count(QUERY)
                        self._lock.notify_all()
                    while answered < queries:
                        answered += 1
                        if self.cursor_column is not None:
                            os.write(self.master, b"\x1b[%d;%dR" % (self.rows, self.cursor_column))
                elif data:
                    with self._lock:
                        self._out[streams[fd]] += data
                else:
                    del streams[fd]
        with self._lock:
            if marked and self._terminal.endswith(_END_MARK[:marked]):
                del self._terminal[-marked:]
            self._done = True
            self._lock.notify_all()

    def _mark_the_end(self):
        """Writes the end mark onto the terminal, as much as it takes at
        once (nothing where its output is held); returns how much."""
        flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        fcntl.fcntl(self.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            return os.write(self.slave, _END_MARK)
        except OSError:
            return 0
        finally:
            fcntl.fcntl(self.slave, fcntl.F_SETFL, flags)

    def wait_for(self, text, timeout=10):
        """Waits until the terminal has shown `text`."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while text not in self._terminal:
                left = deadline - time.monotonic()
                if left <= 0 or self._done:
                    raise AssertionError(f"terminal never showed {text!r}: {bytes(self._terminal)!r}")
                self._lock.wait(left)

    def type(self, keys):
        os.write(self.master, keys)

    def _pending_input(self):
        """Keys typed on the terminal that nobody has read."""
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~termios.ICANON  # a half-typed line counts too
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        try:
            return os.read(self.slave, 4096)
        except OSError:
            return b""

    def finish(self, timeout=30):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the program did not end")
        self.elapsed = time.monotonic() - self.started
        self._thread.join(10)
        termios_after = termios.tcgetattr(self.slave)
        self.pending_input = self._pending_input()
        os.close(self.master)
        os.close(self.slave)
        self.process.stdout.close()
        self.process.stderr.close()
        result = Result(bytes(self._terminal), bytes(self._out["stdout"]),
                        bytes(self._out["stderr"]), status, self.folder,
                        self.termios_before, termios_after)
        result.pending_input = self.pending_input
        result.elapsed = self.elapsed
        return result


_copies = {}


def program_for(program, user=None):
    """The path of a built program that `user` can run."""
    return reachable(PROGRAMS[program], user)


def reachable(path, user=None):
    """`path`, or for another user a copy of it that the user can run. The
    build and the checkout may sit in a folder that another user cannot
    enter (a clone under /root, or under mktemp -d), so a copy is made where
    everybody can reach it."""
    if user is None:
        return path
    _need_user(user)
    if path not in _copies:
        folder = tempfile.mkdtemp(prefix="rotation-programs-")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        _copies[path] = copy
    return _copies[path]


def run(program, folder, **options):
    return Session(program, folder, **options).finish()


def run_side_by_side(runs):
    """Results of `runs`, (program, folder, options) each, in their order,
    all started before the first is waited for: the runs of a table that
    each wait out a silent terminal's answer wait at once."""
    sessions = [Session(program, folder, **options) for program, folder, options in runs]
    return [session.finish() for session in sessions]


def faked_clock():
    """libfaketime's settings, when the tests run under it (faketime TIME
    ctest), so that the programs see the hour the run was given too. Wine is
    left alone: a preloaded library in it would change Wine, not the clock."""
    if RUNNER:
        return {}
    faked = {key: value for key, value in os.environ.items()
             if key == "LD_PRELOAD" or key.startswith("FAKETIME")}
    if "faketime" in faked.get("LD_PRELOAD", ""):
        # Only the clock is faked: libfaketime would also shift the times
        # that stat tells by each process's own offset, so that two runs
        # saw one file's time differently (a copy's mark would never match).
        faked["NO_FAKE_STAT"] = "1"
    return faked


def plain_env(env=None, ticks=None):
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **faked_clock()}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "HOME", "WINEPREFIX", "TMPDIR", "TZ"):
        if key in os.environ:
            base_env[key] = os.environ[key]
    base_env.update(env or {})
    if ticks is not None:
        base_env["ROTATION_TEST_TICKS"] = ticks
    return base_env


def without_preloads():
    """The environment with no preloaded library, which could open a file of
    its own into a standard stream that a test has closed."""
    env = plain_env()
    env.pop("LD_PRELOAD", None)
    return env


def plain_command(program, ticks=None, user=None):
    if ticks is not None and not program.endswith("-hooked"):
        program += "-hooked"
    command = [program_for(program, user)]
    if RUNNER:
        command.insert(0, reachable(RUNNER, user))
    return command


def run_without_terminal(program, folder, env=None, user=None, ticks=None, preexec=None,
                         **options):
    """A run with no controlling terminal (or console), as from a scheduler."""
    def as_user():
        if preexec is not None:
            preexec()
        if user is not None:
            os.setgid(user)
            os.setuid(user)

    _need_user(user)
    options.setdefault("stdin", subprocess.DEVNULL)
    if "stdout" not in options and "stderr" not in options:
        options["capture_output"] = True
    # Without a function to call in the child, the process is spawned rather
    # than forked from the whole test: quicker, side by side especially.
    done = subprocess.run(plain_command(program, ticks, user), cwd=folder,
                          start_new_session=True, env=plain_env(env, ticks), timeout=120,
                          preexec_fn=as_user if preexec or user is not None else None, **options)
    return done


def wine_available():
    return bool(WINE_RUN) and shutil.which("wine") is not None


def run_batch_file(folder, name, env=None):
    """Runs a command file with the Windows shell, as its users do."""
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for key in ("HOME", "WINEPREFIX", "TMPDIR"):
        if key in os.environ:
            base_env[key] = os.environ[key]
    base_env.update(env or {})
    return subprocess.run([WINE_RUN, "cmd", "/c", name], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, env=base_env, timeout=120)


def feed_pipe(path, data):
    """Hands `data` to the next pass that opens the named pipe at `path`.

    The pass that takes it may stop reading early and close before the data
    is all written; a new pipe takes the old one's name first, so that the
    pass after it never reads the rest."""
    # Opening the pipe returns once a pass has opened it too.
    with open(path, "wb") as pipe:
        fresh = path + ".next"
        os.mkfifo(fresh)
        os.replace(fresh, path)
        pipe.write(data)


# The system calls a process waits in while it opens a named pipe nobody
# writes to, where /proc shows them: the open of a file, or the wait on a
# pipe's handle for its writer (poll, ppoll).
_WAITING_CALLS = {"x86_64": {"257", "7", "271"}, "aarch64": {"56", "73"}}.get(os.uname().machine)


def wait_until_opening(pid, timeout=10):
    """Waits until the process waits to open a file, or for a named pipe's
    writer; after a fixed pause where /proc does not show it."""
    if _WAITING_CALLS is None or not os.path.exists(f"/proc/{pid}/syscall"):
        time.sleep(0.5)
        return
    def waiting():
        try:
            with open(f"/proc/{pid}/syscall") as f:
                return f.read().split()[0] in _WAITING_CALLS
        except (OSError, IndexError):
            return False

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        # Twice in a row: an open that does not wait is over by the second look.
        if waiting():
            time.sleep(0.005)
            if waiting():
                return
        time.sleep(0.005)
    raise AssertionError(f"process {pid} never waited to open a file")


def wait_until_stopped(process, timeout=10):
    """Waits until the process is stopped (SIGSTOP), as /proc shows it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{process.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.005)
    raise AssertionError("the program never stopped")


def chattr(test, flag, path):
    """Sets the attribute `flag` (a or i) on `path`, taken away again
    before the folder is removed; skips the test where the file system or
    the user may not."""
    done = subprocess.run(["chattr", "+" + flag, path], capture_output=True)
    if done.returncode != 0:
        test.skipTest("chattr +" + flag + " is refused here: " +
                      done.stderr.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["chattr", "-" + flag, path], capture_output=True)


def crlf_lines(*lines):
    return b"".join(line + b"\r\n" for line in lines)


FAKETIME_FILE = re.compile(r"^(?:sem\.)?faketime_(?:sem|shm)_(\d+)$")


def remove_stale_faketime_files():
    """libfaketime gives each process it is preloaded into a semaphore and a
    shared memory in /dev/shm, named by the process id, and removes them
    when the process ends; a process the tests kill leaves them behind.
    Those whose process is gone are removed, so that the tests leave
    nothing there for a later process of the same id to meet."""
    try:
        names = os.listdir("/dev/shm")
    except OSError:
        return
    for name in names:
        match = FAKETIME_FILE.match(name)
        if match is None:
            continue
        try:
            os.kill(int(match.group(1)), 0)
            continue
        except ProcessLookupError:
            pass
        except PermissionError:
            continue  # alive, another user's
        try:
            os.remove(os.path.join("/dev/shm", name))
        except OSError:
            pass


# How many rows of a table, or tests of an entry (ctest_entries.py), run at
# once: half the processors this process may use (CI pins its run to two),
# since ctest runs other entries beside.
_PROCESSORS = (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
               else os.cpu_count() or 2)
ROWS_AT_ONCE = max(2, min(6, _PROCESSORS // 2))


# What was recorded is a sound when their correlation is HEARD or more, and
# is not when it is NOT_HEARD or less.
HEARD = 0.95
NOT_HEARD = 0.3


class FolderTest(unittest.TestCase):
    """A test with a fresh folder of its own."""

    def assertHeardOnly(self, scores, drawn):
        """What was recorded is `drawn` and none of the other candidates,
        `scores` holding each one's correlation with it."""
        self.assertGreaterEqual(scores[drawn], HEARD, (drawn, scores))
        for name, score in scores.items():
            if name != drawn:
                self.assertLessEqual(score, NOT_HEARD, (drawn, scores))

    def setUp(self):
        end_with_test(self)
        self.folder = tempfile.mkdtemp(prefix="rotation-e2e-")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, True)
        if "faketime" in os.environ.get("LD_PRELOAD", ""):
            self.addCleanup(remove_stale_faketime_files)

    def each_row_at_once(self, rows, case):
        """Runs `case(folder, **row)` for every row, a few at a time, each in a
        fresh folder of its own under the test's; then tells each row's
        outcome as the subtest of a loop would, in the rows' order. A case
        may assert as a test does, but not open a subtest or change the
        test's own folder."""
        def one(row):
            folder = tempfile.mkdtemp(prefix="row-", dir=self.folder)
            os.chmod(folder, 0o755)
            case(folder, **row)

        with concurrent.futures.ThreadPoolExecutor(ROWS_AT_ONCE) as pool:
            outcomes = [pool.submit(one, row) for row in rows]
            for row, outcome in zip(rows, outcomes):
                with self.subTest(**row):
                    outcome.result()

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def path(self, name):
        return os.path.join(self.folder, name)

    def assertQuietStreams(self, result):
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, 0)
