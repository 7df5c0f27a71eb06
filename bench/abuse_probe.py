#!/usr/bin/env python3
"""Hostile-client probe of a running server: while deep JSON bodies, 1 GiB chunked bodies, slow connections and
malformed framing hit it, /api/health is asked every 20 ms on a fresh connection. Runs three times in a row; for
each run prints the worst, the 99th percentile and the median health latency, how many health requests failed,
the server's CPU time during the attack, and its resident memory before, at the peak and a few seconds after the
attack ends.
Traffic goes only to the loopback address given; every loop is bounded. Prints figures only.

    bench/abuse_probe.py http://127.0.0.1:PORT SERVER_PID [seconds per run] [runs]
"""
import multiprocessing
import os
import socket
import sys
import time
from urllib.parse import urlparse

URL = urlparse(sys.argv[1])
HOST, PORT = URL.hostname, URL.port
PID = sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 15.0
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
SETTLE_SECONDS = 5.0  # after a run, before its "after" figure
assert HOST in ("127.0.0.1", "localhost", "::1"), "the probe only talks to loopback"

# Attackers run in processes of their own, so that the health timing shares no interpreter lock with them.
stop = multiprocessing.Event()


def rss_kb():
    try:
        with open(f"/proc/{PID}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return -1
    return -1


def cpu_seconds():
    """The server's user and system CPU time so far."""
    try:
        with open(f"/proc/{PID}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return float("nan")


def connect(timeout=5.0):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_and_drop(data, timeout=5.0):
    try:
        with connect(timeout) as s:
            s.sendall(data)
            s.recv(4096)
    except OSError:
        pass


def deep_json():
    """Bodies nested up to 1,000,000 levels, to an authenticated and an unauthenticated route family."""
    depths = [1000, 10_000, 100_000, 1_000_000]
    i = 0
    while not stop.is_set():
        depth = depths[i % len(depths)]
        body = ('{"zzz":' + "[" * depth + "]" * depth + ',"tenant_id":"t"}').encode()
        for path, ctype in (("/api/auth/login", "text/plain"), ("/api/enterprise/agents", "application/json")):
            head = (f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: {ctype}\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
            send_and_drop(head + body, timeout=10)
        i += 1


def huge_chunked():
    """A chunked body that would be 1 GiB, sent as fast as the server takes it."""
    chunk = b"100000\r\n" + b"x" * 0x100000 + b"\r\n"
    while not stop.is_set():
        try:
            with connect(10) as s:
                s.sendall(b"POST /api/update/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                for _ in range(1024):
                    if stop.is_set():
                        break
                    s.sendall(chunk)
        except OSError:
            pass


def slow_connections(count=200):
    conns = []
    for _ in range(count):
        try:
            conns.append(connect())
        except OSError:
            pass
    while not stop.is_set():
        for s in list(conns):
            try:
                s.send(b"G")
            except OSError:
                conns.remove(s)
                try:
                    conns.append(connect())
                except OSError:
                    pass
        time.sleep(1.0)
    for s in conns:
        s.close()


def bad_framing():
    requests = [
        b"POST /api/update/check HTTP/1.1\r\nHost: x\r\n\r\n",
        b"PUT /api/persona HTTP/1.1\r\nHost: x\r\n\r\n",
        b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
        b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
        b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
        b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64,
    ]
    while not stop.is_set():
        for r in requests:
            send_and_drop(r, timeout=2)


def health_once():
    start = time.monotonic()
    try:
        with connect(5) as s:
            s.sendall(f"GET /api/health HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def attack_once(run):
    stop.clear()
    base_rss = rss_kb()
    base_cpu = cpu_seconds()
    attackers = [multiprocessing.Process(target=f, daemon=True)
                 for f in (deep_json, huge_chunked, huge_chunked, huge_chunked, huge_chunked, slow_connections,
                           bad_framing)]
    for t in attackers:
        t.start()
    latencies, failures, peak = [], 0, base_rss
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        ok, took = health_once()
        latencies.append(took)
        failures += 0 if ok else 1
        peak = max(peak, rss_kb())
        time.sleep(0.02)
    stop.set()
    cpu = cpu_seconds() - base_cpu
    for t in attackers:
        t.join(timeout=15)
        if t.is_alive():
            t.terminate()
    time.sleep(SETTLE_SECONDS)
    latencies.sort()
    median = latencies[len(latencies) // 2] if latencies else float("nan")
    worst = latencies[-1] if latencies else float("nan")
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")
    print(f"run {run}: under attack for {SECONDS:.0f} s: {len(latencies)} health requests, {failures} failed, "
          f"median {median * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, worst {worst * 1000:.1f} ms (target under 100 ms); "
          f"server CPU {cpu:.1f} s")
    print(f"run {run}: RSS before: {base_rss} kB   peak: {peak} kB   {SETTLE_SECONDS:.0f} s after: {rss_kb()} kB")
    sys.stdout.flush()
    return worst


def main():
    worst = [attack_once(run) for run in range(1, RUNS + 1)]
    print("worst health latency of each run: " + ", ".join(f"{w * 1000:.1f} ms" for w in worst))


if __name__ == "__main__":
    main()
