#!/usr/bin/env python3
"""Reads mix_bench's CSV (medians) on stdin; prints throughput against memcpy."""
import csv
import sys

rows = {}
for r in csv.reader(sys.stdin):
    if len(r) < 6 or not r[0].endswith("_median"):
        continue
    kind, k, n = r[0].replace("_median", "").split("/")
    rows[(kind, int(k), int(n))] = float(r[5])  # bytes_per_second

print(f"{'k':>2} {'n':>5} {'mix GB/s':>9} {'portable':>9} {'memcpy':>8} {'ratio':>6}")
for k in (2, 3):
    for n in (480, 1024, 4096):
        mix, portable, copy = rows[("BM_Mix", k, n)], rows[("BM_MixPortable", k, n)], rows[("BM_Memcpy", k, n)]
        print(f"{k:>2} {n:>5} {mix / 1e9:>9.1f} {portable / 1e9:>9.1f} {copy / 1e9:>8.1f} {mix / copy:>6.2f}")
