#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Measures logcycle against the copy floor, `cat > file`, and against the
piped loggers Debian ships (cronolog, s6-log, multilog, svlogd), all fed by
the same producer in interleaved runs; prints whether each target is met and
how the loggers rank; and what each costs in memory while it waits for input.

Writes build/default/bench/results.json and, where gnuplot is installed, a
chart of CPU per workload (build/default/bench/cpu.png)."""

import argparse
import dataclasses
import glob
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable, Optional

import housekeeping

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "default")
LOGCYCLE = os.path.join(BUILD, "logcycle")
LCBENCH = os.path.join(BUILD, "bench", "lcbench")

MiB = 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Workload:
    name: str
    kind: str  # what lcbench gen makes: access or records
    amount: int  # bytes of access lines, or records
    mode: str  # how lcbench run feeds it: bulk, records or steady
    rate: int = 0  # records a second in steady mode
    template: str = "log.%Y%m%d"
    period: str = "86400"
    target: float = 1.05  # logcycle's CPU as a multiple of cat's
    with_peers: bool = True
    with_options: bool = False  # logcycle runs it with each of its options too
    options: Optional[tuple] = None  # only these of them (OPTION_VARIANTS' names)


def workloads(scale):
    records = int(1_000_000 * scale)
    second = {"template": "log.%Y%m%d%H%M%S", "period": "1"}
    return [
        Workload("W1 bulk", "access", int(256 * MiB * scale), "bulk", target=1.02),
        Workload("W2 records", "records", records, "records"),
        # logcycle and cat only: it checks that logcycle's cost grows linearly.
        Workload("W2 records x5", "records", 5 * records, "records", with_peers=False),
        # Reads gathered within 2 ms: a fraction of cat's wake-ups, so of its CPU.
        Workload("W3 steady", "records", int(100_000 * scale), "steady", rate=50_000, target=0.10,
                 with_options=True),
        Workload("W3 steady 5k", "records", int(25_000 * scale), "steady", rate=5_000, target=0.2,
                 with_peers=False, with_options=True, options=("--latency=0",)),
        # A file a second: reads gathered up to each period's last millisecond.
        Workload("W3 steady 1 s", "records", int(100_000 * scale), "steady", rate=50_000, target=0.12,
                 with_peers=False, **second),
        Workload("W3 steady 5k 1 s", "records", int(25_000 * scale), "steady", rate=5_000, target=0.3,
                 with_peers=False, **second),
        Workload("W3 steady 200k", "records", int(400_000 * scale), "steady", rate=200_000, with_peers=False),
        # Long enough that a run spans a few seconds, each a file of its own.
        Workload("W4 rotation", "records", 2 * records, "records", target=1.15, with_options=True, **second),
    ]


@dataclasses.dataclass(frozen=True)
class Variant:
    # Its options, given the output directory (for a name below it) and
    # whether this is the count of calls per chunk.
    args: Callable[[str, bool], list]
    subdir: str = ""  # below the output, where it is told to log; --mkdir makes it
    plain_target: bool = False  # held to the plain row's target where that is tighter
    target: Optional[float] = None  # a target of its own instead
    kept: bool = False  # deletes old files: checked for the end of the input
    own_cpu: bool = False  # its CPU without the children it reaped (its commands')
    # Targets of its own by workload: (against, multiple), against "cat" or
    # "plain" (logcycle's own ratio on the workload); none elsewhere.
    targets: Optional[dict] = None
    over_plain: float = 0  # held to this multiple of plain logcycle's own ratio, where set
    # Calls it makes once a second or so, not per chunk, which the count of
    # calls per chunk shows and lets pass.
    timed_calls: tuple = ()
    # Calls it may make once a chunk at most: --size's look at what other
    # loggers on the template wrote (an fstat, newfstatat in glibc's terms),
    # the on-time look of the options that retire a file with no input.
    chunk_calls: tuple = ()


# logcycle with one option at a time, and with all of them. --size caps files
# at 1 MiB, so that W3 and W4 cut files by size too; the count of calls per
# chunk takes a cap no run reaches, as it measures the chunks that rotate
# nothing.
OPTIONS_TARGET = 1.10
SIZE_CALLS = ("fstat", "newfstatat")
# --link, --keep and --on-retire retire a file on time with no input: before
# each read they look at the clock and their children, in one poll that
# finds the gathered input waiting.
ON_TIME_CALLS = ("poll",)
STATS_CALLS = ("clone", "pidfd_open", "wait4", "poll", "close", "set_robust_list", "openat", "write", "rename",
               "read", "close_range", "rt_sigaction", "pipe2", "fcntl")
ALL_OPTIONS = "--size --whole-lines --keep --stats --link"
OPTION_VARIANTS = {
    "--align": Variant(lambda out, calls: ["--align"]),
    "--mkdir": Variant(lambda out, calls: ["--mkdir"], subdir="made/%Y"),
    "--link": Variant(lambda out, calls: ["--link=" + os.path.join(out, "current")], chunk_calls=ON_TIME_CALLS),
    "--whole-lines": Variant(lambda out, calls: ["--whole-lines"]),
    "--size": Variant(lambda out, calls: ["--size=" + ("1G" if calls else "1M")], chunk_calls=SIZE_CALLS),
    # Its check runs once a second, under the loop's own per-second test:
    # held to the plain row's target where that is tighter (W3's 0.25).
    "--reopen": Variant(lambda out, calls: ["--reopen"], plain_target=True,
                        timed_calls=("newfstatat", "fstat")),
    # Every record read as it comes, as before reads were gathered: cat's
    # cost, and the system calls exactly one read and one write per chunk.
    "--latency=0": Variant(lambda out, calls: ["--latency=0"], target=1.05),
    "all": Variant(lambda out, calls: ["--align", "--mkdir", "--link=" + os.path.join(out, "current"),
                                       "--whole-lines", "--size=" + ("1G" if calls else "1M")],
                   subdir="made/%Y", chunk_calls=SIZE_CALLS + ON_TIME_CALLS),
    # Each retired file compressed while the copy goes on, the five newest
    # kept: what is left must be the end of the input, and the CPU counted
    # is logcycle's own, not its commands'. The command names the file:
    # /bin/sh -c passes it as $1 and does not append it.
    "--on-retire --keep": Variant(lambda out, calls: ['--on-retire=zstd -q --rm "$1"', "--keep=5"], kept=True,
                                  own_cpu=True, chunk_calls=ON_TIME_CALLS),
    # The counters, sent once a second and at each rotation to the child
    # that writes them: within 1.05 x plain logcycle on the same workload.
    # The file lies beside the output, which must hold the logs alone. The
    # child's own calls (strace follows it) are timed ones too: its wait for
    # a snapshot, and the file it writes and renames into place.
    "--stats": Variant(lambda out, calls: ["--stats=" + out.rstrip("/") + ".prom"], over_plain=1.05,
                       timed_calls=STATS_CALLS),
    # What a site that keeps its logs in check runs: on every workload, within
    # 1.2 x cat flat out and 1.5 x the plain copy at a steady rate.
    ALL_OPTIONS: Variant(lambda out, calls: ["--size=" + ("1G" if calls else "1M"), "--whole-lines", "--keep=5",
                                             "--stats=" + out.rstrip("/") + ".prom",
                                             "--link=" + os.path.join(out, "current")],
                         kept=True, chunk_calls=SIZE_CALLS + ON_TIME_CALLS, timed_calls=STATS_CALLS,
                         targets={"W1 bulk": ("cat", 1.2), "W3 steady": ("plain", 1.5),
                                  "W3 steady 200k": ("plain", 1.5)}),
}
VARIANTS = ["logcycle " + v for v in OPTION_VARIANTS]


def variant(command_name):
    """The option variant a candidate's name stands for, or None."""
    return OPTION_VARIANTS.get(command_name[len("logcycle "):]) if command_name.startswith("logcycle ") else None


