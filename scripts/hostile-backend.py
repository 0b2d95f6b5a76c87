#!/usr/bin/env python3
"""Throws hostile clients at a fresh `pelmarot-backend` and checks it holds.

    scripts/hostile-backend.py [--backend build/src/tools/pelmarot-backend] [--seconds 30] [--quick]

Starts the backend on a free loopback port with a database of its own, signs
in, stores a small video, then for a bounded time runs at both ports (the API
and the storage host) at once: slow clients that send a head a byte at a time,
floods of headers, long paths, deep JSON, mistyped JSON, large bodies without
a credential, unsigned writes, bodiless POSTs, ranges past the end and
garbage. Meanwhile a prober asks both ports every 200 ms, as the application
would, and times each answer. Passes when every probe is answered within
100 ms, every hostile request gets the refusal it should, the backend never
exits and its peak memory stays under 150 MB. Everything goes to 127.0.0.1
only, bounded in count and time. Exit status 0 on success.

Before the flood, the backend's owner checks: another account of the machine
(uid 65534, when the script runs as root; skipped with a note otherwise) gets
nothing from either port, not even with the user's own token, and cannot
start a backend on a port the user's holds; a page of another site cannot
post to it nor reach it under another host name, and pages are neither
framed nor sniffed; a device's token and the browser's web session end at
sign-out.
"""
import argparse
import json
import multiprocessing
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
PROBE_LIMIT_S = 0.100
MEMORY_LIMIT_KB = 150 * 1024


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def exchange(port, data, timeout=15.0, read_body=True):
    """Sends raw bytes, returns (status, headers text, body) of the reply."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        reply = b""
        try:
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            m = re.search(rb"content-length: *(\d+)", head, re.I)
            if read_body and m:
                want = int(m.group(1))
                while len(body) < want:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    body += chunk
        except OSError:
            head, body = reply.partition(b"\r\n\r\n")[0], b""
        status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
        return status, head.decode("latin-1"), body


def request(method, path, headers=None, body=b""):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Backend:
    def __init__(self, binary, folder):
        self.port = free_port()
        self.out = open(os.path.join(folder, "backend.out"), "w+")
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--database", os.path.join(folder, "db.sqlite")],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.storage = 0
        for _ in range(200):
            self.out.seek(0)
            m = re.search(r"storage http://127\.0\.0\.1:(\d+)", self.out.read())
            if m:
                self.storage = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.storage:
            raise SystemExit("the backend did not start")

    def peak_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.failures = []
        self.counts = {}

    def check(self, name, ok, detail=""):
        with self.lock:
            passed, total = self.counts.get(name, (0, 0))
            self.counts[name] = (passed + (1 if ok else 0), total + 1)
            if not ok and len(self.failures) < 40:
                self.failures.append(f"{name}: {detail}")


def sign_in(b):
    status, head, _ = exchange(b.port, request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"},
                                               b"email=hostile%40localhost"))
    token = re.search(r"token=([0-9a-f]+)", head).group(1)
    _, _, body = exchange(b.port, request("POST", "/v1/devices/hostile", {"Authorization": f"Bearer {token}"}, b"{}"))
    device = json.loads(body)["token"]
    auth = {"Authorization": f"Bearer {device}"}
    _, _, body = exchange(b.port, request("POST", "/v1/videos", auth, b'{"name":"clip"}'))
    video = json.loads(body)["videoId"]
    _, _, body = exchange(b.port, request("GET", f"/v1/videos/{video}/upload/video_url", auth))
    url = urllib.parse.urlsplit(json.loads(body)["url"])
    _, head, _ = exchange(b.port, request("POST", url.path + "?" + url.query, {"x-goog-resumable": "start",
                                                                               "Content-Length": "0"}))
    session = urllib.parse.urlsplit(re.search(r"Location: (\S+)", head).group(1)).path
    data = os.urandom(200000)
    status, _, _ = exchange(b.storage, request("PUT", session, {"Content-Range": f"bytes 0-{len(data) - 1}/{len(data)}"},
                                               data))
    if status != 200:
        raise SystemExit(f"the upload did not finish ({status})")
    return auth, video, data


def until(deadline):
    return time.monotonic() < deadline


def slow_heads(port, count, deadline, results):
    """Connections that send their head one byte every 3 s."""
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=5)
            s.setblocking(False)
            socks.append(s)
        except OSError as e:
            results.check("slow-connect", False, str(e))
    text = b"GET /videos/x HTTP/1.1\r\n" + b"X-Slow: " + b"y" * 200
    started = time.monotonic()
    i = 0
    ended = 0
    while until(deadline) and socks:
        alive = []
        for s in socks:
            try:
                # The backend's answer (408) or its end shows the head's deadline.
                try:
                    if s.recv(4096, socket.MSG_PEEK) is not None:
                        raise OSError("answered")
                except BlockingIOError:
                    pass
                s.send(text[i % len(text):i % len(text) + 1])
                alive.append(s)
            except OSError:
                ended += 1
                s.close()
        socks = alive
        i += 1
        time.sleep(3)
    for s in socks:
        s.close()
    # Every slow head ends at its deadline (a few seconds), not when the client stops.
    if not socks or time.monotonic() - started >= 12:
        results.check("slow-heads-ended", ended == count, f"{ended}/{count}")


def attacks(b, auth, video, deadline, results, quick):
    deep = b'{"name":' + b"[" * 100000 + b"]" * 100000 + b"}"
    many_headers = b"".join(b"X-%d: v\r\n" % i for i in range(200000 if not quick else 20000))
    big = 400 * 1024 * 1024 if not quick else 40 * 1024 * 1024

    def chunked_flood(port, head, total, expect, name):
        # A chunked body sent until the backend answers or closes.
        with socket.create_connection((HOST, port), timeout=15) as s:
            s.sendall(head)
            sent = 0
            piece = b"100000\r\n" + b"z" * 0x100000 + b"\r\n"
            s.setblocking(False)
            reply = b""
            started = time.monotonic()
            while sent < total and time.monotonic() - started < 15:
                try:
                    sent += s.send(piece)
                except BlockingIOError:
                    time.sleep(0.01)
                except OSError:
                    break
                try:
                    reply += s.recv(4096)
                    if reply:
                        break
                except (BlockingIOError, OSError):
                    pass
            s.setblocking(True)
            s.settimeout(15)
            try:
                while b"\r\n\r\n" not in reply:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            except OSError:
                pass
            status = int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else 0
            results.check(name, status == expect, f"{status} after {sent} bytes")

    cases = [
        ("deep-json", b.port, request("PATCH", f"/v1/videos/{video}", auth, deep), 400),
        ("mistyped-json", b.port, request("POST", "/v1/videos", auth, b'{"name":"a","deviceName":5}'), 400),
        ("header-flood-api", b.port, b"GET /login HTTP/1.1\r\n" + many_headers + b"\r\n", 431),
        ("header-flood-storage", b.storage, b"GET /videos/x HTTP/1.1\r\n" + many_headers + b"\r\n", 431),
        ("long-path-api", b.port, b"GET /" + b"a" * 8000 + b" HTTP/1.1\r\n\r\n", 414),
        ("long-path-storage", b.storage, b"GET /videos/" + b"a" * 8000 + b" HTTP/1.1\r\n\r\n", 414),
        ("range-past-end", b.storage, request("GET", f"/videos/{video}", {"Range": "bytes=200000-"}), 416),
        ("unsigned-object", b.storage, request("PUT", "/objects/evil", {"Content-Length": str(300 * 1024 * 1024)}), 403),
        ("unknown-session", b.storage, request("PUT", "/session/guess", {"Content-Length": str(300 * 1024 * 1024)}), 404),
        ("bodiless-post", b.port, b"POST /v1/heartbeat HTTP/1.1\r\nAuthorization: " + auth["Authorization"].encode() +
         b"\r\n\r\n", 400),
        ("garbage-api", b.port, os.urandom(3000) + b"\r\n\r\n", 400),
        ("garbage-storage", b.storage, b"\x16\x03\x01" + os.urandom(500) + b"\r\n\r\n", 400),
        ("dropbox-no-token", b.port, request("POST", "/dropbox/2/files/upload", {"Authorization": "Bearer dropbox-test-token"},
                                             b"x" * 1000), 401),
    ]
    while until(deadline):
        for name, port, data, expect in cases:
            if not until(deadline):
                break
            started = time.monotonic()
            status, head, _ = exchange(port, data, read_body=False)
            ok = status == expect and "exception" not in head.lower()
            results.check(name, ok, f"{status} (wanted {expect}) in {time.monotonic() - started:.2f} s")
        chunked_flood(b.port, b"POST /v1/videos HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", big, 401,
                      "chunked-no-token")
        chunked_flood(b.port, b"POST /v1/usermessage HTTP/1.1\r\nAuthorization: " + auth["Authorization"].encode() +
                      b"\r\nContent-Type: multipart/form-data; boundary=x\r\nTransfer-Encoding: chunked\r\n\r\n",
                      big // 2, 411, "chunked-form-signed-in")
        chunked_flood(b.storage, b"PUT /objects/evil HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", big, 403,
                      "chunked-unsigned-object")


OTHER_UID = 65534


def as_other_account(work):
    """Runs work() in a child process as uid 65534 and returns what it returns
    (a list of numbers), or None when this process cannot become that account."""
    if os.geteuid() != 0:
        return None
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            os.setgroups([])
            os.setresgid(OTHER_UID, OTHER_UID, OTHER_UID)
            os.setresuid(OTHER_UID, OTHER_UID, OTHER_UID)
            os.write(write, json.dumps(work()).encode())
        finally:
            os._exit(0)
    os.close(write)
    text = b""
    while True:
        chunk = os.read(read, 65536)
        if not chunk:
            break
        text += chunk
    os.close(read)
    os.waitpid(pid, 0)
    return json.loads(text) if text else []


def answer_bytes(port, data):
    """The bytes a connection gets for `data` until it ends (0: nothing)."""
    got = b""
    try:
        with socket.create_connection((HOST, port), timeout=5) as s:
            try:
                s.sendall(data)
            except OSError:
                pass
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        pass
    return len(got)


def other_account_cases(b, auth, video, results):
    """Another account gets nothing from either port: not the sign-in form's
    token, not the user's videos or their bytes, not even with the user's token."""
    api = [
        request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"}, b"email=hostile%40localhost"),
        request("GET", "/v1/videos", auth),
        request("GET", f"/v1/videos/{video}/download_url", auth),
        request("DELETE", f"/v1/videos/{video}", auth),
    ]
    storage = [request("GET", f"/videos/{video}", {"Range": "bytes=0-99"})]
    got = as_other_account(lambda: [answer_bytes(b.port, r) for r in api] + [answer_bytes(b.storage, r) for r in storage])
    if got is None:
        print("note: the other-account cases need root (to become uid 65534); skipped")
        return
    results.check("other-account-gets-nothing", got == [0] * (len(api) + len(storage)), f"bytes per answer {got}")
    status, _, body = exchange(b.port, request("GET", "/v1/videos", auth))
    results.check("other-account-deleted-nothing", status == 200 and video.encode() in body, f"{status}")


def other_account_squats(binary, folder, results):
    """A backend of another account cannot take a port the user's backend holds,
    and the user's backend cannot be started on a port another account holds."""
    if os.geteuid() != 0:
        return
    squatter = socket.socket()
    squatter.bind((HOST, 0))
    port = squatter.getsockname()[1]
    squatter.close()
    pid = os.fork()
    if pid == 0:
        os.setgroups([])
        os.setresgid(OTHER_UID, OTHER_UID, OTHER_UID)
        os.setresuid(OTHER_UID, OTHER_UID, OTHER_UID)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((HOST, port))
        s.listen(8)
        time.sleep(15)
        os._exit(0)
    try:
        time.sleep(0.5)
        db = os.path.join(folder, "squatted.sqlite")
        run = subprocess.run([binary, "--port", str(port), "--database", db], capture_output=True, timeout=30)
        results.check("squatted-port-refused", run.returncode == 3, f"exit status {run.returncode}")
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


