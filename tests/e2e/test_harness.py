"""What the suite promises whoever runs it: no terminal of theirs reached,
no process left running, every temporary in the run's one folder, which
the fixture makes afresh and removes whole."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

from harness import FolderTest, give, may_switch_users

PLATFORMS = ("linux",)

RUN_FOLDER_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                               "run_folder.py")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until_gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    return not alive(pid)


class NoTerminal(unittest.TestCase):
    def test_the_tests_have_no_terminal_and_nothing_to_read(self):
        # A program that opens its controlling terminal finds none.
        with self.assertRaises(OSError):
            os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
        self.assertFalse(os.isatty(0))
        self.assertEqual(os.read(0, 1), b"")


class Temporaries(FolderTest):
    def test_every_temporary_lies_in_the_runs_folder(self):
        run = os.environ.get("TMPDIR", "")
        self.assertTrue(os.path.basename(run).startswith("rotation-tests-"), run)
        self.assertEqual(tempfile.gettempdir(), run)
        self.assertEqual(os.path.dirname(self.folder), run)

    def test_the_fixture_makes_the_folder_afresh_and_removes_it_with_what_runs_there(self):
        folder = self.path("run")
        make = [sys.executable, "-B", RUN_FOLDER_TOOL, "make", folder]
        remove = [sys.executable, "-B", RUN_FOLDER_TOOL, "remove", folder]
        self.assertEqual(subprocess.run(make, capture_output=True).returncode, 0)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o711)
        with open(os.path.join(folder, "left"), "w") as f:
            f.write("by a run that was killed")
        # Made again: what the last run left is gone.
        self.assertEqual(subprocess.run(make, capture_output=True).returncode, 0)
        self.assertEqual(os.listdir(folder), [])
        # A process that works there, in a session of its own, is ended.
        os.mkdir(os.path.join(folder, "inside"))
        stray = subprocess.Popen(["sleep", "600"], cwd=os.path.join(folder, "inside"),
                                 start_new_session=True)
        self.addCleanup(lambda: (stray.kill(), stray.wait()))
        self.assertEqual(subprocess.run(remove, capture_output=True).returncode, 0)
        self.assertFalse(os.path.lexists(folder))
        stray.wait(10)
        self.assertEqual(stray.returncode, -9)

    def test_a_name_someone_else_holds_is_never_used(self):
        held = self.path("held")
        os.mkdir(held)
        os.symlink(held, self.path("link"))
        for name in ("link", "file"):
            with self.subTest(name=name):
                if name == "file":
                    self.write("file", b"")
                done = subprocess.run([sys.executable, "-B", RUN_FOLDER_TOOL, "make", self.path(name)],
                                      capture_output=True)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(b"is not this user's folder", done.stderr)
        self.assertTrue(os.path.isdir(held))
        if may_switch_users():
            with self.subTest(name="another user's folder"):
                give(held, 65534)
                done = subprocess.run([sys.executable, "-B", RUN_FOLDER_TOOL, "remove", held],
                                      capture_output=True)
                self.assertNotEqual(done.returncode, 0)
                self.assertTrue(os.path.isdir(held))


class Processes(unittest.TestCase):
    def test_what_a_test_leaves_running_ends_with_it(self):
        # A test that starts a daemon (one that leaves its parent and its
        # session) and a program it never waits for.
        started = {}

        class Leaves(FolderTest):
            def test_it(self):
                daemon = subprocess.run(
                    ["sh", "-c", "setsid sleep 600 >/dev/null 2>&1 < /dev/null & echo $!"],
                    capture_output=True, text=True, check=True)
                started["daemon"] = int(daemon.stdout)
                started["child"] = subprocess.Popen(["sleep", "600"]).pid
                self.assertTrue(alive(started["daemon"]) and alive(started["child"]))

        result = unittest.TestResult()
        unittest.TestLoader().loadTestsFromTestCase(Leaves).run(result)
        self.assertTrue(result.wasSuccessful(), result.failures + result.errors)
        for what, pid in started.items():
            with self.subTest(what):
                self.assertTrue(wait_until_gone(pid), f"{what} {pid} still runs")


if __name__ == "__main__":
    unittest.main()
