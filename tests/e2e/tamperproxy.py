#!/usr/bin/env python3
"""A man in the middle for the end-to-end tests: an HTTP/1.1 proxy on loopback that relays the
updater's requests to the update server and its answers back, except where a rule says to tamper.

    tamperproxy.py --upstream 127.0.0.1:8080 --port-file PORT --log LOG \\
        [--tamper WHERE ACTION]...

WHERE is `start` (the sync start, /wqsync/wqsyncstart.php) or `dl=PATH` (the per-file request
whose dl value, percent-decoded once, is PATH). ACTION is one of:

    serve=FILE        answer 200 with the bytes of FILE; the server is not asked
    status=CODE       answer CODE with an empty body; the server is not asked
    list-digest=PATH  in a packed list (4-byte big-endian length, zlib stream) change the digest
                      of PATH's line, and pack it again
    flip              change one byte of the content; a package (c=t) is unpacked, changed and
                      packed again, so it still inflates
    truncate=N        keep only the first N bytes (N < 0: drop the last -N), Content-Length to match
    short=N           declare the whole length, send only N bytes (N < 0: all but -N), then close
    gzip              add Content-Encoding: gzip to the answer as it is, which is no gzip stream
    dup-length=N      send Content-Length: N and then the real Content-Length, the whole body,
                      then close

The proxy writes its port to --port-file once it listens and one line per request to --log:

    GET URI ae=ACCEPT-ENCODING -> STATUS BODY-BYTES [tampered ACTION]

Answers are written to the socket byte for byte as intended: a malformed answer is exactly
what the rule says, nothing is repaired on the way.
"""

import argparse
import http.client
import os
import socketserver
import struct
import sys
import threading
import urllib.parse
import zlib

HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-connection", "proxy-authenticate",
    "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade",
}


class Rule:
    def __init__(self, where, action):
        self.where = where
        name, _, arg = action.partition("=")
        self.name, self.arg, self.text = name, arg, action
        if name not in ("serve", "status", "list-digest", "flip", "truncate", "short", "gzip",
                        "dup-length"):
            raise ValueError(f"unknown action {action!r}")
        if name in ("truncate", "short", "dup-length", "status"):
            int(arg)
        if name == "serve":
            with open(arg, "rb") as f:
                self.data = f.read()
        if where != "start" and not where.startswith("dl="):
            raise ValueError(f"unknown target {where!r}")

    def matches(self, path, query):
        if self.where == "start":
            return path == "/wqsync/wqsyncstart.php"
        if path != "/wqsync/wqsync.php":
            return False
        # One decoding of UTF-8, as the server does; "+" is kept: the updater sends a plus as %2B.
        for field in query.split("&"):
            key, _, value = field.partition("=")
            if key == "dl":
                return urllib.parse.unquote(value) == self.where[3:]
        return False


def unpack(package):
    if len(package) < 4:
        raise ValueError("not a package: shorter than its length field")
    (length,) = struct.unpack(">I", package[:4])
    content = zlib.decompress(package[4:])
    if len(content) != length:
        raise ValueError(f"package claims {length} bytes, holds {len(content)}")
    return content


def pack(content):
    return struct.pack(">I", len(content)) + zlib.compress(content)


def flip_byte(data):
    if not data:
        raise ValueError("nothing to change in an empty body")
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x01]) + data[middle + 1:]


def change_digest(package, path):
    lines = unpack(package).split(b"\n")
    wanted = path.encode("latin-1")
    for i, line in enumerate(lines):
        body = line.rstrip(b"\r")
        entry, _, digest = body.rpartition(b",")
        if b" " in entry and entry.split(b" ", 1)[1] == wanted and digest:
            changed = digest[:-1] + (b"0" if digest[-1:] != b"0" else b"1")
            lines[i] = entry + b"," + changed + line[len(body):]
            return pack(b"\n".join(lines))
    raise ValueError(f"the list has no line for {path!r}")


class Answer:
    """A body to send, the Content-Length lines to declare it with, and whether to close after."""

    def __init__(self, body, lengths=None, headers=(), close=False):
        self.body = body
        self.lengths = lengths if lengths is not None else [f"Content-Length: {len(body)}"]
        self.headers = list(headers)
        self.close = close


def cut(data, n):
    return data[:n] if n >= 0 else data[:max(0, len(data) + n)]


