#!/usr/bin/env python3
"""Soak: captures a known signal for a long time and checks the stream.

Starts a private PulseAudio with a float32 null output and plays a counting
signal into it: both channels carry (i mod 2^22 + 1) / 2^22 for frame i,
exact in binary32, so the mono mix is the count itself and every lost or
repeated frame shows as a jump. A player starved of CPU leaves silence (zeros)
in the output; that is the player's gap, not the program's, and is counted
apart. Reports, every minute and at the end: samples against 48 000 per
second of wall time, resident memory, jumps and silences.

Usage: bench/soak.py [--seconds 600] [--monotap build/monotap]
"""
import argparse
import os
import struct
import subprocess
import sys
import threading
import time

from compare import start_server, status_kb

RATE = 48000
PERIOD = 1 << 22
STEP = 1.0 / PERIOD


class Continuity:
    """Follows the counting signal through a stream of binary32 samples."""

    def __init__(self):
        self.previous = None
        self.in_silence = False
        self.pending = b""
        self.samples = 0
        self.jumps = []  # (seconds since the start, count before, count after)
        self.silences = 0
        self.silent_samples = 0

    def feed(self, data, elapsed):
        data = self.pending + data
        whole = len(data) // 4 * 4
        self.pending = data[whole:]
        for (value,) in struct.iter_unpack("<f", data[:whole]):
            if value == 0.0:
                self.silent_samples += 1
                if not self.in_silence:
                    self.silences += 1
                    self.in_silence = True
                continue
            if self.previous is not None and not self.in_silence:
                expected = self.previous + STEP if self.previous < 1.0 else STEP
                if value != expected:
                    self.jumps.append((round(elapsed, 1), round(self.previous * PERIOD), round(value * PERIOD)))
            self.in_silence = False
            self.previous = value
        self.samples += whole // 4


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--monotap", default=os.path.join(os.path.dirname(__file__), "..", "build", "monotap"))
    args = parser.parse_args()

    server, env = start_server(sink="soak")
    try:
        player = subprocess.Popen(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                   "--channels=2", "--latency-msec=20", "--device=soak"],
                                  stdin=subprocess.PIPE, env=env)

        def feed():
            frame = 0
            try:
                while True:
                    chunk = bytearray()
                    for _ in range(960):
                        v = (frame % PERIOD + 1) * STEP
                        chunk += struct.pack("<ff", v, v)
                        frame += 1
                    player.stdin.write(chunk)
            except (BrokenPipeError, ValueError):
                pass

        threading.Thread(target=feed, daemon=True).start()
        time.sleep(2.0)  # the output settles into small blocks

        monotap = subprocess.Popen([os.path.abspath(args.monotap)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        if monotap.stderr.readline() != b"ready\n":
            raise SystemExit("monotap did not start")
        # The server's own recorder alongside, as a control: a jump both see
        # is the server's, not monotap's.
        parec = subprocess.Popen(["parec", "-d", "soak.monitor", "--raw", "--format=float32le", "--channels=1",
                                  "--rate=48000", "--latency-msec=10"], stdout=subprocess.PIPE, env=env)
        control = Continuity()
        control_started = time.monotonic()

        def read_control():
            while True:
                data = os.read(parec.stdout.fileno(), 1 << 16)
                if not data:
                    return
                control.feed(data, time.monotonic() - control_started)

        threading.Thread(target=read_control, daemon=True).start()
        started = None
        checked = Continuity()
        deviations = []
        rss = []
        next_report = 60
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            data = os.read(monotap.stdout.fileno(), 1 << 16)
            now = time.monotonic()
            if not data:
                raise SystemExit("monotap stopped: " + monotap.stderr.read().decode())
            if started is None:
                started = now
            elapsed = now - started
            checked.feed(data, elapsed)
            samples = checked.samples
            if elapsed > 5:  # past the start, where the first fragments arrive together
                deviations.append((elapsed, samples - RATE * elapsed))
            if elapsed >= next_report:
                rss.append(status_kb(monotap.pid, "VmRSS"))
                print(f"{elapsed:6.0f} s: {samples} samples ({samples / elapsed:.1f}/s), "
                      f"RSS {rss[-1]} kB, jumps {len(checked.jumps)} (parec {len(control.jumps)}), "
                      f"silences {checked.silences}", flush=True)
                next_report += 60
        elapsed = time.monotonic() - started
        monotap.stdin.close()
        status = monotap.wait(timeout=10)
        print(f"done: {elapsed:.0f} s, {samples} samples ({samples / elapsed:.2f}/s)")
        # How far the count runs ahead of or behind 48 000 per second of wall
        # time, around its own median (the start sets an arbitrary offset),
        # and whether it drifts: the slope of a straight line through it.
        times = [t for t, _ in deviations]
        offsets = sorted(d for _, d in deviations)
        median = offsets[len(offsets) // 2]
        pick = lambda q: offsets[min(len(offsets) - 1, int(q * len(offsets)))] - median
        mean_t = sum(times) / len(times)
        mean_d = sum(d for _, d in deviations) / len(deviations)
        slope = sum((t - mean_t) * (d - mean_d) for t, d in deviations) / sum((t - mean_t) ** 2 for t in times)
        print(f"count minus 48000 x wall time, around its median, after the first 5 s: "
              f"min {offsets[0] - median:.0f}, 1% {pick(0.01):.0f}, 99% {pick(0.99):.0f}, max {offsets[-1] - median:.0f} "
              f"samples (one fragment is 480); drift {slope / RATE * 1e6:+.1f} ppm")
        print(f"resident memory each minute (kB): {rss}")
        print(f"jumps in the count (frames lost or repeated): monotap {len(checked.jumps)}, "
              f"parec alongside {len(control.jumps)}")
        for name, jumps in (("monotap", checked.jumps), ("parec", control.jumps)):
            for when, before, after in jumps[:10]:
                print(f"  {name} at {when} s: {before} then {after} ({after - before - 1:+d} frames)")
        print(f"silences left by the player: {checked.silences} ({checked.silent_samples} samples); "
              f"parec saw {control.silences}")
        print(f"exit status after stdin closed: {status}")
        parec.kill()
        player.kill()
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
