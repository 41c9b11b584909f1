#!/usr/bin/env python3
"""A small forward HTTP proxy on 127.0.0.1 for the fetcher's tests (stdlib only, threads).

CONNECT host:port opens a tunnel (HTTPS); an absolute-URI request (GET http://host:port/path
HTTP/1.1) is forwarded in path form with "Connection: close" and its answer relayed until
the server closes. Only 127.0.0.1 is a target; any other gets 403.

  --port N             port to listen on; 0 (the default) picks a free one
  --port-file PATH     where the port goes once it listens (written whole, by rename);
                       without it "PORT <n>" is printed on stdout
  --log PATH           one line appended per request, written before the answer goes out:
                         <METHOD> <target> proxy-auth=<none|good|bad> [server-auth=<yes|no>] answer=<code>
                       proxy-auth: no Proxy-Authorization header, the right one, a wrong one
                       (always "none" or "good" when no login is asked for);
                       server-auth: for forwarded plain requests, whether an Authorization
                       header went on to the server; answer: the proxy's own status (200 for
                       an established tunnel or a forwarded request)
  --user U --password P  basic authentication: without the right Proxy-Authorization the
                       answer is 407 with Proxy-Authenticate: Basic realm="x"
  --refuse-connect     answer 403 to every CONNECT
  --timeout S          socket time-out in seconds, idle time-out of tunnels (default 10)

SIGTERM (or SIGINT) ends it; so does the death of the process that started it.
"""

import argparse
import base64
import binascii
import os
import select
import signal
import socket
import sys
import threading
import urllib.parse

MAX_HEAD = 64 * 1024
HOP_HEADERS = {b"connection", b"proxy-connection", b"keep-alive", b"proxy-authorization", b"te", b"trailer",
               b"upgrade"}


class Config:
    def __init__(self, args):
        self.timeout = args.timeout
        self.log_path = args.log
        self.refuse_connect = args.refuse_connect
        self.credentials = None
        if args.user is not None or args.password is not None:
            user = os.fsencode(args.user or "")
            password = os.fsencode(args.password or "")
            self.credentials = user + b":" + password
        self.log_lock = threading.Lock()

    def log(self, line):
        if not self.log_path:
            return
        with self.log_lock:
            with open(self.log_path, "ab") as f:
                f.write(line.encode("utf-8", "backslashreplace") + b"\n")
                f.flush()


def printable(data):
    """Bytes as one word of the log: no blanks or control characters."""
    text = data.decode("latin-1")
    return "".join(c if 0x21 <= ord(c) <= 0x7E else "%%%02X" % (ord(c) & 0xFF) for c in text) or "-"


