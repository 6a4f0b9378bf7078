#!/usr/bin/env python3
"""Checks recorded WebSocket messages against docs/protocol.schema.json.

The recording is JSON lines, one per message, written by the end-to-end tests' WebSocket client:
{"conn": "<pid>-<n>", "dir": "sent" | "received", "text": "<the message>"}.

Every received message must match the sidecar's side of the schema. The tests also send malformed
requests on purpose; a sent message that does not match the application's side is accepted only
when its connection received at least as many refusals (the sidecar's request errors) as it sent
such messages, so a schema that drifted from what the sidecar accepts still fails.

  validate.py SCHEMA RECORDING   check a recording; fails when it holds no message
  validate.py SCHEMA --self-test check that the checker tells good messages from bad ones
"""
import collections
import json
import sys

import jsonschema

REFUSALS = (
    "generate: missing id field",
    "generate: missing provider field",
    "sidecar is shutting down",
    "cancel: missing id field",
    "no active job with that id",
)


def validators(schema):
    cls = jsonschema.Draft202012Validator
    cls.check_schema(schema)
    side = lambda name: cls(dict(schema, **{"$ref": "#/$defs/" + name}), format_checker=None)
    return side("toSidecar"), side("fromSidecar")


def is_refusal(msg):
    if not isinstance(msg, dict) or msg.get("type") != "error":
        return False
    text = msg.get("message", "")
    return text.startswith("invalid JSON: ") or text.startswith("unknown provider ") or text in REFUSALS


def check(schema, lines):
    """Returns a list of problems (empty when the recording conforms)."""
    to_sidecar, from_sidecar = validators(schema)
    problems = []
    malformed = collections.Counter()
    refusals = collections.Counter()
    count = 0
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        count += 1
        record = json.loads(line)
        conn, direction, text = record["conn"], record["dir"], record["text"]
        try:
            msg = json.loads(text)
            decoded = True
        except ValueError:
            msg, decoded = None, False
        if direction == "received":
            if not decoded:
                problems.append(f"line {number}: received text is not JSON: {text[:200]}")
                continue
            errors = sorted(from_sidecar.iter_errors(msg), key=lambda e: e.path)
            if errors:
                problems.append(f"line {number}: received {text[:200]}: {errors[0].message}")
            elif isinstance(msg, dict) and msg.get("type") == "error" and "code" not in msg:
                # Optional for the reader, but this sidecar names the kind of every error it sends.
                problems.append(f"line {number}: received an error without a code: {text[:200]}")
            if is_refusal(msg):
                refusals[conn] += 1
        elif not decoded or not to_sidecar.is_valid(msg):
            malformed[conn] += 1
    for conn, n in malformed.items():
        if n > refusals[conn]:
            problems.append(f"connection {conn}: {n} sent message(s) do not match the schema, "
                            f"but the sidecar refused only {refusals[conn]}")
    if count == 0:
        problems.append("no message was recorded (did the end-to-end tests run with the recording on?)")
    return problems


def self_test(schema):
    rec = lambda d, t, conn="c": json.dumps({"conn": conn, "dir": d, "text": t})
    good = [
        rec("sent", '{"type":"generate","id":"j","provider":"gemini","params":{"prompt":"p"}}'),
        rec("received", '{"type":"progress","id":"j","status":"processing","percent":25,"elapsed":"0s"}'),
        rec("received", '{"type":"result","id":"j","paths":["/c/a.png"],"fileSizes":[3],"metrics":{"output_tokens":1}}'),
        rec("sent", '{"type":"generate"}'),
        rec("received", '{"type":"error","message":"generate: missing id field","code":"invalid_request"}'),
        rec("received", '{"type":"error","id":"j","message":"failed to extract image data from Gemini response",'
                        '"code":"content_blocked","detail":"IMAGE_SAFETY"}'),
        rec("received", '{"type":"recovered","id":"old","provider":"replicate","paths":["/c/a.png"],"fileSizes":[3]}'),
        rec("received", '{"type":"recovered","id":"old","provider":"replicate","text":"a caption"}'),
    ]
    bad = {
        "percent 0 is left out": rec("received", '{"type":"progress","id":"j","percent":0}'),
        "unknown key": rec("received", '{"type":"result","id":"j","path":"/x"}'),
        "paths without sizes": rec("received", '{"type":"result","id":"j","paths":["/x"]}'),
        "pong with an id": rec("received", '{"type":"pong","id":"p"}'),
        "unknown type": rec("received", '{"type":"done","id":"j"}'),
        "recovered without a result": rec("received", '{"type":"recovered","id":"old","provider":"freepik"}'),
        "recovered without provider": rec("received", '{"type":"recovered","id":"old","text":"t"}'),
        "unrefused bad request": rec("sent", '{"type":"generate","id":"j","provider":"Gemini"}'),
        "code outside the set": rec("received", '{"type":"error","id":"j","message":"m","code":"blocked"}'),
        "empty detail": rec("received", '{"type":"error","id":"j","message":"m","code":"service","detail":""}'),
        "error without a code": rec("received", '{"type":"error","id":"j","message":"m"}'),
    }
    failures = []
    if check(schema, good):
        failures.append(f"good messages rejected: {check(schema, good)}")
    for name, line in bad.items():
        if not check(schema, [line]):
            failures.append(f"bad message accepted: {name}")
    if not check(schema, []):
        failures.append("an empty recording passed")
    return failures


def main(argv):
    # The tests send parameters nested 10,000 levels deep (as deep as the sidecar's decoder admits).
    sys.setrecursionlimit(100_000)
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    if argv[2] == "--self-test":
        failures = self_test(schema)
        for f in failures:
            print("FAIL:", f)
        print("self-test", "failed" if failures else "passed")
        return 1 if failures else 0
    try:
        # Binary frames may carry invalid UTF-8 on purpose; the sidecar reads it as U+FFFD too.
        with open(argv[2], encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except FileNotFoundError:
        lines = []
    problems = check(schema, lines)
    for p in problems[:50]:
        print("FAIL:", p)
    print(f"{sum(1 for l in lines if l.strip())} messages checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