@dataclasses.dataclass(frozen=True)
class Peer:
    package: str
    status: int  # at the end of its input
    prefix: bool  # stamps each line
    argv: Callable[[str, str], list]  # given the output directory and the template
    setup: str
    config: Optional[str] = None  # written to DIR/config


# The loggers a user would pick instead, each in its natural daily set-up.
# cronolog names files from a template as logcycle does (and takes W4's
# per-second template). The others write `current` in a directory, prefix
# each line with a 25-character time stamp and a blank, and rotate by size
# only (daily rotation is a cron job signalling them): the largest size each
# allows, and enough old files kept that nothing is deleted during a run.
PEERS = {
    "cronolog": Peer(package="cronolog", status=3, prefix=False,
                     argv=lambda out, template: ["cronolog", os.path.join(out, template)],
                     setup="cronolog DIR/log.%Y%m%d (W4: DIR/log.%Y%m%d%H%M%S)"),
    "s6-log": Peer(package="s6", status=0, prefix=True,
                   argv=lambda out, template: ["s6-log", "n1000", "s268435455", "t", out],
                   setup="s6-log n1000 s268435455 t DIR (TAI64N stamps, rotation at 256 MiB)"),
    "multilog": Peer(package="daemontools", status=0, prefix=True,
                     argv=lambda out, template: ["multilog", "t", "s16777215", "n1000", out],
                     setup="multilog t s16777215 n1000 DIR (TAI64N stamps, rotation at its 16 MiB maximum)"),
    "svlogd": Peer(package="runit", status=0, prefix=True, config="s0\nn0\n",
                   argv=lambda out, template: ["svlogd", "-tt", out],
                   setup="svlogd -tt DIR with config s0 n0 (UTC stamps, no size rotation)"),
}


def digest(paths, strip_stamps=False):
    """Size and sha256 of the files' bytes in order; with strip_stamps, of
    what is left once each line's time stamp is taken off (lcbench strip,
    which fails on a line that has none)."""
    h = hashlib.sha256()
    size = 0
    if strip_stamps:
        with subprocess.Popen([LCBENCH, "strip", *paths], stdout=subprocess.PIPE) as p:
            while chunk := p.stdout.read(1 << 20):
                h.update(chunk)
                size += len(chunk)
        if p.returncode != 0:
            return -1, "stamps missing"
        return size, h.hexdigest()
    for path in paths:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
                size += len(chunk)
    return size, h.hexdigest()


