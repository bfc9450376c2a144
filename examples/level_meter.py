#!/usr/bin/env python3
"""A controlling process for monotap, in Python with the standard library only,
through the client in clients/python.

Starts monotap, waits for "ready" (or reports its "error: " line and exit
status), reads the PCM for a few seconds and prints a level meter ten times a
second: RMS and peak of each 100 ms in dBFS. Then it stops monotap the way
monotap expects: by closing its standard input (on Ctrl-C too).

Usage: level_meter.py [--monotap PATH] [--seconds N]
"""
import argparse
import array
import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "clients", "python"))
import monotap  # noqa: E402

WINDOW = monotap.RATE // 10  # 100 ms of samples


def dbfs(value):
    return 20 * math.log10(value) if value > 0 else float("-inf")


def meter(capture, windows):
    pending = array.array("f")
    for block in capture:
        pending.extend(block)
        while len(pending) >= WINDOW and windows > 0:
            samples = pending[:WINDOW]
            del pending[:WINDOW]
            rms = math.sqrt(sum(s * s for s in samples) / WINDOW)
            peak = max(abs(s) for s in samples)
            print(f"rms {dbfs(rms):7.2f} dBFS  peak {dbfs(peak):7.2f} dBFS", flush=True)
            windows -= 1
        if windows == 0:
            return


def main():
    parser = argparse.ArgumentParser(description="Prints the level of what the machine plays.")
    parser.add_argument("--monotap", default=os.path.join(here, "..", "build", "monotap"))
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    capture = monotap.Capture(path=args.monotap)
    interrupted = False
    try:
        with capture:  # leaving it closes monotap's stdin: it exits with status 0
            try:
                meter(capture, int(args.seconds * 10))
            except KeyboardInterrupt:
                interrupted = True
    except monotap.MonotapError as e:
        status = f" (exit status {e.returncode})" if e.returncode is not None else ""
        print(f"monotap failed: {e.message}{status}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # while it was starting
        return 130
    print(f"monotap exited with status {capture.returncode}")
    return 130 if interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
