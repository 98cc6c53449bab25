#!/usr/bin/env python3
"""Speed and memory of tonlist --convert against the tools a user could use
instead.

Builds Release (tonlist, and the launcher that measures), makes the sounds
with sox, and for each case prints the median wall time and the peak
resident memory of:
  - one 10-minute FLAC: tonlist --convert in a folder that holds it (and
    a short WAV, so that there is a list to write), against `sox in.flac
    -b 16 out.wav` and ffmpeg where installed; and the same with --level
    (two passes) and --seconds 8 for what they cost;
  - the peak memory of a 1-, a 10- and a 30-minute FLAC, which must not
    grow with the length;
  - twenty 3-second FLACs and twenty 30-second MP3s: tonlist --convert on
    its pool of workers (and on one processor, through taskset), against
    `xargs -P $(nproc) sox`, a plain sox loop and `xargs -P $(nproc)
    ffmpeg` where installed.

Goals: one long file at or under 1.0x sox, with a peak under 16 MiB
whatever its length; many files at or under 0.5x `xargs -P $(nproc) sox`
on the wall clock. Not a test: nothing fails when a goal is missed, the
figures are for bench/README.md.
"""

import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
LAUNCHER = os.path.join(BUILD, "spawn_measure")
TONLIST = os.path.join(BUILD, "tonlist")
CORES = os.cpu_count() or 1


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "tonlist", "spawn_measure",
                    "-j", str(min(CORES, 6))], check=True, stdout=subprocess.DEVNULL)


