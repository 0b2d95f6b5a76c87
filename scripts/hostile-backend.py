#!/usr/bin/env python3
"""Throws hostile clients at a fresh `pelmarot-backend` and checks it holds.

    scripts/hostile-backend.py [--backend build/src/tools/pelmarot-backend] [--seconds 30] [--quick]

Starts the backend on a free loopback port with a database of its own, signs
in, stores a small video, then for a bounded time runs at both ports (the API
and the storage host) at once: slow clients that send a head a byte at a time,
floods of headers, long paths, deep JSON, mistyped JSON, large bodies without
a credential, unsigned writes, bodiless POSTs, ranges past the end and
garbage; and one signed-in account that floods invitations and upload
sessions, sends bodies slowly or cuts them off, and reads a large picture
with many slow readers. Meanwhile a prober asks both ports every 200 ms, as
the application would, and times each answer. Afterwards a second backend
runs on a full data folder (a small tmpfs, where one can be mounted).
Passes when every probe is answered within 100 ms, every hostile request
gets the refusal it should, the backend never exits, its peak memory stays
under 150 MB, nothing half-received is kept and no write is answered as
done that was not kept. Everything goes to 127.0.0.1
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
import sqlite3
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
        self.database = os.path.join(folder, "db.sqlite")
        self.out = open(os.path.join(folder, "backend.out"), "w+")
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--database", self.database],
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
def signed_targets(b, auth, video):
    """The signed addresses of a video's upload and of its picture."""
    _, _, body = exchange(b.port, request("GET", f"/v1/videos/{video}/upload/video_url", auth))
    up = urllib.parse.urlsplit(json.loads(body)["url"])
    _, _, body = exchange(b.port, request("GET", f"/v1/videos/{video}/upload/thumbnail_url", auth))
    pic = urllib.parse.urlsplit(json.loads(body)["originalUrl"])
    return up.path + "?" + up.query, pic.path + "?" + pic.query, pic.path


def new_video(b, auth):
    _, _, body = exchange(b.port, request("POST", "/v1/videos", auth, b'{"name":"target"}'))
    return json.loads(body)["videoId"]


def invitation_flood(b, auth, deadline, results, quick):
    """Invitations of 20,000 addresses at a time to a video that has a share."""
    video = new_video(b, auth)
    def invite(addresses):
        body = json.dumps({"videoId": video, "name": "Shared", "type": "email", "data": addresses}).encode()
        return exchange(b.port, request("POST", "/v1/shares", auth, body))[0]
    results.check("invite-few", invite(["first@x.io"]) == 200)
    round_ = 0
    while until(deadline):
        started = time.monotonic()
        status = invite([f"f{round_}-{i}@x.io" for i in range(2000 if quick else 20000)])
        results.check("invite-flood", status == 413 and time.monotonic() - started < 2,
                      f"{status} in {time.monotonic() - started:.2f} s")
        round_ += 1


def slow_bodies(b, auth, deadline, results, quick):
    """Bodies sent a byte every 1.5 s: on the API without a credential, and
    pieces of one's own upload session. Each must end (by the backend's least
    rate) well before it would be whole, and nothing of it is kept."""
    video = new_video(b, auth)
    upload, _, _ = signed_targets(b, auth, video)
    _, head, _ = exchange(b.port, request("POST", upload, {"x-goog-resumable": "start", "Content-Length": "0"}))
    session = urllib.parse.urlsplit(re.search(r"Location: (\S+)", head).group(1)).path
    while until(deadline):
        socks = []
        for i in range(40 if quick else 100):
            api = i % 3 != 0
            data = (b"POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: 10000\r\n\r\nemail=slow%40x.io&firstName=" if api else
                    request("PUT", session, {"Content-Range": "bytes 0-99999/100000", "Content-Length": "100000"}))
            try:
                s = socket.create_connection((HOST, b.port if api else b.storage), timeout=5)
                s.sendall(data)
                s.setblocking(False)
                socks.append(s)
            except OSError as e:
                results.check("slow-body-connect", False, str(e))
        started = time.monotonic()
        open_ = list(socks)
        while open_ and time.monotonic() - started < 20:
            still = []
            for s in open_:
                try:
                    if s.recv(4096) == b"":
                        raise OSError("ended")
                    still.append(s)  # a reply: the connection ends after it
                except BlockingIOError:
                    try:
                        s.send(b"x")
                        still.append(s)
                    except OSError:
                        s.close()
                except OSError:
                    s.close()
            open_ = still
            time.sleep(1.5)
        results.check("slow-bodies-ended", not open_, f"{len(open_)} still open after 20 s")
        for s in open_:
            s.close()
        # Nothing half-received is kept.
        status, head, _ = exchange(b.storage, request("PUT", session, {"Content-Range": "bytes */100000"}))
        results.check("slow-bodies-kept-nothing", status == 308 and "Range:" not in head, head.splitlines()[0:3])
        if not until(deadline):
            break


