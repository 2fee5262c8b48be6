#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""A full disk, side by side: logcycle --retry, svlogd, multilog, s6-log and
cronolog each write to the same small filesystem (a tmpfs in a private mount
namespace, a fresh one for each), which fills while lines arrive and is freed
a few seconds later. For each: lines sent, stored, doubled, lost or broken;
whether the writer was blocked and for how long; the time from freeing the
space to the first byte stored after it; the logger's peak memory and status.

Then a power cut (--table cut): each logger, rotating about every second,
writes to the suite's FUSE file system (tests/powercut_fs.py), which is told
to lose everything not synced while the logger is frozen. For each: lines
lost, how many seconds before the cut the oldest lost line was sent, and the
rotated files left whole.

Needs root (mount; python3-fusepy and /dev/fuse for the cut). Writes
build/default/bench/faults.json."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "default")
LOGCYCLE = os.path.join(BUILD, "logcycle")
PAGE = os.sysconf("SC_PAGE_SIZE")

# Each in its plain set-up, without time stamps, so that stored lines can be
# compared with those sent byte for byte.
LOGGERS = {
    "logcycle --retry": lambda d: [LOGCYCLE, "--retry", os.path.join(d, "log.%Y%m%d"), "86400"],
    # The buffer's bound at work: full after a second of holding, then the writer waits.
    "logcycle --retry --buffer=64k": lambda d: [LOGCYCLE, "--retry", "--buffer=64k", os.path.join(d, "log.%Y%m%d"),
                                                "86400"],
    "svlogd": lambda d: ["svlogd", d],
    "multilog": lambda d: ["multilog", d],
    "s6-log": lambda d: ["s6-log", d],
    "cronolog": lambda d: ["cronolog", os.path.join(d, "log.%Y%m%d")],
}
BOOKKEEPING = {"lock", "state", "newstate", "config", "processor"}

# The same cut for each, rotating about every second: by the clock, or at
# 20 KB (a second of lines at the default rate).
CUT_LOGGERS = {
    "logcycle (1 s template)": lambda d: [LOGCYCLE, os.path.join(d, "log.%H%M%S"), "1"],
    "logcycle --sync=1 (1 s template)": lambda d: [LOGCYCLE, "--sync=1", os.path.join(d, "log.%H%M%S"), "1"],
    "logcycle --whole-lines --size=20k": lambda d: [LOGCYCLE, "--whole-lines", "--size=20k",
                                                    os.path.join(d, "log.%Y%m%d"), "86400"],
    "logcycle --sync=1 --whole-lines --size=20k": lambda d: [LOGCYCLE, "--sync=1", "--whole-lines", "--size=20k",
                                                             os.path.join(d, "log.%Y%m%d"), "86400"],
    # What --sync bounds: a file open for the whole run.
    "logcycle (daily file)": lambda d: [LOGCYCLE, os.path.join(d, "log.%Y%m%d"), "86400"],
    "logcycle --sync=1 (daily file)": lambda d: [LOGCYCLE, "--sync=1", os.path.join(d, "log.%Y%m%d"), "86400"],
    "svlogd": lambda d: ["svlogd", d],  # s20000 in its config file
    "multilog": lambda d: ["multilog", "s20000", "n100", d],
    "s6-log": lambda d: ["s6-log", "n100", "s20000", d],
}
POWERCUT_FS = os.path.join(ROOT, "tests", "powercut_fs.py")


def line(i):
    return b"line %06d %087d\n" % (i, 0)


def high_water(pid):
    try:
        for text in open(f"/proc/{pid}/status"):
            if text.startswith("VmHWM:"):
                return int(text.split()[1])
    except OSError:
        pass
    return 0


def stored_bytes(d):
    total = 0
    for name in os.listdir(d):
        if name not in BOOKKEEPING:
            try:
                total += os.path.getsize(os.path.join(d, name))
            except OSError:
                pass
    return total