def version_key(path):
    """sort -V's order: runs of digits compare as numbers, so that NAME.2
    comes before NAME.10 and NAME before NAME.1."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", path) if part]


def logger_files(out, peer, command_name=None):
    """A logger's files in the order they were written: for the directory
    loggers, the rotated @stamp files (named by time) and then `current`;
    for logcycle with options, its regular files below `out` (not the link,
    nor --on-retire's journal), by name and --size number."""
    if command_name and variant(command_name):
        found = []
        for top, _, names in os.walk(out):
            found += [os.path.join(top, n) for n in names
                      if not os.path.islink(os.path.join(top, n)) and not n.startswith(".logcycle-")]
        return sorted(found, key=lambda p: version_key(os.path.relpath(p, out)))
    names = sorted(os.listdir(out))
    if peer is None or not peer.prefix:
        return [os.path.join(out, n) for n in names]
    rotated = [n for n in names if n.startswith("@")]
    return [os.path.join(out, n) for n in rotated + ["current"]]


def logger(command_name, out, template, period, calls=False):
    """What lcbench runs for a candidate writing below `out`: its options
    (where cat's standard output goes), the command, and its status at the
    end of input. `calls`: the set-up of the count of calls per chunk."""
    peer = PEERS.get(command_name)
    if command_name == "logcycle":
        return [], [LOGCYCLE, os.path.join(out, template), period], 3
    if variant(command_name):
        v = variant(command_name)
        return [], [LOGCYCLE, *v.args(out, calls), os.path.join(out, v.subdir, template), period], 3
    if peer:
        if peer.config:
            with open(os.path.join(out, "config"), "w") as f:
                f.write(peer.config)
        return [], peer.argv(out, template), peer.status
    append = ["--append"] if command_name == "cat>>" else []
    return ["--stdout", os.path.join(out, "cat.out")] + append, ["cat"], 0


def kept_tail(files, data):
    """Whether the files, decompressed where compressed and in order, hold
    exactly the end of the input."""
    h = hashlib.sha256()
    size = 0
    for path in files:
        command = ["zstd", "-dc", path] if path.endswith(".zst") else ["cat", path]
        chunk = subprocess.run(command, check=True, capture_output=True).stdout
        h.update(chunk)
        size += len(chunk)
    with open(data, "rb") as f:
        f.seek(-size, os.SEEK_END)
        return h.hexdigest() == hashlib.sha256(f.read()).hexdigest()


def run_once(command_name, workload, data, work, pin):
    out = tempfile.mkdtemp(dir=work, prefix=command_name + ".")
    base = [LCBENCH, "run", workload.mode, data]
    if workload.rate:
        base += ["--rate", str(workload.rate)]
    if pin:
        base += ["--pin", pin]
    peer = PEERS.get(command_name)
    options, argv, expected_status = logger(command_name, out, workload.template, workload.period)
    command = base + options + ["--"] + argv
    figures = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    if figures["status"] != expected_status:
        sys.exit(f"{command_name} ended with status {figures['status']}")
    # Names sort in opening order: they hold the time down to the second.
    files = logger_files(out, peer, command_name)
    figures["files"] = len(files)
    kept = bool(variant(command_name) and variant(command_name).kept)
    if kept:
        figures["digest"] = None
        figures["kept_tail_exact"] = kept_tail(files, data)
    else:
        figures["digest"] = digest(files, strip_stamps=bool(peer and peer.prefix))
    shutil.rmtree(out)
    # Let writeback of this run's output finish before the next run starts,
    # or it lands on whichever command comes next.
    os.sync()
    figures["cpu_s"] = figures["user_s"] + figures["sys_s"]
    if variant(command_name) and variant(command_name).own_cpu:
        # Without the commands it reaped (in clock ticks, a coarser count).
        figures["cpu_s"] = figures["own_user_s"] + figures["own_sys_s"]
    figures["cpu_us_per_read"] = figures["cpu_s"] * 1e6 / max(1, figures["command_reads"])
    return figures


def median_and_spread(samples, key):
    values = [s[key] for s in samples]
    median = statistics.median(values)
    spread = (max(values) - min(values)) / median if median else 0.0
    return median, spread


def cpu_ratios(samples, against):
    """CPU run by run against the runs next to them, which see the same
    machine speed."""
    return [a["cpu_s"] / b["cpu_s"] for a, b in zip(samples, against) if b["cpu_s"]]


def strace_counts(work, records, name):
    data = os.path.join(work, f"strace-{records}.in")
    if not os.path.exists(data):
        subprocess.run([LCBENCH, "gen", "records", str(records), data], check=True)
    out = tempfile.mkdtemp(dir=work)
    report = os.path.join(work, "strace.txt")
    options, argv, _ = logger(name, out, "log.%Y%m%d", "86400", calls=True)
    subprocess.run([LCBENCH, "run", "steady", data, "--rate", "50000", *options, "--",
                    "strace", "-f", "-c", "-o", report, *argv], check=True, capture_output=True)
    shutil.rmtree(out)
    calls = {}
    for line in open(report):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    return calls


# What a chunk adds to its read and write where reads are gathered: at most
# one wait, so in each run at most these many calls per read. (Per chunk,
# the two runs' difference can read a little more: where a run's first and
# last reads fall moves a wait or two.)
GATHER_CALLS = {"ppoll": 1}


def syscalls_per_chunk(work, scale, names):
    """Each logger's system calls over two small steady runs: what the larger
    run adds, divided by the reads it adds, is the cost of one chunk. For
    logcycle, whether that is one read and one write and, where reads are
    gathered, the wait before the next read, and nothing else."""
    if not shutil.which("strace"):
        return None
    records = max(2000, int(20_000 * scale))
    figures = {}
    for name in names:
        # On a loaded machine the producer's records can bunch into fewer
        # chunks in the larger run than in the smaller: then measure again.
        for _ in range(3):
            small = strace_counts(work, records, name)
            large = strace_counts(work, 2 * records, name)
            # s6-log reads with readv.
            reads = sum(large.get(c, 0) - small.get(c, 0) for c in ("read", "readv"))
            if reads > 0:
                break
        per_chunk = {call: (large.get(call, 0) - small.get(call, 0)) / reads
                     for call in sorted(set(small) | set(large))} if reads > 0 else {}
        figures[name] = {"small_run": small, "large_run": large, "added_reads": reads, "per_chunk": per_chunk}
    for name in ["logcycle"] + VARIANTS:
        lc = figures[name]
        # After a short read, the wait that gathers the next: one ppoll, no
        # mask (watching descriptor 0, which SIGUSR1's handler closes).
        waits = () if name == "logcycle --latency=0" else tuple(
            n for n, most in GATHER_CALLS.items()
            if all(counts.get(n, 0) <= most * counts.get("read", 0) for counts in (lc["small_run"], lc["large_run"])))
        timed = variant(name).timed_calls if variant(name) else ()
        most_one = variant(name).chunk_calls if variant(name) else ()
        lc["extra"] = {n: v for n, v in lc["per_chunk"].items()
                       if n not in ("read", "write") + timed + waits and abs(v) > 0.001
                       and not (n in most_one and v <= 1.001)}
        # A timed call may add to a chunk's one (the --stats child's write).
        one_each = all(abs(v - 1) <= 0.001 or (n in timed and v > 1)
                       for n, v in ((n, lc["per_chunk"].get(n, 0)) for n in ("read", "write")))
        lc["met"] = not lc["extra"] and one_each
    return figures


def callgrind_run(name, data, work):
    """The user-space instructions of one steady run under callgrind, and the
    reads the program made on its input (readv: s6-log's). The reads are
    counted in valgrind's trace of the program's own system calls: the process
    under valgrind makes reads of its own besides, about two for each of the
    program's, which /proc counts too. The feed starts once valgrind has had
    time to start the program, and is slow enough that each record is, but for
    a few, a read of its own."""
    out = tempfile.mkdtemp(dir=work)
    options, argv, _ = logger(name, out, "log.%Y%m%d", "86400", calls=True)
    report = os.path.join(work, "callgrind.out")
    trace = os.path.join(work, "callgrind.trace")
    subprocess.run([LCBENCH, "run", "steady", data, "--rate", "2000", "--delay", "2", *options, "--",
                    "valgrind", "--tool=callgrind", "--callgrind-out-file=" + report,
                    "--trace-syscalls=yes", "--log-file=" + trace, *argv],
                   check=True, capture_output=True)
    shutil.rmtree(out)
    instructions = 0
    for line in open(report):
        if line.startswith("summary:") or line.startswith("totals:"):
            instructions = int(line.split()[1])
    reads = sum(1 for line in open(trace) if re.search(r"\bsys_readv? \( 0,", line))
    return instructions, reads


def instructions_per_read(work, names):
    """User-space instructions per read the program makes, from callgrind: a
    count, not a time, so it is the same on a busy machine as on an idle one.
    Two steady runs; what the larger adds, per read it adds. The loggers that
    stamp each line pay per line: theirs is about the cost of one record."""
    if not shutil.which("valgrind"):
        return None
    data = os.path.join(work, "callgrind.in")
    subprocess.run([LCBENCH, "gen", "records", "5000", data], check=True)
    parts = []
    for records in (2500, 5000):
        part = os.path.join(work, f"callgrind-{records}.in")
        with open(data, "rb") as f, open(part, "wb") as g:
            g.write(b"".join(f.readline() for _ in range(records)))
        parts.append(part)
    figures = {}
    for name in names:
        (i1, r1), (i2, r2) = (callgrind_run(name, part, work) for part in parts)
        figures[name] = (i2 - i1) / (r2 - r1) if r2 > r1 else None
    return figures


def chart(results, path):
    if not results:
        return
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no chart (apt-get install gnuplot-nox)")
        return
    def plain(r):
        return [c for c in r["against_cat"] if c not in VARIANTS]
    rows = [r for r in results if len(plain(r)) == max(len(plain(x)) for x in results)]
    candidates = plain(rows[0])
    table = os.path.join(os.path.dirname(path), "cpu.dat")
    with open(table, "w") as f:
        for r in rows:
            f.write(f'"{r["workload"]}" ' + " ".join("%.4f" % r["against_cat"][c]["cpu_ratio"] for c in candidates) + "\n")
    plots = ", ".join(f"'{table}' using {i + 2}" + (":xtic(1)" if i == 0 else "") + f" title '{c}'"
                      for i, c in enumerate(candidates))
    script = f"""
set terminal pngcairo size 1000,500 noenhanced
set output '{path}'
set title 'CPU of the logger process as a multiple of cat > file (median of run-by-run ratios)'
set ylabel 'CPU / cat > file (log scale)'
set logscale y
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0.5:*]
set grid ytics
set key top right
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"chart: {path}")


def find_peers(no_peers):
    """The peers that are installed; one line for each that is not."""
    peers = []
    if not no_peers:
        for name, peer in PEERS.items():
            if shutil.which(peer.argv("d", "t")[0]):
                peers.append(name)
            else:
                print(f"{name} not found: skipped (as root: apt-get install {peer.package})")
    return peers


# Runs whose kept files were not the end of the input (--keep deleted others
# than the oldest): told at the end, and the status is 1.
KEPT_FAULTS = []


def measure_workload(workload, runs, work, pin, peers, inputs):
    """Every candidate's samples on one workload, in interleaved runs, each
    run's output checked against the input; and the input's digest."""
    key = (workload.kind, workload.amount)
    if key not in inputs:
        path = os.path.join(work, f"{workload.kind}-{workload.amount}.in")
        subprocess.run([LCBENCH, "gen", workload.kind, str(workload.amount), path], check=True)
        # Or the input's writeback lands on the first run.
        os.sync()
        inputs[key] = (path, digest([path]))
    data, want = inputs[key]
    # cat >> file is a reference only: it pays for O_APPEND as logcycle does.
    # The one with all the limits on every workload; the others where asked.
    options = [v for v in VARIANTS if v == "logcycle " + ALL_OPTIONS or (
        workload.with_options and (workload.options is None or v[len("logcycle "):] in workload.options))]
    commands = (["logcycle", "cat", "cat>>"] + options
                + (peers if workload.with_peers else []))
    samples = {c: [] for c in commands}
    for i in range(runs):
        order = commands if i % 2 == 0 else commands[::-1]
        for command_name in order:
            s = run_once(command_name, workload, data, work, pin)
            if s["digest"] is None and not s["kept_tail_exact"]:
                # Its CPU is still measured; the run ends with status 1.
                fault = f"{workload.name}: {command_name}'s kept files are not the end of the input"
                if fault not in KEPT_FAULTS:
                    KEPT_FAULTS.append(fault)
                    print("  " + fault, flush=True)
            if s["digest"] is not None and s["digest"] != want:
                sys.exit(f"{workload.name}: {command_name}'s files do not hold the input exactly")
            samples[command_name].append(s)
    return samples, want


def medians(ss):
    """One candidate's medians and spreads over its runs."""
    figures = {}
    for key in ("wall_s", "cpu_s", "user_s", "sys_s", "maxrss_kib", "command_reads", "cpu_us_per_read"):
        figures[key], figures[key + "_spread"] = median_and_spread(ss, key)
    figures["files"] = statistics.median(s["files"] for s in ss)
    return figures


def logcycle_against_cat(row, samples, target):
    """logcycle's figures against cat's and whether they meet the targets.
    The ratio is the median of the run-by-run ratios; the medians' ratio is
    kept too."""
    lc, cat = row["logcycle"], row["cat"]
    pairs = cpu_ratios(samples["logcycle"], samples["cat"])
    row["cpu_ratio"] = statistics.median(pairs) if pairs else float("inf")
    row["cpu_ratio_of_medians"] = lc["cpu_s"] / cat["cpu_s"] if cat["cpu_s"] else float("inf")
    row["cpu_ratio_pair_range"] = [min(pairs), max(pairs)] if pairs else []
    row["cpu_ratio_append"] = lc["cpu_s"] / row["cat>>"]["cpu_s"] if row["cat>>"]["cpu_s"] else float("inf")
    row["cpu_per_read_ratio"] = lc["cpu_us_per_read"] / cat["cpu_us_per_read"]
    row["wall_ratio"] = lc["wall_s"] / cat["wall_s"]
    row["rss_delta_kib"] = lc["maxrss_kib"] - cat["maxrss_kib"]
    row["cpu_met"] = row["cpu_ratio"] <= target
    row["rss_met"] = row["rss_delta_kib"] <= 1024


def against_cat(row, samples):
    """Every candidate against cat > file, run by run, and its rank; the
    peers against logcycle too."""
    figures = {}
    for c in samples:
        if c == "cat":
            continue
        ratios = cpu_ratios(samples[c], samples["cat"])
        figures[c] = {
            "cpu_ratio": statistics.median(ratios) if ratios else float("inf"),
            "cpu_ratio_range": [min(ratios), max(ratios)] if ratios else [],
            "rss_ratio": row[c]["maxrss_kib"] / row["cat"]["maxrss_kib"],
            "setup": PEERS[c].setup if c in PEERS else None,
        }
        if c in PEERS:
            # Cheaper in every run is what "measurably cheaper" means here.
            against = cpu_ratios(samples[c], samples["logcycle"])
            figures[c]["cpu_over_logcycle"] = statistics.median(against)
            figures[c]["cheaper_runs"] = sum(r < 1 for r in against)
            figures[c]["measurably_cheaper"] = all(r < 1 for r in against)
    ranked = sorted((c for c in figures if c != "cat>>" and c not in VARIANTS), key=lambda c: figures[c]["cpu_ratio"])
    for rank, c in enumerate(ranked, 1):
        figures[c]["rank"] = rank
    return figures


def option_rows(row, target):
    """logcycle with each option against cat > file, and its target (None:
    none on this workload)."""
    options = {}
    for c, a in row["against_cat"].items():
        if c not in VARIANTS:
            continue
        v = variant(c)
        goal = min(OPTIONS_TARGET, target) if v.plain_target else OPTIONS_TARGET
        goal = v.target or goal
        if v.over_plain:
            goal = row["cpu_ratio"] * v.over_plain
        if v.targets is not None:
            against, multiple = v.targets.get(row["workload"], (None, None))
            goal = None if against is None else multiple * (row["cpu_ratio"] if against == "plain" else 1)
        options[c] = {"cpu_ratio": a["cpu_ratio"], "cpu_ratio_range": a["cpu_ratio_range"],
                      "target_cpu_ratio": goal, "cpu_met": None if goal is None else a["cpu_ratio"] <= goal,
                      "files": row[c]["files"], "rss_ratio": a["rss_ratio"]}
    return options


def summarise_workload(workload, samples, want):
    """One workload's row: medians and spreads, logcycle against cat, and
    every candidate against cat with its rank."""
    row = {"workload": workload.name, "target_cpu_ratio": workload.target, "bytes": want[0],
           "writes": samples["cat"][0]["writes"], "output_checked": True}
    for c, ss in samples.items():
        row[c] = medians(ss)
    logcycle_against_cat(row, samples, workload.target)
    row["cpu_us_per_write"] = {c: row[c]["cpu_s"] * 1e6 / row["writes"] for c in samples}
    row["against_cat"] = against_cat(row, samples)
    options = option_rows(row, workload.target)
    if options:
        row["options"] = options
    return row


# From a record's write to its presence in the file, at W3's rates: what
# gathering reads costs in time (target: p99 within 2.5 ms at the default).
DELAY_TARGET_MS = 2.5
DELAY_CANDIDATES = ["logcycle", "logcycle --latency=0", "cat"]


def delays(work, scale, runs, pin):
    """Each candidate's delay at 50,000 and 5,000 records a second (lcbench
    run --watch): the median over the runs of each run's p50, p99 and max."""
    rows = []
    for rate, records in ((50_000, int(100_000 * scale)), (5_000, int(25_000 * scale))):
        data = os.path.join(work, f"delay-{records}.in")
        if not os.path.exists(data):
            subprocess.run([LCBENCH, "gen", "records", str(records), data], check=True)
        row = {"rate": rate, "records": records}
        samples = {c: [] for c in DELAY_CANDIDATES}
        for i in range(runs):
            for name in DELAY_CANDIDATES if i % 2 == 0 else DELAY_CANDIDATES[::-1]:
                out = tempfile.mkdtemp(dir=work)
                v = variant(name)
                if name == "cat":
                    options, argv = ["--stdout", os.path.join(out, "cat.out")], ["cat"]
                else:
                    options, argv = [], [LOGCYCLE, *(v.args(out, False) if v else []),
                                         os.path.join(out, "log.%Y%m%d"), "86400"]
                command = [LCBENCH, "run", "steady", data, "--rate", str(rate), "--watch", out, *options]
                if pin:
                    command += ["--pin", pin]
                figures = json.loads(subprocess.run(command + ["--", *argv], check=True, capture_output=True,
                                                    text=True).stdout)
                shutil.rmtree(out)
                if figures["delay_records"] != records:
                    sys.exit(f"delay: {name} stored {figures['delay_records']} of {records} records")
                samples[name].append(figures)
        for name, ss in samples.items():
            row[name] = {k: statistics.median(s[k] for s in ss) for k in ("delay_p50_ms", "delay_p99_ms",
                                                                          "delay_max_ms")}
            row[name]["p99_range"] = [min(s["delay_p99_ms"] for s in ss), max(s["delay_p99_ms"] for s in ss)]
        row["p99_met"] = row["logcycle"]["delay_p99_ms"] <= DELAY_TARGET_MS
        rows.append(row)
    return rows


# The cost of the sync at a 1 s rotation: with no option every retired file
# is synced by a short-lived child, off the read loop. The same program on a
# daily file retires nothing and forks nothing; cat is the floor; the daily
# file with --latency=0, every record read as it comes, is how a 1 s
# rotation read when its reads were not gathered in a period's last second.
SYNC_CANDIDATES = {"cat": None, "logcycle daily": ("log.%Y%m%d", "86400"),
                   "logcycle daily --latency=0": ("log.%Y%m%d", "86400", "--latency=0"),
                   "logcycle 1 s": ("log.%Y%m%d%H%M%S", "1")}
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync")


def sync_command(name, out):
    if SYNC_CANDIDATES[name] is None:
        return ["--stdout", os.path.join(out, "cat.out")], ["cat"]
    template, period, *options = SYNC_CANDIDATES[name]
    return [], [LOGCYCLE, *options, os.path.join(out, template), period]


def sync_children(work, data, rate):
    """Under strace -f, a steady run at a 1 s rotation: the children the
    program forks, and which process makes which sync call."""
    out = tempfile.mkdtemp(dir=work)
    trace = os.path.join(work, "sync.trace")
    _, argv = sync_command("logcycle 1 s", out)
    subprocess.run([LCBENCH, "run", "steady", data, "--rate", str(rate), "--", "strace", "-f", "-qq", "-o", trace,
                    "-e", "trace=clone,clone3,fork,vfork," + ",".join(SYNC_CALLS), *argv],
                   check=True, capture_output=True)
    files = len(os.listdir(out))
    shutil.rmtree(out)
    loop, counts = None, {"children": 0, "loop_syncs": 0, "child_syncs": 0, "files": files}
    for line in open(trace):
        m = re.match(r"(\d+)\s+(\w+)\(.*\)\s+=\s+(-?\d+)", line)
        if not m:
            continue
        pid, call, ret = m.group(1), m.group(2), int(m.group(3))
        # Only the program forks, so the first call traced is its own.
        loop = loop or pid
        if call in SYNC_CALLS:
            counts["loop_syncs" if pid == loop else "child_syncs"] += 1
        elif pid == loop and ret > 0:
            counts["children"] += 1
    return counts


def sync_cost(work, scale, runs, pin):
    """logcycle at a 1 s rotation against itself on a daily file and against
    cat: flat out on W4's records (CPU, with and without the children it
    reaped, and wall time), and at a steady 50,000 records a second for 10 s
    (each record's delay to the file, the writer's longest write); the
    rotations and sync children of each."""
    figures = {}
    for mode, records, rate in (("records", 2 * int(1_000_000 * scale), 0), ("steady", int(500_000 * scale), 50_000)):
        data = os.path.join(work, f"records-{records}.in")
        if not os.path.exists(data):
            subprocess.run([LCBENCH, "gen", "records", str(records), data], check=True)
            os.sync()
        samples = {c: [] for c in SYNC_CANDIDATES}
        names = list(SYNC_CANDIDATES)
        for i in range(runs):
            for name in names if i % 2 == 0 else names[::-1]:
                out = tempfile.mkdtemp(dir=work)
                options, argv = sync_command(name, out)
                command = [LCBENCH, "run", mode, data, *options]
                if rate:
                    command += ["--rate", str(rate), "--watch", out]
                if pin:
                    command += ["--pin", pin]
                f = json.loads(subprocess.run(command + ["--", *argv], check=True, capture_output=True,
                                              text=True).stdout)
                f["files"] = len(os.listdir(out))
                if digest(sorted(os.path.join(out, n) for n in os.listdir(out))) != digest([data]):
                    sys.exit(f"sync: {name}'s files do not hold the input exactly")
                shutil.rmtree(out)
                os.sync()
                f["cpu_s"] = f["user_s"] + f["sys_s"]
                f["own_cpu_s"] = f["own_user_s"] + f["own_sys_s"]
                samples[name].append(f)
        keys = ["wall_s", "cpu_s", "own_cpu_s", "files"] + (
            ["delay_p50_ms", "delay_p99_ms", "delay_max_ms", "write_max_ms", "write_stalled_ms"] if rate else [])
        row = {"mode": mode, "records": records, "rate": rate}
        for name, ss in samples.items():
            row[name] = {k: [statistics.median(x[k] for x in ss), min(x[k] for x in ss), max(x[k] for x in ss)]
                         for k in keys}
            row[name]["cpu_over_cat"] = statistics.median(cpu_ratios(ss, samples["cat"]))
        row["cpu_1s_over_daily"] = statistics.median(cpu_ratios(samples["logcycle 1 s"], samples["logcycle daily"]))
        row["cpu_1s_over_daily_latency0"] = statistics.median(
            cpu_ratios(samples["logcycle 1 s"], samples["logcycle daily --latency=0"]))
        figures[mode] = row
    figures["traced"] = sync_children(work, os.path.join(work, f"records-{int(500_000 * scale)}.in"), 50_000)
    return figures


# Idle loggers: two a site (access and error log) on hosts with many sites,
# so what each costs while it waits is its share of the pages it maps (PSS)
# and the pages it alone holds, beside N of each kind.
IDLE_LINE = b"one idle line\n"
IDLE_ROUNDS = 3


def idle_instance(name, out, i):
    """The i-th idle instance of a candidate, reading from a FIFO of its own:
    the process, the FIFO's write end and a glob of the file its line goes to."""
    fifo = os.path.join(out, f"fifo.{name}{i}")
    os.mkfifo(fifo)
    # A reader without blocking first, so that the write end opens before the logger runs.
    read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    write_end = os.open(fifo, os.O_WRONLY)
    os.set_blocking(read_end, True)
    stdout = None
    if name == "cat>>":
        argv, pattern = ["cat"], os.path.join(out, f"c{i}")
        stdout = open(pattern, "ab")
    elif name in PEERS and PEERS[name].prefix:
        d = os.path.join(out, f"{name}{i}")
        os.mkdir(d)
        argv, pattern = logger(name, d, "", "")[1], os.path.join(d, "current")
    else:
        stem = os.path.join(out, {"logcycle": "l", "cronolog": "cr"}[name] + str(i))
        argv, pattern = logger(name, out, stem + ".%Y%m%d", "86400")[1], stem + ".*"
    process = subprocess.Popen(argv, stdin=read_end, stdout=stdout)
    os.close(read_end)
    if stdout:
        stdout.close()
    return process, write_end, pattern


def idle_after_line(process, pattern):
    """Waits until the line is in the file and the logger back in its wait
    for input (a read on the pipe, or poll)."""
    deadline = time.monotonic() + 10
    while True:
        wchan = open(f"/proc/{process.pid}/wchan").read()
        # Its name varies between kernels: anon_pipe_read, poll_schedule_timeout.constprop.0.
        if ("pipe_read" in wchan or "poll" in wchan) and any(IDLE_LINE in open(f, "rb").read()
                                                         for f in glob.glob(pattern)):
            return
        if process.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"idle: the line is not in {pattern} (wait: {wchan}, status {process.poll()})")
        time.sleep(0.005)


