#!/usr/bin/env python3
"""What a parent that writes to monotap's standard input costs: the CPU of the
program and of the writer over 5 s, for a writer without pause (`yes`), one
that writes a line per millisecond, and none. The stdin watch is the same in
the scripted program (build/tests/scripted_monotap), which needs no server."""
import os
import signal
import subprocess
import sys
import time

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "build/tests/scripted_monotap"
SECONDS = 5
WRITERS = {
    "none (stdin held open)": "exec sleep 60",
    "a line per millisecond": "while :; do echo hello; sleep 0.001; done",
    "yes (without pause)": "exec yes",
}


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    print(f"| writer on stdin | program CPU in {SECONDS} s | writer CPU | bytes taken |")
    print("|---|---|---|---|")
    for name, command in WRITERS.items():
        writer = subprocess.Popen(["sh", "-c", command], stdout=subprocess.PIPE, start_new_session=True)
        program = subprocess.Popen([PROGRAM, "hold-query"], stdin=writer.stdout, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        writer.stdout.close()
        time.sleep(SECONDS)
        taken = sum(int(line.split()[1]) for line in open(f"/proc/{program.pid}/io") if line.startswith("rchar"))
        print(f"| {name} | {cpu_seconds(program.pid):.2f} s | {cpu_seconds(writer.pid):.2f} s | {taken} |")
        os.killpg(writer.pid, signal.SIGKILL)  # the shell and what it runs: the line closes
        started = time.monotonic()
        status = program.wait(timeout=30)
        if status != 0:
            print(f"  the program ended with {status} when its stdin closed", file=sys.stderr)
        print(f"|   (exit {status} {1000 * (time.monotonic() - started):.0f} ms after the writer was killed) | | | |")
        writer.wait()


if __name__ == "__main__":
    main()
