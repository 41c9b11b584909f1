#!/usr/bin/python3
"""A web server on 127.0.0.1 that misbehaves the way real ones do, for the whole-program tests.

Usage: fault_server.py PORT MODE [SECONDS]
  trickle  answers 200 and then sends one byte of a log line every 0.4 s, for ever
  stall    accepts, reads the request and never answers
  slow     answers every request with an empty log, but only SECONDS (default 5) after it came;
           prints "begin N" when request N has come and "end N" once it is answered
"""
import socket
import sys
import threading
import time

LOCK = threading.Lock()
REQUESTS = [0]


def note(text):
    with LOCK:
        print(text, flush=True)


def serve_slow(conn, delay):
    # One request after the other on a kept connection, each held for the delay.
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        data = data.split(b"\r\n\r\n", 1)[1]
        with LOCK:
            REQUESTS[0] += 1
            n = REQUESTS[0]
        note("begin %d" % n)
        try:
            time.sleep(delay)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n")
        finally:
            note("end %d" % n)


def serve(conn, mode, delay):
    try:
        if mode == "slow":
            conn.settimeout(delay + 60)
            serve_slow(conn, delay)
            return
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        if mode == "stall":
            while conn.recv(4096):
                pass
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000000\r\n\r\n")
        line = b"trickle|port 1|Brak odpowiedzi|01.01.2020|00:00:00|wolno|0|\r\n"
        i = 0
        while True:
            conn.sendall(line[i % len(line):i % len(line) + 1])
            i += 1
            time.sleep(0.4)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode, delay), daemon=True).start()


if __name__ == "__main__":
    main()
