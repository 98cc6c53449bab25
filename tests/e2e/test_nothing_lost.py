"""Nothing lost, whatever happens: the command file is whole after a kill, a
full disk, a size limit or runs side by side, and every run ends with
status 0 and writes only where it means to."""

import concurrent.futures
import os
import errno
import random
import re
import resource
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import (CRLF, ENDING_SIGNALS, POLL_FAULT_LIB, PROGRAMS, RUNNER, FolderTest, chattr,
                     crlf_lines, drawn_position, give, ordinary_user, feed_pipe, pcm_wav, plain_command,
                     plain_env, read_folder,
                     report, run_without_terminal, signalled_env, slow, tick_script,
                     without_core_dumps)

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

OLD = b"@copy old.wav tonvale.wav /Q\r\n"
LONGER_OLD = b"@copy a-much-longer-old-name.wav tonvale.wav /Q\r\n"
TEN = [b"sound%d.wav" % i for i in range(10)]
QUIET_TEN = crlf_lines(*TEN, b"end", b"", b"quiet")
WHOLE_LINE = re.compile(rb"@copy sound\d\.wav tonvale\.wav /Q\r\n\Z")
# What tick 1 draws from the ten.
TICK1 = TEN[drawn_position(1, len(TEN)) - 1]
TICK1_LINE = b"@copy " + TICK1 + b" tonvale.wav /Q"
NOBODY = 65534


def names(folder):
    return sorted(os.listdir(folder))


def sound_workers():
    """The processors tonlist may use: one worker for each, at most."""
    return len(os.sched_getaffinity(0))