def idle_memory_of(pid):
    """KiB: PSS and private pages of the whole process, and the Rss and Pss of
    its own binary's mappings and of its stack."""
    def kib(line):
        return int(line.split()[1])
    figures = {"pss": 0, "private": 0, "binary_rss": 0, "binary_pss": 0, "stack": 0}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Pss:"):
            figures["pss"] = kib(line)
        elif line.startswith(("Private_Clean:", "Private_Dirty:")):
            figures["private"] += kib(line)
    exe = os.readlink(f"/proc/{pid}/exe")
    mapping = ""
    for line in open(f"/proc/{pid}/smaps"):
        if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
            fields = line.split(maxsplit=5)
            mapping = fields[5].strip() if len(fields) > 5 else ""
        elif mapping == exe and line.startswith(("Rss:", "Pss:")):
            figures["binary_" + line[:3].lower()] += kib(line)
        elif mapping == "[stack]" and line.startswith("Rss:"):
            figures["stack"] = kib(line)
    return figures


def idle_round(names, n, work):
    """N instances of each candidate started side by side, one line to each,
    then each one's memory: the mean over its instances."""
    out = tempfile.mkdtemp(dir=work, prefix="idle.")
    started = {name: [] for name in names}
    try:
        for i in range(1, n + 1):
            for name in names:
                started[name].append(idle_instance(name, out, i))
        for instances in started.values():
            for _, write_end, _ in instances:
                os.write(write_end, IDLE_LINE)
        for instances in started.values():
            for process, _, pattern in instances:
                idle_after_line(process, pattern)
        means = {}
        for name, instances in started.items():
            each = [idle_memory_of(process.pid) for process, _, _ in instances]
            means[name] = {k: statistics.mean(e[k] for e in each) for k in each[0]}
        return means
    finally:
        # The end of input stops each; what does not stop is killed, by its pid.
        for instances in started.values():
            for _, write_end, _ in instances:
                os.close(write_end)
        for instances in started.values():
            for process, _, _ in instances:
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(out)


