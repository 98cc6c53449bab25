"""Fails when a test class or method that this platform runs is covered by
no name that CMake registers: registered.py [--only MODULE] NAME..., each NAME
a module, a module.Class or a module.Class.method, as unittest takes them;
with --only, that module's tests alone are looked at."""

import glob
import importlib
import os
import sys
import unittest


def runs_here(item):
    return not getattr(item, "__unittest_skip__", False)


def main(arguments):
    only = None
    if arguments[:1] == ["--only"]:
        only, arguments = arguments[1], arguments[2:]
    covered = set(arguments)
    missing = []
    for path in sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "test_*.py"))):
        module = os.path.splitext(os.path.basename(path))[0]
        if only is not None and module != only:
            continue
        loaded = importlib.import_module(module)
        for name in sorted(dir(loaded)):
            cls = getattr(loaded, name)
            if not (isinstance(cls, type) and issubclass(cls, unittest.TestCase)) or \
                    cls.__module__ != module or not runs_here(cls):
                continue
            for method in sorted(m for m in dir(cls) if m.startswith("test")):
                if not runs_here(getattr(cls, method)):
                    continue
                names = {module, f"{module}.{name}", f"{module}.{name}.{method}"}
                if not names & covered:
                    missing.append(f"{module}.{name}.{method}")
    if missing:
        print("run by no registered test (tests/CMakeLists.txt):\n  " + "\n  ".join(missing))
        return 1
    print(f"every test that runs here is registered ({len(covered)} names)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
