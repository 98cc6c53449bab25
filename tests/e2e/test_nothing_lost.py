"""Nothing lost, whatever happens: the command file is whole after a kill, a
full disk, a size limit or runs side by side, and every run ends with
status 0 and writes only where it means to."""

import os
import random
import re
import resource
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import (CRLF, RUNNER, FolderTest, crlf_lines, drawn_position, feed_pipe,
                     plain_command, plain_env, report, run_without_terminal, tick_script)

OLD = b"@copy old.wav tonvale.wav /Q\r\n"
TEN = [b"sound%d.wav" % i for i in range(10)]
QUIET_TEN = crlf_lines(*TEN, b"end", b"", b"quiet")
WHOLE_LINE = re.compile(rb"@copy sound\d\.wav tonvale\.wav /Q\r\n\Z")
# What tick 1 draws from the ten.
TICK1 = TEN[drawn_position(1, len(TEN)) - 1]
TICK1_LINE = b"@copy " + TICK1 + b" tonvale.wav /Q"
NOBODY = 65534


def names(folder):
    return sorted(os.listdir(folder))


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

    def test_where_no_new_file_can_be_placed_the_file_is_rewritten_in_place(self):
        cases = ["symbolic link", "several links", "folder that takes no new file"]
        for case in cases:
            with self.subTest(case=case):
                self.setUp()
                user = None
                if case == "symbolic link":
                    os.rename(self.path("tonvale.bat"), self.path("real.bat"))
                    os.symlink("real.bat", self.path("tonvale.bat"))
                elif case == "several links":
                    os.link(self.path("tonvale.bat"), self.path("real.bat"))
                else:
                    # Its owner may write the command file, not the folder.
                    os.chmod(self.path("tonvale.bat"), 0o666)
                    os.chmod(self.folder, 0o555)
                    self.addCleanup(os.chmod, self.folder, 0o755)
                    user = NOBODY
                before = names(self.folder)
                done = run_without_terminal("tonvale", self.folder, user=user)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(names(self.folder), before)
                self.assertTrue(WHOLE_LINE.match(self.read_command_file()))
                if case == "symbolic link":
                    self.assertTrue(os.path.islink(self.path("tonvale.bat")))
                if case != "folder that takes no new file":
                    with open(self.path("real.bat"), "rb") as f:
                        self.assertEqual(f.read(), self.read_command_file())

    def test_closed_standard_streams_never_receive_the_report(self):
        # With 0, 1 and 2 closed, the command file could take number 2 and
        # the report would be written into it. A second link makes the run
        # write in place, which keeps what reached the file: the old line
        # where the new one failed, the new line where its line end or the
        # close failed, and never anything else.
        os.link(self.path("tonvale.bat"), self.path("real.bat"))

        def close_streams():
            for fd in (0, 1, 2):
                os.close(fd)

        # The first write puts the line end at its final place, the second
        # writes the line, the third its line end again.
        for fault, first_line in (("write:2:28", OLD), ("write:3:28", TICK1_LINE + CRLF),
                                  ("close:4:5", TICK1_LINE + CRLF)):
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


@unittest.skipIf(RUNNER, "a named pipe stands in for a list that changes")
class ListReplacedDuringTheRun(FolderTest):
    """A named pipe as the list file hands each pass the list as it stands then."""

    def feed(self, *versions):
        for data in versions:
            feed_pipe(self.path("tonvale.dat"), data)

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
