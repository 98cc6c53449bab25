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

  - one five-minute song (`--song`, which runs it alone): a 44.1 kHz
    stereo 16-bit FLAC, whose copy tonlist makes on every core in spans,
    against sox, on every core and on two (taskset -c 0,1), with --level
    beside a plain --convert, the commands taken in turn run after run;

  - a music library (`--library`, which runs it alone): songs of three to
    six minutes, MP3, FLAC and Ogg, loud and quiet, made into a rotation
    with `tonlist --convert --seconds 8 --level`, against what a user runs
    instead under `xargs -P` (sox's trim and fade, which levels nothing;
    ffmpeg's loudnorm per file; loudgain and sox's gain where installed),
    on one, two and every core (taskset), the commands taken in turn run
    after run; with each copy's loudness as ffmpeg's ebur128 reads it.

Goals: the five-minute song at or under 0.25x sox on every core (15) and
0.6x on two, --level at or under 1.3x a plain --convert, peak under
16 MiB; one long file at or under 1.0x sox, with a peak under 16 MiB
whatever its length; many files at or under 0.5x `xargs -P $(nproc) sox`
on the wall clock. Not a test: nothing fails when a goal is missed, the
figures are for bench/README.md.
"""

import argparse
import concurrent.futures
import glob
import os
import re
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


def one_song(work, runs):
    folder = os.path.join(work, "song")
    os.makedirs(folder)
    song("song.flac", 300, folder)
    sox("-n", "-r", "8000", "-c", "1", "-b", "16", "other.wav", "synth", "0.5", "sine", "440", cwd=folder)
    print(f"one five-minute FLAC, 44100 Hz stereo 16-bit "
          f"({os.path.getsize(os.path.join(folder, 'song.flac')) >> 20} MiB), median of {runs}, in turn:")
    restart = remove_tonlists(folder, {"song.flac", "other.wav"})

    def clean():
        remove_copies(folder)()
        restart()

    for cores in sorted({2, CORES}):
        pin = ["taskset", "-c", "0,1" if cores == 2 else f"0-{cores - 1}"] if shutil.which("taskset") else []
        commands = {
            "sox in.flac -b 16 out.wav": [*pin, "sox", "song.flac", "-b", "16", "sox.out.wav"],
            "tonlist --convert": [*pin, TONLIST, "--convert"],
            "tonlist --convert --level": [*pin, TONLIST, "--convert", "--level"],
        }
        walls, peaks = measure_in_turn(commands, folder, runs, clean)
        print(f" on {cores} cores:")
        base = walls["sox in.flac -b 16 out.wav"]
        for name in commands:
            row(name, walls[name], peaks[name], base)
        print(f"  --level against a plain --convert: "
              f"{walls['tonlist --convert --level'] / walls['tonlist --convert']:.2f}x")
    shutil.rmtree(folder)


def measure_in_turn(commands, folder, runs, before):
    """Each command once a run, in turn, `before` ahead of each: the
    median wall seconds and the peak RSS in KiB of each, by name. A machine
    that others share slows the commands of one run alike."""
    walls = {name: [] for name in commands}
    peaks = {name: 0 for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            before()
            done = subprocess.run([LAUNCHER, *command], cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if done.returncode != 0:
                sys.exit(f"{name} failed with status {done.returncode}: {done.stderr[-400:]!r}")
            wall, rss, _ = done.stdout.split()
            walls[name].append(float(wall))
            peaks[name] = max(peaks[name], int(rss))
    return {name: statistics.median(walls[name]) for name in commands}, peaks


def loudness_of(path):
    """Integrated loudness (LUFS) and true peak (dBTP) as ffmpeg's ebur128
    filter reads them."""
    done = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128=peak=true",
                           "-f", "null", "-"], capture_output=True, text=True)
    summary = done.stderr[done.stderr.rfind("Summary:"):]
    integrated = re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary)
    peak = re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary)
    return (float(integrated.group(1)) if integrated else float("nan"),
            float(peak.group(1)) if peak else float("nan"))


def loudness_spread(paths, workers):
    """How far from -16 LUFS the copies are: the largest miss among those
    whose true peak left the gain free (under -1.1 dBTP), how many the peak
    held back, and the range of all."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        readings = list(pool.map(loudness_of, paths))
    free = [abs(i + 16) for i, peak in readings if peak < -1.1]
    held = len(readings) - len(free)
    values = [i for i, _ in readings]
    return (f"{len(readings)} copies, {min(values):.1f} to {max(values):.1f} LUFS; "
            f"largest miss of -16 where the peak allows {max(free, default=float('nan')):.2f} LU, "
            f"{held} held back by the -1 dBTP ceiling")


