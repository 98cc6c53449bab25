"""The README's tables of error numbers and locations match the code's
header, its first commands are the ones CI runs and do what it says, and
its recipes do what it says."""

import json
import os
import re
import shutil
import subprocess
import unittest

from harness import BANNERS, CRLF, PROGRAMS, RUNNER, FolderTest, crlf_lines, plain_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


class ErrorTables(unittest.TestCase):
    def setUp(self):
        self.numbers = read("src", "errors.h")
        self.locations = read("src", "step_result.h")
        self.readme = read("README.md")

    def table_after(self, heading_cell):
        """First-column numbers of the README table whose header starts so."""
        lines = self.readme.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("| " + heading_cell + " |"))
        numbers = []
        for line in lines[start + 2:]:
            if not line.startswith("|"):
                break
            numbers.append(int(line.split("|")[1]))
        return numbers

    def test_every_location_is_listed_in_run_order(self):
        body = self.locations[self.locations.index("enum class ErrorLocation"):]
        locations = [int(n) for n in re.findall(r"^\s+\w+ = (\d+),", body, re.M)]
        self.assertEqual(locations, list(range(1, len(locations) + 1)))
        self.assertEqual(self.table_after("Location"), locations)

    def test_every_error_number_is_explained(self):
        body = self.numbers[self.numbers.index("namespace ErrorNumber"):self.numbers.index("}  // namespace ErrorNumber")]
        numbers = sorted(int(n) for n in re.findall(r"= (\d+);", body))
        self.assertEqual(self.table_after("Error"), numbers)


def first_commands():
    """The lines of the README's first block of commands."""
    readme = read("README.md")
    return readme[readme.index("```sh\n") + len("```sh\n"):].split("\n```", 1)[0].splitlines()


class FirstCommands(FolderTest):
    def test_ci_runs_them_word_for_word(self):
        ci = dict(re.findall(r"^(readme_\w+_command)='([^']*)'$", read(".ci", "run"), re.M))
        self.assertEqual(first_commands(),
                         [ci.get("readme_example_command"), ci.get("readme_test_command")])

    def test_every_preset_named_exists(self):
        presets = json.loads(read("CMakePresets.json"))
        kinds = {"cmake --preset": "configurePresets", "cmake --build --preset": "buildPresets",
                 "ctest --preset": "testPresets"}
        named = re.findall(r"(cmake --build --preset|cmake --preset|ctest --preset) ([\w-]+)",
                           read("README.md"))
        self.assertIn(("ctest --preset", "quick"), named)
        for kind, name in named:
            with self.subTest(kind=kind, name=name):
                self.assertIn(name, [preset["name"] for preset in presets[kinds[kind]]])

    @unittest.skipIf(RUNNER, "a command for Linux")
    def test_the_example_runs_in_a_folder_it_names_and_shows_its_command_file(self):
        building = "cmake -S . -B build && cmake --build build && "
        command = first_commands()[0]
        self.assertTrue(command.startswith(building), command)
        # The source tree as the command sees it, the build done.
        shutil.copytree(os.path.join(ROOT, "examples", "folder"), self.path("examples/folder"))
        os.mkdir(self.path("build"))
        os.symlink(PROGRAMS["tonvale"], self.path("build/tonvale"))
        with open(os.path.join(ROOT, "examples", "folder", "tonvale.bat"), "rb") as f:
            before = f.read()
        # Twice: the second run starts from a fresh copy too.
        for _ in range(2):
            done = subprocess.run(["sh", "-c", command[len(building):]], cwd=self.folder,
                                  env=plain_env(), stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=60)
            with open(self.path("build/example/tonvale.bat"), "rb") as f:
                written = f.read()
            self.assertEqual((done.returncode, done.stderr), (0, BANNERS["tonvale"] + CRLF))
            self.assertEqual(done.stdout, written)
            self.assertRegex(written, rb"^@copy (bell|chime|knock)\.wav tonvale\.wav\r\n$")
            self.assertNotEqual(written, before)


