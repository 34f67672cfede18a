#!/usr/bin/python3
"""The amp command protocol as a Python client speaks it.

  command_peer.py write FILE   writes one request per line, made by json.dumps
  command_peer.py check FILE   reads the replies (one per line, in the same
                               order) with json.loads and checks each one
"""
import json
import sys

# (request text, check of the decoded reply)
CASES = [
    (json.dumps({"op": "library.worker"}), lambda r: set(r) == {"scheduled", "work"}),
    # Non-ASCII text escaped by Python comes back as raw UTF-8 in the reply.
    (json.dumps({"op": "library.gain", "group": "Grüße \u266b"}),
     lambda r: r["id"] in ("", "Grüße \u266b") and r["available"] is False),
    (json.dumps({"op": "parameter.set", "id": 0x6001, "value": 0.1}),
     lambda r: r == {"applied": True, "id": 0x6001, "value": 0.10000000149011612}),
    (json.dumps({"op": "parameter.set", "id": 0x6001, "value": float("nan")}),
     lambda r: "error" in r and list(r) == ["error"]),
    (json.dumps({"op": "parameter.set", "id": 0x6001, "value": float("inf")}),
     lambda r: "error" in r),
    ('{"op": "reset", "\\u006fp": "reset"}', lambda r: r == {"error": "Duplicate command key"}),
    (json.dumps([{"op": "reset"}]), lambda r: r == {"error": "Expected a command object"}),
    (json.dumps({"op": "device.configure", "values": {"bypass": True}, "background": True}),
     lambda r: r["pending"] is True and isinstance(r["ticket"], int)),
    (json.dumps({"op": "preset.inspect", "slot": 0.0}), lambda r: "has_state" in r),
    (json.dumps({"op": "device.overview"}, indent=2),
     lambda r: set(r) == {"device", "preset", "library", "gain", "factory"}),
]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "write":
        with open(path, "w", encoding="utf-8") as out:
            for text, _ in CASES:
                out.write(text.replace("\n", " ") + "\n")
        return 0
    with open(path, encoding="utf-8") as replies:
        lines = replies.read().splitlines()
    failed = 0
    for (text, check), line in zip(CASES, lines, strict=True):
        reply = json.loads(line)
        if not check(reply):
            print(f"unexpected reply to {text}: {line}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
