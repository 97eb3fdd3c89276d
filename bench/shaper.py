#!/usr/bin/env python3
"""A TCP relay that gives every connection its own slow downstream link.

Each accepted connection gets one upstream connection of its own (so the server's connection
numbers still count the client's connections), and the bytes from the server to the client
leave at no more than --rate bytes a second through a token bucket of --burst bytes. A link
shaped this way is steady from the first byte: nginx's limit_rate would only slow each request
on its own and lets each response start with a burst. The requests go upstream unshaped.

Prints "ready PORT" on standard output once it listens; ends on SIGTERM or SIGINT.
"""

import argparse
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
    args = parser.parse_args()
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
            threading.Thread(target=relay, args=(client, upstream_addr, args.rate, args.burst),
                             daemon=True).start()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
