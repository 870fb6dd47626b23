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


def read_exactly(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def converse(host, requests):
    """Sends one request at a time and waits for its answer, as the browser
    does: a host whose input ends drops the request it is working on."""
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=os.environ)
    answers = []
    for request in requests:
        payload = json.dumps(request, separators=(",", ":")).encode()
        proc.stdin.write(struct.pack("=I", len(payload)) + payload)
        proc.stdin.flush()
        header = read_exactly(proc.stdout, 4)
        if header is None:
            break
        answer = read_exactly(proc.stdout, struct.unpack("=I", header)[0])
        if answer is None:
            break
        answers.append(json.loads(answer))
    proc.stdin.close()
    stderr = proc.stderr.read()
    proc.wait()
    return proc.returncode, answers, stderr


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: converse.py HOST_PROGRAM REQUESTS.jsonl [ANSWERS.json]")
    host, script = sys.argv[1:3]
    with open(script, encoding="utf-8") as f:
        requests = [json.loads(line) for line in f if line.strip()]
    returncode, answers, stderr = converse(host, requests)
    for request, answer in zip(requests, answers):
        print(">>", json.dumps(request, indent=2, ensure_ascii=False))
        print("<<", json.dumps(answer, indent=2, ensure_ascii=False))
        print()
    sys.stderr.write(stderr.decode(errors="replace"))
    if returncode != 0 or len(answers) != len(requests):
        sys.exit(f"host exited with status {returncode} after {len(answers)} answers")
    if any(a.get("nonce") != r.get("nonce") for r, a in zip(requests, answers)):
        sys.exit("an answer does not echo its request's nonce")
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            json.dump(answers, f)
    print(f"{len(answers)} requests answered; host exited with status 0")


if __name__ == "__main__":
    main()