def log_names(d):
    """The logs in d by name: not a logger's bookkeeping nor hidden files
    (logcycle's journal)."""
    return sorted(n for n in os.listdir(d)
                  if n not in BOOKKEEPING and not n.startswith(".") and os.path.isfile(os.path.join(d, n)))


def stored_text(d):
    """The logs in the order they were written: rotated files (named by
    time) first, then the current one."""
    names = log_names(d)
    names.sort(key=lambda n: n == "current")
    return b"".join(open(os.path.join(d, n), "rb").read() for n in names)


def count(text, sent):
    seen = {}
    broken = 0
    order = []
    for piece in text.split(b"\n")[:-1] if text.endswith(b"\n") else text.split(b"\n"):
        piece += b"\n"
        try:
            i = int(piece[5:11])
        except ValueError:
            broken += 1
            continue
        if not 0 <= i < sent or piece != line(i):
            broken += 1
            continue
        if i not in seen:
            order.append(i)
        seen[i] = seen.get(i, 0) + 1
    return {"stored": len(seen), "doubled": sum(n - 1 for n in seen.values()), "lost": sent - len(seen),
            "broken": broken, "in_order": order == sorted(order)}


def run_one(name, argv_of, args, scratch):
    disk = tempfile.mkdtemp(dir=scratch, prefix="disk.")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={args.disk_kib}k", "tmpfs", disk], check=True)
    try:
        with open(os.path.join(disk, "filler"), "wb") as f:
            f.write(b"f" * (args.disk_kib * 1024 - args.free_kib * 1024))
        logs = os.path.join(disk, "logs")
        os.mkdir(logs)
        child = subprocess.Popen(argv_of(logs), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        # Read while it runs: a logger that repeats its warning at every try
        # could otherwise fill the pipe and block on it.
        messages = bytearray()
        drainer = threading.Thread(target=lambda: messages.extend(child.stderr.read()))
        drainer.start()
        fd = child.stdin.fileno()
        blocked = []  # durations of writes that waited
        start = time.monotonic()

        def write_lines():
            for i in range(args.lines):
                due = start + i / args.rate
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                data = line(i)
                t = time.monotonic()
                try:
                    while data:
                        data = data[os.write(fd, data):]
                except BrokenPipeError:
                    return i
                took = time.monotonic() - t
                if took > 0.01:
                    blocked.append(took)
            return args.lines

        # VmHWM, read while it runs from the start: wait4's figure counts the
        # forked copy of this script.
        peak = [0]
        running = threading.Event()
        running.set()

        def sample():
            while running.is_set():
                peak[0] = max(peak[0], high_water(child.pid))
                time.sleep(0.002)

        sampler = threading.Thread(target=sample)
        sampler.start()
        result = {}
        writer = threading.Thread(target=lambda: result.update(sent=write_lines()))
        writer.start()
        time.sleep(args.free_after)
        freed_size = stored_bytes(logs)
        os.unlink(os.path.join(disk, "filler"))
        freed = time.monotonic()
        recovered = None
        ended = None  # the status once reaped
        while ended is None:
            if recovered is None and stored_bytes(logs) > freed_size:
                recovered = time.monotonic() - freed
            if not writer.is_alive() and not child.stdin.closed:
                child.stdin.close()
            if time.monotonic() - freed > args.limit:
                child.kill()
            pid, status = os.waitpid(child.pid, os.WNOHANG)
            if pid:
                running.clear()
                ended = os.waitstatus_to_exitcode(status)
            time.sleep(0.005)
        writer.join()
        sampler.join()
        drainer.join()
        child.returncode = ended
        figures = count(stored_text(logs), args.lines)
        figures.update(
            logger=name, command=" ".join(argv_of("DIR")), sent=result.get("sent", 0),
            status=child.returncode, writer_blocked_s=round(sum(blocked), 2),
            longest_block_s=round(max(blocked, default=0), 2),
            recovery_s=None if recovered is None else round(recovered, 2),
            peak_rss_kib=peak[0], messages=messages.decode(errors="replace").strip())
        return figures
    finally:
        subprocess.run(["umount", "-l", disk], check=False)
        os.rmdir(disk)


def run_cut(name, argv_of, args, scratch, power=True):
    """Lines sent at a rate for a while, the logger frozen, the power cut
    (unless only a crash: SIGKILL alone), the logger killed; then what the
    disk kept."""
    top = tempfile.mkdtemp(dir=scratch, prefix="cut.")
    backing, logs, control = (os.path.join(top, n) for n in ("disk", "logs", "power"))
    os.mkdir(backing)
    os.mkdir(logs)
    os.mkfifo(control)
    fs = subprocess.Popen(["/usr/bin/python3", POWERCUT_FS, backing, logs, control], stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while os.stat(logs).st_dev == os.stat(top).st_dev:
            if time.monotonic() > deadline or fs.poll() is not None:
                raise RuntimeError("the power-cut file system did not mount: " + fs.stderr.read().decode())
            time.sleep(0.01)
        if name == "svlogd":
            with open(os.path.join(logs, "config"), "w") as f:
                f.write("s20000\nn100\n")
        child = subprocess.Popen(argv_of(logs), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        fd = child.stdin.fileno()
        sent_at = []
        start = time.monotonic()
        total = int(args.cut_after * args.cut_rate)
        for i in range(total):
            due = start + i / args.cut_rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            data = line(i)
            while data:
                data = data[os.write(fd, data):]
            sent_at.append(time.monotonic())
        os.kill(child.pid, signal.SIGSTOP)
        cut = time.monotonic()
        if power:
            with open(control, "w") as f:
                f.write("cut\n")
            while not os.path.exists(control + ".done"):
                time.sleep(0.01)
        child.kill()
        child.wait()
        names = log_names(backing)
        text = stored_text(backing)
        figures = count(text, total)
        kept = set()
        for piece in text.split(b"\n"):
            try:
                kept.add(int(piece[5:11]))
            except ValueError:
                pass
        lost = [i for i in range(total) if i not in kept]
        rotated = [n for n in names if n != "current" and os.path.getsize(os.path.join(backing, n))]
        figures.update(logger=name, command=" ".join(argv_of("DIR")), sent=total,
                       lost_s=round(cut - sent_at[lost[0]], 2) if lost else 0.0,
                       files=len(names), files_with_lines=len(rotated) + ("current" in names and bool(
                           os.path.getsize(os.path.join(backing, "current")))))
        return figures
    finally:
        subprocess.run(["umount", "-l", logs], check=False)
        fs.terminate()
        try:
            fs.wait(timeout=5)
        except subprocess.TimeoutExpired:
            fs.kill()
            fs.wait()
        shutil.rmtree(top, ignore_errors=True)


def installed(loggers, only=None):
    """The loggers of a table that are installed (with `only`, those of them
    asked for), in order; one that is not is said."""
    for name, argv_of in loggers.items():
        if only and name not in only:
            continue
        if not shutil.which(argv_of("d")[0]):
            print(f"{name} not found: skipped")
            continue
        yield name, argv_of


def print_head(title, header):
    print(title)
    print(header)
    print("-" * len(header))


def cut_table(args, scratch):
    rows = []
    for name, argv_of in installed(CUT_LOGGERS, args.only):
        for _ in range(args.cuts):
            rows.append(run_cut(name, argv_of, args, scratch))
        crash = run_cut(name, argv_of, args, scratch, power=False)
        rows[-1]["crash_lost"] = crash["lost"]
        print(f"  {name}: done", flush=True)
    print_head(f"\nA power cut after {args.cut_after:g} s of {args.cut_rate} lines of 100 bytes a second, "
               f"{args.cuts} cuts each (lost: the range over the cuts):",
               f"{'logger':<44} {'sent':>5} {'lost':>11} {'oldest lost, s before the cut':>30} {'files kept':>10} "
               f"{'lost to SIGKILL alone':>21}")
    for name in CUT_LOGGERS:
        mine = [r for r in rows if r["logger"] == name]
        if not mine:
            continue
        lost = sorted(r["lost"] for r in mine)
        age = sorted(r["lost_s"] for r in mine)
        files = sorted(r["files_with_lines"] for r in mine)
        print(f"{name:<44} {mine[0]['sent']:5d} {lost[0]:>5d}-{lost[-1]:<5d} {age[0]:>14.2f}-{age[-1]:<15.2f} "
              f"{files[0]:>4d}-{files[-1]:<5d} {mine[-1].get('crash_lost', -1):>21d}")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--disk-kib", type=int, default=256, help="the filesystem's size")
    parser.add_argument("--free-kib", type=int, default=96, help="left free by the filler")
    parser.add_argument("--lines", type=int, default=2200, help="lines of 100 bytes sent")
    parser.add_argument("--rate", type=int, default=1000, help="lines a second")
    parser.add_argument("--free-after", type=float, default=4.0, help="seconds until the filler is removed")
    parser.add_argument("--limit", type=float, default=90.0, help="seconds after freeing before a logger is killed")
    parser.add_argument("--out", default=os.path.join(BUILD, "bench"))
    parser.add_argument("--table", choices=("full", "cut", "both"), default="both", help="which faults")
    parser.add_argument("--cut-after", type=float, default=15.0, help="seconds of lines before the power cut")
    parser.add_argument("--cut-rate", type=int, default=200, help="lines a second before the cut")
    parser.add_argument("--cuts", type=int, default=3, help="cuts for each logger")
    parser.add_argument("--only", action="append", help="only this logger of the cut (again for more)")
    args = parser.parse_args()

    if os.environ.get("FAULTS_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("faults.py mounts filesystems: run it as root")
        subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, capture_output=True)
        subprocess.run(["cmake", "--build", "--preset", "default", "--target", "logcycle"], cwd=ROOT, check=True,
                       capture_output=True)
        # Mounts made inside are seen by no one else and go with the namespace.
        os.environ["FAULTS_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv])

    os.makedirs(args.out, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=args.out, prefix="faults.")
    rows = []
    cuts = []
    try:
        if args.table in ("cut", "both"):
            cuts = cut_table(args, scratch)
        if args.table == "cut":
            with open(os.path.join(args.out, "faults.json"), "w") as f:
                json.dump({"setup": vars(args), "cuts": cuts}, f, indent=2)
            return
        for name, argv_of in installed(LOGGERS):
            rows.append(run_one(name, argv_of, args, scratch))
            print(f"  {name}: done", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print_head(f"\nA {args.disk_kib} KiB filesystem with {args.free_kib} KiB free; {args.lines} lines of 100 bytes at "
               f"{args.rate}/s; space freed after {args.free_after:g} s:",
               f"{'logger':<29} {'sent':>5} {'stored':>6} {'doubled':>7} {'lost':>5} {'broken':>6} {'order':>5} "
               f"{'blocked s':>9} {'longest':>7} {'recovery s':>10} {'peak KiB':>8} {'status':>6}")
    for r in rows:
        recovery = "never" if r["recovery_s"] is None else f"{r['recovery_s']:.2f}"
        print(f"{r['logger']:<29} {r['sent']:5d} {r['stored']:6d} {r['doubled']:7d} {r['lost']:5d} {r['broken']:6d} "
              f"{'yes' if r['in_order'] else 'NO':>5} {r['writer_blocked_s']:9.2f} {r['longest_block_s']:7.2f} "
              f"{recovery:>10} {r['peak_rss_kib']:8d} {r['status']:6d}")
    for r in rows:
        if r["messages"]:
            first = r["messages"].splitlines()
            print(f"  {r['logger']}: {first[0]}" + (f" (+{len(first) - 1} more lines)" if len(first) > 1 else ""))
    path = os.path.join(args.out, "faults.json")
    with open(path, "w") as f:
        json.dump({"setup": vars(args), "rows": rows, "cuts": cuts}, f, indent=2)
    print(f"json: {path}")


if __name__ == "__main__":
    main()