def tamper(rule, query, body):
    if rule.name == "list-digest":
        return Answer(change_digest(body, rule.arg))
    if rule.name == "flip":
        form = urllib.parse.parse_qs(query).get("c", [""])[0]
        return Answer(pack(flip_byte(unpack(body))) if form == "t" else flip_byte(body))
    if rule.name == "truncate":
        return Answer(cut(body, int(rule.arg)))
    if rule.name == "short":
        return Answer(cut(body, int(rule.arg)), [f"Content-Length: {len(body)}"], close=True)
    if rule.name == "gzip":
        return Answer(body, headers=[("Content-Encoding", "gzip")])
    if rule.name == "dup-length":
        lengths = [f"Content-Length: {int(rule.arg)}", f"Content-Length: {len(body)}"]
        return Answer(body, lengths, close=True)
    raise ValueError(f"no way to tamper with {rule.text!r}")


def head(status, reason, headers, extra):
    lines = [f"HTTP/1.1 {status} {reason}"]
    lines += [f"{k}: {v}" for k, v in headers]
    lines += extra
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        upstream = http.client.HTTPConnection(self.server.upstream, timeout=30)
        try:
            while self.one_request(upstream):
                pass
        except (ConnectionError, TimeoutError, http.client.HTTPException):
            pass
        finally:
            upstream.close()

    def fetch(self, upstream, method, uri, headers):
        forward = [(k, v) for k, v in headers
                   if k.lower() not in HOP_BY_HOP and k.lower() != "host"]
        for attempt in (1, 2):
            try:
                upstream.putrequest(method, uri, skip_host=True, skip_accept_encoding=True)
                upstream.putheader("Host", self.server.upstream)
                for k, v in forward:
                    upstream.putheader(k, v)
                upstream.endheaders()
                resp = upstream.getresponse()
                body = resp.read()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The server closed an idle kept-alive connection: a GET may be sent again.
                upstream.close()
                if attempt == 2:
                    raise
        if resp.will_close:
            upstream.close()
        kept = [(k, v) for k, v in resp.getheaders()
                if k.lower() not in HOP_BY_HOP and k.lower() != "content-length"]
        return resp.status, resp.reason, kept, body

    def one_request(self, upstream):
        line = self.rfile.readline(65537)
        if not line:
            return False
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            return False
        method, uri, _ = parts
        headers = []
        while True:
            h = self.rfile.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
        request_closes = any(k.lower() == "connection" and v.lower() == "close"
                             for k, v in headers)
        accept = next((v for k, v in headers if k.lower() == "accept-encoding"), "-")
        path, _, query = uri.partition("?")
        rule = next((r for r in self.server.rules if r.matches(path, query)), None)

        status, reason, resp_headers, body = None, "", [], b""
        if rule and rule.name == "serve":
            status, reason = 200, "OK"
            resp_headers = [("Content-Type", "application/octet-stream")]
            body = rule.data
        elif rule and rule.name == "status":
            status, reason = int(rule.arg), "Tampered"
        else:
            status, reason, resp_headers, body = self.fetch(upstream, method, uri, headers)

        note = ""
        answer = Answer(body)
        if rule and rule.name not in ("serve", "status"):
            try:
                answer = tamper(rule, query, body)
            except (ValueError, zlib.error) as e:
                note = f" tamper-failed {rule.text}: {e}"
        if rule and not note:
            note = f" tampered {rule.text}"
        resp_headers += answer.headers
        close = request_closes or answer.close
        extra = answer.lengths + ["Connection: close" if close else "Connection: keep-alive"]
        payload = answer.body

        self.server.log(f"{method} {uri} ae={accept} -> {status} {len(payload)}{note}")
        self.wfile.write(head(status, reason, resp_headers, extra) + payload)
        self.wfile.flush()
        return not close


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, upstream, rules, log_path):
        super().__init__(("127.0.0.1", port), Handler)
        self.upstream = upstream
        self.rules = rules
        self._log = open(log_path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def log(self, text):
        with self._lock:
            self._log.write(text + "\n")
            self._log.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the update server")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free)")
    parser.add_argument("--port-file", help="where to write the port once listening")
    parser.add_argument("--log", required=True, help="file to append one line per request to")
    parser.add_argument("--tamper", nargs=2, action="append", default=[],
                        metavar=("WHERE", "ACTION"))
    args = parser.parse_args()
    try:
        rules = [Rule(where, action) for where, action in args.tamper]
    except (ValueError, OSError) as e:
        parser.error(str(e))

    proxy = Proxy(args.port, args.upstream, rules, args.log)
    port = proxy.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(port, flush=True)
    proxy.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
