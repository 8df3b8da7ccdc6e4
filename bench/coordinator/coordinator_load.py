#!/usr/bin/env python3
# bench/coordinator/coordinator_load.py: a vrek-coordinator binary under load on loopback, as a
# separate process: an honest agent's claim latency with 100 slow connections (from 100 source
# addresses, a byte a second each) beside it, requests per second from 8 kept-alive clients,
# the server's resident memory after each, and how long SIGTERM takes. Prints only.
#   bench/coordinator/coordinator_load.py build/bin/vrek-coordinator [label]
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KEY = "bench-key-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def claim(port, task, timeout=60.0):
    body = '{"task_id":%d,"agent_id":"honest","claimed_at":1}' % task
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    start = time.perf_counter()
    try:
        conn.request("POST", "/api/vrek/projects/1/claim", body,
                     {"Authorization": "Bearer " + KEY, "Content-Type": "application/json"})
        status = conn.getresponse().status
    except (OSError, http.client.HTTPException):
        status = -1
    finally:
        conn.close()
    return time.perf_counter() - start, status


def slow_client(port, index, stop):
    s = socket.socket()
    try:
        s.bind((f"127.0.{1 + index // 250}.{1 + index % 250}", 0))
        s.connect(("127.0.0.1", port))
        head = b"POST /api/vrek/projects/1/claim HTTP/1.1\r\nHost: x\r\n"
        i = 0
        while not stop.is_set():
            # Reconnect when the server closes us, as a patient attacker would.
            try:
                s.send(head[i % len(head):i % len(head) + 1])
            except OSError:
                s.close()
                s = socket.socket()
                s.bind((f"127.0.{1 + index // 250}.{1 + index % 250}", 0))
                try:
                    s.connect(("127.0.0.1", port))
                except OSError:
                    pass
            i += 1
            stop.wait(1.0)
    finally:
        s.close()


def kept_alive_load(port, seconds, counts, index):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    until = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < until:
        conn.request("GET", "/api/vrek/active-repos", headers={"Authorization": "Bearer " + KEY})
        r = conn.getresponse()
        r.read()
        n += 1
    counts[index] = n
    conn.close()


def main():
    binary = sys.argv[1]
    label = sys.argv[2] if len(sys.argv) > 2 else binary
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "c.db")
        subprocess.run([binary, "--db", db, "repo", "add", "1", "acme", "widgets", "--ready-to-claim"], check=True,
                       stdout=subprocess.DEVNULL)
        port = free_port()
        env = dict(os.environ, VREK_COORDINATOR_API_KEY=KEY, VREK_COORDINATOR_LISTEN=f"127.0.0.1:{port}")
        server = subprocess.Popen([binary, "--db", db], env=env, stdout=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            # Warm-up, then the honest claims alone.
            for t in range(1, 21):
                claim(port, t)
            alone = [claim(port, 100 + t)[0] for t in range(30)]
            stop = threading.Event()
            slow = [threading.Thread(target=slow_client, args=(port, i, stop)) for i in range(100)]
            for t in slow:
                t.start()
            time.sleep(5)
            beside = [claim(port, 1000 + t, timeout=30.0) for t in range(10)]
            rss_slow = rss_mib(server.pid)
            stop.set()
            for t in slow:
                t.join()
            counts = [0] * 8
            load = [threading.Thread(target=kept_alive_load, args=(port, 5, counts, i)) for i in range(8)]
            for t in load:
                t.start()
            for t in load:
                t.join()
            rss_load = rss_mib(server.pid)
            ms = lambda xs: statistics.median(xs) * 1000
            ok = sum(1 for _, s in beside if s in (200, 201))
            lat = [d for d, _ in beside]
            print(f"{label}: claim alone median {ms(alone):.2f} ms, max {max(alone) * 1000:.2f} ms")
            print(f"{label}: claim beside 100 slow connections median {ms(lat):.2f} ms, "
                  f"max {max(lat) * 1000:.2f} ms, {ok}/10 answered 2xx within 30 s")
            print(f"{label}: {sum(counts) / 5:.0f} requests/s from 8 kept-alive clients (Python clients)")
            print(f"{label}: RSS {rss_slow:.1f} MiB with the slow connections, {rss_load:.1f} MiB after the load")
            # SIGTERM with 100 slow connections open again.
            stop = threading.Event()
            slow = [threading.Thread(target=slow_client, args=(port, i, stop)) for i in range(100)]
            for t in slow:
                t.start()
            time.sleep(2)
            start = time.perf_counter()
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=120)
            print(f"{label}: SIGTERM to exit with 100 slow connections {time.perf_counter() - start:.2f} s")
            stop.set()
            for t in slow:
                t.join()
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()


if __name__ == "__main__":
    main()
