"""The ctest entries of the end-to-end tests, made from the test modules
themselves, so that no test can be left out of them.

  ctest_entries.py list PLATFORM
      What tests/CMakeLists.txt registers: one entry a line, NAME, LABEL,
      the resource it shares (- for none), its time limit in seconds and
      the arguments to Python.
  ctest_entries.py run MODULE [CLASS...]
      Runs the tests of MODULE but for the classes named, which are entries
      of their own.
  ctest_entries.py only NAME
      Runs the tests NAME names (MODULE.CLASS or MODULE.CLASS.METHOD).
  Both run the tests a few at a time, each in a process forked from this
  one (a class with a setUpClass or tearDownClass of its own stays one
  run), and tell the runs in the tests' order. Both end with status 77,
  which ctest shows as a skip, when every test they ran was skipped (each
  says why in its output).
  ctest_entries.py check PLATFORM FILE
      Fails when FILE, the entries CMake registered, is no longer what the
      modules give: a test added since would run in no entry.

Every test_*.py beside this file is a module. It runs on both platforms,
"linux" and "windows" (the Windows programs under Wine), unless it names the
ones it runs on in PLATFORMS. On Linux a module is one entry; each class
marked slow (harness.slow) is one more, with the label slow, and each one
marked apart (harness.apart) one more without it, so that a long class
runs beside the rest of its module; the module's entry leaves them out.
On Windows each start of Wine takes a while, so every test method is an
entry of its own, and ctest runs them side by side; those of a slow class
carry the label. A class whose tests share something outside their
folders (harness.shares) names it, and ctest runs no two entries that
share one at the same time. An entry may take TIMEOUT seconds, or what its
class gives as ctest_timeout.
"""

import glob
import importlib
import os
import sys
import tempfile
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORMS = ("linux", "windows")
TIMEOUT = 600


def modules():
    return sorted(os.path.splitext(os.path.basename(path))[0]
                  for path in glob.glob(os.path.join(HERE, "test_*.py")))


def classes(module):
    """The test classes that the module itself defines, by name; those it
    imports are their own module's."""
    loaded = importlib.import_module(module)
    found = []
    for name in sorted(dir(loaded)):
        cls = getattr(loaded, name)
        if isinstance(cls, type) and issubclass(cls, unittest.TestCase) and \
                cls.__module__ == module and unittest.TestLoader().getTestCaseNames(cls):
            found.append(cls)
    return loaded, found


def entries(platform):
    """(name, label, shared resource, time limit, arguments) of every entry,
    in a stable order."""
    if platform not in PLATFORMS:
        sys.exit(f"ctest_entries.py: unknown platform {platform!r}, not one of {PLATFORMS}")
    made = []
    for module in modules():
        loaded, found = classes(module)
        runs_on = getattr(loaded, "PLATFORMS", PLATFORMS)
        unknown = set(runs_on) - set(PLATFORMS)
        if unknown:
            sys.exit(f"ctest_entries.py: {module}.PLATFORMS names {sorted(unknown)}")
        if platform not in runs_on:
            continue
        if platform == "windows":
            for cls in found:
                label = "slow" if getattr(cls, "slow", False) else "-"
                for method in unittest.TestLoader().getTestCaseNames(cls):
                    name = f"{module}.{cls.__name__}.{method}"
                    made.append((name, label, shared(cls), limit(cls),
                                 ["ctest_entries.py", "only", name]))
            continue
        slow = [cls for cls in found if getattr(cls, "slow", False)]
        apart = [cls for cls in found if getattr(cls, "apart", False) and cls not in slow]
        rest = [cls for cls in found if cls not in slow and cls not in apart]
        if rest:
            resources = sorted({shared(cls) for cls in rest} - {"-"})
            made.append((module, "-", ",".join(resources) or "-", max(map(limit, rest)),
                         ["ctest_entries.py", "run", module,
                          *(cls.__name__ for cls in slow + apart)]))
        for cls in apart + slow:
            name = f"{module}.{cls.__name__}"
            made.append((name, "slow" if cls in slow else "-", shared(cls), limit(cls),
                         ["ctest_entries.py", "only", name]))
    return made


def shared(cls):
    resource = getattr(cls, "shares", "-")
    if not resource or any(c in resource for c in " ,;"):
        sys.exit(f"ctest_entries.py: {cls.__module__}.{cls.__name__} shares {resource!r}:"
                 " one word, please")
    return resource


