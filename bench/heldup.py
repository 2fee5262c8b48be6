#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""A logger held up behind lighttpd, side by side: lighttpd (which does not
wait for its loggers, and drops a line its logger's full pipe cannot take)
under h2load at a steady rate, while the access logger is stopped with
SIGSTOP for 200 ms every second, as a busy disk or a busy machine holds a
logger up. For each logger and rate: requests answered, lines stored, lines
lost, and the lines lighttpd said it dropped ("error flushing log").

logcycle with --pipe-size=64k stands for the build before the pipe was
enlarged (a pipe's own 64 KiB). Needs lighttpd and h2load; writes
build/default/bench/heldup.json."""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the peers and the build, as the main benchmark has them)

LOGGERS = {
    "logcycle --pipe-size=64k": lambda d: [run.LOGCYCLE, "--pipe-size=64k", os.path.join(d, "access.%Y%m%d"), "86400"],
    "logcycle": lambda d: [run.LOGCYCLE, os.path.join(d, "access.%Y%m%d"), "86400"],
}
for _name, _peer in run.PEERS.items():
    LOGGERS[_name] = (lambda peer: lambda d: peer.argv(d, "access.%Y%m%d"))(_peer)
BOOKKEEPING = {"lock", "state", "newstate", "config", "processor"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry))
    return found


def wait_for(check, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.01)
    return False


def lines_below(d):
    total = 0
    for name in os.listdir(d):
        if name not in BOOKKEEPING:
            with open(os.path.join(d, name), "rb") as f:
                total += f.read().count(b"\n")
    return total


def hold_up(pid, stop, stops):
    """SIGSTOP for 200 ms every second until `stop` is set."""
    while True:
        os.kill(pid, signal.SIGSTOP)
        stops.append(time.monotonic())
        stopped = stop.wait(0.2)
        os.kill(pid, signal.SIGCONT)
        if stopped or stop.wait(0.8):
            return


def run_once(name, rate, seconds, work):
    d = tempfile.mkdtemp(dir=work, prefix=name.replace(" ", "_") + ".")
    logs = os.path.join(d, "logs")
    www = os.path.join(d, "www")
    os.mkdir(logs)
    os.mkdir(www)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("hi\n")
    peer = run.PEERS.get(name)
    if peer and peer.config:
        with open(os.path.join(logs, "config"), "w") as f:
            f.write(peer.config)
    port = free_port()
    logger = " ".join("'" + a + "'" for a in LOGGERS[name](logs))
    conf = os.path.join(d, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{www}"\nserver.bind = "127.0.0.1"\nserver.port = {port}\n'
                f'server.modules += ( "mod_accesslog" )\naccesslog.filename = "|exec {logger}"\n'
                f'server.errorlog = "{d}/error.log"\n')
    server = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT)
    try:
        if not wait_for(lambda: children(server.pid), 10):
            sys.exit(f"{name}: lighttpd started no logger; {d}/error.log")
        pid = children(server.pid)[0]
        if not wait_for(lambda: os.path.basename(os.readlink(f"/proc/{pid}/exe")) != "dash", 10):
            sys.exit(f"{name}: the logger never started")
        requests = rate * seconds
        # A client for each 500 requests: paced clients do not connect again
        # after lighttpd's 1,000th request on a connection.
        clients = max(4, requests // 500)
        load = subprocess.Popen(["h2load", "--h1", "-n", str(requests), "-c", str(clients), "-t", "4",
                                 f"--rps={rate / clients:g}", f"http://127.0.0.1:{port}/index.html"],
                                stdout=subprocess.PIPE, text=True)
        stop, stops = threading.Event(), []
        holder = threading.Thread(target=hold_up, args=(pid, stop, stops))
        holder.start()
        out = load.communicate(timeout=seconds * 3 + 30)[0]
        stop.set()
        holder.join()
        line = next(x for x in out.splitlines() if x.startswith("requests:"))
        answered = int(line.split(",")[3].split()[0])
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        if not wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30):
            sys.exit(f"{name}: the logger did not end after lighttpd stopped")
        stored = lines_below(logs)
        with open(os.path.join(d, "error.log"), errors="replace") as f:
            dropped = sum("error flushing log" in x for x in f)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    shutil.rmtree(d)
    return {"requests": requests, "answered": answered, "stored": stored, "lost": answered - stored,
            "said_dropped": dropped, "stops": len(stops)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10, help="of load in each run")
    parser.add_argument("--rates", default="5000,20000,40000", help="requests a second")
    parser.add_argument("--out", default=os.path.join(run.BUILD, "bench"))
    args = parser.parse_args()
    for program in ("lighttpd", "h2load"):
        if not shutil.which(program):
            sys.exit(f"{program} not found (apt-get install lighttpd nghttp2-client)")
    subprocess.run(["cmake", "--preset", "default"], cwd=run.ROOT, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "logcycle"], cwd=run.ROOT, check=True,
                   capture_output=True)
    names = [n for n in LOGGERS if n not in run.PEERS or shutil.which(run.PEERS[n].argv("d", "t")[0])]
    for n in LOGGERS:
        if n not in names:
            print(f"{n} not found: skipped (apt-get install {run.PEERS[n].package})")
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.out, prefix="heldup.")
    rates = [int(r) for r in args.rates.split(",")]
    results = {}
    try:
        for rate in rates:
            for i in range(args.runs):
                for name in names if i % 2 == 0 else names[::-1]:
                    results.setdefault(f"{rate}", {}).setdefault(name, []).append(
                        run_once(name, rate, args.seconds, work))
            print(f"  {rate} requests/s: done", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"\nLines lost behind lighttpd, the logger stopped 200 ms every second, {args.seconds} s per run, "
          f"{args.runs} runs (lost: min-max of the runs; lighttpd's own count of dropped lines in brackets):")
    print(f"{'logger':<26} " + " ".join(f"{f'{r:,}/s':>26}" for r in rates))
    for name in names:
        cells = []
        for rate in rates:
            ss = results[f"{rate}"][name]
            lost = [s["lost"] for s in ss]
            said = [s["said_dropped"] for s in ss]
            share = statistics.median(lost) / ss[0]["requests"] * 100
            cells.append(f"{min(lost):,}-{max(lost):,} ({share:.1f}%) [{statistics.median(said):,.0f}]")
        print(f"{name:<26} " + " ".join(f"{c:>26}" for c in cells))
    short = [(r, n) for r in rates for n in names for s in results[f"{r}"][n] if s["answered"] != s["requests"]]
    if short:
        print("runs where h2load had requests unanswered: " + ", ".join(f"{n} at {r}" for r, n in short))
    path = os.path.join(args.out, "heldup.json")
    with open(path, "w") as f:
        json.dump({"seconds": args.seconds, "runs": args.runs, "results": results}, f, indent=2)
    print(f"json: {path}")


if __name__ == "__main__":
    main()
