"""The point of it all: the command file, run by the Windows shell, copies the
chosen sound over the target. Runs the Linux programs' output too, since the
file is meant for that shell."""

import os
import unittest

from harness import (FolderTest, crlf_lines, run_batch_file, run_without_terminal, slow,
                     wine_available)

SOUNDS = {b"a.wav": b"RIFF first sound", b"b.wav": b"RIFF second sound",
          b"c.wav": b"RIFF third sound"}


@slow
@unittest.skipUnless(wine_available(), "Wine is not installed")
class BatchFile(FolderTest):
    CASES = [
        # program, directory line, option line, where the target lands
        ("tonvale", b"", b"", "tonvale.wav"),
        ("tonvix", b"", b"quiet", "tonvix.wav"),
        ("tonvale", b"out\\", b"quiet", os.path.join("out", "tonvale.wav")),
    ]

    def test_the_chosen_sound_is_copied_over_the_target(self):
        for program, directory, option, target in self.CASES:
            with self.subTest(program=program, directory=directory, option=option):
                self.setUp()
                os.mkdir(self.path("out"))
                for name, data in SOUNDS.items():
                    self.write(name.decode(), data)
                self.write(target, b"the old target")
                self.write(program + ".dat", crlf_lines(*SOUNDS, b"end", directory, option))
                self.write(program + ".bat", b"@copy a.wav " + target.encode() + b"\r\n")
                for _ in range(2):
                    done = run_without_terminal(program, self.folder)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(self.path(program + ".bat"), "rb") as f:
                        line = f.read()
                    chosen = line.split(b" ")[1]
                    self.assertEqual(line.endswith(b" /Q\r\n"), option == b"quiet")
                    shell = run_batch_file(self.folder, program + ".bat")
                    self.assertEqual(shell.returncode, 0, shell.stdout + shell.stderr)
                    with open(self.path(target), "rb") as f:
                        self.assertEqual(f.read(), SOUNDS[chosen])
                    # The sounds themselves are never touched.
                    for name, data in SOUNDS.items():
                        with open(self.path(name.decode()), "rb") as f:
                            self.assertEqual(f.read(), data)


if __name__ == "__main__":
    unittest.main()