def browser_cases(b, results):
    """Pages of other sites in the user's own browser."""
    own = f"http://{HOST}:{b.port}"
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    cases = [
        ("cross-origin-login", b.port, request("POST", "/login", {**form, "Origin": "http://evil.example"}, b"email=x"), 403),
        ("null-origin-login", b.port, request("POST", "/login", {**form, "Origin": "null"}, b"email=x"), 403),
        ("cross-site-login", b.port, request("POST", "/login", {**form, "Sec-Fetch-Site": "cross-site"}, b"email=x"), 403),
        ("own-origin-login", b.port, request("POST", "/login", {**form, "Origin": own}, b"email=x"), 303),
        ("rebound-host-api", b.port, b"GET /login HTTP/1.1\r\nHost: evil.example:%d\r\n\r\n" % b.port, 421),
        ("rebound-host-storage", b.storage, b"GET /videos/x HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421),
        ("token-in-address", b.port, request("GET", "/login?customToken=abc"), 303),
    ]
    for name, port, data, expect in cases:
        status, head, _ = exchange(port, data)
        results.check(name, status == expect and "set-cookie" not in head.lower(), f"{status} (wanted {expect})")
    status, head, _ = exchange(b.port, request("GET", "/login?client=mac"))
    lower = head.lower()
    results.check("page-headers", status == 200 and "x-frame-options: deny" in lower and
                  "x-content-type-options: nosniff" in lower and "frame-ancestors 'none'" in lower and
                  "script-src" not in lower, head)


def sign_out_case(b, results):
    """A device's token ends at sign-out, and the browser's web session with it."""
    status, head, _ = exchange(b.port, request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"},
                                               b"email=leaving%40localhost"))
    token = re.search(r"token=([0-9a-f]+)", head).group(1)
    _, _, body = exchange(b.port, request("POST", "/v1/devices/leaving", {"Authorization": f"Bearer {token}"}, b"{}"))
    auth = {"Authorization": f"Bearer {json.loads(body)['token']}"}
    _, _, body = exchange(b.port, request("POST", "/v1/devices/leaving/customToken", auth, b"{}"))
    link = json.loads(body)["token"]
    _, head, _ = exchange(b.port, request("POST", "/web/session", {"Origin": "null", "Content-Type":
                                          "application/x-www-form-urlencoded"}, f"customToken={link}".encode()))
    cookie = re.search(r"Set-Cookie: (pelmarot_web=[0-9a-f]+)", head, re.I)
    results.check("web-session-cookie", bool(cookie) and "samesite=strict" in head.lower() and "httponly" in head.lower(),
                  head)
    status, _, _ = exchange(b.port, request("DELETE", "/v1/devices/leaving", auth))
    results.check("sign-out", status == 200, f"{status}")
    status, _, _ = exchange(b.port, request("GET", "/v1/user", auth))
    results.check("token-ends-at-sign-out", status == 401, f"{status}")
    if cookie:
        _, _, page = exchange(b.port, request("GET", "/web", {"Cookie": cookie.group(1)}))
        results.check("web-session-ends-at-sign-out", b"Not signed in" in page, page[:80])


