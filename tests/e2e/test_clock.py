"""The real clock turned into ticks. The shipped program runs under a
frozen clock (libfaketime) at chosen moments in chosen zones, and must draw
what the tick of that moment's local time of day draws."""

import calendar
import datetime
import glob
import subprocess
import time
import unittest
import zoneinfo

from harness import PROGRAMS, RUNNER, FolderTest, crlf_lines, drawn_position, plain_env

# The Linux programs' cases: the Windows build has its own in test_windows.
PLATFORMS = ("linux",)

# Enough entries that the neighbouring ticks of every row below draw other
# entries: a conversion off by one tick shows.
ENTRIES = [b"e%03d.wav" % i for i in range(997)]
# libfaketime itself, where Debian puts it; None when it is not installed.
LIBFAKETIME = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))), None)


def epoch_of(utc):
    return calendar.timegm(time.strptime(utc, "%Y-%m-%d %H:%M:%S"))


def ticks_at(epoch, zone):
    """The PC timer ticks since local midnight at a whole second."""
    local = datetime.datetime.fromtimestamp(epoch, zoneinfo.ZoneInfo(zone))
    seconds = local.hour * 3600 + local.minute * 60 + local.second
    return seconds * 1193180 // 65536


def frozen_run(program, folder, epoch, zone):
    """A run of the shipped program with the clock frozen at `epoch`."""
    # A clock of its own, not the one the tests may run under. The library
    # is preloaded itself: the faketime wrapper shares its clock through a
    # semaphore that a killed wrapper leaves behind, under a process id that
    # a later wrapper may be given.
    env = {key: value for key, value in plain_env().items()
           if key != "LD_PRELOAD" and not key.startswith("FAKETIME")}
    env.update({"TZ": zone, "LD_PRELOAD": LIBFAKETIME, "FAKETIME_FMT": "%s",
                "FAKETIME": str(epoch)})
    # The sanitizers' runtime would insist on being loaded first.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    return subprocess.run([PROGRAMS[program]], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


@unittest.skipIf(RUNNER, "libfaketime fakes the clock of Linux programs")
@unittest.skipUnless(LIBFAKETIME, "libfaketime (Debian: faketime) is not installed")
class RealClock(FolderTest):
    CASES = [
        # what, zone, the moment in UTC
        # 16,384 s after midnight is exactly tick 298,295: a conversion that
        # rounds in floating point lands one tick short.
        ("on a tick edge", "UTC", "2026-12-22 04:33:04"),
        ("a second before it", "UTC", "2026-12-22 04:33:03"),
        ("on the tick edge of 65,536 s", "UTC", "2026-12-22 18:12:16"),
        ("a second before midnight", "UTC", "2026-12-22 23:59:59"),
        ("midnight", "UTC", "2026-12-23 00:00:00"),
        ("a second after midnight", "UTC", "2026-12-23 00:00:01"),
        ("before the spring switch (01:59:59)", "Europe/Berlin", "2026-03-29 00:59:59"),
        ("after the spring switch (03:00:00)", "Europe/Berlin", "2026-03-29 01:00:00"),
        ("before the autumn switch (02:59:59)", "Europe/Berlin", "2026-10-25 00:59:59"),
        ("after the autumn switch (02:00:00 again)", "Europe/Berlin", "2026-10-25 01:00:00"),
        ("a half-hour zone before its midnight", "Asia/Kolkata", "2026-12-22 18:29:59"),
        ("a half-hour zone at its midnight", "Asia/Kolkata", "2026-12-22 18:30:00"),
    ]

    def test_each_moment_draws_what_its_local_tick_draws(self):
        self.write("tonvale.dat", crlf_lines(*ENTRIES, b"end", b"", b"quiet"))
        for what, zone, utc in self.CASES:
            with self.subTest(what=what, zone=zone):
                self.write("tonvale.bat", b"@copy none tonvale.wav /Q\r\n")
                tick = ticks_at(epoch_of(utc), zone)
                done = frozen_run("tonvale", self.folder, epoch_of(utc), zone)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                expected = ENTRIES[drawn_position(tick, len(ENTRIES)) - 1]
                with open(self.path("tonvale.bat"), "rb") as f:
                    self.assertEqual(f.read(), b"@copy " + expected + b" tonvale.wav /Q\r\n",
                                     f"tick {tick}")


if __name__ == "__main__":
    unittest.main()