def idle_memory(work, counts, peers):
    """Per candidate and N: the median over the rounds (fresh processes each)
    of each figure, and the range of PSS and private KiB; whether logcycle's
    PSS is at or below cronolog's."""
    names = ["logcycle", "cat>>"] + peers
    rows = []
    targets = []
    for n in counts:
        rounds = [idle_round(names, n, work) for _ in range(IDLE_ROUNDS)]
        for name in names:
            values = {k: [r[name][k] for r in rounds] for k in rounds[0][name]}
            row = {"logger": name, "instances": n, "rounds": IDLE_ROUNDS}
            for k, v in values.items():
                row[k + "_kib"] = statistics.median(v)
            for k in ("pss", "private"):
                row[k + "_kib_range"] = [min(values[k]), max(values[k])]
            rows.append(row)
        if "cronolog" in names:
            lc, cr = (next(r for r in rows if r["logger"] == c and r["instances"] == n)
                      for c in ("logcycle", "cronolog"))
            targets.append({"instances": n, "logcycle_pss_kib": lc["pss_kib"], "cronolog_pss_kib": cr["pss_kib"],
                            "met": lc["pss_kib"] <= cr["pss_kib"]})
    return {"line": IDLE_LINE.decode().strip(), "rows": rows, "target": targets}


