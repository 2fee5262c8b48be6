#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Housekeeping under load: a directory of 20,000 old files of the template,
--keep=10, --whole-lines and a slow --on-retire command, two instances on the template with
a file a second, each fed by a writer that does not block (as lighttpd
writes: a line the full pipe cannot take is dropped). For each instance:
the lines dropped, the lines stored, and the read loop's longest stall, seen
from the writer: the longest time its pipe held data and was not read from
(the bytes queued, looked at every millisecond before and after the writer's
lines, never went down between two looks).

Run by bench/run.py (--only housekeeping), or alone: python3
bench/housekeeping.py [--program PATH] [--seconds S] [--runs N]."""

import argparse
import fcntl
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

OLD_FILES = 20_000
KEEP = 10
TEMPLATE = "access.%Y%m%d%H%M%S"
COMMAND = 'sleep 0.5; cat "$1" > /dev/null'
# Lines a second to each instance: the first as a busy site's, the second as
# the old instance's of a graceful restart.
RATES = (50_000, 5_000)
STALL_TARGET_MS = 20
SHM = "/dev/shm"
PAD = "x" * 180
WHOLE = re.compile(rb"[AB] \d{9} " + PAD.encode())


def queued(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def old_files(logs):
    """The template's files of long ago, a minute apart, and a stranger's
    file beside every hundredth."""
    start = time.mktime((2025, 1, 1, 0, 0, 0, 0, 0, -1))
    for i in range(OLD_FILES):
        name = time.strftime(TEMPLATE, time.localtime(start + 60 * i))
        with open(os.path.join(logs, name), "w") as f:
            f.write("old\n")
        if i % 100 == 0:
            with open(os.path.join(logs, name + ".bak"), "w") as f:
                f.write("stranger\n")


def stored_lines(logs):
    """The numbers of each writer's lines found in the files, and how many of
    the files' lines are not one whole line: two instances appending to one
    file mix a line that one of them writes in two pieces (a read that ended
    within it) with the other's."""
    found = {"A": set(), "B": set()}
    mixed = 0
    for name in os.listdir(logs):
        path = os.path.join(logs, name)
        if name.startswith(".") or name.endswith(".bak") or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            text = f.read()
        for tag, number in re.findall(rb"([AB]) (\d{9}) ", text):
            found[tag.decode()].add(int(number))
        mixed += sum(1 for line in text.splitlines() if not WHOLE.fullmatch(line) and line != b"old")
    return found, mixed


def run_once(program, seconds, work):
    d = tempfile.mkdtemp(dir=work, prefix="housekeeping.")
    logs = os.path.join(d, "logs")
    os.mkdir(logs)
    old_files(logs)
    os.sync()
    # Whole lines: a read that ends mid-line at a rotation would otherwise
    # leave a line's head in one file and its tail in the next.
    argv = [program, "--whole-lines", f"--keep={KEEP}", f"--on-retire={COMMAND}", os.path.join(logs, TEMPLATE), "1"]
    writers = []
    for tag, rate in zip("AB", RATES):
        read_end, write_end = os.pipe()
        p = subprocess.Popen(argv, stdin=read_end, stderr=subprocess.PIPE)
        os.close(read_end)
        os.set_blocking(write_end, False)
        writers.append({"tag": tag, "rate": rate, "process": p, "fd": write_end, "sent": 0, "dropped": 0,
                        "stall": 0.0, "since": None, "last": 0, "at": 0.0})
    start = time.monotonic()
    tick = 0
    while True:
        tick += 1
        due = start + tick / 1000
        now = time.monotonic()
        if now - start >= seconds:
            break
        if due > now:
            time.sleep(due - now)
        for w in writers:
            # Read from since the last tick: fewer bytes wait than our
            # writes then left. Else held since the first tick that found
            # data waiting unread.
            q, t = queued(w["fd"]), time.monotonic()
            if w["last"] > 0 and q >= w["last"]:
                w["since"] = w["since"] or w["at"]
                w["stall"] = max(w["stall"], t - w["since"])
            else:
                w["since"] = None
            # The lines owed by now, one write each.
            owed = int((time.monotonic() - start) * w["rate"]) - w["sent"] - w["dropped"]
            for _ in range(owed):
                line = f"{w['tag']} {w['sent'] + w['dropped']:09d} {PAD}\n".encode()
                try:
                    os.write(w["fd"], line)
                    w["sent"] += 1
                except BlockingIOError:
                    w["dropped"] += 1
            w["last"], w["at"] = queued(w["fd"]), time.monotonic()
    for w in writers:
        os.close(w["fd"])
    results = {}
    errs = [w["process"].communicate(timeout=120)[1].decode(errors="replace") for w in writers]
    found, results["mixed_lines"] = stored_lines(logs)
    for w, err in zip(writers, errs):
        results[w["tag"]] = {"rate": w["rate"], "sent": w["sent"], "dropped": w["dropped"],
                             "stored": len(found[w["tag"]]), "stall_ms": w["stall"] * 1000,
                             "status": w["process"].returncode, "messages": err.splitlines()}
    names = os.listdir(logs)
    results["strangers_left"] = sum(n.endswith(".bak") for n in names)
    results["template_files_left"] = sum(not n.endswith(".bak") and not n.startswith(".") for n in names)
    shutil.rmtree(d)
    return results


