#!/usr/bin/env python3
"""A mouse for a Wayland compositor with no input devices (sway on its headless backend).

Usage: wl_pointer.py WIDTH HEIGHT click X Y [left|right] | move X Y

Speaks the Wayland wire protocol itself (no client library needed) and makes a virtual pointer
(zwlr_virtual_pointer_v1): the compositor adds it to the seat like a real mouse, so clients get
the same enter, motion and button events a user's clicks give them. WIDTH and HEIGHT are the size
of the output layout; X and Y are layout coordinates.
"""
import os
import socket
import struct
import sys
import time

BUTTONS = {"left": 0x110, "right": 0x111}


class Wayland:
    def __init__(self):
        path = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        if not path.startswith("/"):
            path = os.path.join(os.environ["XDG_RUNTIME_DIR"], path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(path)
        self.next_id = 2  # 1 is wl_display
        self.buf = b""
        self.globals = {}

    def new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    @staticmethod
    def string(s):
        b = s.encode() + b"\0"
        return struct.pack("<I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)

    def events(self):
        """Reads what has arrived, until a sync's callback is done; yields (object, opcode, payload)."""
        while True:
            while len(self.buf) >= 8:
                obj, word = struct.unpack_from("<II", self.buf)
                size = word >> 16
                if len(self.buf) < size:
                    break
                payload = self.buf[8:size]
                self.buf = self.buf[size:]
                yield obj, word & 0xFFFF, payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("wl_pointer: the compositor closed the connection")
            self.buf += chunk

    def roundtrip(self):
        cb = self.new_id()
        self.send(1, 0, struct.pack("<I", cb))  # wl_display.sync
        for obj, op, payload in self.events():
            if obj == 1 and op == 0:  # wl_display.error
                _, code = struct.unpack_from("<II", payload)
                msg = payload[12:12 + struct.unpack_from("<I", payload, 8)[0] - 1].decode()
                raise SystemExit(f"wl_pointer: protocol error {code}: {msg}")
            if obj == self.registry and op == 0:  # wl_registry.global
                name, n = struct.unpack_from("<II", payload)
                iface = payload[8:8 + n - 1].decode()
                version = struct.unpack_from("<I", payload, 8 + n + ((4 - n % 4) % 4))[0]
                self.globals[iface] = (name, version)
            if obj == cb and op == 0:  # wl_callback.done
                return

    def bind(self, iface, version):
        name, have = self.globals[iface]
        oid = self.new_id()
        self.send(self.registry, 0, struct.pack("<I", name) + self.string(iface) + struct.pack("<II", min(version, have), oid))
        return oid


def main():
    width, height, command = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    x, y = int(sys.argv[4]), int(sys.argv[5])
    button = BUTTONS[sys.argv[6] if len(sys.argv) > 6 else "left"]
    wl = Wayland()
    wl.registry = wl.new_id()
    wl.send(1, 1, struct.pack("<I", wl.registry))  # wl_display.get_registry
    wl.roundtrip()
    if "zwlr_virtual_pointer_manager_v1" not in wl.globals:
        raise SystemExit("wl_pointer: the compositor offers no virtual pointer")
    manager = wl.bind("zwlr_virtual_pointer_manager_v1", 1)
    pointer = wl.new_id()
    wl.send(manager, 0, struct.pack("<II", 0, pointer))  # create_virtual_pointer(seat: default)
    wl.roundtrip()
    # The clients take the new pointer into their seat first, then see it move there.
    time.sleep(0.3)
    ms = lambda: int(time.monotonic() * 1000) & 0xFFFFFFFF
    for dx in (1, 0):
        wl.send(pointer, 1, struct.pack("<IIIII", ms(), x + dx, y, width, height))  # motion_absolute
        wl.send(pointer, 4)  # frame
        wl.roundtrip()
        time.sleep(0.15)
    if command == "click":
        for state in (1, 0):
            wl.send(pointer, 2, struct.pack("<III", ms(), button, state))  # button
            wl.send(pointer, 4)
            wl.roundtrip()
            time.sleep(0.1)
    time.sleep(0.2)
    wl.send(pointer, 8)  # destroy
    wl.roundtrip()


if __name__ == "__main__":
    main()