def measure(args, peers, work, pin):
    results = []
    inputs = {}
    for workload in workloads(args.scale):
        if args.only and not any(workload.name.startswith(w) for w in args.only.split(",")):
            continue
        samples, want = measure_workload(workload, args.runs, work, pin, peers, inputs)
        results.append(summarise_workload(workload, samples, want))
        print(f"  {workload.name}: done", flush=True)
    delay = None
    if not args.only or any(w in ("W3", "delay") for w in args.only.split(",")):
        delay = delays(work, args.scale, args.runs, pin)
        print("  delay: done", flush=True)
    sync = None
    if not args.only or "sync" in args.only.split(","):
        sync = sync_cost(work, args.scale, args.runs, pin)
        print("  sync: done", flush=True)
    idle = None
    if not args.only or "idle" in args.only.split(","):
        idle = idle_memory(work, [int(n) for n in args.idle.split(",")], peers)
        print("  idle: done", flush=True)
    house = None
    if not args.only or "housekeeping" in args.only.split(","):
        house = housekeeping.measure(LOGCYCLE, max(3.0, 8 * args.scale), min(args.runs, 3), work)
        print("  housekeeping: done", flush=True)
    if args.no_counts:
        return results, delay, sync, idle, house, None, None
    syscalls = syscalls_per_chunk(work, args.scale, ["logcycle", "cat"] + VARIANTS + peers)
    instructions = instructions_per_read(work, ["logcycle", "cat"] + VARIANTS + peers)
    return results, delay, sync, idle, house, syscalls, instructions