def limit(cls):
    return int(getattr(cls, "ctest_timeout", TIMEOUT))


def listing(platform):
    return "".join(f"{name} {label} {resource} {seconds} {' '.join(arguments)}\n"
                   for name, label, resource, seconds, arguments in entries(platform))


SKIPPED = 77  # ctest's SKIP_RETURN_CODE for these entries (tests/CMakeLists.txt)


def outcome(names):
    suite = unittest.TestLoader().loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A test counts as skipped when it is skipped whole, not one of its subtests.
    whole = {test.id() for test, _ in result.skipped if not hasattr(test, "test_case")}
    return SKIPPED if result.testsRun and len(whole) == result.testsRun else 0


def flattened(suite):
    for each in suite:
        if isinstance(each, unittest.TestSuite):
            yield from flattened(each)
        else:
            yield each


def shares_a_class_setup(cls):
    return any(getattr(cls, hook).__func__ is not getattr(unittest.TestCase, hook).__func__
               for hook in ("setUpClass", "tearDownClass"))


def cases(names):
    """The tests that NAMES name, in their order, as the runs they need: each
    test one, but for a class that sets up once for all its tests, which is
    one whole."""
    found = []
    for test in flattened(unittest.TestLoader().loadTestsFromNames(names)):
        cls = type(test)
        if shares_a_class_setup(cls) and found and found[-1][0] is cls:
            found[-1][1].append(test.id())
        else:
            found.append((cls, [test.id()]))
    return [ids for _, ids in found]


def outcomes_side_by_side(names):
    """outcome(NAMES), its tests run a few at a time, each in a process of its
    own forked from this one, so that an entry's waits and its programs'
    starts overlap; their reports follow in the tests' order."""
    runs = cases(names)
    if len(runs) < 2 or not hasattr(os, "fork"):
        return outcome(names)
    import harness
    logs = [tempfile.TemporaryFile() for _ in runs]
    statuses = {}
    started = {}
    told = 0
    sys.stdout.flush()
    sys.stderr.flush()
    while told < len(runs):
        while len(started) < harness.ROWS_AT_ONCE and len(statuses) + len(started) < len(runs):
            index = len(statuses) + len(started)
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    harness.in_a_forked_run()
                    os.dup2(logs[index].fileno(), 1)
                    os.dup2(logs[index].fileno(), 2)
                    status = outcome(runs[index])
                    harness.end_processes(harness.descendants())
                except BaseException:
                    traceback.print_exc()
                finally:
                    sys.stdout.flush()
                    sys.stderr.flush()
                    os._exit(status)
            started[pid] = index
        pid, status = os.wait()
        if pid not in started:
            continue  # an orphan of a test's, adopted
        statuses[started.pop(pid)] = os.waitstatus_to_exitcode(status)
        while told in statuses:
            logs[told].seek(0)
            sys.stderr.buffer.write(logs[told].read())
            sys.stderr.flush()
            logs[told].close()
            told += 1
    codes = [statuses[index] for index in range(len(runs))]
    if any(code not in (0, SKIPPED) for code in codes):
        return 1
    return SKIPPED if all(code == SKIPPED for code in codes) else 0


def run(module, excluded):
    _, found = classes(module)
    return outcomes_side_by_side([f"{module}.{cls.__name__}" for cls in found
                                  if cls.__name__ not in excluded])


def check(platform, registered):
    with open(registered, encoding="utf-8") as f:
        then = f.read()
    now = listing(platform)
    if now != then:
        gone = sorted(set(then.splitlines()) - set(now.splitlines()))
        new = sorted(set(now.splitlines()) - set(then.splitlines()))
        print("the tests changed since CMake registered them; cmake --build (or a new"
              " cmake --preset) registers them again")
        for line in gone:
            print("  registered, no longer made: " + line)
        for line in new:
            print("  made, not registered:       " + line)
        return 1
    print(f"every test is in a registered entry ({len(now.splitlines())} entries)")
    return 0


def main(arguments):
    sys.path.insert(0, HERE)
    command = arguments[:1]
    if command == ["list"] and len(arguments) == 2:
        sys.stdout.write(listing(arguments[1]))
        return 0
    if command == ["run"] and len(arguments) >= 2:
        return run(arguments[1], arguments[2:])
    if command == ["only"] and len(arguments) == 2:
        return outcomes_side_by_side(arguments[1:])
    if command == ["check"] and len(arguments) == 3:
        return check(arguments[1], arguments[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
