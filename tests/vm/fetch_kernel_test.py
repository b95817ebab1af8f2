#!/usr/bin/python3
"""The guest tests' package download against a local mirror that misbehaves."""

import hashlib
import http.server
import importlib.util
import os
import re
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("fetch_kernel", os.path.join(HERE, "fetch_kernel.py"))
fetch_kernel = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fetch_kernel)

# Short limits, so that a stalled connection costs a second here.
fetch_kernel.STALL_SECONDS = 1
fetch_kernel.MIN_BYTES_PER_WINDOW = 64 * 1024

BLOB = os.urandom(3 * 1024 * 1024 + 17)
BLOB_SHA256 = hashlib.sha256(BLOB).hexdigest()


class Mirror(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, behaviour):
        super().__init__(("127.0.0.1", 0), Handler)
        self.behaviour = behaviour
        self.requests = 0
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        pass  # the client hanging up on a stalled answer is the point


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mirror = self.server
        with mirror.lock:
            mirror.requests += 1
            number = mirror.requests
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        start, end = (int(match.group(1)), int(match.group(2))) if match else (0, len(BLOB) - 1)
        behaviour = mirror.behaviour
        if behaviour == "missing":
            self.send_error(404)
            return
        if behaviour == "no-ranges":
            start, end = 0, len(BLOB) - 1
            self.send_response(200)
        else:
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(BLOB)}")
        body = BLOB[start:end + 1]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if behaviour == "always-stalls" or (behaviour == "first-stall" and number <= 3):
            self.wfile.write(body[:1000])
            self.wfile.flush()
            time.sleep(30)
            return
        if behaviour == "first-crawls" and number <= 2:
            for offset in range(0, len(body), 2000):
                self.wfile.write(body[offset:offset + 2000])
                self.wfile.flush()
                time.sleep(0.05)
            return
        if behaviour == "corrupt":
            # Flipped, not zeroed: the random first byte may already be 0.
            body = bytes([body[0] ^ 0xFF]) + body[1:] if start == 0 else body
        self.wfile.write(body)


class FetchTest(unittest.TestCase):
    def fetch(self, behaviour, deadline=20):
        mirror = Mirror(behaviour)
        thread = threading.Thread(target=mirror.serve_forever, daemon=True)
        thread.start()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.addCleanup(mirror.server_close)
        self.addCleanup(mirror.shutdown)
        dest = os.path.join(folder.name, "kernel.deb")
        uri = f"http://127.0.0.1:{mirror.server_address[1]}/kernel.deb"
        argv = ["--deadline", str(deadline), uri, str(len(BLOB)), "SHA256:" + BLOB_SHA256, dest]
        try:
            fetch_kernel.main(argv)
            failure = None
        except SystemExit as stop:
            failure = str(stop)
        leftovers = sorted(set(os.listdir(folder.name)) - {"kernel.deb"})
        content = None
        if os.path.exists(dest):
            with open(dest, "rb") as file:
                content = file.read()
        return failure, content, leftovers

    def test_whole_file_arrives_despite_a_bad_mirror(self):
        # A crawling connection would take 10 s for its range: only dropping it and
        # asking again brings the file before the deadline.
        cases = (("good", 20), ("first-stall", 20), ("first-crawls", 5), ("no-ranges", 20))
        for behaviour, deadline in cases:
            with self.subTest(behaviour=behaviour):
                failure, content, leftovers = self.fetch(behaviour, deadline)
                self.assertIsNone(failure)
                self.assertTrue(content == BLOB, "the file differs from the mirror's")
                self.assertEqual(leftovers, [])

    def test_no_file_unless_it_is_whole_and_matches(self):
        cases = (("corrupt", 20, "has SHA256"), ("always-stalls", 3, "before the deadline"),
                 ("missing", 20, "404"))
        for behaviour, deadline, reason in cases:
            with self.subTest(behaviour=behaviour):
                failure, content, leftovers = self.fetch(behaviour, deadline)
                self.assertIn(reason, failure or "")
                self.assertIsNone(content)
                self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
