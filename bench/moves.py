#!/usr/bin/env python3
"""Resident memory while the default output moves, on every route.

Starts a private PipeWire (with WirePlumber and pipewire-pulse) with two
float32 null outputs kept rendering, and a private PulseAudio with the same,
runs monotap on each route (natively on PipeWire, through pipewire-pulse, on
PulseAudio), and moves the default from one output to the other N times,
reading all it writes. Prints per route the resident size (VmRSS) once the
capture is warm, after every tenth move, and at the end, and the peak
(VmHWM). Each native move makes a stream for the new output and destroys the
old one; the figures show whether what the old one held comes back.

Usage: bench/moves.py [--moves N] [--monotap PATH]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import native_route, start_pipewire, start_server, status_kb, stop_pipewire, with_changes  # noqa: E402


def drain(stream, counter):
    while True:
        chunk = stream.read1(65536)
        if not chunk:
            return
        counter[0] += len(chunk)


def add_output(env, name):
    subprocess.check_call(["pactl", "load-module", "module-null-sink", f"sink_name={name}", "format=float32le",
                           "rate=48000", "channels=2"], env=env, stdout=subprocess.DEVNULL)
    for _ in range(600):
        if subprocess.call(["pactl", "set-default-sink", name], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) == 0:
            return
        time.sleep(0.05)
    raise SystemExit(f"the output {name} never came")


def waker(env, sink):
    return subprocess.Popen(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                             "--latency-msec=10", f"--device={sink}", "/dev/zero"], env=env)


def wait_bytes(counter, at_least, seconds=30):
    deadline = time.monotonic() + seconds
    while counter[0] < at_least and time.monotonic() < deadline:
        time.sleep(0.01)
    if counter[0] < at_least:
        raise SystemExit(f"monotap wrote {counter[0]} bytes, expected {at_least}")


def measure(route, env, tool_env, monotap, moves):
    players = [waker(tool_env, "speakers"), waker(tool_env, "headphones")]
    try:
        process = subprocess.Popen([monotap], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        counter = [0]
        threading.Thread(target=drain, args=(process.stdout, counter), daemon=True).start()
        wait_bytes(counter, 48000 * 4)  # a second of audio: the path is warm
        sizes = [status_kb(process.pid, "VmRSS")]
        for move in range(1, moves + 1):
            subprocess.check_call(["pactl", "set-default-sink", "speakers" if move % 2 else "headphones"],
                                  env=tool_env)
            # A tenth of a second of audio from the new output before the next move.
            wait_bytes(counter, counter[0] + 4800 * 4)
            if move % 10 == 0:
                sizes.append(status_kb(process.pid, "VmRSS"))
        wait_bytes(counter, counter[0] + 48000 * 4)  # a second at rest: old streams are gone
        end, peak = status_kb(process.pid, "VmRSS"), status_kb(process.pid, "VmHWM")
        process.stdin.close()
        process.wait(timeout=10)
        print(f"{route:<28} warm {sizes[0]:>6} kB, every 10 moves {sizes[1:]}, "
              f"at rest after {moves}: {end} kB, peak {peak} kB", flush=True)
    finally:
        for p in players:
            p.kill()
            p.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--moves", type=int, default=50)
    parser.add_argument("--monotap", default=os.path.join(os.path.dirname(__file__), "..", "build", "monotap"))
    args = parser.parse_args()
    monotap = os.path.abspath(args.monotap)

    if shutil.which("pipewire"):
        root = tempfile.mkdtemp(prefix="monotap-moves-")
        processes, env = start_pipewire(root, sink="speakers")
        try:
            add_output(env, "headphones")
            measure("PipeWire, natively", with_changes(env, native_route(root)), env, monotap, args.moves)
            measure("PipeWire, via pipewire-pulse", env, env, monotap, args.moves)
        finally:
            stop_pipewire(processes, root)
    if shutil.which("pulseaudio"):
        server, env = start_server(sink="speakers")
        try:
            add_output(env, "headphones")
            measure("PulseAudio", env, env, monotap, args.moves)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
