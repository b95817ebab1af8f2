#!/usr/bin/python3
"""Downloads one Debian package file for the guest tests, robustly.

    fetch_kernel.py --deadline SECONDS URI SIZE SHA256 DEST

URI, SIZE and SHA256 are what `apt-get download --print-uris` prints, so the file is
checked against the archive's signed index. The file comes in parallel byte ranges,
each resumed where it stopped when its connection stalls or breaks: one slow or
stalled connection to the mirror then costs seconds, not the whole test run. The
file appears at DEST only when it is complete and its hash matches.
"""

import argparse
import concurrent.futures
import hashlib
import os
import sys
import threading
import time
import urllib.error
import urllib.request

SEGMENTS = 8
CHUNK = 256 * 1024
STALL_SECONDS = 15
# A connection that brings less than this in STALL_SECONDS is dropped and the range
# asked for again: a fresh connection to the mirror is usually fast.
MIN_BYTES_PER_WINDOW = 512 * 1024


class Progress:
    def __init__(self, total):
        self.total = total
        self.done = 0
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.last_report = self.started

    def add(self, count):
        with self.lock:
            self.done += count
            now = time.monotonic()
            if now - self.last_report >= 10:
                self.last_report = now
                report(self.done, self.total, now - self.started)


def report(done, total, seconds):
    rate = done / max(seconds, 0.001) / 1e6
    print(f"fetch_kernel: {done / 1e6:.1f} of {total / 1e6:.1f} MB after {seconds:.0f} s "
          f"({rate:.2f} MB/s)", file=sys.stderr, flush=True)


class RangesRefused(Exception):
    pass


class TooSlow(Exception):
    pass


def permanent(error):
    """A refusal that asking again will not change, such as a file the mirror lacks."""
    return (isinstance(error, urllib.error.HTTPError) and 400 <= error.code < 500
            and error.code not in (408, 429))


def fetch_range(uri, fd, start, end, deadline, progress):
    """Fills bytes start..end-1 of fd, resuming after every failure until deadline."""
    position = start
    failures = 0
    while position < end:
        if time.monotonic() >= deadline:
            raise TimeoutError(f"bytes {position}-{end - 1} not fetched before the deadline")
        request = urllib.request.Request(uri, headers={"Range": f"bytes={position}-{end - 1}"})
        try:
            with urllib.request.urlopen(request, timeout=STALL_SECONDS) as response:
                if response.status != 206:
                    if position != 0 or end != progress.total:
                        raise RangesRefused()
                window_start, window_bytes = time.monotonic(), 0
                while position < end and time.monotonic() < deadline:
                    # read1 returns what has come: a trickle must not hold a read for long.
                    data = response.read1(min(CHUNK, end - position))
                    if not data:
                        break
                    os.pwrite(fd, data, position)
                    position += len(data)
                    progress.add(len(data))
                    window_bytes += len(data)
                    if time.monotonic() - window_start >= STALL_SECONDS:
                        if window_bytes < MIN_BYTES_PER_WINDOW and position < end:
                            raise TooSlow(f"{window_bytes} bytes in {STALL_SECONDS} s")
                        window_start, window_bytes = time.monotonic(), 0
        except (OSError, TooSlow) as error:
            if permanent(error):
                raise
            failures += 1
            print(f"fetch_kernel: bytes from {position}: {error}; resuming",
                  file=sys.stderr, flush=True)
            time.sleep(min(failures, 5))


def fetch(uri, size, deadline, part):
    progress = Progress(size)
    fd = os.open(part, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        os.ftruncate(fd, size)
        bounds = [size * i // SEGMENTS for i in range(SEGMENTS + 1)]
        try:
            with concurrent.futures.ThreadPoolExecutor(SEGMENTS) as pool:
                jobs = [pool.submit(fetch_range, uri, fd, bounds[i], bounds[i + 1], deadline,
                                    progress) for i in range(SEGMENTS) if bounds[i] < bounds[i + 1]]
                for job in jobs:
                    job.result()
        except RangesRefused:
            print("fetch_kernel: the mirror serves no byte ranges; fetching in one piece",
                  file=sys.stderr, flush=True)
            progress.done = 0
            fetch_range(uri, fd, 0, size, deadline, progress)
    finally:
        os.close(fd)
    report(size, size, time.monotonic() - progress.started)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--deadline", type=float, required=True)
    parser.add_argument("uri")
    parser.add_argument("size", type=int)
    parser.add_argument("sha256")
    parser.add_argument("dest")
    args = parser.parse_args(argv)
    expected = args.sha256.removeprefix("SHA256:").lower()
    if args.size <= 0 or len(expected) != 64:
        sys.exit(f"fetch_kernel: no usable size or SHA256 for {args.uri}")
    part = args.dest + ".part"
    try:
        fetch(args.uri, args.size, time.monotonic() + args.deadline, part)
        actual = sha256_of(part)
        if actual != expected:
            sys.exit(f"fetch_kernel: {args.uri} has SHA256 {actual}, the archive says {expected}")
        os.replace(part, args.dest)
    except OSError as error:
        sys.exit(f"fetch_kernel: cannot fetch {args.uri}: {error}")
    finally:
        if os.path.exists(part):
            os.unlink(part)


if __name__ == "__main__":
    main()
