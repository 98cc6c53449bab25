#!/usr/bin/env python3
"""Speed and memory of Tonvale against the tools a user could use instead.

Builds Release, makes lists of 10, 10,000 and 1,000,000 entries, and for each
prints the median wall time and the peak resident memory of:
  - a quiet run of tonvale,
  - shuf -n 1 on the same list,
  - read_floor: the list read twice in 128-byte blocks and nothing else.
Then a run on a two-entry list whose previous choice is the first entry,
repeated, with the ratio of processor time to wall time (a spinning retry
would bring that ratio near 1).

Targets: at 1,000,000 entries tonvale within 1.3x of read_floor; its peak
memory the same within 0.5 MiB for 10 and for 1,000,000 entries; the retry's
processor-to-wall ratio below 0.1.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
LAUNCHER = os.path.join(BUILD, "spawn_measure")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "tonvale", "read_floor", "spawn_measure", "-j"],
                   check=True, stdout=subprocess.DEVNULL)


def measure(command, folder, runs, before=None):
    """Median wall seconds, peak RSS in KiB, total CPU and wall seconds."""
    walls, peak, cpu = [], 0, 0.0
    for _ in range(runs):
        if before:
            before()
        done = subprocess.run([LAUNCHER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"{command[0]} failed with status {done.returncode}")
        wall, rss, used = done.stdout.split()
        walls.append(float(wall))
        peak = max(peak, int(rss))
        cpu += float(used)
    return statistics.median(walls), peak, cpu, sum(walls)


def make_list(folder, count):
    with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
        for i in range(count):
            f.write(b"sound%07d.wav\r\n" % i)
        f.write(b"end\r\n\r\nquiet\r\n")


def previous_choice(folder, entry):
    """Sets the command file a run reads its previous choice from."""
    def write():
        with open(os.path.join(folder, "tonvale.bat"), "wb") as f:
            f.write(b"@copy " + entry + b" tonvale.wav /Q\r\n")
    return write


def main():
    build()
    tonvale = os.path.join(BUILD, "tonvale")
    floor = os.path.join(BUILD, "read_floor")
    work = tempfile.mkdtemp(prefix="tonvale-bench-")
    try:
        print(f"{'entries':>9} {'program':>10} {'median ms':>10} {'peak KiB':>9}")
        peaks = {}
        ratios = {}
        for count, runs in ((10, 51), (10_000, 31), (1_000_000, 11)):
            folder = os.path.join(work, str(count))
            os.mkdir(folder)
            make_list(folder, count)
            # A previous choice outside the list: runs in the same clock tick
            # would otherwise repeat each other's draw and wait for the next.
            results = {
                "tonvale": measure([tonvale], folder, runs, previous_choice(folder, b"none.wav")),
                "shuf": measure(["shuf", "-n", "1", "tonvale.dat"], folder, runs),
                "read_floor": measure([floor, "tonvale.dat"], folder, runs),
            }
            for name, (median, peak, _, _) in results.items():
                print(f"{count:>9} {name:>10} {median * 1000:>10.2f} {peak:>9}")
            peaks[count] = results["tonvale"][1]
            ratios[count] = results["tonvale"][0] / results["read_floor"][0]
        print(f"tonvale / read_floor at 1,000,000 entries: {ratios[1_000_000]:.2f} (target <= 1.3)")
        print(f"tonvale peak memory, 1,000,000 minus 10 entries: "
              f"{(peaks[1_000_000] - peaks[10]) / 1024:.2f} MiB (target <= 0.5)")

        folder = os.path.join(work, "repeat")
        os.mkdir(folder)
        with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
            f.write(b"first.wav\r\nsecond.wav\r\nend\r\n\r\nquiet\r\n")
        # Every run starts from the first entry as the previous choice; about
        # half of the draws hit it and wait for the clock's next tick. Runs
        # are spaced by more than a tick, as a login or a timer spaces them:
        # runs within one tick would all repeat the same draw.
        reset = previous_choice(folder, b"first.wav")
        walls, cpu, waited_wall, waited_cpu = [], 0.0, 0.0, 0.0
        for _ in range(50):
            time.sleep(0.06)
            median, _, used, wall = measure([tonvale], folder, 1, reset)
            walls.append(wall)
            cpu += used
            if wall > 0.005:
                waited_wall += wall
                waited_cpu += used
        print(f"repeat avoidance, 50 runs: median {statistics.median(walls) * 1000:.2f} ms, "
              f"processor/wall {cpu / sum(walls):.3f} (target < 0.1); "
              f"the runs that redrew: {waited_cpu / max(waited_wall, 1e-9):.3f}")
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