def growth_of(results):
    """W2 at five times the records: CPU must grow linearly, RSS not at all."""
    one = next((r for r in results if r["workload"] == "W2 records"), None)
    five = next((r for r in results if r["workload"] == "W2 records x5"), None)
    if not one or not five:
        return None
    growth = {
        "cpu_x5_over_x1": five["logcycle"]["cpu_s"] / one["logcycle"]["cpu_s"],
        "rss_x5_minus_x1_kib": five["logcycle"]["maxrss_kib"] - one["logcycle"]["maxrss_kib"],
    }
    growth["linear_met"] = 4.0 <= growth["cpu_x5_over_x1"] <= 6.0
    # Peak RSS moves by a few hundred KiB between identical runs (how much of
    # the loader and libc got mapped in), so flat means within that noise.
    growth["flat_rss_met"] = growth["rss_x5_minus_x1_kib"] <= 256
    return growth


def yes(met):
    return "yes" if met else "NO"


def print_candidates(results):
    print()
    header = (f"{'workload':<17} {'cmd':<52} {'wall s':>8} {'cpu s':>8} {'spread':>7} {'us/write':>9} {'reads':>9} "
              f"{'us/read':>8} {'rss KiB':>8} {'files':>6}")
    print(header)
    print("-" * len(header))
    for r in results:
        for c in r["cpu_us_per_write"]:
            f = r[c]
            print(f"{r['workload']:<17} {c:<52} {f['wall_s']:8.3f} {f['cpu_s']:8.3f} {f['cpu_s_spread'] * 100:6.0f}% "
                  f"{r['cpu_us_per_write'][c]:9.3f} {int(f['command_reads']):9d} {f['cpu_us_per_read']:8.2f} "
                  f"{int(f['maxrss_kib']):8d} {f['files']:6.0f}")


def print_targets(results):
    print()
    print("logcycle / cat > file: median of the run-by-run CPU ratios (the targets), its range, the ratio of the")
    print("medians; against cat >> file (same O_APPEND writes, reference); and CPU per read against cat > file:")
    print(f"{'workload':<17} {'cpu ratio':>9} {'target':>7} {'met':>4} {'range':>13} {'of medians':>10}"
          f" {'wall ratio':>10} {'rss +KiB':>9} {'met':>4} {'cpu / cat>>':>11} {'per read':>9}")
    for r in results:
        low, high = r["cpu_ratio_pair_range"]
        print(f"{r['workload']:<17} {r['cpu_ratio']:9.3f} {r['target_cpu_ratio']:7.2f} {yes(r['cpu_met']):>4}"
              f" {low:6.2f}-{high:<6.2f} {r['cpu_ratio_of_medians']:10.3f}"
              f" {r['wall_ratio']:10.3f} {int(r['rss_delta_kib']):9d} {yes(r['rss_met']):>4}"
              f" {r['cpu_ratio_append']:11.3f} {r['cpu_per_read_ratio']:9.3f}")


def print_options(results):
    print(f"\nlogcycle with its options / cat > file (target {OPTIONS_TARGET:.2f}; --reopen: the plain row's where"
          " tighter; --latency=0: 1.05; --stats: 1.05 x plain logcycle's;\n" + ALL_OPTIONS + ": 1.2 on W1, 1.5 x"
          " plain logcycle's on W3 and W3 200k, none elsewhere), median of the run-by-run CPU ratios, and over"
          " plain logcycle's:")
    print(f"{'workload':<17} {'options':<43} {'cpu ratio':>9} {'target':>7} {'met':>4} {'range':>13} {'files':>6}"
          f" {'/ plain':>7}")
    for r in results:
        for c, o in r.get("options", {}).items():
            low, high = o["cpu_ratio_range"]
            goal = "-" if o["target_cpu_ratio"] is None else f"{o['target_cpu_ratio']:.2f}"
            met = "-" if o["cpu_met"] is None else yes(o["cpu_met"])
            print(f"{r['workload']:<17} {c[len('logcycle '):]:<43} {o['cpu_ratio']:9.3f} {goal:>7} {met:>4}"
                  f" {low:6.2f}-{high:<6.2f} {o['files']:6.0f} {o['cpu_ratio'] / r['cpu_ratio']:7.2f}")


def print_peer_ranks(results, peers):
    print("\nAgainst the loggers users would pick instead: CPU and peak RSS as a multiple of cat > file's"
          "\n(CPU: median of the run-by-run ratios), and the rank by CPU (1 = cheapest):")
    candidates = ["logcycle"] + peers
    print(f"{'workload':<17} " + " ".join(f"{c:>19}" for c in candidates))
    for r in results:
        if len(r["against_cat"]) < 2 + len(peers):
            continue
        cells = []
        for c in candidates:
            a = r["against_cat"][c]
            cells.append(f"{a['cpu_ratio']:5.2f} cpu {a['rss_ratio']:4.2f} rss #{a['rank']}")
        print(f"{r['workload']:<17} " + " ".join(f"{cell:>19}" for cell in cells))
    print("set-ups: " + "; ".join(PEERS[p].setup for p in peers))


def print_peers_over_logcycle(results, peers, runs):
    print("\nPeers' CPU over logcycle's, run by run (median), and in how many runs the peer was cheaper:")
    for r in results:
        cells = [f"{p} {r['against_cat'][p]['cpu_over_logcycle']:.2f} ({r['against_cat'][p]['cheaper_runs']}/"
                 f"{runs})" for p in peers if p in r["against_cat"]]
        if cells:
            print(f"  {r['workload']:<17} " + ", ".join(cells))
    cheaper = [f"{p} on {r['workload']}" for r in results for p in peers
               if r["against_cat"].get(p, {}).get("measurably_cheaper")]
    print("  cheaper than logcycle in every run: " + (", ".join(cheaper) if cheaper else "none"))


def print_growth(results, growth):
    print()
    if growth:
        print(f"W2 at 5x the records: CPU x{growth['cpu_x5_over_x1']:.2f} (linear: {yes(growth['linear_met'])}), "
              f"RSS {int(growth['rss_x5_minus_x1_kib']):+d} KiB (flat: {yes(growth['flat_rss_met'])})")
    w4 = next((r for r in results if r["workload"] == "W4 rotation"), None)
    if w4:
        print(f"W4 retired the log {w4['logcycle']['files'] - 1:.0f} times per run")


def print_syscalls(syscalls):
    if not syscalls:
        print("\nstrace not found: no system-call count (apt-get install strace)")
        return
    print("\nSystem calls per chunk (strace -f -c, two steady runs: what the larger adds, per read it adds):")
    for name, figures in syscalls.items():
        calls = ", ".join(f"{call} {value:.3f}" for call, value in
                          sorted(figures["per_chunk"].items(), key=lambda kv: -abs(kv[1])) if abs(value) > 0.001)
        print(f"  {name:<22} {calls}")
    for name in ["logcycle"] + VARIANTS:
        lc = syscalls[name]
        wait = "" if name == "logcycle --latency=0" else " (and at most one wait per read: ppoll)"
        if variant(name) and variant(name).chunk_calls:
            wait += f" (and at most one {' or '.join(variant(name).chunk_calls)} a chunk)"
        print(f"  {name}: one read and one write per chunk{wait}: "
              + ("yes" if lc["met"] else f"NO ({', '.join(lc['extra']) or 'read/write'})"))


