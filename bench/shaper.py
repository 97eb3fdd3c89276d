#!/usr/bin/env python3
"""A TCP relay that gives every connection its own slow downstream link, or makes a far line.

Each accepted connection gets one upstream connection of its own (so the server's connection
numbers still count the client's connections), and the bytes from the server to the client
leave at no more than --rate bytes a second through a token bucket of --burst bytes. A link
shaped this way is steady from the first byte: nginx's limit_rate would only slow each request
on its own and lets each response start with a burst. The requests go upstream unshaped.

A far line (--delay-ms): every byte waits that long in each direction, and a new connection
waits one round trip more, as its handshake would; with --shared the downstream rate is one
line shared by all connections, so that more connections hide the delay but never add
bandwidth. --rate 0 leaves the line unlimited.

Prints "ready PORT" on standard output once it listens; ends on SIGTERM or SIGINT.
"""

import argparse
import collections
import signal
import socket
import sys
import threading
import time

CHUNK = 32 * 1024


def pump_shaped(source: socket.socket, sink: socket.socket, rate: float, burst: int):
    tokens = float(burst)
    last = time.monotonic()
    try:
        while True:
            data = source.recv(min(CHUNK, burst))
            if not data:
                break
            n = len(data)
            now = time.monotonic()
            tokens = min(float(burst), tokens + (now - last) * rate)
            last = now
            if tokens < n:
                time.sleep((n - tokens) / rate)
                now = time.monotonic()
                # Time overslept still counts, so the average stays at the rate.
                tokens += (now - last) * rate
                last = now
            tokens -= n
            sink.sendall(data)
    except OSError:
        pass
    finally:
        close_write(sink)


def pump(source: socket.socket, sink: socket.socket):
    try:
        while True:
            data = source.recv(CHUNK)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        close_write(sink)


class Bucket:
    """A token bucket; one for the whole line when it is shared."""

    def __init__(self, rate: float, burst: int):
        self.rate, self.burst = rate, burst
        self.tokens = float(burst)
        self.last = time.monotonic()
        self.lock = threading.Lock()

    def take(self, n: int):
        if self.rate <= 0:
            return
        with self.lock:  # one sender at a time on a shared line
            now = time.monotonic()
            self.tokens = min(float(self.burst), self.tokens + (now - self.last) * self.rate)
            self.last = now
            if self.tokens < n:
                time.sleep((n - self.tokens) / self.rate)
                now = time.monotonic()
                self.tokens += (now - self.last) * self.rate
                self.last = now
            self.tokens -= n


def pump_far(source: socket.socket, sink: socket.socket, delay: float, start: float,
             bucket):
    """Reads at once and sends each piece delay seconds after it came, through bucket."""
    queue = collections.deque()
    ready = threading.Condition()
    done = []

    def send():
        try:
            while True:
                with ready:
                    while not queue and not done:
                        ready.wait()
                    if not queue:
                        break
                    due, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                piece = bucket.burst if bucket is not None and bucket.rate > 0 else len(data)
                for at in range(0, len(data), piece):
                    if bucket is not None:
                        bucket.take(len(data[at:at + piece]))
                    sink.sendall(data[at:at + piece])
        except OSError:
            pass
        finally:
            close_write(sink)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        while True:
            data = source.recv(CHUNK)
            if not data:
                break
            with ready:
                queue.append((max(time.monotonic(), start) + delay, data))
                ready.notify()
    except OSError:
        pass
    finally:
        with ready:
            done.append(True)
            ready.notify()
        sender.join()


def relay_far(client: socket.socket, upstream_addr, delay: float, bucket):
    try:
        upstream = socket.create_connection(upstream_addr)
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The handshake's round trip: the first request leaves only after it.
    start = time.monotonic() + 2 * delay
    up = threading.Thread(target=pump_far, args=(client, upstream, delay, start, None),
                          daemon=True)
    up.start()
    pump_far(upstream, client, delay, 0.0, bucket)
    up.join()
    client.close()
    upstream.close()


def close_write(sock: socket.socket):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(client: socket.socket, upstream_addr, rate: float, burst: int):
    try:
        upstream = socket.create_connection(upstream_addr)
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up = threading.Thread(target=pump, args=(client, upstream), daemon=True)
    up.start()
    pump_shaped(upstream, client, rate, burst)
    up.join()
    client.close()
    upstream.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the server")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any)")
    parser.add_argument("--rate", type=float, default=8 * 1024 * 1024,
                        help="bytes per second per connection, server to client (default 8 MiB)")
    parser.add_argument("--burst", type=int, default=64 * 1024,
                        help="token bucket size in bytes (default 64 KiB)")
    parser.add_argument("--delay-ms", type=float, default=0,
                        help="a far line: delay of each direction in ms (default: none)")
    parser.add_argument("--shared", action="store_true",
                        help="one downstream rate for all connections together")
    args = parser.parse_args()
    delay = args.delay_ms / 1000
    line = Bucket(args.rate, args.burst) if args.shared else None
    host, port = args.upstream.rsplit(":", 1)
    upstream_addr = (host, int(port))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("ready", listener.getsockname()[1], flush=True)
    try:
        while True:
            client, _ = listener.accept()
            if delay > 0 or args.shared:
                bucket = line if line is not None else Bucket(args.rate, args.burst)
                threading.Thread(target=relay_far, args=(client, upstream_addr, delay, bucket),
                                 daemon=True).start()
            else:
                threading.Thread(target=relay, args=(client, upstream_addr, args.rate,
                                                     args.burst), daemon=True).start()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