def read_head(sock):
    """The request head (up to and with the blank line) and what came after it; None on EOF."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return None, b""
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def parse_head(head):
    lines = head[:-4].split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep:
            return None
        headers.append((name.strip(), value.strip()))
    return parts[0], parts[1], parts[2], headers


def header(headers, name):
    for n, v in headers:
        if n.lower() == name:
            return v
    return None


def proxy_auth(config, headers):
    """'none', 'good' or 'bad'."""
    given = header(headers, b"proxy-authorization")
    if given is None:
        return "none"
    if config.credentials is None:
        return "good"
    scheme, _, token = given.partition(b" ")
    if scheme.lower() != b"basic":
        return "bad"
    try:
        decoded = base64.b64decode(token.strip(), validate=True)
    except (binascii.Error, ValueError):
        return "bad"
    return "good" if decoded == config.credentials else "bad"


def answer(sock, code, reason, extra=b""):
    body = b"%d %s\n" % (code, reason)
    sock.sendall(b"HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (code, reason, extra, len(body), body))


def split_host_port(authority, default_port):
    """(host, port) of "host[:port]" or "[v6][:port]"; (None, None) when it is not one."""
    if authority.startswith(b"["):
        host, sep, tail = authority[1:].partition(b"]")
        if not sep or (tail and not tail.startswith(b":")):
            return None, None
        port = tail[1:]
    else:
        host, sep, port = authority.partition(b":")
        if sep and not port:
            return None, None
    try:
        return host.decode("ascii"), int(port) if port else default_port
    except (UnicodeDecodeError, ValueError):
        return None, None


def relay(a, b, idle):
    """Copies bytes both ways until one side closes or nothing moves for `idle` seconds."""
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], idle)
        if not readable:
            return
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            other = b if s is a else a
            try:
                other.sendall(data)
            except OSError:
                return


def connect_target(config, host, port):
    return socket.create_connection((host, port), timeout=config.timeout)


def handle_connect(config, client, target, auth, rest):
    host, port = split_host_port(target, None)
    line = "CONNECT %s proxy-auth=%s" % (printable(target), auth)
    if config.credentials is not None and auth != "good":
        config.log(line + " answer=407")
        answer(client, 407, b"Proxy Authentication Required", b'Proxy-Authenticate: Basic realm="x"\r\n')
        return
    if config.refuse_connect:
        config.log(line + " answer=403")
        answer(client, 403, b"Forbidden")
        return
    if host != "127.0.0.1" or port is None:
        config.log(line + " answer=403")
        answer(client, 403, b"Forbidden")
        return
    try:
        server = connect_target(config, host, port)
    except OSError:
        config.log(line + " answer=502")
        answer(client, 502, b"Bad Gateway")
        return
    with server:
        config.log(line + " answer=200")
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            server.sendall(rest)
        relay(client, server, config.timeout)


def handle_plain(config, client, method, target, version, headers, auth, rest):
    line = "%s %s proxy-auth=%s" % (printable(method), printable(target), auth)
    server_auth = "yes" if header(headers, b"authorization") is not None else "no"
    if config.credentials is not None and auth != "good":
        config.log(line + " answer=407")
        answer(client, 407, b"Proxy Authentication Required", b'Proxy-Authenticate: Basic realm="x"\r\n')
        return
    parts = urllib.parse.urlsplit(target)
    if parts.scheme != b"http" or not parts.netloc:
        config.log(line + " answer=400")
        answer(client, 400, b"Bad Request")
        return
    host, port = split_host_port(parts.netloc.rpartition(b"@")[2], 80)
    if host != "127.0.0.1" or port is None:
        config.log(line + " answer=403")
        answer(client, 403, b"Forbidden")
        return
    path = parts.path or b"/"
    if parts.query:
        path += b"?" + parts.query
    out = [b"%s %s %s" % (method, path, version)]
    length = 0
    for name, value in headers:
        if name.lower() in HOP_HEADERS:
            continue
        if name.lower() == b"content-length":
            try:
                length = int(value)
            except ValueError:
                length = 0
        out.append(name + b": " + value)
    if header(headers, b"host") is None:
        out.append(b"Host: " + parts.netloc.rpartition(b"@")[2])
    out.append(b"Connection: close")
    try:
        server = connect_target(config, host, port)
    except OSError:
        config.log(line + " server-auth=%s answer=502" % server_auth)
        answer(client, 502, b"Bad Gateway")
        return
    with server:
        config.log(line + " server-auth=%s answer=200" % server_auth)
        server.sendall(b"\r\n".join(out) + b"\r\n\r\n")
        body = rest[:length]
        length -= len(body)
        if body:
            server.sendall(body)
        while length > 0:
            chunk = client.recv(min(length, 65536))
            if not chunk:
                return
            server.sendall(chunk)
            length -= len(chunk)
        while True:
            data = server.recv(65536)
            if not data:
                return
            client.sendall(data)


def handle(config, client):
    with client:
        try:
            client.settimeout(config.timeout)
            head, rest = read_head(client)
            if head is None:
                return
            parsed = parse_head(head)
            if parsed is None:
                config.log("? %s proxy-auth=none answer=400" % printable(head.split(b"\r\n")[0]))
                answer(client, 400, b"Bad Request")
                return
            method, target, version, headers = parsed
            auth = proxy_auth(config, headers)
            if method.upper() == b"CONNECT":
                handle_connect(config, client, target, auth, rest)
            else:
                handle_plain(config, client, method, target, version, headers, auth, rest)
        except OSError:
            pass
        finally:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="Forward HTTP proxy for tests (127.0.0.1 only)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--refuse-connect", action="store_true")
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    config = Config(args)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    parent = os.getppid()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    listener.settimeout(0.5)
    port = listener.getsockname()[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    else:
        print("PORT %d" % port, flush=True)

    while True:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            if os.getppid() != parent:  # whoever started it is gone
                return
            continue
        except InterruptedError:
            continue
        client.setblocking(True)
        threading.Thread(target=handle, args=(config, client), daemon=True).start()


if __name__ == "__main__":
    main()
