"""The one folder that a test run's temporaries live in, made before the
first test and removed after the last one (ctest's fixture; see
tests/CMakeLists.txt). Every test gets it as TMPDIR: the tests' folders,
the sound servers' homes, the Wine prefix, the unit tests' folders.

  run_folder.py make FOLDER     a fresh FOLDER, ours alone to write; one
                                left by a run that was killed is removed
                                first, with what still runs in it
  run_folder.py remove FOLDER   ends what the run left running and removes
                                FOLDER

The folder is the user's own, others may pass through it (a test that runs
a program as the second user gives that user its own folder inside) but not
list or write it. A name that someone else holds is never used.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time


def own_folder(folder):
    try:
        held = os.lstat(folder)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(held.st_mode) or held.st_uid != os.geteuid():
        sys.exit(f"run_folder.py: {folder} exists and is not this user's folder: not used")
    return held


def _inside(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def _runs_in(pid, folder):
    """Whether the process works in `folder`, runs a program from it, or was
    given it as its TMPDIR."""
    for link in ("cwd", "exe"):
        try:
            if _inside(os.readlink(f"/proc/{pid}/{link}").removesuffix(" (deleted)"), folder):
                return True
        except OSError:
            pass
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"TMPDIR={folder}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def end_what_runs_in(folder):
    """Wine's server of the run's prefix, and every process left working in
    the folder (those of a test that ctest killed at its time limit)."""
    prefix = os.path.join(folder, f"rotation-wineprefix-{os.geteuid()}")
    if os.path.isdir(prefix) and shutil.which("wineserver"):
        # Wine finds its server's socket under TMPDIR: the run's.
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": prefix, "TMPDIR": folder},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
    if not os.path.isdir("/proc"):
        return
    for attempt in range(50):
        left = [int(pid) for pid in os.listdir("/proc")
                if pid.isdigit() and int(pid) != os.getpid() and _runs_in(pid, folder)]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


def remove(folder):
    if own_folder(folder) is None:
        return
    end_what_runs_in(folder)
    # A test that was killed may have left a file that cannot be removed
    # (chattr +i, +a) or a folder that may not be entered.
    if os.geteuid() == 0 and shutil.which("chattr"):
        subprocess.run(["chattr", "-R", "-i", "-a", folder], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    for top, folders, _ in os.walk(folder):
        for name in folders:
            path = os.path.join(top, name)
            if not os.path.islink(path):
                try:
                    os.chmod(path, 0o700)
                except OSError:
                    pass
    shutil.rmtree(folder, ignore_errors=True)
    if os.path.lexists(folder):
        sys.exit(f"run_folder.py: {folder} could not be removed whole")


def make(folder):
    if own_folder(folder) is not None:
        print(f"removing {folder}, left by an earlier run")
        remove(folder)
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    os.mkdir(folder, 0o700)  # fails, rather than takes it, if someone made it meanwhile
    os.chmod(folder, 0o711)
    print(f"the run's temporaries: {folder}")


def main(arguments):
    if len(arguments) != 2 or arguments[0] not in ("make", "remove"):
        print(__doc__, file=sys.stderr)
        return 2
    folder = os.path.abspath(arguments[1])
    (make if arguments[0] == "make" else remove)(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