@unittest.skipIf(RUNNER, "POSIX processes and signals")
class Replacement(FolderTest):
    def setUp(self):
        super().setUp()
        self.write("tonvale.dat", QUIET_TEN)
        self.write("tonvale.bat", OLD)

    def read_command_file(self):
        with open(self.path("tonvale.bat"), "rb") as f:
            return f.read()

    def test_parallel_runs_each_leave_one_whole_line(self):
        starts = random.Random(7)
        scripts = [[tick_script(starts.randrange(1_500_000)) for _ in range(100)] for _ in range(8)]
        problems = []
        torn = []
        done = threading.Event()

        def runs(script):
            for ticks in script:
                result = run_without_terminal("tonvale", self.folder, ticks=ticks)
                if (result.returncode, result.stdout, result.stderr) != (0, b"", b""):
                    problems.append((result.returncode, result.stderr))

        def reader():
            seen = 0
            while not done.is_set() or seen == 0:
                line = self.read_command_file()
                seen += 1
                if line != OLD and not WHOLE_LINE.match(line):
                    torn.append(line)

        watcher = threading.Thread(target=reader)
        watcher.start()
        workers = [threading.Thread(target=runs, args=(script,)) for script in scripts]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        done.set()
        watcher.join()
        self.assertEqual(problems, [])
        self.assertEqual(torn, [])
        self.assertTrue(WHOLE_LINE.match(self.read_command_file()))
        self.assertEqual(names(self.folder), ["tonvale.bat", "tonvale.dat"])

    @unittest.skipUnless(shutil.which("strace"), "strace holds the run at its first write")
    def test_a_run_killed_before_its_writes_leaves_the_old_line(self):
        # strace delays the first write, that of the line into the new file,
        # by ten seconds; the run is killed while it waits.
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                   "-e", "inject=write:delay_enter=10000000", *plain_command("tonvale", "1")]
        process = subprocess.Popen(command, cwd=self.folder, env=plain_env(ticks="1"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(names(self.folder)) < 3:
            time.sleep(0.01)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        self.assertEqual(len(names(self.folder)), 3, "the new file was never made")
        self.assertEqual(self.read_command_file(), OLD)

        # The next run is as any other.
        done = run_without_terminal("tonvale", self.folder, ticks="1")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(self.read_command_file(), TICK1_LINE + CRLF)

    def test_a_file_size_limit_stops_the_write_and_keeps_the_old_line(self):
        def no_file_growth():
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

        done = run_without_terminal("tonvale", self.folder, preexec=no_file_growth)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, CRLF + report(61, 16))
        self.assertEqual(self.read_command_file(), OLD)
        self.assertEqual(names(self.folder), ["tonvale.bat", "tonvale.dat"])

    def test_room_for_the_line_but_not_its_line_end_stops_at_the_line_end(self):
        # The line's room is taken at its write, the line end's at its own.
        for limit, location in ((len(TICK1_LINE) - 1, 16), (len(TICK1_LINE), 17),
                                (len(TICK1_LINE) + 1, 17)):
            with self.subTest(limit=limit):
                self.write("tonvale.bat", OLD)

                def limited(limit=limit):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                done = run_without_terminal("tonvale", self.folder, ticks="1", preexec=limited)
                self.assertEqual((done.returncode, done.stderr), (0, CRLF + report(61, location)))
                self.assertEqual(self.read_command_file(), OLD)
                self.assertEqual(names(self.folder), ["tonvale.bat", "tonvale.dat"])
        done = run_without_terminal("tonvale", self.folder, ticks="1")
        self.assertEqual(self.read_command_file(), TICK1_LINE + CRLF)

    # case, old line, how the command file lies, user, file-size limit,
    # report, line afterwards, rewritten in place (the same file)
    SETUPS = [
        ("a second hard link", OLD, "hard link", None, None, None, TICK1_LINE + CRLF, True),
        ("a symbolic link", OLD, "symbolic link", None, None, None, TICK1_LINE + CRLF, False),
        ("a shorter line in place", b"@copy a-much-longer-old-name.wav tonvale.wav /Q\r\n",
         "hard link", None, None, None, TICK1_LINE + CRLF, True),
        ("a hard link under a size limit", OLD, "hard link", None, 0, (61, 16), OLD, True),
        ("a symbolic link under a size limit", OLD, "symbolic link", None, 0, (61, 16), OLD, True),
        ("a folder that takes no new file", OLD, "read-only folder", ordinary_user(), None, None,
         TICK1_LINE + CRLF, True),
        ("another user's file in a sticky folder", OLD, "sticky folder", NOBODY, None, None,
         TICK1_LINE + CRLF, True),
        ("root's run on a user's file", OLD, "owned by nobody", None, None, None,
         TICK1_LINE + CRLF, False),
        # A folder that may only grow takes a new file but lets none be
        # renamed or removed: seen before one is made, never left behind.
        ("a folder that may only grow", OLD, "append-only folder", None, None, None,
         TICK1_LINE + CRLF, True),
        ("a longer line in a folder that may only grow", b"@copy x.wav t\r\n",
         "append-only folder", None, None, None, TICK1_LINE + CRLF, True),
        ("a folder that may only grow under a size limit", OLD, "append-only folder", None, 0,
         (61, 16), OLD, True),
        # No write bit is read-only for root too: never written, in place or not.
        ("no write bit, root's run too", OLD, "no write bit", None, None, (75, 15), OLD, True),
    ]

    def test_real_setups(self):
        for case, old, how, user, limit, stop, after, in_place in self.SETUPS:
            with self.subTest(case=case):
                self.setUp()
                self.write("tonvale.bat", old)
                real = self.path("tonvale.bat")
                if how == "hard link":
                    os.link(real, self.path("other.bat"))
                elif how == "symbolic link":
                    os.mkdir(self.path("real"))
                    real = self.path("real/tonvale.bat")
                    os.rename(self.path("tonvale.bat"), real)
                    os.symlink("real/tonvale.bat", self.path("tonvale.bat"))
                elif how == "read-only folder":
                    # Its owner may write the command file, not the folder.
                    os.chmod(real, 0o666)
                    os.chmod(self.folder, 0o555)
                    self.addCleanup(os.chmod, self.folder, 0o755)
                elif how == "sticky folder":
                    # As in /tmp: nobody may write root's file, not rename over it.
                    os.chmod(real, 0o666)
                    os.chmod(self.folder, 0o1777)
                elif how == "owned by nobody":
                    give(real, NOBODY)
                    os.chmod(real, 0o640)
                elif how == "no write bit":
                    os.chmod(real, 0o444)
                elif how == "append-only folder":
                    chattr(self, "a", self.folder)
                status_before = os.stat(real)
                names_before = names(self.folder)

                def size_limit():
                    if limit is not None:
                        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                done = run_without_terminal("tonvale", self.folder, user=user, ticks="1",
                                            preexec=size_limit)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, b"" if stop is None else CRLF + report(*stop))
                self.assertEqual(names(self.folder), names_before)
                with open(real, "rb") as f:
                    self.assertEqual(f.read(), after)
                status_after = os.stat(real)
                self.assertEqual(status_after.st_ino == status_before.st_ino, in_place)
                self.assertEqual((status_after.st_mode, status_after.st_uid, status_after.st_gid),
                                 (status_before.st_mode, status_before.st_uid, status_before.st_gid))
                if how == "symbolic link":
                    self.assertTrue(os.path.islink(self.path("tonvale.bat")))
                if stop is not None and how != "no write bit":
                    # What was left stops no later run.
                    done = run_without_terminal("tonvale", self.folder, ticks="1")
                    self.assertEqual((done.returncode, done.stderr), (0, b""))

    def test_a_failure_to_set_the_permission_bits_keeps_the_old_file(self):
        os.chmod(self.path("tonvale.bat"), 0o640)
        done = run_without_terminal("tonvale", self.folder, ticks="1",
                                    env={"ROTATION_TEST_FAULT": f"chmod:1:{errno.EIO}"})
        self.assertEqual((done.returncode, done.stderr), (0, CRLF + report(72, 15)))
        self.assertEqual(self.read_command_file(), OLD)
        self.assertEqual(os.stat(self.path("tonvale.bat")).st_mode & 0o7777, 0o640)
        self.assertEqual(names(self.folder), ["tonvale.bat", "tonvale.dat"])

    def test_a_signal_while_the_new_file_exists_removes_it(self):
        # The run and toncopy, each signalled just after their new file was
        # made: the run at the room it takes, toncopy at its first write.
        # Every signal that ends the program removes it first.
        without_core_dumps(self)
        self.write("b.wav", SOUND_NEW)
        runs = (("tonvale", OLD, "reserve"), ("toncopy", b"@copy b.wav tonvale.wav\r\n", "write"))
        for program, command_file, call in runs:
            for sig in [*ENDING_SIGNALS, signal.SIGINT]:
                with self.subTest(program=program, signal=int(sig)):
                    self.write("tonvale.bat", command_file)
                    self.write("tonvale.wav", SOUND_OLD)
                    before = names(self.folder)
                    command = (plain_command("tonvale", "1") if program == "tonvale"
                               else [PROGRAMS["toncopy-hooked"]])
                    done = subprocess.run(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                                          env=plain_env(signalled_env({"ROTATION_TEST_FAULT":
                                                                       f"{call}:1:sig{int(sig)}"}),
                                                        "1"),
                                          capture_output=True, timeout=60)
                    self.assertEqual(names(self.folder), before)
                    with open(self.path("tonvale.wav"), "rb") as f:
                        self.assertEqual(f.read(), SOUND_OLD)
                    if program == "tonvale" and sig == signal.SIGINT:
                        # Ctrl+C is the break key: recorded, and the run goes on.
                        self.assertEqual(done.returncode, 0)
                        self.assertEqual(self.read_command_file(), TICK1_LINE + CRLF)
                    else:
                        self.assertEqual(done.returncode, -sig)
                        self.assertEqual(self.read_command_file(), command_file)

    def test_closed_standard_streams_never_receive_the_report(self):
        # With 0, 1 and 2 closed, the command file could take number 2 and
        # the report would be written into it. A second link makes the run
        # write in place, which keeps what reached the file: the old line
        # where the new one failed, the new line where the close failed, and
        # never anything else.
        os.link(self.path("tonvale.bat"), self.path("real.bat"))

        def close_streams():
            for fd in (0, 1, 2):
                os.close(fd)

        # In place the line and its line end go in one write; the fourth
        # close is that of the file rewritten.
        for fault, first_line in (("write:1:28", OLD), ("close:4:5", TICK1_LINE + CRLF)):
            with self.subTest(fault=fault):
                self.write("real.bat", OLD)
                done = subprocess.run(plain_command("tonvale", "1"), cwd=self.folder,
                                      env=plain_env({"ROTATION_TEST_FAULT": fault}, "1"),
                                      preexec_fn=close_streams, start_new_session=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 0)
                with open(self.path("real.bat"), "rb") as f:
                    content = f.read()
                self.assertTrue(content.startswith(first_line), content)
                self.assertNotIn(b"Error", content)

    def test_a_closed_pipe_as_standard_error_ends_with_status_0(self):
        self.write("tonvale.dat", crlf_lines(*TEN, b"end", b"", b""))
        for program, ticks in (("tonvale", None), ("tonvale", "1")):
            with self.subTest(ticks=ticks):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    done = run_without_terminal(program, self.folder, ticks=ticks, stderr=write_end,
                                                stdout=subprocess.DEVNULL)
                finally:
                    os.close(write_end)
                self.assertEqual(done.returncode, 0)
                self.assertTrue(re.match(rb"@copy sound\d\.wav tonvale\.wav\r\n\Z",
                                         self.read_command_file()))


