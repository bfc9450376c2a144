#!/usr/bin/env python3
"""One capture by a monotap on this Mac while afplay plays a tone.

    scripts/first-mac-capture.py PROGRAM

Starts PROGRAM as an app would (stdin a pipe it holds open), waits for
"ready", plays a 997 Hz tone at a quarter of full scale for 4 s with afplay,
reads what comes out, closes stdin and times the exit. Prints the result as
"key: value" lines, and the permission to grant where the capture was
refused. Exits 0 where the tone came out whole, 1 otherwise. Python 3.9 or
newer, standard library only.
"""
import array
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
import wave

RATE = 48000
TONE_HZ = 997.0
TONE_SECONDS = 4.0
READY_PATIENCE = 60.0  # the first start may wait on the permission prompt


def write_tone(path):
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        frames = array.array("h")
        for i in range(int(RATE * TONE_SECONDS)):
            value = int(0.25 * 32767 * math.sin(2 * math.pi * TONE_HZ * i / RATE))
            frames.extend((value, value))
        out.writeframes(frames.tobytes())


class Reader(threading.Thread):
    """Collects a stream's bytes, with the time each chunk came."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.chunks = []
        self.lock = threading.Lock()

    def run(self):
        while True:
            chunk = self.stream.read1(65536) if hasattr(self.stream, "read1") else self.stream.read(4096)
            if not chunk:
                return
            with self.lock:
                self.chunks.append((time.monotonic(), chunk))

    def data(self, since=0.0):
        with self.lock:
            return b"".join(c for t, c in self.chunks if t >= since)


def tone_in(samples):
    """Frequency (by positive-going zero crossings) and RMS level of the
    loudest second: where the tone is, if it came."""
    if len(samples) < RATE:
        return None, None
    best = max(range(0, len(samples) - RATE + 1, RATE // 4),
               key=lambda start: sum(x * x for x in samples[start:start + RATE:16]))
    second = samples[best:best + RATE]
    crossings = sum(1 for a, b in zip(second, second[1:]) if a < 0 <= b)
    rms = math.sqrt(sum(x * x for x in second) / len(second))
    return float(crossings), (20 * math.log10(rms) if rms > 0 else float("-inf"))


def main():
    program = os.path.abspath(sys.argv[1])  # a bare name is a file here, not a command on PATH
    result = {"program": program}
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Reader(process.stdout), Reader(process.stderr)
    out.start()
    err.start()
    started = time.monotonic()
    status_line = ""
    while time.monotonic() - started < READY_PATIENCE and process.poll() is None:
        status_line = err.data().decode("utf-8", "replace")
        if "\n" in status_line:
            break
        time.sleep(0.05)
    status_line = err.data().decode("utf-8", "replace").split("\n")[0]
    result["status line"] = status_line or "(none within %d s)" % READY_PATIENCE
    result["ready after"] = "%.2f s" % (time.monotonic() - started)
    ok = status_line == "ready"
    if ok:
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "tone.wav")
            write_tone(path)
            played = time.monotonic()
            # MONOTAP_TONE_PLAYER: another player, to try this script where
            # there is no afplay (paplay on Linux, say).
            subprocess.run([os.environ.get("MONOTAP_TONE_PLAYER", "afplay"), path], check=False)
            time.sleep(0.5)
            captured = out.data(since=played)
        samples = array.array("f")
        samples.frombytes(captured[:len(captured) // 4 * 4])
        frequency, level = tone_in(samples)
        result["captured while the tone played"] = "%d samples (%.2f s)" % (len(samples), len(samples) / RATE)
        result["tone"] = ("%.0f Hz at %.1f dBFS RMS (played: %.0f Hz at %.1f dBFS RMS before the system's volume)"
                          % (frequency, level, TONE_HZ, 20 * math.log10(0.25 / math.sqrt(2)))
                          if frequency is not None else "too little audio to tell")
        heard = frequency is not None and abs(frequency - TONE_HZ) <= 0.01 * TONE_HZ and level > -60
        result["tone heard"] = "yes" if heard else "no"
        ok = ok and heard
    closed = time.monotonic()
    process.stdin.close()
    try:
        code = process.wait(timeout=10)
        result["exit after stdin closed"] = "status %d after %.0f ms" % (code, (time.monotonic() - closed) * 1000)
        ok = ok and code == 0
    except subprocess.TimeoutExpired:
        process.kill()
        result["exit after stdin closed"] = "none within 10 s (killed)"
        ok = False
    for key, value in result.items():
        print("%s: %s" % (key, value))
    if status_line.startswith("error: "):
        print("permission: if that line is about declining or permission, grant 'Screen & System Audio"
              " Recording' (macOS 13 and 14: 'Screen Recording') in System Settings > Privacy & Security to"
              " the app that started this script (Terminal, iTerm, your IDE): it is the responsible process,"
              " not monotap. Then quit that app, open it again and run the script again.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