def library(work, songs, runs):
    folder = os.path.join(work, "library")
    os.makedirs(folder)
    kinds = ("mp3", "flac", "ogg")
    names = [f"song {i:03d}.{kinds[i % 3]}" for i in range(songs)]

    def make(index):
        # Three to six minutes, loud and quiet a few tens of dB apart.
        seconds = 180 + (index * 37) % 181
        sox("-n", "-r", "44100", "-c", "2", names[index], "synth", str(seconds), "pinknoise", "sine",
            str(180 + 7 * index), "remix", "1,2", "1,2", "gain", str(-4 - (index * 11) % 28), cwd=folder)

    with concurrent.futures.ThreadPoolExecutor(max_workers=CORES) as pool:
        list(pool.map(make, range(songs)))
    with open(os.path.join(folder, "names"), "w") as f:
        f.write("".join(name + "\0" for name in names))
    size = sum(os.path.getsize(os.path.join(folder, name)) for name in names)
    print(f"a library: {songs} songs of 3 to 6 minutes (MP3, FLAC, Ogg; {size >> 20} MiB) to 8-second copies, "
          f"leveled; median of {runs}, the commands in turn:")
    if not shutil.which("loudgain"):
        print("  (loudgain is not installed: its scan plus sox's gain is not measured)")

    def clean():
        for name in os.listdir(folder):
            if name.endswith(".out.wav") or (name.endswith(".wav") and not name.startswith("song ")) or \
                    name.startswith("tonvale.") or (name.startswith("song_") and name.endswith(".wav")):
                os.remove(os.path.join(folder, name))

    for cores in sorted({1, 2, CORES}):
        pin = ["taskset", "-c", f"0-{cores - 1}"] if shutil.which("taskset") else []
        xargs = f"xargs -0 -P {cores} -I{{}}"
        commands = {
            "xargs sox trim 0 8 fade 0 8 0.5": [*pin, "sh", "-c",
                                               f"{xargs} sox {{}} {{}}.sox.out.wav trim 0 8 fade 0 8 0.5 < names"],
            "tonlist --convert --seconds 8 --level": [*pin, TONLIST, "--convert", "--seconds", "8", "--level"],
        }
        if shutil.which("ffmpeg"):
            commands["xargs ffmpeg -t 8 loudnorm"] = [
                *pin, "sh", "-c", f"{xargs} ffmpeg -loglevel error -y -t 8 -i {{}} "
                f"-af loudnorm=I=-16:TP=-1 -ar 44100 {{}}.ffmpeg.out.wav < names"]
        if shutil.which("loudgain"):
            commands["xargs loudgain + sox gain"] = [
                *pin, "sh", "-c", f"{xargs} sh -c 'g=$(loudgain -q -O -k -s e \"$1\" | tail -1 | cut -f3 | "
                f"cut -d\" \" -f1); sox \"$1\" \"$1.loudgain.out.wav\" trim 0 8 fade 0 8 0.5 gain $g' - {{}} < names"]
        walls, peaks = measure_in_turn(commands, folder, runs, clean)
        base = walls["xargs sox trim 0 8 fade 0 8 0.5"]
        print(f" {cores} core{'s' if cores > 1 else ''}:")
        for name in commands:
            row(name, walls[name], peaks[name], base if name != "xargs sox trim 0 8 fade 0 8 0.5" else None)
        if "xargs ffmpeg -t 8 loudnorm" in walls:
            print(f"  tonlist against ffmpeg's loudnorm: "
                  f"{walls['tonlist --convert --seconds 8 --level'] / walls['xargs ffmpeg -t 8 loudnorm']:.2f}x")
    # What each made of the loudness.
    clean()
    # tonlist first: it would make copies of the others' as well.
    for command in (
            [TONLIST, "--convert", "--seconds", "8", "--level"],
            ["sh", "-c", f"xargs -0 -P {CORES} -I{{}} sox {{}} {{}}.sox.out.wav trim 0 8 fade 0 8 0.5 < names"],
            *([["sh", "-c", f"xargs -0 -P {CORES} -I{{}} ffmpeg -loglevel error -y -t 8 -i {{}} "
                f"-af loudnorm=I=-16:TP=-1 -ar 44100 {{}}.ffmpeg.out.wav < names"]] if shutil.which("ffmpeg") else [])):
        subprocess.run(command, cwd=folder, check=True, capture_output=True)
    if shutil.which("ffmpeg"):
        everything = os.listdir(folder)
        for what, pick in (("sox trim and fade", lambda n: n.endswith(".sox.out.wav")),
                           ("tonlist", lambda n: n.startswith("song_") and n.endswith(".wav")
                            and not n.endswith(".out.wav")),
                           ("ffmpeg loudnorm", lambda n: n.endswith(".ffmpeg.out.wav"))):
            paths = [os.path.join(folder, n) for n in everything if pick(n)]
            print(f"  loudness, {what}: {loudness_spread(paths, CORES)}")
    shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", action="store_true", help="the music library alone")
    parser.add_argument("--song", action="store_true", help="the five-minute song alone")
    parser.add_argument("--songs", type=int, default=200, help="songs in the library (200)")
    parser.add_argument("--runs", type=int, default=7, help="runs of each command in the library (7)")
    arguments = parser.parse_args()
    if not shutil.which("sox"):
        sys.exit("sox makes the sounds and is what the conversion is measured against")
    build()
    with tempfile.TemporaryDirectory(prefix="rotation-convert-bench-") as work:
        if arguments.song:
            one_song(work, arguments.runs)
            return
        one_song(work, arguments.runs)
        if not arguments.library:
            one_long_file(work)
            memory_by_length(work)
            many_files(work, "flac", 3)
            many_files(work, "mp3", 30)
        library(work, arguments.songs, arguments.runs)


if __name__ == "__main__":
    main()