class Recipes(unittest.TestCase):
    def test_the_systemd_unit_shown_is_the_one_verified(self):
        readme = read("README.md")
        for name in ("tonvale.service", "tonvale.timer"):
            with self.subTest(name):
                self.assertIn("```ini\n" + read("examples", "systemd", name) + "```", readme)

    def test_no_recipe_names_a_fixed_install_directory_or_the_old_runner(self):
        readme = read("README.md")
        self.assertNotIn("ExecStart=/usr/bin", readme)
        self.assertNotIn("run-command-file.sh", readme)


@unittest.skipIf(RUNNER, "one table of options for both systems: read from the Linux programs")
class CompanionOptions(unittest.TestCase):
    def test_every_option_of_the_help_is_in_the_manual_and_the_readme(self):
        # An option added to a companion's table and its --help shows up in
        # its man page and in the README's table of the companions, or this
        # says which is missing.
        readme = read("README.md")
        # tonwake where the build made it (it needs libsystemd).
        programs = ("toncheck", "toncopy", "tonlist") + (("tonwake",) if PROGRAMS["tonwake"] else ())
        for program in programs:
            shown = subprocess.run([PROGRAMS[program], "--help"], capture_output=True,
                                   env=plain_env(), timeout=60).stdout.decode()
            options = re.findall(r"^  (--[a-z][a-z-]*)", shown, re.MULTILINE)
            self.assertTrue(options, shown)
            page = read("man", program + ".1.in")
            table = next(line for line in readme.splitlines() if line.startswith(f"| `{program} "))
            for option in options:
                with self.subTest(program=program, option=option):
                    # mandoc's Fl writes the first dash itself.
                    self.assertTrue("\\" + option[1:] in page, f"man/{program}.1.in lacks {option}")
                    if option not in ("--help", "--version"):
                        self.assertTrue(option in table, f"the README's line of {program} lacks {option}")


@unittest.skipIf(RUNNER, "a cron line for Linux")
class LogRecipe(FolderTest):
    def test_one_stamped_line_per_run_and_one_per_failed_copy(self):
        readme = read("README.md")
        line = next(l for l in readme.splitlines() if l.startswith("0 * * * *") and ".log" in l)
        # What cron would run: its own escapes undone, the folder this one.
        command = line[len("0 * * * * "):].replace("\\%", "%").replace('$HOME/sounds', self.folder)
        tools = self.path("bin")
        os.mkdir(tools)
        for name in ("tonvale", "toncopy"):
            os.symlink(PROGRAMS[name], os.path.join(tools, name))
        env = plain_env({"PATH": tools + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        self.write("a.wav", b"a")
        self.write("b.wav", b"b")
        runs = [
            # the list, the command file (None: absent), the lines a run adds
            (crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""), None,
             [r"tonvale: TonVale - random sound rotation +Error 53  at pgm-ctr: 6 ",
              r'toncopy: tonvale.bat: the command file does not exist']),
            (crlf_lines(b"a.wav", b"b.wav", b"end", b"", b""), b"@copy a.wav tonvale.wav\r\n",
             [r"tonvale: TonVale - random sound rotation +"]),
            (crlf_lines(b"a.wav", b"b.wav"), b"@copy b.wav tonvale.wav\r\n",
             [r"tonvale: +Error 62  at pgm-ctr: 2 "]),
            # The run must choose the missing one: never the one before.
            (crlf_lines(b"a.wav", b"gone.wav", b"end", b"", b"quiet"), b"@copy a.wav tonvale.wav\r\n",
             [r"tonvale: ", r'toncopy: tonvale.bat: the source "gone.wav" does not exist']),
        ]
        expected = []
        for listed, command_file, lines in runs:
            self.write("tonvale.dat", listed)
            if command_file is not None:
                self.write("tonvale.bat", command_file)
            done = subprocess.run(["sh", "-c", command], cwd=self.folder, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
            expected += lines
        with open(self.path("tonvale.log"), encoding="utf-8") as f:
            logged = f.read().splitlines()
        self.assertEqual(len(logged), len(expected), logged)
        for got, pattern in zip(logged, expected):
            self.assertRegex(got, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d " + pattern + "$")


if __name__ == "__main__":
    unittest.main()