def print_instructions(instructions):
    if not instructions:
        print("\nvalgrind not found: no instruction count")
        return
    print("\nUser-space instructions per read (callgrind, two steady runs: what the larger adds, per read on its input"
          "\nthe program itself adds, as valgrind's trace of its system calls counts them):")
    for name, value in instructions.items():
        print(f"  {name:<22} " + (f"{value:.0f}" if value is not None else "?"))


def print_spread(results):
    spreads = [r[c]["cpu_s_spread"] for r in results for c in r["cpu_us_per_write"]]
    if not spreads:
        return
    print(f"\nCPU spread between runs (max-min)/median: {min(spreads) * 100:.0f}% to {max(spreads) * 100:.0f}%")


def print_delays(delay):
    if not delay:
        return
    print(f"\nFrom a record's write to its presence in the file (ms; median of the runs' figures; logcycle's p99"
          f" target {DELAY_TARGET_MS}):")
    print(f"{'rate':>8} " + " ".join(f"{c + ' p50/p99/max':>34}" for c in DELAY_CANDIDATES) + "  met")
    for row in delay:
        cells = [f"{row[c]['delay_p50_ms']:.2f} / {row[c]['delay_p99_ms']:.2f} / {row[c]['delay_max_ms']:.2f}"
                 for c in DELAY_CANDIDATES]
        print(f"{row['rate']:>8} " + " ".join(f"{cell:>34}" for cell in cells) + f"  {yes(row['p99_met'])}")


def print_sync(sync):
    if not sync:
        return
    print("\nThe sync at a 1 s rotation (median, min-max of the runs; CPU with the children reaped / its own):")
    for mode in ("records", "steady"):
        row = sync[mode]
        print(f"  {mode}, {row['records']:,} records" + (f" at {row['rate']:,}/s" if row["rate"] else " flat out")
              + f": 1 s over daily CPU {row['cpu_1s_over_daily']:.3f}, over daily --latency=0"
              f" {row['cpu_1s_over_daily_latency0']:.3f}")
        for name in SYNC_CANDIDATES:
            c = row[name]
            cells = [f"{k} {c[k][0]:.3f} ({c[k][1]:.3f}-{c[k][2]:.3f})" for k in c if k != "cpu_over_cat"]
            print(f"    {name:>26}: cpu/cat {c['cpu_over_cat']:.3f}; " + ", ".join(cells))
    t = sync["traced"]
    print(f"  strace -f, steady: {t['files']} files, {t['children']} children, sync calls: {t['loop_syncs']} in the"
          f" read loop, {t['child_syncs']} in the children")


def print_idle(idle):
    if not idle:
        return
    print(f"\nIdle loggers: N of each side by side, each after one line from its FIFO; KiB per process (the mean"
          f"\nover the N), the median of {IDLE_ROUNDS} rounds (min-max); the binary's own mappings and the stack:")
    print(f"{'logger':<10} {'N':>3} {'PSS (min-max)':>21} {'private (min-max)':>21} {'binary rss':>10}"
          f" {'binary pss':>10} {'stack':>6}")
    for r in idle["rows"]:
        cells = [f"{r[k + '_kib']:.1f} ({r[k + '_kib_range'][0]:.1f}-{r[k + '_kib_range'][1]:.1f})"
                 for k in ("pss", "private")]
        print(f"{r['logger']:<10} {r['instances']:>3} {cells[0]:>21} {cells[1]:>21} {r['binary_rss_kib']:10.1f}"
              f" {r['binary_pss_kib']:10.1f} {r['stack_kib']:6.1f}")
    print("target: logcycle's PSS at or below cronolog's: "
          + (", ".join(f"N={t['instances']} {yes(t['met'])} ({t['logcycle_pss_kib']:.1f} against"
                       f" {t['cronolog_pss_kib']:.1f})" for t in idle["target"]) or "cronolog not measured"))


def print_report(args, results, peers, growth, syscalls, instructions, delay, sync, idle, house):
    if results:
        print_candidates(results)
        print_targets(results)
        print_options(results)
    print_delays(delay)
    print_sync(sync)
    print_idle(idle)
    if house:
        housekeeping.report(house)
    if peers and results:
        print_peer_ranks(results, peers)
        print_peers_over_logcycle(results, peers, args.runs)
    if results:
        print_growth(results, growth)
    if not args.no_counts:
        print_syscalls(syscalls)
        print_instructions(instructions)
    print_spread(results)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5, help="runs of each command per workload (median)")
    parser.add_argument("--scale", type=float, default=1.0, help="scale the workloads (below 1 for a smoke run)")
    parser.add_argument("--out", default=os.path.join(BUILD, "bench"), help="where results.json and cpu.png go")
    parser.add_argument("--no-pin", action="store_true",
                        help="do not pin the producer and the filter to the last two cores")
    parser.add_argument("--no-peers", action="store_true", help="measure logcycle against cat only")
    parser.add_argument("--only", help="the workloads to run, by the start of their names: W3,W4 (W3 or delay:"
                        " the delay rows too; sync: the sync at a 1 s rotation; idle: the idle loggers' memory;"
                        " housekeeping: the limits over 20,000 old files under load)")
    parser.add_argument("--idle", default="8,2", metavar="N[,N...]",
                        help="the idle loggers' memory with N instances of each side by side (default 8,2)")
    parser.add_argument("--no-counts", action="store_true",
                        help="leave out the system calls (strace) and instructions (callgrind) per chunk")
    args = parser.parse_args()

    peers = find_peers(args.no_peers)
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "logcycle", "lcbench"],
                   cwd=ROOT, check=True, capture_output=True)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.out, prefix="work.")
    cores = os.cpu_count()
    # Pinned, producer and filter meet the same way in every run, and the
    # filter's chunk sizes (and so its CPU) vary less.
    # The last two cores: core 0 takes most of the interrupts.
    pin = None if args.no_pin or cores < 2 else f"{cores - 2},{cores - 1}"
    print(f"logcycle against cat > file{' and ' + ', '.join(peers) if peers else ''}, "
          f"{args.runs} interleaved runs each, medians; {cores} cores"
          + (f", producer and filter pinned to cores {pin}" if pin else ""))
    try:
        results, delay, sync, idle, house, syscalls, instructions = measure(args, peers, work, pin)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    growth = growth_of(results)
    print_report(args, results, peers, growth, syscalls, instructions, delay, sync, idle, house)

    report = {"cores": cores, "runs": args.runs, "scale": args.scale, "peers": peers,
              "peer_setups": {p: PEERS[p].setup for p in peers}, "workloads": results,
              "growth": growth, "delay": delay, "sync": sync, "idle": idle, "housekeeping": house, "syscalls": syscalls,
              "instructions_per_chunk": instructions, "kept_faults": KEPT_FAULTS}
    path = os.path.join(args.out, "results.json")
    with open(path, "w") as f:
        json.dump(report, f, indent=2)
    print(f"json: {path}")
    chart(results, os.path.join(args.out, "cpu.png"))
    if KEPT_FAULTS:
        sys.exit("\n".join(["kept files NOT the end of the input:"] + KEPT_FAULTS))


if __name__ == "__main__":
    main()
