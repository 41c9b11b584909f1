#!/usr/bin/python3
"""How long a window takes to answer: sends _NET_WM_PING to it every few milliseconds, as a window
manager does to find a hung program, and times each answer (the client sends the ping back to the
root window from its event loop). Prints the number of pings, the median and the longest round trip
in milliseconds, and how many took longer than 100 ms; a ping left unanswered counts with the time it
waited.

Usage: wm_ping.py WINDOW_ID SECONDS [INTERVAL_MS]
"""
import select
import sys
import time

from Xlib import X, display
from Xlib.protocol import event


def main():
    win_id = int(sys.argv[1], 0)
    seconds = float(sys.argv[2])
    interval = float(sys.argv[3]) / 1000.0 if len(sys.argv) > 3 else 0.02
    d = display.Display()
    root = d.screen().root
    # Qt answers to the root window with StructureNotify (and SubstructureRedirect) as the mask.
    root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    win = d.create_resource_object("window", win_id)
    protocols = d.intern_atom("WM_PROTOCOLS")
    ping = d.intern_atom("_NET_WM_PING")

    times = []
    end = time.monotonic() + seconds
    stamp = 1
    while time.monotonic() < end:
        stamp += 1
        sent = time.monotonic()
        ev = event.ClientMessage(window=win, client_type=protocols,
                                 data=(32, [ping, stamp, win_id, 0, 0]))
        win.send_event(ev, event_mask=0)
        d.flush()
        answered = None
        limit = sent + 5.0
        while answered is None and time.monotonic() < limit:
            while d.pending_events():
                e = d.next_event()
                if (e.type == X.ClientMessage and e.client_type == protocols
                        and e.data[1][0] == ping and e.data[1][1] == stamp):
                    answered = time.monotonic()
            if answered is None:
                select.select([d], [], [], 0.005)
        times.append(((answered or time.monotonic()) - sent) * 1000.0)
        rest = interval - (time.monotonic() - sent)
        if rest > 0:
            time.sleep(rest)
    times.sort()
    slow = sum(1 for t in times if t > 100.0)
    print("pings %d median %.1f max %.1f over100 %d" % (len(times), times[len(times) // 2], times[-1], slow))


if __name__ == "__main__":
    main()
