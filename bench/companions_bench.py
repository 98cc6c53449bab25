#!/usr/bin/env python3
"""The companions against their floors.

Builds Release into build-bench and prints, each the median of several runs:
  - toncheck on a list of 1,000,000 entries of which no sound is there,
    against a quiet run of tonvale on the same folder (goal: at most 2x);
  - the system calls toncheck makes for each sound that is there: a list of
    1,000 sounds that are there against the same list with none there,
    counted by strace (goal: at most three, the open, its look and the read
    of the first bytes; the close is told apart);
  - tonlist writing the list of a folder of 10,000 and of 100,000 WAV
    files, against head_floor, which opens each, asks what it is and reads
    its first bytes, the two in turn on one core, on two and on all (goal:
    at most 1.05x, a peak of at most 16 MiB).
"""

import collections
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the same build and measurements)

BUILD = bench.BUILD


def build():
    bench.build()
    subprocess.run(["cmake", "--build", BUILD, "--target", "head_floor", "-j"], check=True,
                   stdout=subprocess.DEVNULL)


def small_wav():
    # Long enough to be heard (1,024 frames and 50 ms at the least), so that
    # tonlist lists it; its first 4,096 bytes are what each reads.
    data = b"\0\0" * 2048
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 22050, 44100, 2, 16) + b"data" +
            struct.pack("<I", len(data)) + data)


def toncheck_without_sounds(work, runs=11):
    folder = os.path.join(work, "absent")
    os.mkdir(folder)
    bench.make_list(folder, 1_000_000)
    reset = bench.previous_choice(folder, b"none.wav")
    run, _, _, _ = bench.measure([os.path.join(BUILD, "tonvale")], folder, runs, reset)
    reset()
    check, peak, _, _ = bench.measure_any([os.path.join(BUILD, "toncheck"), "--quiet"], folder, runs)
    print(f"toncheck, 1,000,000 entries, no sound there: {check * 1000:.0f} ms, peak {peak} KiB; "
          f"a quiet run {run * 1000:.0f} ms; ratio {check / run:.2f} (goal: at most 2)")


def calls_of(command, folder):
    trace = os.path.join(folder, "..", "calls.trace")
    subprocess.run(["strace", "-f", "-qq", "-c", "-o", trace, *command], cwd=folder,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = collections.Counter()
    with open(trace, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1].isidentifier() and fields[-1] != "total" and fields[3].isdigit():
                counts[fields[-1]] += int(fields[3])
    os.remove(trace)
    return counts


def toncheck_calls_per_sound(work, sounds=1000):
    if not shutil.which("strace"):
        print("toncheck's calls for each sound: no strace here to count them")
        return
    names = [b"s%04d.wav" % i for i in range(sounds)]
    listing = b"".join(name + b"\r\n" for name in names) + b"end\r\n\r\nquiet\r\n"
    counted = {}
    for case in ("there", "absent"):
        folder = os.path.join(work, "calls-" + case)
        os.mkdir(folder)
        with open(os.path.join(folder, "tonvale.dat"), "wb") as f:
            f.write(listing)
        bench.previous_choice(folder, b"none.wav")()
        if case == "there":
            wav = small_wav()
            for name in names:
                with open(os.path.join(folder, name.decode()), "wb") as f:
                    f.write(wav)
        counted[case] = calls_of([os.path.join(BUILD, "toncheck"), "--quiet"], folder)
    extra = counted["there"] - counted["absent"]
    per = {call: count / sounds for call, count in sorted(extra.items()) if count >= sounds / 2}
    closing = per.pop("close", 0.0)
    print(f"toncheck's calls for each sound there: {sum(per.values()):.2f} "
          f"({', '.join(f'{call} {count:.2f}' for call, count in per.items())}) "
          f"and close {closing:.2f} (goal: at most 3 besides the close)")


def timed(command, folder, cores):
    """One run of `command` on the given cores: wall seconds, peak KiB."""
    done = subprocess.run([bench.LAUNCHER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed with status {done.returncode}")
    wall, rss, _ = done.stdout.split()
    return float(wall), int(rss)


def tonlist_against_floor(work, files=10_000, runs=11):
    """tonlist and head_floor in turn, run after run, on one core, on two
    and on all: the medians, and the median of each pair's ratio."""
    folder = os.path.join(work, f"folder-{files}")
    os.mkdir(folder)
    wav = small_wav()
    for i in range(files):
        with open(os.path.join(folder, "s%06d.wav" % i), "wb") as f:
            f.write(wav)
    tonlist = [os.path.join(BUILD, "tonlist"), "--force", "--quiet"]
    floor = [os.path.join(BUILD, "head_floor")]
    allowed = sorted(os.sched_getaffinity(0))
    for cores in (allowed[:1], allowed[:2], allowed):
        listed, floors, ratios, peak = [], [], [], 0
        for _ in range(runs):
            wall, rss = timed(tonlist, folder, cores)
            floor_wall, _ = timed(floor, folder, cores)
            listed.append(wall)
            floors.append(floor_wall)
            ratios.append(wall / floor_wall)
            peak = max(peak, rss)
        print(f"tonlist, {files:,} WAV files, {len(cores)} core(s): {statistics.median(listed) * 1000:.0f} ms, "
              f"peak {peak} KiB; head_floor {statistics.median(floors) * 1000:.0f} ms; ratio "
              f"{statistics.median(ratios):.2f} (goal: at most 1.05; a peak of at most 16 MiB)")
    shutil.rmtree(folder)


def main():
    build()
    work = tempfile.mkdtemp(prefix="tonvale-companions-")
    try:
        toncheck_without_sounds(work)
        toncheck_calls_per_sound(work)
        tonlist_against_floor(work)
        # The peak must not grow with the folder.
        tonlist_against_floor(work, files=100_000, runs=5)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