def measure(command, folder, runs, before=None):
    """Median wall seconds and peak RSS in KiB over `runs` runs."""
    walls, peak = [], 0
    for _ in range(runs):
        if before:
            before()
        done = subprocess.run([LAUNCHER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            sys.exit(f"{command[:3]} failed with status {done.returncode}: {done.stderr[-400:]!r}")
        wall, rss, _ = done.stdout.split()
        walls.append(float(wall))
        peak = max(peak, int(rss))
    return statistics.median(walls), peak


def sox(*arguments, cwd):
    subprocess.run(["sox", *arguments], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def song(name, seconds, folder, rate=44100):
    """Something like music: a chord over quiet noise, which FLAC and MP3
    cannot squeeze to nothing."""
    sox("-n", "-r", str(rate), "-c", "2", "-b", "16", name, "synth", str(seconds), "pinknoise", "sine", "220",
        "sine", "330", "remix", "1,2", "1,3", "gain", "-6", cwd=folder)


def remove_copies(folder):
    def remove():
        for path in glob.glob(os.path.join(folder, "*.out.wav")):
            os.remove(path)
    return remove


def remove_tonlists(folder, sources):
    """What tonlist wrote: its copies, the list and the command file."""
    def remove():
        for name in os.listdir(folder):
            if name not in sources and not name.endswith(".out.wav"):
                os.remove(os.path.join(folder, name))
    return remove


def row(name, wall, peak, against=None):
    ratio = f"  {wall / against:.2f}x" if against else ""
    print(f"  {name:<44} {wall:8.3f} s  {peak / 1024:7.1f} MiB{ratio}")


def one_long_file(work, runs=5):
    folder = os.path.join(work, "long")
    os.makedirs(folder)
    song("long.flac", 600, folder)
    sox("-n", "-r", "8000", "-c", "1", "-b", "16", "other.wav", "synth", "0.5", "sine", "440", cwd=folder)
    print(f"one 10-minute FLAC, 44100 Hz stereo ({os.path.getsize(os.path.join(folder, 'long.flac')) >> 20} MiB), "
          f"median of {runs}:")
    clean = remove_copies(folder)
    base, base_peak = measure(["sox", "long.flac", "-b", "16", "sox.out.wav"], folder, runs, clean)
    row("sox in.flac -b 16 out.wav", base, base_peak)
    if shutil.which("ffmpeg"):
        wall, peak = measure(["ffmpeg", "-loglevel", "error", "-y", "-i", "long.flac", "-c:a", "pcm_s16le",
                              "ffmpeg.out.wav"], folder, runs, clean)
        row("ffmpeg -i in.flac -c:a pcm_s16le out.wav", wall, peak, base)
    restart = remove_tonlists(folder, {"long.flac", "other.wav"})
    for name, options in (("tonlist --convert", []), ("tonlist --convert --level", ["--level"]),
                          ("tonlist --convert --seconds 8", ["--seconds", "8"])):
        wall, peak = measure([TONLIST, "--convert", *options], folder, runs, restart)
        row(name, wall, peak, base)
    # The copy is the same sound as sox's.
    restart()
    subprocess.run([TONLIST, "--convert"], cwd=folder, check=True, capture_output=True)
    sox("long.flac", "-b", "16", "sox.out.wav", cwd=folder)
    same = subprocess.run(["sox", "-m", "-v", "1", "long.wav", "-v", "-1", "sox.out.wav", "-n", "stat"],
                          cwd=folder, capture_output=True, text=True).stderr
    maximum = next((line.split()[-1] for line in same.splitlines() if line.startswith("Maximum amplitude")), "?")
    print(f"  tonlist's copy less sox's: largest difference {maximum} of full scale")
    shutil.rmtree(folder)


def memory_by_length(work):
    folder = os.path.join(work, "lengths")
    os.makedirs(folder)
    sox("-n", "-r", "8000", "-c", "1", "-b", "16", "other.wav", "synth", "0.5", "sine", "440", cwd=folder)
    restart = remove_tonlists(folder, {"sound.flac", "other.wav"})
    print("peak memory by length (tonlist --convert, and with --level):")
    for minutes in (1, 10, 30):
        song("sound.flac", minutes * 60, folder)
        _, peak = measure([TONLIST, "--convert"], folder, 1, restart)
        _, leveled = measure([TONLIST, "--convert", "--level"], folder, 1, restart)
        print(f"  {minutes:>2} minutes: {peak / 1024:6.1f} MiB, leveled {leveled / 1024:6.1f} MiB")
        restart()
        os.remove(os.path.join(folder, "sound.flac"))
    shutil.rmtree(folder)


def many_files(work, kind, seconds, runs=5):
    folder = os.path.join(work, kind)
    os.makedirs(folder)
    names = [f"song{i:02d}.{kind}" for i in range(20)]
    for index, name in enumerate(names):
        sox("-n", "-r", "44100", "-c", "2", "-b", "16", name, "synth", str(seconds), "pinknoise", "sine",
            str(200 + 20 * index), "remix", "1,2", "1,2", "gain", "-6", cwd=folder)
    listing = "\n".join(names) + "\n"
    with open(os.path.join(folder, "names"), "w") as f:
        f.write(listing)
    clean = remove_copies(folder)
    print(f"twenty {seconds}-second {kind.upper()} files, {CORES} cores, median of {runs}:")
    base, base_peak = measure(["sh", "-c", f"xargs -P {CORES} -I{{}} sox {{}} -b 16 {{}}.out.wav < names"],
                              folder, runs, clean)
    row(f"xargs -P {CORES} sox", base, base_peak)
    wall, peak = measure(["sh", "-c", "for f in $(cat names); do sox $f -b 16 $f.out.wav; done"],
                         folder, runs, clean)
    row("sox, one after another", wall, peak, base)
    if shutil.which("ffmpeg"):
        wall, peak = measure(["sh", "-c", f"xargs -P {CORES} -I{{}} ffmpeg -loglevel error -y -i {{}} "
                              f"-c:a pcm_s16le {{}}.out.wav < names"], folder, runs, clean)
        row(f"xargs -P {CORES} ffmpeg", wall, peak, base)
    clean()
    restart = remove_tonlists(folder, {*names, "names"})
    wall, peak = measure([TONLIST, "--convert"], folder, runs, restart)
    row("tonlist --convert (a worker per core)", wall, peak, base)
    if shutil.which("taskset"):
        wall, peak = measure(["taskset", "-c", "0", TONLIST, "--convert"], folder, runs, restart)
        row("tonlist --convert on one processor", wall, peak, base)
    shutil.rmtree(folder)


def main():
    if not shutil.which("sox"):
        sys.exit("sox makes the sounds and is what the conversion is measured against")
    build()
    with tempfile.TemporaryDirectory(prefix="rotation-convert-bench-") as work:
        one_long_file(work)
        memory_by_length(work)
        many_files(work, "flac", 3)
        many_files(work, "mp3", 30)


if __name__ == "__main__":
    main()
