#!/usr/bin/env python3
"""Writes the example folder's three sounds: short, clearly different tones
as 16-bit PCM WAV, mono, 22,050 Hz, which every login player plays. Run from
anywhere; it writes examples/folder/{bell,chime,knock}.wav. The sounds are
made here from sines, so their origin is plain and the same on every run."""

import math
import os
import struct
import wave

RATE = 22050
FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "examples", "folder")


def envelope(t, length, attack=0.005, decay=4.0):
    """A struck sound: a short rise, then a fall."""
    return min(1.0, t / attack) * math.exp(-decay * t / length)


def write(name, seconds, partials, decay):
    """`partials`: (frequency in Hz, amplitude) pairs, summed."""
    frames = bytearray()
    count = int(RATE * seconds)
    total = sum(amplitude for _, amplitude in partials)
    for i in range(count):
        t = i / RATE
        value = sum(a * math.sin(2 * math.pi * f * t) for f, a in partials) / total
        value *= 0.6 * envelope(t, seconds, decay=decay)
        if i > count - 64:
            value *= (count - i) / 64  # no click at the end
        frames += struct.pack("<h", int(round(value * 32767)))
    with wave.open(os.path.join(FOLDER, name), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(bytes(frames))


def main():
    # A bell: a high fundamental with its inharmonic partials, ringing long.
    write("bell.wav", 1.2, [(880, 1.0), (2376, 0.5), (4312, 0.25)], decay=3.0)
    # A chime: two notes a fifth apart, struck together.
    write("chime.wav", 1.0, [(523.25, 1.0), (784.0, 0.8)], decay=2.5)
    # A knock: low and short.
    write("knock.wav", 0.35, [(110, 1.0), (220, 0.4), (330, 0.2)], decay=9.0)


if __name__ == "__main__":
    main()
