#!/usr/bin/env python3
"""A controlling process for monotap, in Python with the standard library only.

Starts monotap, waits for "ready" (or reports its "error: " line and exit
status), reads the PCM for a few seconds and prints a level meter ten times a
second: RMS and peak of each 100 ms in dBFS. Then it stops monotap the way
monotap expects: by closing its standard input.

Usage: level_meter.py [--monotap PATH] [--seconds N]
"""
import argparse
import math
import os
import struct
import subprocess
import sys

RATE = 48000
WINDOW = RATE // 10  # 100 ms of samples


def dbfs(value):
    return 20 * math.log10(value) if value > 0 else float("-inf")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Prints the level of what the machine plays.")
    parser.add_argument("--monotap", default=os.path.join(here, "..", "build", "monotap"))
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    child = subprocess.Popen([args.monotap], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    status = child.stderr.readline().decode("utf-8", "replace")
    if status != "ready\n":
        # "error: <message>", then monotap exits with status 1.
        code = child.wait()
        message = status[len("error: "):].rstrip("\n") if status.startswith("error: ") else "no status line"
        print(f"monotap failed: {message} (exit status {code})", file=sys.stderr)
        return 1

    windows = int(args.seconds * 10)
    for _ in range(windows):
        block = child.stdout.read(WINDOW * 4)  # whole samples: binary32, little-endian
        if len(block) < WINDOW * 4:
            break
        samples = struct.unpack(f"<{WINDOW}f", block)
        rms = math.sqrt(sum(s * s for s in samples) / WINDOW)
        peak = max(abs(s) for s in samples)
        print(f"rms {dbfs(rms):7.2f} dBFS  peak {dbfs(peak):7.2f} dBFS", flush=True)

    child.stdin.close()  # the lifetime line: monotap exits with status 0
    code = child.wait()
    print(f"monotap exited with status {code}")
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
