"""The documents hold what the programs do: tonvale(1)'s tables of error
numbers and locations are the code's header's, the README's first commands
are the ones CI runs and do what it says, its quick start is on the first
screen, the recipes of the guide do what they say, and every link between
the documents leads somewhere."""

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


# The documents a reader follows from the README.
DOCUMENTS = ("README.md", "docs/guide.md", "docs/design.md", "docs/windows.md",
             "docs/building.md")

# The README's quick start: its commands, in order, on the first screen.
QUICK_START = ["sudo cmake --install build --prefix /usr/local",
               "tonlist --convert --seconds 8 --level ~/songs",
               "cd ~/songs && tonvale && toncopy --play tonvale.bat",
               "tonlogin on systemd ~/songs",
               "toncheck ~/songs"]
SCREEN = 24


def prose(text):
    """The lines of a Markdown text outside its blocks of code."""
    inside = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            inside = not inside
            yield ""
        else:
            yield "" if inside else line


def anchor(heading):
    """The name GitHub gives a heading's anchor."""
    kept = "".join(c for c in heading.strip().lower() if c.isalnum() or c in " -_")
    return kept.replace(" ", "-")


class ErrorTables(unittest.TestCase):
    """tonvale(1) holds the tables a user looks a report up in."""

    def setUp(self):
        self.numbers = read("src", "errors.h")
        self.locations = read("src", "step_result.h")
        self.page = read("man", "tonvale.1.in")

    def table_after(self, introduction):
        """The numbers of the manual's list that follows the line starting so."""
        lines = self.page.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith(introduction))
        end = next(i for i in range(start, len(lines)) if lines[i] == ".El")
        return [int(line.split()[1]) for line in lines[start:end] if line.startswith(".It ")]

    def test_every_location_is_listed_in_run_order(self):
        body = self.locations[self.locations.index("enum class ErrorLocation"):]
        locations = [int(n) for n in re.findall(r"^\s+\w+ = (\d+),", body, re.M)]
        self.assertEqual(locations, list(range(1, len(locations) + 1)))
        self.assertEqual(self.table_after("The error locations"), locations)

    def test_every_error_number_is_explained(self):
        body = self.numbers[self.numbers.index("namespace ErrorNumber"):self.numbers.index("}  // namespace ErrorNumber")]
        numbers = sorted(int(n) for n in re.findall(r"= (\d+);", body))
        self.assertEqual(self.table_after("The error numbers"), numbers)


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


class Layout(unittest.TestCase):
    def test_the_readme_is_short_and_its_quick_start_on_the_first_screen(self):
        lines = read("README.md").splitlines()
        self.assertLessEqual(len(lines), 350)
        start = lines.index("## Quick start")
        opening = lines.index("```sh", start)
        closing = lines.index("```", opening + 1)
        self.assertLessEqual(closing + 1, SCREEN, "the quick start ends past the first screen")
        commands = [line.split("  #")[0].strip() for line in lines[opening + 1:closing]]
        self.assertEqual(commands, QUICK_START)
        # It installs what the README's first command built.
        self.assertIn(" -B build ", first_commands()[0])

    def test_paragraphs_are_short(self):
        for name in DOCUMENTS:
            run = 0
            for number, line in enumerate(prose(read(name)), 1):
                item = line.lstrip().startswith(("- ", "* ")) or line.lstrip()[:3].rstrip(".").isdigit()
                if not line.strip() or line.startswith(("|", "#")) or item:
                    run = 0 if not item else 1
                    continue
                run += 1
                with self.subTest(document=name, line=number):
                    self.assertLessEqual(run, 10, f"{name}: a paragraph of more than 10 lines at {number}")

    def test_every_link_between_the_documents_leads_somewhere(self):
        for name in DOCUMENTS:
            text = "\n".join(prose(read(name)))
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, fragment = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                with self.subTest(document=name, link=target):
                    self.assertTrue(os.path.exists(os.path.join(ROOT, linked)), target)
                    if fragment and linked.endswith(".md"):
                        headings = [anchor(line.lstrip("#")) for line in prose(read(linked))
                                    if line.startswith("#")]
                        self.assertIn(fragment, headings)

    def test_every_manual_page_names_the_readme_where_the_install_put_it(self):
        for page in ("tonvale", "toncheck", "toncopy", "tonlist", "tonlogin", "tonwake"):
            with self.subTest(page):
                self.assertRegex(read("man", page + ".1.in"), r"(?m)^\.Pa @ROTATION_README@ [.,]$")

    def test_the_readme_leaves_the_details_to_the_pages_that_hold_them(self):
        # One place for each fact: these are the manual pages'.
        readme = read("README.md")
        for fact in ("249 bytes", "WAVE_FORMAT_EXTENSIBLE", "protected_symlinks", "| Location |",
                     "| Error |"):
            with self.subTest(fact):
                self.assertNotIn(fact, readme)


class Recipes(unittest.TestCase):
    def test_the_systemd_unit_shown_is_the_one_verified(self):
        guide = read("docs", "guide.md")
        for name in ("tonvale.service", "tonvale.timer"):
            with self.subTest(name):
                self.assertIn("```ini\n" + read("examples", "systemd", name) + "```", guide)

    def test_no_recipe_names_a_fixed_install_directory_or_the_old_runner(self):
        for name in DOCUMENTS:
            with self.subTest(name):
                text = read(name)
                self.assertNotIn("ExecStart=/usr/bin", text)
                self.assertNotIn("run-command-file.sh", text)

    def test_every_install_into_the_system_is_run_as_root_and_one_at_a_time(self):
        for name in DOCUMENTS:
            text = read(name)
            blocks = re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)
            for block in blocks:
                lines = block.splitlines()
                with self.subTest(document=name, block=lines[0]):
                    for line in lines:
                        if re.search(r"cmake --install .*/usr|dpkg -i|apt install|apt-get install", line):
                            self.assertTrue(line.startswith("sudo "), line)
                    # The .deb and cmake --install are alternatives, never one sequence.
                    self.assertFalse("cmake --install" in block and re.search(r"dpkg -i|apt install", block),
                                     block)

    def test_every_recipe_run_at_a_login_plays_the_sound_drawn(self):
        # A login that only copies is silent: the profile's line and the
        # Startup folder's batch file play what they drew.
        profile = "(cd ~/sounds && tonvale && toncopy --play tonvale.bat) &"
        self.assertIn(profile, read("README.md"))
        self.assertIn(profile, read("docs", "guide.md"))
        self.assertIn("@toncopy.exe --play tonvale.bat", read("docs", "windows.md"))
        self.assertIn("toncopy --play tonvale.bat", read("man", "tonvale.1.in"))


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
        guide = read("docs", "guide.md")
        line = next(l for l in guide.splitlines() if l.startswith("0 * * * *") and ".log" in l)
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