def cut_bodies(b, auth, deadline, results):
    """Bodies that stop half-way (the client goes): a picture, a contact
    message, a Dropbox upload, a sign-in form. None changes anything."""
    while until(deadline):
        video = new_video(b, auth)
        _, picture, picture_path = signed_targets(b, auth, video)
        data = os.urandom(100000)
        form = (b"--cut\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n" + b"d" * 100000 +
                b"\r\n--cut--\r\n")
        cases = [
            request("PUT", picture, {"Content-Type": "image/jpeg"}, data),
            request("POST", "/v1/usermessage", dict(auth, **{"Content-Type": "multipart/form-data; boundary=cut"}), form),
            request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"},
                    b"email=cut%40x.io&firstName=Cut&lastName=" + b"o" * 1000),
        ]
        for whole in cases:
            with socket.create_connection((HOST, b.port), timeout=10) as s:
                s.sendall(whole[:len(whole) - 500])
                time.sleep(0.2)
                s.shutdown(socket.SHUT_WR)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
        # The owner's whole picture is kept after the cut one.
        status, _, _ = exchange(b.port, request("PUT", picture, {"Content-Type": "image/jpeg"}, data))
        results.check("cut-picture-retry", status == 200, status)
        status, _, body = exchange(b.port, request("GET", picture_path))
        results.check("cut-picture-whole", status == 200 and body == data, f"{status}, {len(body)} bytes")
        with sqlite3.connect(f"file:{b.database}?mode=ro", uri=True, timeout=5) as db:
            messages = db.execute("SELECT COUNT(*) FROM messages WHERE length(description) >= 99000").fetchone()[0]
            accounts = db.execute("SELECT COUNT(*) FROM accounts WHERE email = 'cut@x.io'").fetchone()[0]
        results.check("cut-nothing-kept", messages == 0 and accounts == 0, f"{messages} messages, {accounts} accounts")
        time.sleep(0.5)


def thumbnail_readers(b, auth, deadline, results, quick):
    """A picture as large as the storage takes, read by many slow readers
    at once; a larger one is refused."""
    video = new_video(b, auth)
    _, picture, picture_path = signed_targets(b, auth, video)
    status, _, _ = exchange(b.port, request("PUT", picture, {"Content-Length": str(16 * 1024 * 1024)}))
    results.check("big-picture-refused", status == 413, status)
    data = os.urandom(4 * 1024 * 1024 - 1000)
    status, _, _ = exchange(b.port, request("PUT", picture, {"Content-Type": "image/jpeg"}, data))
    results.check("picture-kept", status == 200, status)

    def reader():
        try:
            with socket.create_connection((HOST, b.port), timeout=30) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.sendall(request("GET", picture_path))
                reply = bytearray()
                # Slowly (16 KiB every 10 ms), yet above the least rate the backend keeps up with.
                while len(reply) < len(data) + 300:
                    chunk = s.recv(16384)
                    if not chunk:
                        break
                    reply += chunk
                    time.sleep(0.01)
            head, _, body = bytes(reply).partition(b"\r\n\r\n")
            # Whole, or cut off (a slow reader while the workers are taken):
            # never a wrong byte.
            return body[:len(data)] == data, data.startswith(body[:len(data)]) or not head.startswith(b"HTTP/1.1 200")
        except OSError:
            return False, True
    while until(deadline):
        threads, outcome = [], []
        for _ in range(16 if quick else 64):
            t = threading.Thread(target=lambda: outcome.append(reader()))
            t.start()
            threads.append(t)
        for t in threads:
            t.join(120)
        whole = sum(1 for w, _ in outcome if w)
        results.check("picture-readers", all(right for _, right in outcome) and len(outcome) == len(threads),
                      f"{whole}/{len(threads)} read it whole, the others were cut off")


