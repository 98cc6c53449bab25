"""The README's tables of error numbers and locations match the code's header."""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


class ErrorTables(unittest.TestCase):
    def setUp(self):
        self.header = read("src", "errors.h")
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
        body = self.header[self.header.index("enum class ErrorLocation"):]
        locations = [int(n) for n in re.findall(r"^\s+\w+ = (\d+),", body, re.M)]
        self.assertEqual(locations, list(range(1, len(locations) + 1)))
        self.assertEqual(self.table_after("Location"), locations)

    def test_every_error_number_is_explained(self):
        body = self.header[self.header.index("namespace ErrorNumber"):self.header.index("enum class")]
        numbers = sorted(int(n) for n in re.findall(r"= (\d+);", body))
        self.assertEqual(self.table_after("Error"), numbers)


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


if __name__ == "__main__":
    unittest.main()
