#!/usr/bin/python3
"""A web server on 127.0.0.1 that misbehaves the way real ones do, for the whole-program tests.

Usage: fault_server.py PORT MODE
  trickle  answers 200 and then sends one byte of a log line every 0.4 s, for ever
  stall    accepts, reads the request and never answers
"""
import socket
import sys
import threading
import time


def serve(conn, mode):
    try:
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
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