def session_flood(b, auth, deadline, results, quick):
    """Upload sessions opened as fast as the backend answers, for one video:
    it keeps only the newest few, with their files."""
    video = new_video(b, auth)
    upload, _, _ = signed_targets(b, auth, video)
    opened = 0
    started = time.monotonic()
    while until(deadline) and opened < (500 if quick else 5000):
        status, _, _ = exchange(b.port, request("POST", upload, {"x-goog-resumable": "start", "Content-Length": "0"}))
        opened += status == 201
    with sqlite3.connect(f"file:{b.database}?mode=ro", uri=True, timeout=5) as db:
        held = db.execute("SELECT COUNT(*) FROM storage_sessions WHERE video_id = ?", (video,)).fetchone()[0]
    results.check("session-flood", opened > 0 and held <= 3,
                  f"{opened} opened in {time.monotonic() - started:.1f} s, {held} kept")


def full_data_folder(binary, results):
    """A backend whose data folder is full (a small tmpfs): every write is
    answered done only when kept, and 507 otherwise. Skipped where no tmpfs
    can be mounted."""
    folder = tempfile.mkdtemp(prefix="pelmarot-full-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", folder],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        print("skip full-data-folder: cannot mount a small tmpfs here (needs root)")
        os.rmdir(folder)
        return
    try:
        b = Backend(binary, folder)
        try:
            auth, video, _ = sign_in(b)
            with open(os.path.join(folder, "filler"), "wb") as f:
                try:
                    while True:
                        f.write(b"f" * 65536)
                        f.flush()
                except OSError:
                    pass
            big = "m" * 200000
            done = {}
            status, head, _ = exchange(b.port, request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"},
                                                       b"email=full%40x.io&lastName=" + b"n" * 10000))
            done["sign-in"] = status
            status, _, body = exchange(b.port, request("POST", "/v1/videos", auth, json.dumps({"name": big}).encode()))
            created = json.loads(body).get("videoId") if status == 200 else None
            done["video"] = status
            done["rename"] = exchange(b.port, request("PATCH", f"/v1/videos/{video}", auth,
                                                      json.dumps({"name": big + "x"}).encode()))[0]
            done["event"] = exchange(b.port, request("POST", "/v1/events", auth,
                                                     json.dumps({"message": big + "e"}).encode()))[0]
            for what, status in done.items():
                results.check("full-answered", status == 507 or 200 <= status < 400, f"{what}: {status}")
        finally:
            b.stop()
        os.remove(os.path.join(folder, "filler"))
        b = Backend(binary, folder)
        try:
            kept = {
                "video": created is not None and exchange(b.port, request("GET", f"/v1/videos/{created}", auth))[0] == 200,
                "rename": json.loads(exchange(b.port, request("GET", f"/v1/videos/{video}", auth))[2]).get("name") == big + "x",
            }
            with sqlite3.connect(f"file:{b.database}?mode=ro", uri=True, timeout=5) as db:
                kept["event"] = db.execute("SELECT COUNT(*) FROM events WHERE length(message) = 200001").fetchone()[0] == 1
                kept["sign-in"] = db.execute("SELECT COUNT(*) FROM accounts WHERE email = 'full@x.io'").fetchone()[0] == 1
            for what, status in done.items():
                if status != 507:
                    results.check("full-done-is-kept", kept.get(what, True), f"{what} answered {status}, not kept")
            results.check("full-refuses", any(s == 507 for s in done.values()), str(done))
        finally:
            b.stop()
    finally:
        subprocess.run(["umount", "-l", folder])
        shutil.rmtree(folder, ignore_errors=True)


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
            threading.Thread(target=invitation_flood, args=(b, auth, deadline, results, args.quick)),
            threading.Thread(target=slow_bodies, args=(b, auth, deadline, results, args.quick)),
            threading.Thread(target=cut_bodies, args=(b, auth, deadline, results)),
            threading.Thread(target=thumbnail_readers, args=(b, auth, deadline, results, args.quick)),
            threading.Thread(target=session_flood, args=(b, auth, deadline, results, args.quick)),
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
        # Nothing a stranger sent, nor anything half-received, was kept:
        # every stored file is one the database names.
        stored = set(os.listdir(os.path.join(folder, "local-storage")))
        with sqlite3.connect(f"file:{b.database}?mode=ro", uri=True, timeout=5) as db:
            named = {row[0] for table in ("storage_videos", "storage_sessions", "storage_pictures", "dropbox_files")
                     for row in db.execute(f"SELECT file FROM {table}")}
        results.check("nothing-kept", stored <= named, ", ".join(sorted(stored - named)))
    finally:
        b.stop()
    full_data_folder(args.backend, results)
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
