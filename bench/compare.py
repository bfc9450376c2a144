#!/usr/bin/env python3
"""Measures monotap side by side with the sound server's own recorder.

Starts a private PulseAudio with a float32 null output, feeds it silence with
bursts of tone through one low-latency player, and runs monotap and parec
(recording the same output's monitor as mono float32 at 48 kHz) at the same
time, several rounds. Prints the medians of:

  first byte   time from spawning the program, alone, to its first PCM byte
  ready        (monotap only) time from spawning it to the "ready" line
  onset        time from a burst entering the player to its first sample
               arriving on the program's stdout
  cpu          CPU time of all the program's threads (per-thread schedstat)
               per second of audio delivered
  wakeups      times the program's threads were scheduled, per second
  peak rss     VmHWM

Usage: bench/compare.py [--rounds N] [--seconds S] [--monotap PATH]
"""
import argparse
import fcntl
import os
import select
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

RATE = 48000
F_SETPIPE_SZ = 1031


def start_server(sink="bench"):
    """A private PulseAudio (scripts/demo-server) with a float32 stereo null
    output named `sink` and nothing playing; returns the process, to stop with
    terminate(), and the environment that reaches the server."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "demo-server")
    server = subprocess.Popen([script, "--silent", "--server", "pulseaudio", "--sink", sink],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()  # "export PULSE_SERVER=..." once it answers
    if not line.startswith("export PULSE_SERVER="):
        server.wait()
        raise SystemExit("the private sound server did not come up")
    return server, dict(os.environ, PULSE_SERVER=line.strip().split("=", 1)[1])


class Player:
    """Plays silence through pacat at 10 ms latency; burst() slips in a tone."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
             "--latency-msec=10", "--device=bench"], stdin=subprocess.PIPE, env=env)
        fd = self.process.stdin.fileno()
        fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)  # keep little silence queued ahead of a burst
        self.frames = 240  # 5 ms per write
        self.silence = bytes(self.frames * 8)
        tone = [0.5 if (i // 24) % 2 == 0 else -0.5 for i in range(self.frames)]
        self.tone = b"".join(struct.pack("<ff", s, s) for s in tone)
        self.pending = 0
        self.burst_times = []
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._feed, daemon=True).start()

    def _feed(self):
        out = self.process.stdin
        try:
            while self.running:
                with self.lock:
                    loud = self.pending > 0
                    if loud:
                        if self.pending == 20:
                            self.burst_times.append(time.monotonic())
                        self.pending -= 1
                out.write(self.tone if loud else self.silence)
                out.flush()
        except (BrokenPipeError, ValueError):
            pass

    def burst(self):
        with self.lock:
            self.pending = 20  # 100 ms of tone

    def stop(self):
        self.running = False
        self.process.kill()


def thread_stats(pid):
    """Total CPU ns and times scheduled, over all threads of pid."""
    cpu = slices = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    fields = f.read().split()
                cpu += int(fields[0])
                slices += int(fields[2])
            except OSError:
                pass
    except OSError:
        pass
    return cpu, slices


def status_kb(pid, field):
    """A memory figure of /proc/PID/status, such as VmHWM or VmRSS, in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Recorder:
    def __init__(self, name, argv, env):
        self.name = name
        self.spawned = time.monotonic()
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        for stream in (self.process.stdout, self.process.stderr):
            flags = fcntl.fcntl(stream.fileno(), fcntl.F_GETFL)
            fcntl.fcntl(stream.fileno(), fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.first_byte = None
        self.ready = None
        self.err = b""
        self.samples = 0
        self.pending = b""  # bytes of an unfinished sample
        self.loud_at = []  # times at which a loud sample arrived after silence
        self.loud = False

    def take(self, data, now):
        if self.first_byte is None:
            self.first_byte = now - self.spawned
        data = self.pending + data
        whole = len(data) // 4 * 4
        self.pending = data[whole:]
        for (value,) in struct.iter_unpack("<f", data[:whole]):
            loud = abs(value) > 0.25
            if loud and not self.loud:
                self.loud_at.append(now)
            self.loud = loud
        self.samples += whole // 4

    def take_err(self, data, now):
        self.err += data
        if self.ready is None and b"ready\n" in self.err:
            self.ready = now - self.spawned


def settle(env):
    """Waits until the output renders in small blocks."""
    for _ in range(200):
        sinks = subprocess.check_output(["pactl", "list", "short", "sinks"], env=env, text=True)
        if "RUNNING" in sinks:
            break
        time.sleep(0.02)
    time.sleep(1.0)


def startup_times(env, specs):
    """Each program started alone: time to its first PCM byte, and to "ready".
    A throwaway recorder goes first: whichever program is first to start
    after a player waits up to a second longer, here, for reasons of the
    server's, not of the program's."""
    times = {}
    for name, argv in [("throwaway", specs[-1][1])] + specs:
        recorder = Recorder(name, argv, env)
        deadline = time.monotonic() + 10
        while recorder.first_byte is None and time.monotonic() < deadline:
            fds = [recorder.process.stdout.fileno(), recorder.process.stderr.fileno()]
            readable, _, _ = select.select(fds, [], [], 0.01)
            now = time.monotonic()
            for fd in readable:
                data = os.read(fd, 1 << 16)
                if data:
                    (recorder.take_err if fd == fds[1] else recorder.take)(data, now)
        times[name] = (recorder.first_byte, recorder.ready)
        recorder.process.kill()
        recorder.process.wait()
        time.sleep(0.05)
    return times


def run_round(env, monotap, seconds, monotap_first):
    player = Player(env)
    settle(env)
    parec = ["parec", "-d", "@DEFAULT_MONITOR@", "--raw", "--format=float32le", "--channels=1",
             "--rate=48000", "--latency-msec=10"]
    specs = [("monotap", [monotap]), ("parec", parec)]
    if not monotap_first:
        specs.reverse()
    startup = startup_times(env, specs)
    recorders = [Recorder(name, argv, env) for name, argv in specs]
    by_fd = {}
    for r in recorders:
        by_fd[r.process.stdout.fileno()] = (r, False)
        by_fd[r.process.stderr.fileno()] = (r, True)

    start = time.monotonic()
    window = None
    next_burst = start + 1.5
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if window is None and now - start > 1.0:
            window = {r.name: (now, thread_stats(r.process.pid), r.samples) for r in recorders}
        if now >= next_burst:
            player.burst()
            next_burst += 0.5
        readable, _, _ = select.select(list(by_fd), [], [], 0.005)
        now = time.monotonic()
        for fd in readable:
            recorder, is_err = by_fd[fd]
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                continue
            if data:
                (recorder.take_err if is_err else recorder.take)(data, now)
    end = time.monotonic()
    results = {}
    bursts = list(player.burst_times)
    for r in recorders:
        t0, (cpu0, slices0), samples0 = window[r.name]
        cpu1, slices1 = thread_stats(r.process.pid)
        audio_seconds = (r.samples - samples0) / RATE
        onsets = []
        for b in bursts:
            later = [t for t in r.loud_at if t >= b]
            if later and later[0] - b < 0.4:
                onsets.append(later[0] - b)
        results[r.name] = {
            "first byte": startup[r.name][0],
            "ready": startup[r.name][1],
            "onset": statistics.median(onsets) if onsets else None,
            "cpu": (cpu1 - cpu0) / 1e9 / audio_seconds if audio_seconds else None,
            "wakeups": (slices1 - slices0) / (end - t0),
            "peak rss": status_kb(r.process.pid, "VmHWM"),
            "audio": audio_seconds / (end - t0),
        }
    for r in recorders:
        r.process.kill()
        r.process.wait()
    player.stop()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--monotap", default=os.path.join(os.path.dirname(__file__), "..", "build", "monotap"))
    args = parser.parse_args()
    for tool in ("pulseaudio", "pacat", "parec", "pactl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed (scripts/install-deps installs it)")

    server, env = start_server()
    rounds = []
    try:
        for i in range(args.rounds):
            rounds.append(run_round(env, os.path.abspath(args.monotap), args.seconds, i % 2 == 0))
            print(f"round {i + 1}/{args.rounds} done", file=sys.stderr)
    finally:
        server.terminate()
        server.wait()

    metrics = [("first byte", "ms", 1e3), ("ready", "ms", 1e3), ("onset", "ms", 1e3),
               ("cpu", "ms/s", 1e3), ("wakeups", "/s", 1), ("peak rss", "MB", 1 / 1024),
               ("audio", "s/s", 1)]

    def median(name, metric):
        values = [r[name][metric] for r in rounds if r[name][metric] is not None]
        return statistics.median(values) if values else None

    print(f"medians of {args.rounds} rounds of {args.seconds:g} s")
    print(f"{'metric':<18}{'monotap':>12}{'parec':>12}{'ratio':>8}")
    for metric, unit, scale in metrics:
        m, p = median("monotap", metric), median("parec", metric)
        fm = f"{m * scale:.2f}" if m is not None else "-"
        fp = f"{p * scale:.2f}" if p is not None else "-"
        ratio = f"{m / p:.2f}" if m is not None and p else "-"
        print(f"{metric + ' (' + unit + ')':<18}{fm:>12}{fp:>12}{ratio:>8}")


if __name__ == "__main__":
    main()