# What each call is made to meet in turn: an I/O error, a full disk, an
# interruption (made again, never reported), a refusal, and SIGTERM at that
# very call.
FAULTS = [("EIO", str(errno.EIO)), ("ENOSPC", str(errno.ENOSPC)), ("EINTR", str(errno.EINTR)),
          ("EACCES", str(errno.EACCES)), ("SIGTERM", "term")]
# The sound pipeline meets a want of memory as well.
SOUND_FAULTS = FAULTS + [("ENOMEM", str(errno.ENOMEM))]
REPORT = re.compile(rb"\r\nError \d+  at pgm-ctr: \d+ \Z")
SOUND_OLD = pcm_wav(b"the old sound")
SOUND_NEW = pcm_wav(bytes(range(256)) * 600)  # three blocks of toncopy's
SOUND_LONGER_OLD = pcm_wav(b"the old sound, longer than the new one " * 6000)
# In place, the signals that end a program from outside wait until the
# rewrite is whole; SIGKILL cannot be held.
HELD_SIGNALS = [(name, f"sig{int(getattr(signal, name))}")
                for name in ("SIGHUP", "SIGQUIT", "SIGINT", "SIGKILL")]


@slow
@unittest.skipIf(RUNNER, "POSIX processes and signals")
class EveryCallFails(FolderTest):
    """Each call the program makes fails in turn, or is where SIGTERM comes,
    in the manner of SQLite's I/O error tests: after every one the files are
    old or new, never half, and nothing is left behind."""

    def calls_of(self, command, env):
        trace = os.path.join(self.folder + ".calls")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        done = subprocess.run(command, cwd=self.folder, env={**env, "ROTATION_TEST_CALLS": trace},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        with open(trace) as f:
            calls = f.read().splitlines()
        os.remove(trace)
        return calls

    def sweep(self, command, env, lay_out, check, expect_new=(), faults=FAULTS, bound=60):
        """Runs `command` once for every call and fault; returns the counts.
        Names in `expect_new` may appear; no other name may. `check` is
        given the fault, the run, and the call made to meet it. A run that
        has not ended after `bound` seconds is a violation: it hangs."""
        lay_out()
        calls = self.calls_of(command, env)
        # A trace that works: the shortest run swept, tonlist refusing a
        # hard-linked list, makes five calls.
        self.assertGreaterEqual(len(calls), 5)
        violations = []
        for number, call in enumerate(calls, start=1):
            for name, code in faults:
                lay_out()
                before = sorted(os.listdir(self.folder))
                try:
                    done = subprocess.run(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                                          env={**env, "ROTATION_TEST_FAULT": f"*:{number}:{code}"},
                                          capture_output=True, timeout=bound)
                except subprocess.TimeoutExpired:
                    violations.append(f"call {number} ({call}), {name}: no end within {bound} s")
                    continue
                problems = check(name, done, call)
                after = sorted(set(os.listdir(self.folder)) - set(expect_new))
                if after != sorted(set(before) - set(expect_new)):
                    problems.append(f"names {sorted(os.listdir(self.folder))}")
                violations += [f"call {number} ({call}), {name}: {p}" for p in problems]
        return len(calls), len(calls) * len(faults), violations

    def sweep_side_by_side(self, command, env, lay_out, check, expect_new=(), bound=60, faults=FAULTS):
        """The sweep, each run in a folder of its own and several at a time,
        for programs that wait on something else (a sound server): lay_out
        and check take the folder."""
        first = os.path.join(self.folder, "trace")
        os.mkdir(first)
        lay_out(first)
        trace = first + ".calls"
        done = subprocess.run(command, cwd=first, env={**env, "ROTATION_TEST_CALLS": trace},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=bound)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        with open(trace) as f:
            calls = f.read().splitlines()
        self.assertGreaterEqual(len(calls), 5)

        def one(number, call, name, code):
            folder = os.path.join(self.folder, f"{number}-{name}")
            os.mkdir(folder)
            lay_out(folder)
            before = sorted(os.listdir(folder))
            try:
                done = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL,
                                      env={**env, "ROTATION_TEST_FAULT": f"*:{number}:{code}"},
                                      capture_output=True, timeout=bound)
            except subprocess.TimeoutExpired:
                return [f"call {number} ({call}), {name}: no end within {bound} s"]
            problems = check(name, done, folder)
            after = sorted(set(os.listdir(folder)) - set(expect_new))
            if after != sorted(set(before) - set(expect_new)):
                problems.append(f"names {sorted(os.listdir(folder))}")
            shutil.rmtree(folder, True)
            return [f"call {number} ({call}), {name}: {p}" for p in problems]

        runs = [(number, call, name, code) for number, call in enumerate(calls, start=1)
                for name, code in faults]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            violations = [v for found in pool.map(lambda run: one(*run), runs) for v in found]
        return len(calls), len(runs), violations

    def test_a_run_of_tonvale(self):
        command = plain_command("tonvale", "1")
        env = plain_env(ticks="1")
        new_line = TICK1_LINE + CRLF
        for setup in ("replaced", "in place", "in place, a longer old line",
                      "in place, an old file of more than one write"):
            with self.subTest(setup=setup):
                # The longest: an old line padded by a cut that never came.
                old = LONGER_OLD if setup.endswith("longer old line") else \
                    OLD + b" " * 9000 if setup.endswith("one write") else OLD

                def lay_out():
                    for name in os.listdir(self.folder):
                        os.remove(self.path(name))
                    self.write("tonvale.dat", QUIET_TEN)
                    self.write("tonvale.bat", old)
                    if setup.startswith("in place"):
                        os.link(self.path("tonvale.bat"), self.path("other.bat"))
                        for name in (*TEN, old.split(b" ")[1]):
                            self.write(name.decode(), pcm_wav(name))

                def check(fault, done, call):
                    problems = []
                    expected_status = -signal.SIGTERM if fault == "SIGTERM" else 0
                    if done.returncode != expected_status:
                        problems.append(f"status {done.returncode}")
                    if done.stdout or (done.stderr and not REPORT.match(done.stderr)):
                        problems.append(f"output {done.stdout!r} {done.stderr!r}")
                    if fault == "EINTR" and done.stderr:
                        problems.append("an interruption was reported")
                    with open(self.path("tonvale.dat"), "rb") as f:
                        if f.read() != QUIET_TEN:
                            problems.append("the list changed")
                    with open(self.path("tonvale.bat"), "rb") as f:
                        content = f.read()
                    if fault == "EINTR" and content != new_line:
                        problems.append(f"after an interruption {content!r}")
                    if setup == "replaced" and content not in (OLD, new_line):
                        problems.append(f"command file {content!r}")
                    if setup.startswith("in place"):
                        problems += self.carried_out_as_reported(fault, done, content, old,
                                                                 new_line)
                        # Whole enough that the next run goes on.
                        nxt = run_without_terminal("tonvale", self.folder, ticks=tick_script(1))
                        if (nxt.returncode, nxt.stderr) != (0, b"") or not content:
                            problems.append(f"the next run after {content!r}: {nxt.stderr!r}")
                    return problems

                calls, faults, violations = self.sweep(command, env, lay_out, check,
                                                       expect_new={"tonvale.wav"})
                print(f"\ntonvale, {setup}: {calls} calls swept, {faults} faults, "
                      f"{len(violations)} violations")
                self.assertEqual(violations, [])

    def carried_out_as_reported(self, fault, done, content, old, new_line):
        """In place, what the file holds is what the run's report says, and
        toncopy carries it out: no report, or one at the close (18, the cut
        and flush), leaves the new line, padded with blanks up to the old
        length where the cut did not come; a report before the line reached
        the file (15, 16) leaves the old line. Killed, either."""
        problems = []
        stop = re.search(rb"at pgm-ctr: (\d+) ", done.stderr)
        location = int(stop.group(1)) if stop else None
        padded = new_line + b" " * max(0, len(old) - len(new_line))
        if fault == "SIGTERM":
            expected = (old, new_line, padded)
        elif location is None or location == 18:
            expected = (new_line, padded) if location == 18 else (new_line,)
        else:
            expected = (old,)
        if content not in expected:
            problems.append(f"after {done.stderr!r} the file holds {content!r}")
        copied = subprocess.run([PROGRAMS["toncopy"]], cwd=self.folder, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        source = content.split(b" ")[1] if content.startswith(b"@copy ") else b""
        target = read_folder(self.folder).get("tonvale.wav")
        if (copied.returncode, copied.stderr) != (0, b"") or target != pcm_wav(source):
            problems.append(f"toncopy after {content!r}: {copied.returncode} {copied.stderr!r}")
        return problems

    def test_a_run_of_toncopy(self):
        # Replaced, the target is old or new whatever comes. In place (it has
        # a second hard link, so a new file cannot take its place), the new
        # sound is written over the start of the old one and the file cut
        # last: a failure part way leaves the new sound's start and the old
        # sound's rest, and says so; never anything else.
        # An ending signal there waits until the new sound is whole and cut;
        # only SIGKILL can leave it part way.
        command = [PROGRAMS["toncopy-hooked"]]
        env = plain_env()
        without_core_dumps(self)
        # setup, the old target, the faults met
        setups = [("replaced", SOUND_OLD, FAULTS),
                  ("in place", SOUND_OLD, FAULTS + HELD_SIGNALS),
                  ("in place, a longer old sound", SOUND_LONGER_OLD, FAULTS + HELD_SIGNALS)]
        for setup, old, faults in setups:
            with self.subTest(setup=setup):
                in_place = setup.startswith("in place")

                def lay_out():
                    for name in os.listdir(self.folder):
                        os.remove(self.path(name))
                    self.write("tonvale.bat", b"@copy b.wav tonvale.wav\r\n")
                    self.write("b.wav", SOUND_NEW)
                    self.write("tonvale.wav", old)
                    if in_place:
                        os.link(self.path("tonvale.wav"), self.path("other.wav"))

                def part_way(target):
                    if not in_place:
                        return False
                    written = next(n for n in range(len(target), -1, -1)
                                   if target[:n] == SOUND_NEW[:n])
                    return written > 0 and target[written:] == old[written:]

                def check(fault, done, call):
                    problems = []
                    with open(self.path("tonvale.wav"), "rb") as f:
                        target = f.read()
                    with open(self.path("b.wav"), "rb") as f:
                        if f.read() != SOUND_NEW:
                            problems.append("the source changed")
                    if in_place:
                        with open(self.path("other.wav"), "rb") as f:
                            if f.read() != target:
                                problems.append("the target was not rewritten in place")
                    if fault.startswith("SIG"):
                        if done.returncode != -getattr(signal, fault):
                            problems.append(f"status {done.returncode}")
                        if target not in (old, SOUND_NEW) and \
                                not (fault == "SIGKILL" and part_way(target)):
                            problems.append("a target neither old nor new"
                                            + (" nor part way" if fault == "SIGKILL" else ""))
                    elif done.returncode == 0:
                        if target != SOUND_NEW or done.stdout != b"copied b.wav over tonvale.wav\n":
                            problems.append(f"success without the copy: {done.stdout!r}")
                    elif done.returncode == 1:
                        lines = done.stderr.decode().splitlines()
                        if fault == "EINTR":
                            problems.append(f"an interruption was reported: {lines}")
                        if (len(lines) == 1 and
                                lines[0].startswith("toncopy: cannot write to standard output") and
                                lines[0].endswith("; the copy is done")):
                            # The report is lost, never the copy: it says so.
                            if target != SOUND_NEW:
                                problems.append("the copy was said to be done, and is not")
                            return problems
                        if len(lines) != 1 or not lines[0].startswith("toncopy: tonvale.bat: "):
                            problems.append(f"message {lines}")
                        # In place, a failure after the cut leaves the new
                        # sound whole, as yet perhaps not on the disk.
                        if target != old and not part_way(target) and \
                                not (in_place and target == SOUND_NEW):
                            problems.append("a failure changed the target")
                        if lines and lines[-1].endswith("; the target is unchanged") and \
                                target != old:
                            problems.append("the target was said to be unchanged, and is not")
                    else:
                        problems.append(f"status {done.returncode}")
                    return problems

                calls, swept, violations = self.sweep(command, env, lay_out, check, faults=faults)
                print(f"\ntoncopy, {setup}: {calls} calls swept, {swept} faults, "
                      f"{len(violations)} violations")
                self.assertEqual(violations, [], "\n".join(violations[:20]))

    def test_a_run_of_tonlist(self):
        # A list of two hard links, replaced with --force: never in place,
        # so a failure leaves the old list whole, a success a new file of its
        # own; the command file it writes is whole or absent.
        env = plain_env()
        old_list = crlf_lines(b"old.wav", b"older.wav", b"end", b"", b"")
        new_list = crlf_lines(b"a.wav", b"b.wav", b"end", b"", b"")
        for setup, command in (("a new folder", [PROGRAMS["tonlist-hooked"]]),
                               ("a list replaced", [PROGRAMS["tonlist-hooked"], "--force"]),
                               ("a hard-linked list", [PROGRAMS["tonlist-hooked"], "--force"])):
            with self.subTest(setup=setup):
                def lay_out():
                    for name in os.listdir(self.folder):
                        os.remove(self.path(name))
                    self.write("a.wav", SOUND_OLD)
                    self.write("b.wav", SOUND_NEW)
                    if setup != "a new folder":
                        self.write("tonvale.dat", old_list)
                    if setup == "a hard-linked list":
                        os.link(self.path("tonvale.dat"), self.path("other.dat"))

                def check(fault, done, call):
                    problems = []
                    files = read_folder(self.folder)
                    listed = files.get("tonvale.dat")
                    old = None if setup == "a new folder" else old_list
                    if setup == "a hard-linked list":
                        # Refused whatever comes: a list is never torn.
                        if listed != old_list or files.get("other.dat") != old_list:
                            problems.append(f"the linked list changed: {listed!r}")
                        if "tonvale.bat" in files:
                            problems.append("a command file without a list")
                        if done.returncode == 0:
                            problems.append("success")
                        return problems
                    if fault == "SIGTERM":
                        if done.returncode != -signal.SIGTERM:
                            problems.append(f"status {done.returncode}")
                    elif done.returncode == 0:
                        if fault == "EINTR" and done.stderr:
                            problems.append(f"an interruption was reported: {done.stderr!r}")
                        if listed != new_list or files.get("tonvale.bat") != \
                                b"@copy none tonvale.wav\r\n":
                            problems.append(f"success without the files: {sorted(files)}")
                    elif done.returncode == 1:
                        if fault == "EINTR":
                            problems.append(f"an interruption was reported: {done.stderr!r}")
                        if not done.stderr.startswith(b"tonlist: "):
                            problems.append(f"message {done.stderr!r}")
                    else:
                        problems.append(f"status {done.returncode}")
                    if listed not in (old, new_list):
                        problems.append(f"the list is {listed!r}")
                    if files.get("tonvale.bat") not in (None, b"@copy none tonvale.wav\r\n"):
                        problems.append(f"the command file is {files.get('tonvale.bat')!r}")
                    for name in ("a.wav", "b.wav"):
                        if files.get(name) != (SOUND_OLD if name == "a.wav" else SOUND_NEW):
                            problems.append(f"{name} changed")
                    return problems

                calls, faults, violations = self.sweep(command, env, lay_out, check,
                                                       expect_new={"tonvale.dat", "tonvale.bat"})
                print(f"\ntonlist, {setup}: {calls} calls swept, {faults} faults, "
                      f"{len(violations)} violations")
                self.assertEqual(violations, [])

    def test_a_conversion_of_tonlist_on_its_workers(self):
        # Sounds converted side by side on the pool: whatever call fails, in
        # whichever worker, or wherever SIGTERM comes, each copy is whole or
        # absent, nothing listed is not whole, no new file of a copy is
        # left, and every run ends.
        for index, name in enumerate(("a.flac", "b.flac", "c.flac", "d.flac")):
            subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", self.path(name), "synth", "0.2", "sine",
                            str(300 + 100 * index)], check=True)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", self.path("my song.wav"), "synth",
                        "0.2", "sine", "900"], check=True)
        self.sweep_conversion([PROGRAMS["tonlist-hooked"], "--convert"],
                              ["a.wav", "b.wav", "c.wav", "d.wav", "my_song.wav"])

    def test_a_long_sound_made_on_spans(self):
        # One long sound whose workers decode, measure and write its spans
        # side by side, each into its own part of the copy (the header last),
        # leveled: its samples written as decoded, read back and written
        # again with the gain. Whatever call fails, the copy is whole or
        # absent and nothing of it is left.
        subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", self.path("long.flac"), "synth",
                        "10", "pinknoise", "gain", "-20"], check=True)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", self.path("a.wav"), "synth", "0.3",
                        "sine", "500"], check=True)
        self.sweep_conversion([PROGRAMS["tonlist-hooked"], "--convert", "--level"], ["a-16bit.wav", "long.wav"],
                              plain=False)

    def sweep_conversion(self, command, expected, plain=True):
        """The sweep of `command` over the sounds in the folder (and a plain
        WAV, with `plain`), which makes the copies `expected`."""
        stock = read_folder(self.folder)
        if plain:
            stock["plain.wav"] = SOUND_OLD
        for name in list(stock):
            if name != "plain.wav":
                os.remove(self.path(name))
        env = plain_env()

        def lay_out(folder):
            # A copy's mark records when its source last changed: the same
            # time in every folder makes the same copies.
            for name, data in stock.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                os.utime(os.path.join(folder, name), ns=(1_700_000_000_123_456_789,) * 2)

        clean = os.path.join(self.folder, "clean")
        os.mkdir(clean)
        lay_out(clean)
        done = subprocess.run(command, cwd=clean, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        made = {name: data for name, data in read_folder(clean).items() if name not in stock}
        copies = {name: data for name, data in made.items() if not name.startswith("tonvale.")}
        self.assertEqual(sorted(copies), expected)

        def check(fault, done, folder):
            problems = []
            files = read_folder(folder)
            for name, data in stock.items():
                if files.get(name) != data:
                    problems.append(f"{name} changed")
            for name, data in copies.items():
                if name in files and files[name] != data:
                    problems.append(f"{name} is not whole")
            listed = files.get("tonvale.dat")
            if listed is not None:
                entries = listed.split(b"\r\n")
                entries = entries[:entries.index(b"end")] if b"end" in entries else None
                if entries is None or listed != crlf_lines(*entries, b"end", b"", b""):
                    problems.append(f"the list is {listed!r}")
                for entry in entries or []:
                    name = entry.decode()
                    if files.get(name) != copies.get(name, stock.get(name)):
                        problems.append(f"{name} is listed and not whole")
            if fault == "SIGTERM":
                if done.returncode != -signal.SIGTERM:
                    problems.append(f"status {done.returncode}")
            elif done.returncode == 0:
                if listed is None or files.get("tonvale.bat") != b"@copy none tonvale.wav\r\n":
                    problems.append("success without the files")
            elif done.returncode != 1:
                problems.append(f"status {done.returncode}")
            if fault == "EINTR" and (done.returncode, files) != (0, {**stock, **made}):
                problems.append(f"an interruption changed the outcome: {done.returncode} {done.stdout[-300:]!r}")
            for line in done.stderr.splitlines():
                if not line.startswith(b"tonlist: "):
                    problems.append(f"message {line!r}")
            return problems

        calls, faults, violations = self.sweep_side_by_side(command, env, lay_out, check, expect_new=set(made),
                                                            faults=SOUND_FAULTS)
        shown = " ".join(["tonlist", *command[1:]])
        print(f"\n{shown}, {min(sound_workers(), len(copies))} workers: {calls} calls swept, "
              f"{faults} faults, {len(violations)} violations")
        self.assertEqual(violations, [], "\n".join(violations[:20]))

    @unittest.skipUnless(shutil.which("pulseaudio"), "a real sound server plays what toncopy copies")
    def test_a_play_of_toncopy(self):
        # toncopy --play through a real PulseAudio: whatever fails, the run
        # ends, its status tells whether the copy was done and played, and
        # the target is old or new as its message says.
        from test_sound import PulseAudio
        pulse = PulseAudio()
        self.addCleanup(pulse.end)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", self.path("b.wav"), "synth",
                        "0.2", "sine", "440"], check=True)  # long enough to be heard
        sound = read_folder(self.folder)["b.wav"]
        os.remove(self.path("b.wav"))
        command = [PROGRAMS["toncopy-hooked"], "--play"]
        env = plain_env(pulse.env)

        def lay_out(folder):
            for name, data in (("tonvale.bat", b"@copy b.wav tonvale.wav\r\n"), ("b.wav", sound),
                               ("tonvale.wav", SOUND_OLD)):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)

        def check(fault, done, folder):
            problems = []
            files = read_folder(folder)
            target = files.get("tonvale.wav")
            if files.get("b.wav") != sound:
                problems.append("the source changed")
            if target not in (SOUND_OLD, sound):
                problems.append("the target is neither old nor new")
            if fault == "SIGTERM":
                if done.returncode != -signal.SIGTERM:
                    problems.append(f"status {done.returncode}")
            elif done.returncode == 0:
                if target != sound or done.stdout != b"copied b.wav over tonvale.wav\n":
                    problems.append(f"success without the copy: {done.stdout!r}")
            elif done.returncode == 1:
                lines = done.stderr.decode().splitlines()
                if fault == "EINTR":
                    problems.append(f"an interruption was reported: {lines}")
                if len(lines) != 1 or not lines[0].startswith("toncopy: "):
                    problems.append(f"message {lines}")
                elif lines[0].endswith("; the copy is done") != (target == sound):
                    problems.append(f"the message says otherwise: {lines[0]}")
            else:
                problems.append(f"status {done.returncode}")
            return problems

        calls, faults, violations = self.sweep_side_by_side(command, env, lay_out, check, bound=30,
                                                            faults=SOUND_FAULTS)
        print(f"\ntoncopy --play: {calls} calls swept, {faults} faults, {len(violations)} violations")
        self.assertEqual(violations, [], "\n".join(violations[:20]))

    @unittest.skipUnless(shutil.which("pulseaudio") and POLL_FAULT_LIB,
                         "a real sound server, and the preloaded poll fault")
    def test_a_play_whose_sound_client_meets_a_failing_poll_ends_within_its_bound(self):
        # The sound client's main loop stops at a failing poll, after which
        # its open may wait for ever: whichever of its first polls fails,
        # toncopy --play ends within the play's bound, says why, and the copy
        # is done.
        from test_sound import PulseAudio
        pulse = PulseAudio()
        self.addCleanup(pulse.end)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", self.path("b.wav"), "synth",
                        "0.1", "sine", "440"], check=True)
        sound = read_folder(self.folder)["b.wav"]
        os.remove(self.path("b.wav"))
        # The server's wait, the sound's own bound and the room to say so.
        bound = 10 + (10 + 0.1 * 1.1) + 5
        env = plain_env(pulse.env)
        env["LD_PRELOAD"] = " ".join(filter(None, [POLL_FAULT_LIB, env.get("LD_PRELOAD")]))
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")

        def one(call):
            folder = os.path.join(self.folder, f"poll{call}")
            os.mkdir(folder)
            for name, data in (("tonvale.bat", b"@copy b.wav tonvale.wav\r\n"), ("b.wav", sound),
                               ("tonvale.wav", SOUND_OLD)):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            started = time.monotonic()
            try:
                done = subprocess.run([PROGRAMS["toncopy"], "--play"], cwd=folder,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=bound + 30,
                                      env={**env, "ROTATION_TEST_POLL_FAULT": f"{call}:{errno.EIO}"})
            except subprocess.TimeoutExpired:
                return "hung", [f"poll {call}: no end within {bound + 30:g} s"]
            elapsed = time.monotonic() - started
            problems = []
            if elapsed > bound + 5:
                problems.append(f"poll {call}: ended after {elapsed:.1f} s")
            if read_folder(folder).get("tonvale.wav") != sound:
                problems.append(f"poll {call}: the copy is not done")
            if done.stdout != b"copied b.wav over tonvale.wav\n":
                problems.append(f"poll {call}: {done.stdout!r}")
            if done.returncode == 1:
                if not re.fullmatch(rb'toncopy: tonvale.bat: cannot play the target "tonvale.wav": '
                                    rb"[^\n]+; the copy is done\n", done.stderr):
                    problems.append(f"poll {call}: {done.stderr!r}")
            elif (done.returncode, done.stderr) != (0, b""):
                problems.append(f"poll {call}: status {done.returncode} {done.stderr!r}")
            outcome = "played" if done.returncode == 0 else done.stderr.decode().split(": ", 3)[-1]
            return outcome, problems

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(one, range(1, 9)))
        print("\ntoncopy --play, a poll of the sound client failing: " +
              "; ".join(f"poll {n}: {outcome.strip()}" for n, (outcome, _) in enumerate(results, 1)))
        violations = [p for _, problems in results for p in problems]
        self.assertEqual(violations, [], "\n".join(violations))

    def test_a_run_of_toncheck(self):
        # toncheck writes nothing, whatever fails, and says so when it
        # cannot tell.
        command = [PROGRAMS["toncheck-hooked"]]
        env = plain_env()

        def lay_out():
            for name in os.listdir(self.folder):
                os.remove(self.path(name))
            self.write("tonvale.dat", crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""))
            self.write("tonvale.bat", OLD)
            self.write("a.wav", SOUND_OLD)
            self.write("b.wav", SOUND_NEW)

        def check(fault, done, call):
            problems = []
            files = read_folder(self.folder)
            if files != {"tonvale.dat": crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""),
                         "tonvale.bat": OLD, "a.wav": SOUND_OLD, "b.wav": SOUND_NEW}:
                problems.append("a file changed")
            if fault == "SIGTERM":
                if done.returncode != -signal.SIGTERM:
                    problems.append(f"status {done.returncode}")
            elif fault == "EINTR" and done.returncode != 0:
                problems.append(f"an interruption was reported: {done.stdout[-200:]!r}")
            elif done.returncode not in (0, 1):
                problems.append(f"status {done.returncode}")
            elif call in FORMAT_READS and fault != "EINTR" and (
                    done.returncode != 1 or b"cannot be read: " not in done.stdout):
                # A sound's first bytes that cannot be read are never a pass.
                problems.append(f"a failed format read: status {done.returncode}")
            return problems

        # The format reads: each sound's header, opened and read.
        FORMAT_READS = {f"{kind}@{name}" for kind in ("open", "read") for name in ("a.wav", "b.wav")}
        calls, faults, violations = self.sweep(
            command, env, lay_out, check,
            faults=FAULTS + [("EMFILE", str(errno.EMFILE)), ("ENOMEM", str(errno.ENOMEM))])
        self.assertTrue(FORMAT_READS <= set(self.calls_of(command, env)))
        print(f"\ntoncheck: {calls} calls swept, {faults} faults, {len(violations)} violations")
        self.assertEqual(violations, [])