def prober(ports, auth, video, data, deadline, out):
    """Asks both ports as the application does, in a process of its own (so that
    the attackers' threads never delay its clock), and reports each answer."""
    api = request("GET", "/v1/user", auth)
    read = request("GET", f"/videos/{video}", {"Range": "bytes=0-65535"})
    records = []
    while until(deadline):
        for name, port, req, expect in (("probe-api", ports[0], api, 200), ("probe-storage", ports[1], read, 206)):
            started = time.monotonic()
            try:
                status, _, body = exchange(port, req, timeout=5)
            except OSError:
                status, body = 0, b""
            took = time.monotonic() - started
            ok = status == expect and (name != "probe-storage" or body == data[:65536])
            records.append((name, ok, took, status))
        time.sleep(0.2)
    out.put(records)


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--backend", default=os.path.join(root, "build/src/tools/pelmarot-backend"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--quick", action="store_true", help="smaller floods, fewer slow clients (for CI)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="pelmarot-hostile-")
    b = Backend(args.backend, folder)
    results = Results()
    worst = {}
    try:
        auth, video, data = sign_in(b)
        other_account_cases(b, auth, video, results)
        other_account_squats(args.backend, folder, results)
        browser_cases(b, results)
        sign_out_case(b, results)
        deadline = time.monotonic() + args.seconds
        slow = 40 if args.quick else 150
        threads = [
            threading.Thread(target=slow_heads, args=(b.storage, slow, deadline, results)),
            threading.Thread(target=slow_heads, args=(b.port, slow // 3, deadline, results)),
            threading.Thread(target=attacks, args=(b, auth, video, deadline, results, args.quick)),
            threading.Thread(target=attacks, args=(b, auth, video, deadline, results, True)),
        ]
        queue = multiprocessing.get_context("fork").Queue()
        probe = multiprocessing.get_context("fork").Process(
            target=prober, args=((b.port, b.storage), auth, video, data, deadline, queue))
        probe.start()
        for t in threads:
            t.start()
        records = queue.get(timeout=args.seconds + 120)
        probe.join()
        for name, ok, took, status in records:
            worst[name] = max(worst.get(name, 0), took)
            results.check(name, ok and took < PROBE_LIMIT_S, f"{status} in {took * 1000:.0f} ms")
        for t in threads:
            t.join(args.seconds + 120)
        alive = b.proc.poll() is None
        results.check("never-exits", alive, f"exit status {b.proc.returncode}")
        peak = b.peak_kb() if alive else 0
        results.check("peak-memory", 0 < peak < MEMORY_LIMIT_KB, f"{peak / 1024:.1f} MB")
        # Nothing a stranger sent was kept.
        stored = os.listdir(os.path.join(folder, "local-storage"))
        results.check("nothing-kept", len(stored) == 1, ", ".join(stored))
    finally:
        b.stop()
    for name, (passed, total) in sorted(results.counts.items()):
        print(f"{'ok  ' if passed == total else 'FAIL'} {name}: {passed}/{total}")
    print(f"slowest probe: api {worst.get('probe-api', 0) * 1000:.1f} ms, storage {worst.get('probe-storage', 0) * 1000:.1f} ms;"
          f" peak memory {peak / 1024:.1f} MB")
    for f in results.failures:
        print("  " + f)
    shutil.rmtree(folder, ignore_errors=True)
    return 0 if not results.failures else 1


if __name__ == "__main__":
    sys.exit(main())
