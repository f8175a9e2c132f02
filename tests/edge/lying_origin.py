"""An origin for the per-download Worker that answers byte ranges of the files
in a folder, each request as the name it is asked for says: honestly, or with
one lie about the body it sends.

A name is LIE.VALIDATOR[.all]_FILE (or swap.VALIDATOR_FILE_OTHER):

- LIE: honest; short-length, long-length (a Content-Length and a body 100
  bytes short of the range or past it); short-chunked, long-chunked (the same,
  chunked); gzip (the range gzip-encoded, whatever the request accepts);
  other-range (the bytes and Content-Range of the range one byte further on);
  cut (the right Content-Length, then the connection closed half-way);
  swap (FILE for suffix ranges, OTHER, of the same size, for all else: a
  template replaced between two requests); whole-unranged (no lie, but a range
  of the whole file answered with 200 and the whole file, as HTTP allows and
  workerd's disk service does).
- VALIDATOR: strong, weak or none: the ETag sent (a strong one, a weak one,
  none) beside a Last-Modified.
- .all: the lie also for suffix ranges (bytes=-N), which the Worker asks for
  the template's end; without it those are answered honestly.

Requests without one well-formed single range get the whole file (200).
Every request is recorded (requests()) with the headers the Worker sent."""

import email.utils
import gzip
import hashlib
import http.server
import os
import re
import socketserver
import threading

LIES = ("honest", "short-length", "long-length", "short-chunked", "long-chunked", "gzip", "other-range", "cut",
        "whole-unranged")
VALIDATORS = ("strong", "weak", "none")
MODIFIED = email.utils.formatdate(1700000000, usegmt=True)


def parse(name):
    """(lie, validator, all, file, other) for a name, or None."""
    m = re.match(r"^(swap)\.(strong|weak|none)_([^_]+)_([^_]+)$", name)
    if m:
        return m.group(1), m.group(2), False, m.group(3), m.group(4)
    m = re.match(r"^([a-z-]+)\.(strong|weak|none)(\.all)?_([^_]+)$", name)
    if not m or m.group(1) not in LIES:
        return None
    return m.group(1), m.group(2), bool(m.group(3)), m.group(4), None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def send_plain(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, head):
        origin = self.server.origin
        name = self.path.lstrip("/").split("?")[0]
        origin.record(name, dict((k.lower(), v) for k, v in self.headers.items()))
        mode = parse(name)
        if mode is None:
            return self.send_plain(404)
        lie, validator, everywhere, file, other = mode
        path = os.path.join(origin.folder, file)
        if not os.path.isfile(path):
            return self.send_plain(404)
        header = self.headers.get("Range")
        suffix = header is not None and re.match(r"^bytes=-[0-9]+$", header) is not None
        if lie == "swap" and not suffix:
            path = os.path.join(origin.folder, other)
        with open(path, "rb") as f:
            data = f.read()
        if not everywhere and suffix and lie != "swap":
            lie = "honest"
        etag = {"strong": '"%s"', "weak": 'W/"%s"', "none": None}[validator]
        if etag:
            etag %= hashlib.sha256(data).hexdigest()[:20]
        # If-Match compares strongly: a weak ETag never matches.
        wanted = self.headers.get("If-Match")
        if wanted not in (None, "*") and (validator != "strong" or wanted != etag):
            return self.send_plain(412)

        size = len(data)
        m = re.match(r"^bytes=([0-9]*)-([0-9]*)$", header or "")
        first, last = 0, size - 1
        ranged = False
        if m and (m.group(1) or m.group(2)):
            if m.group(1) == "":
                first = max(0, size - int(m.group(2)))
            else:
                first = int(m.group(1))
                if m.group(2):
                    last = min(last, int(m.group(2)))
            if first > last:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            ranged = (first, last) != (0, size - 1) or lie != "whole-unranged"
        if lie == "other-range":
            first, last = min(first + 1, size - 1), min(last + 1, size - 1)
        body = data[first:last + 1]
        if lie in ("short-length", "short-chunked"):
            body = body[:max(0, len(body) - 100)]
        elif lie in ("long-length", "long-chunked"):
            body = body + data[last + 1:last + 101] + b"\x5a" * max(0, 100 - len(data[last + 1:last + 101]))

        self.send_response(206 if ranged else 200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Last-Modified", MODIFIED)
        if etag:
            self.send_header("ETag", etag)
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        if lie == "gzip":
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        chunked = lie.endswith("-chunked")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(last - first + 1 if lie == "cut" else len(body)))
        self.end_headers()
        if head:
            return
        if lie == "cut":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if not chunked:
            self.wfile.write(body)
            return
        for i in range(0, len(body), 16384):
            piece = body[i:i + 16384]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class LyingOrigin:
    """The origin on a free port of 127.0.0.1, serving FOLDER, until stop()."""

    def __init__(self, folder):
        self.folder = folder
        self._requests = []
        self._lock = threading.Lock()
        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.origin = self
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def record(self, name, headers):
        with self._lock:
            self._requests.append((name, headers))

    def requests(self):
        with self._lock:
            return list(self._requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