@unittest.skipIf(RUNNER, "a Linux file system of its own")
class FullDisk(FolderTest):
    """A real full disk: a small tmpfs, filled up."""

    def setUp(self):
        super().setUp()
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=755", "tmpfs",
                               self.disk], capture_output=True)
        if done.returncode != 0:
            self.skipTest("no small file system can be mounted here (it needs root): "
                          + done.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", self.disk])

    def on_disk(self, name):
        return os.path.join(self.disk, name)

    def fill(self):
        fd = os.open(self.on_disk("filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as error:
            self.assertEqual(error.errno, errno.ENOSPC)
        finally:
            os.close(fd)

    def test_the_rotation_goes_on_and_a_copy_changes_nothing(self):
        for name in TEN:
            with open(self.on_disk(name.decode()), "wb") as f:
                f.write(b"sound " * 100)
        for name, data in (("tonvale.dat", QUIET_TEN), ("tonvale.bat", OLD),
                           ("tonvale.wav", b"the old sound")):
            with open(self.on_disk(name), "wb") as f:
                f.write(data)
        self.fill()
        before = names(self.disk)
        # Overwriting the old line needs no new room.
        done = run_without_terminal("tonvale", self.disk, ticks="1")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        with open(self.on_disk("tonvale.bat"), "rb") as f:
            self.assertEqual(f.read(), TICK1_LINE + CRLF)
        # A new file finds no room: the copy goes where the old sound's
        # room is, as the run's own rewrite does, its room taken first.
        done = subprocess.run([PROGRAMS["toncopy"]], cwd=self.disk, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        with open(self.on_disk("tonvale.wav"), "rb") as f:
            self.assertEqual(f.read(), b"sound " * 100)
        self.assertEqual(names(self.disk), before)
        # A sound that needs more room than there is: toncopy says so and
        # leaves the old one whole.
        with open(self.on_disk("sound9.wav"), "ab") as f:
            try:
                f.write(b"more " * 20000)
            except OSError:
                pass
        subprocess.run(["truncate", "-s", "200000", self.on_disk("sound9.wav")], check=True)
        with open(self.on_disk("tonvale.bat"), "wb") as f:
            f.write(b"@copy sound9.wav tonvale.wav\r\n")
        done = subprocess.run([PROGRAMS["toncopy"]], cwd=self.disk, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(done.returncode, 1)
        # The message names the call that met the full disk, on the file it
        # was made on: the target, rewritten in place for want of room.
        self.assertRegex(done.stderr, rb"^toncopy: tonvale.bat: cannot write the target: "
                                      rb"fallocate \"tonvale.wav\": No space left on device; "
                                      rb"the target is unchanged\n\Z")
        with open(self.on_disk("tonvale.wav"), "rb") as f:
            self.assertEqual(f.read(), b"sound " * 100)
        self.assertEqual(names(self.disk), before)


@unittest.skipIf(RUNNER, "a named pipe stands in for a list that changes")
class ListReplacedDuringTheRun(FolderTest):
    """A named pipe as the list file hands each pass the list as it stands then."""

    def feed(self, *versions):
        for data in versions:
            feed_pipe(self.path("tonvale.dat"), data)

    def test_a_pipe_whose_writer_came_and_went_is_read_not_waited_on(self):
        # The writer opened the pipe (another reader held it), wrote a
        # whole list and went before the run opened it: what it wrote is
        # there to read, and no writer will come again. A list of one entry
        # ends the run after the count pass.
        os.mkfifo(self.path("tonvale.dat"))
        self.write("tonvale.bat", b"@copy x.wav tonvale.wav /Q\r\n")
        holder = os.open(self.path("tonvale.dat"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, holder)
        writer = os.open(self.path("tonvale.dat"), os.O_WRONLY)
        os.write(writer, crlf_lines(b"only.wav", b"end", b"", b"quiet"))
        os.close(writer)
        done = subprocess.run(plain_command("tonvale", "1"), cwd=self.folder, env=plain_env(ticks="1"),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        with open(self.path("tonvale.bat"), "rb") as f:
            self.assertEqual(f.read(), b"@copy x.wav tonvale.wav /Q\r\n")

    def test_the_passes_never_take_what_is_no_entry(self):
        # A previous choice equal to what tick 1 draws makes the run check
        # the whole list, too.
        shorter = crlf_lines(b"sound0.wav", b"end", b"", b"quiet")
        cases = [
            # previous choice, what each pass after the count pass reads, location
            (b"@copy x.wav tonvale.wav /Q\r\n", [shorter], 10),
            (TICK1_LINE + CRLF, [QUIET_TEN, crlf_lines(TICK1, b"end", b"", b"quiet")], 13),
        ]
        for old, later, location in cases:
            with self.subTest(location=location):
                self.setUp()
                os.mkfifo(self.path("tonvale.dat"))
                self.write("tonvale.bat", old)
                process = subprocess.Popen(plain_command("tonvale", "1"), cwd=self.folder,
                                           env=plain_env(ticks="1"), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           start_new_session=True)
                self.addCleanup(process.kill)
                feeder = threading.Thread(target=self.feed, args=(QUIET_TEN, *later),
                                          daemon=True)
                feeder.start()
                stdout, stderr = process.communicate(timeout=60)
                feeder.join(10)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(stdout, b"")
                self.assertEqual(stderr, CRLF + report(62, location))
                with open(self.path("tonvale.bat"), "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(names(self.folder), ["tonvale.bat", "tonvale.dat"])


if __name__ == "__main__":
    unittest.main()
