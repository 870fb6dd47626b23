#!/usr/bin/env python3
"""Plays the browser: sends each JSON request of a file (one per line) to the
host as a native-messaging frame, then prints every request and the host's
answer readably, and optionally saves the answers as a JSON list. Exits
non-zero if the host ends badly or answers out of turn."""
import json
import os
import struct
import subprocess
import sys


def frames(data):
    while data:
        (length,) = struct.unpack("=I", data[:4])
        yield data[4 : 4 + length]
        data = data[4 + length :]


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: converse.py HOST_PROGRAM REQUESTS.jsonl [ANSWERS.json]")
    host, script = sys.argv[1:3]
    with open(script, encoding="utf-8") as f:
        requests = [json.loads(line) for line in f if line.strip()]
    wire = b"".join(
        struct.pack("=I", len(p)) + p
        for p in (json.dumps(r, separators=(",", ":")).encode() for r in requests)
    )
    proc = subprocess.run([host], input=wire, capture_output=True, env=os.environ)
    answers = [json.loads(p) for p in frames(proc.stdout)]
    for request, answer in zip(requests, answers):
        print(">>", json.dumps(request, indent=2, ensure_ascii=False))
        print("<<", json.dumps(answer, indent=2, ensure_ascii=False))
        print()
    sys.stderr.write(proc.stderr.decode(errors="replace"))
    if proc.returncode != 0 or len(answers) != len(requests):
        sys.exit(f"host exited with status {proc.returncode} after {len(answers)} answers")
    if any(a.get("nonce") != r.get("nonce") for r, a in zip(requests, answers)):
        sys.exit("an answer does not echo its request's nonce")
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            json.dump(answers, f)
    print(f"{len(answers)} requests answered; host exited with status 0")


if __name__ == "__main__":
    main()
