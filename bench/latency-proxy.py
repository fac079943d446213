#!/usr/bin/env python3
"""A TCP proxy on loopback that makes a fast link look like a slow one.

Every chunk that crosses it, in either direction, is held for --delay-ms before it is passed on
(a round trip costs twice that, plus the real one), in order; a new connection's first bytes
upstream wait one more round trip, the handshake that loopback skips. --rate-mbit caps each direction as a
token bucket shared by all connections, like one access link. --cut-after N resets a connection
once N bytes have gone downstream on it (--cut-count times in all, default once, 0 for every
connection), so that a client which tries again can finish. It works on bytes, so TLS passes
through untouched.

Counts (connections, bytes sent downstream and upstream, bytes read from the upstream server,
cuts) are written to --stats-file on SIGUSR1 and at exit (SIGTERM, SIGINT); the listening port is
written to --ready-file once the proxy accepts connections.

    latency-proxy.py --upstream 127.0.0.1:8080 --listen 127.0.0.1:0 --delay-ms 25 \\
        --rate-mbit 100 --ready-file port.txt --stats-file stats.txt
"""

import argparse
import asyncio
import collections
import os
import signal
import socket
import struct
import sys
import time

READ_SIZE = 256 * 1024
# Under a rate cap chunks go out in slices, so that a client sees a steady stream rather than
# bursts of a whole read every few tens of milliseconds.
SLICE = 16 * 1024


def host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]") or "127.0.0.1", int(port)


class Link:
    """One direction of the emulated link: serialisation at a rate, then propagation delay."""

    def __init__(self, rate_bytes, delay):
        self.rate = rate_bytes  # bytes per second, 0 for no cap
        self.delay = delay
        self.free_at = 0.0
        # A short burst is allowed after an idle spell, as a real bucket would.
        self.burst = (64 * 1024 / rate_bytes) if rate_bytes else 0.0

    def due(self, nbytes, now):
        if not self.rate:
            return now + self.delay
        start = max(self.free_at, now - self.burst)
        self.free_at = start + nbytes / self.rate
        return max(self.free_at, now) + self.delay


class Stats:
    def __init__(self):
        self.connections = 0
        self.active = 0
        self.bytes_down = 0  # sent to clients
        self.bytes_up = 0  # sent to the server
        self.bytes_from_upstream = 0  # read from the server
        self.cuts = 0

    def text(self):
        return "".join(
            "%s %d\n" % (k, getattr(self, k))
            for k in ("connections", "active", "bytes_down", "bytes_up", "bytes_from_upstream", "cuts")
        )