def measure(program, seconds, runs, work):
    # Within --keep's files a second: a line stored is then still there at the end.
    seconds = min(seconds, KEEP - 2)
    # On a tmpfs where there is one: what is measured is then the loop, not
    # a disk's write-back, which other jobs on the machine share (a log's
    # write waits behind it, as behind a sync of the file system).
    where = SHM if os.path.isdir(SHM) and os.access(SHM, os.W_OK) else work
    work = tempfile.mkdtemp(dir=where, prefix="lcbench.")
    try:
        samples = [run_once(program, seconds, work) for _ in range(runs)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    row = {"old_files": OLD_FILES, "keep": KEEP, "seconds": seconds, "runs": runs, "command": COMMAND,
           "file_system": "tmpfs" if where == SHM else "disk"}
    for tag in "AB":
        ss = [s[tag] for s in samples]
        row[tag] = {"rate": ss[0]["rate"], "dropped": [s["dropped"] for s in ss],
                    "lost": [s["sent"] - s["stored"] for s in ss], "sent": [s["sent"] for s in ss],
                    "stall_ms": [round(s["stall_ms"], 1) for s in ss],
                    "stall_ms_median": statistics.median(s["stall_ms"] for s in ss),
                    "statuses": [s["status"] for s in ss], "messages": sorted({m for s in ss for m in s["messages"]})}
    row["strangers_left"] = [s["strangers_left"] for s in samples]
    row["mixed_lines"] = [s["mixed_lines"] for s in samples]
    row["template_files_left"] = [s["template_files_left"] for s in samples]
    a = row["A"]
    row["met"] = max(a["dropped"]) == 0 and max(a["lost"]) == 0 and max(a["stall_ms"]) < STALL_TARGET_MS
    return row


def report(row):
    print(f"\nHousekeeping under load: {row['old_files']:,} old files of the template, --keep={row['keep']},"
          f" --on-retire='{row['command']}', a file a second, two instances, writers that do not block,"
          f" {row['seconds']} s a run, {row['runs']} runs, on {row['file_system']} (each run's figure):")
    for tag in "AB":
        r = row[tag]
        print(f"  instance {tag} at {r['rate']:,} lines/s: dropped {r['dropped']}, lost (sent but not stored)"
              f" {r['lost']}, longest stall ms {r['stall_ms']}, statuses {r['statuses']}")
        for m in r["messages"]:
            print(f"    said: {m}")
    print(f"  left: template files {row['template_files_left']}, strangers' files {row['strangers_left']}"
          f" of {row['old_files'] // 100}; lines of the two mixed in one file: {row['mixed_lines']}")
    print(f"  target (instance A: 0 dropped, longest stall < {STALL_TARGET_MS} ms): {'met' if row['met'] else 'NOT met'}")


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import run  # noqa: E402  (the build, as the main benchmark has it)

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", default=run.LOGCYCLE)
    parser.add_argument("--seconds", type=float, default=KEEP - 2, help=f"of load a run, at most {KEEP - 2}")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(run.BUILD, "bench"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.out, prefix="work.")
    try:
        row = measure(args.program, args.seconds, args.runs, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(row)
    path = os.path.join(args.out, "housekeeping.json")
    with open(path, "w") as f:
        json.dump(row, f, indent=2)
    print(f"json: {path}")


if __name__ == "__main__":
    main()
