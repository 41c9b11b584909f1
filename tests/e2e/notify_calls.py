# The notification calls dbus-monitor captured, as a list: Notify (with the id the server answered)
# and CloseNotification. With an expression as the second argument, prints its value over N (the
# program's Notify calls) and C (the ids closed); without, one JSON object a call.
# Usage: notify_calls.py CAPTURE [EXPRESSION]
import json, re, sys

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
header = re.compile(r"^(method call|method return|signal|error) time=\S+ sender=(\S+) -> destination=(\S+) serial=(\d+)(.*)$", re.M)
token = re.compile(
    r'string "(.*?)"(?=\n(?:\s+(?:string|u?int\d+|byte|boolean|double|array|dict|variant|object|\]|\))|method |signal |error )|\n?\Z)'
    r'|(u?int\d+|byte|double) (-?\d+(?:\.\d+)?)|boolean (true|false)|(array \[|dict entry\()|(\]|\))|(variant)',
    re.S)

def parse(body):
    stack = [[]]
    for m in token.finditer(body):
        if m.group(1) is not None or m.group(0).startswith('string "'):
            stack[-1].append(m.group(1))
        elif m.group(2):
            stack[-1].append(float(m.group(3)) if m.group(2) == "double" else int(m.group(3)))
        elif m.group(4):
            stack[-1].append(m.group(4) == "true")
        elif m.group(5):
            stack.append([])
        elif m.group(6) and len(stack) > 1:
            inner = stack.pop()
            stack[-1].append(inner)
    return stack[0]

msgs = []
heads = list(header.finditer(text))
for k, h in enumerate(heads):
    end = heads[k + 1].start() if k + 1 < len(heads) else len(text)
    rest = h.group(5)
    member = re.search(r"member=(\S+)", rest)
    reply = re.search(r"reply_serial=(\d+)", rest)
    msgs.append({"type": h.group(1), "sender": h.group(2), "dest": h.group(3), "serial": int(h.group(4)),
                 "member": member.group(1) if member else None, "reply": int(reply.group(1)) if reply else None,
                 "body": text[h.end():end]})

calls = []
for m in msgs:
    if m["type"] != "method call" or m["member"] not in ("Notify", "CloseNotification"):
        continue
    a = parse(m["body"])
    if m["member"] == "CloseNotification":
        calls.append({"call": "close", "id": a[0]})
        continue
    # The answer: a return to the caller for this serial, holding the id.
    ids = [int(re.match(r"\s*uint32 (\d+)", r["body"]).group(1)) for r in msgs
           if r["type"] == "method return" and r["reply"] == m["serial"] and r["dest"] == m["sender"]
           and re.match(r"\s*uint32 (\d+)", r["body"])]
    hints = {e[0]: e[1] for e in a[6]} if len(a) > 6 else {}
    calls.append({"call": "notify", "app": a[0], "replaces_id": a[1], "summary": a[3], "body": a[4],
                  "actions": a[5], "hints": hints, "expire": a[7], "id": ids[0] if ids else None})
if len(sys.argv) > 2:
    N = [c for c in calls if c["call"] == "notify" and c["app"] == "VelkorMonitor"]
    C = [c["id"] for c in calls if c["call"] == "close"]
    print(eval(sys.argv[2]))
else:
    for c in calls:
        print(json.dumps(c, ensure_ascii=False))