class Proxy:
    def __init__(self, args):
        self.args = args
        self.stats = Stats()
        delay = args.delay_ms / 1000.0
        rate = args.rate_mbit * 1e6 / 8 if args.rate_mbit else 0
        self.down = Link(rate, delay)
        self.up = Link(rate, delay)
        if args.buffer_kib:
            self.buffer = args.buffer_kib * 1024
        elif rate:
            # Room for four times what is in flight on the link, so the delay line never starves.
            self.buffer = max(256 * 1024, int(4 * rate * max(delay, 0.001)))
        else:
            self.buffer = 32 * 1024 * 1024
        self.cuts_left = args.cut_count if args.cut_count > 0 else -1

    def write_stats(self):
        if self.args.stats_file:
            tmp = self.args.stats_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(self.stats.text())
            os.replace(tmp, self.args.stats_file)

    async def handle(self, client_reader, client_writer):
        self.stats.connections += 1
        self.stats.active += 1
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.args.upstream)
        except OSError as e:
            print("latency-proxy: cannot reach the upstream: %s" % e, file=sys.stderr)
            self.stats.active -= 1
            client_writer.close()
            return
        for w in (client_writer, server_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = {"down": 0}
        # The client's connect() ended at once, on loopback; on the emulated link its first bytes
        # could leave only after the handshake's round trip.
        handshake = asyncio.get_running_loop().time()
        if self.args.connect_delay:
            handshake += 2 * self.up.delay
        pipes = [
            asyncio.ensure_future(
                self.pipe(client_reader, server_writer, self.up, False, conn, client_writer, handshake)),
            asyncio.ensure_future(
                self.pipe(server_reader, client_writer, self.down, True, conn, server_writer, 0.0)),
        ]
        try:
            await asyncio.gather(*pipes)
        except asyncio.CancelledError:
            # Stopped with the connection still open: a plain end, not an error to report.
            pass
        finally:
            for p in pipes:
                p.cancel()
            for w in (client_writer, server_writer):
                w.close()
            self.stats.active -= 1

    async def pipe(self, reader, writer, link, downstream, conn, other_writer, not_before):
        """Reads from one side and delivers to the other, each chunk when its time has come."""
        queue = collections.deque()
        queued = 0
        have_data = asyncio.Event()
        room = asyncio.Event()
        room.set()
        loop = asyncio.get_running_loop()

        async def deliver():
            nonlocal queued
            try:
                while True:
                    while not queue:
                        have_data.clear()
                        await have_data.wait()
                    due, data = queue.popleft()
                    if data is None:
                        if writer.can_write_eof():
                            writer.write_eof()
                        return
                    wait = due - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    queued -= len(data)
                    if downstream and self.args.cut_after and self.cuts_left != 0:
                        left = self.args.cut_after - conn["down"]
                        if len(data) >= left:
                            writer.write(data[:left])
                            self.count(downstream, conn, left)
                            self.cut(writer, other_writer)
                            return
                    writer.write(data)
                    self.count(downstream, conn, len(data))
                    if queued < self.buffer:
                        room.set()
                    await writer.drain()
            finally:
                # The reading side may be waiting for room that will never come.
                room.set()

        sender = asyncio.ensure_future(deliver())
        try:
            while True:
                await room.wait()
                if sender.done():
                    break
                try:
                    data = await reader.read(READ_SIZE)
                except OSError:
                    data = b""
                now = max(loop.time(), not_before)
                if not data:
                    queue.append((link.due(0, now), None))
                    have_data.set()
                    break
                if downstream:
                    self.stats.bytes_from_upstream += len(data)
                step = SLICE if link.rate else len(data)
                for i in range(0, len(data), step):
                    piece = data[i:i + step]
                    queue.append((link.due(len(piece), now), piece))
                queued += len(data)
                if queued >= self.buffer:
                    room.clear()
                have_data.set()
            await sender
        except OSError:
            pass
        finally:
            if not sender.done():
                sender.cancel()

    def count(self, downstream, conn, n):
        if downstream:
            conn["down"] += n
            self.stats.bytes_down += n
        else:
            self.stats.bytes_up += n

    def cut(self, client_writer, server_writer):
        self.stats.cuts += 1
        if self.cuts_left > 0:
            self.cuts_left -= 1
        # SO_LINGER with a zero timeout turns close() into a reset, as a dropped link shows.
        sock = client_writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        client_writer.transport.abort()
        server_writer.transport.abort()


async def main(args):
    proxy = Proxy(args)
    host, port = args.listen
    server = await asyncio.start_server(proxy.handle, host, port, backlog=256)
    bound = server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, proxy.write_stats)
    proxy.write_stats()
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % bound)
        os.replace(tmp, args.ready_file)
    else:
        print(bound, flush=True)
    await stop.wait()
    server.close()
    proxy.write_stats()
    if not args.stats_file:
        sys.stderr.write(proxy.stats.text())


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--upstream", type=host_port, required=True, help="HOST:PORT to forward to")
    p.add_argument("--listen", type=host_port, default=("127.0.0.1", 0),
                   help="HOST:PORT to accept on (port 0: any free one; default 127.0.0.1:0)")
    p.add_argument("--delay-ms", type=float, default=0.0, help="delay of each chunk, each way")
    p.add_argument("--rate-mbit", type=float, default=0.0,
                   help="cap per direction in Mbit/s (10^6 bit), shared by all connections; 0: none")
    p.add_argument("--no-connect-delay", dest="connect_delay", action="store_false",
                   help="do not hold a new connection's first bytes for the handshake's round trip")
    p.add_argument("--buffer-kib", type=int, default=0,
                   help="bytes held per connection and direction before reading stops "
                        "(default: 4x what the capped link holds in flight, else 32 MiB)")
    p.add_argument("--cut-after", type=int, default=0,
                   help="reset a connection once this many bytes have gone downstream on it")
    p.add_argument("--cut-count", type=int, default=1,
                   help="how many connections to cut in all (default 1; 0: every one)")
    p.add_argument("--ready-file", help="write the listening port here once ready")
    p.add_argument("--stats-file", help="write the counts here on SIGUSR1 and at exit")
    return p.parse_args(argv)


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))
