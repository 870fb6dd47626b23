#!/usr/bin/env python3
"""Times the host's end after the page goes away mid-dialog (see hangup.sh).
Usage: hangup.py HOST RUNS"""
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FAKE_DIALOG = """#!/bin/sh
echo $$ > "{work}/open.tmp" && mv "{work}/open.tmp" "{work}/open"
exec sleep 60
"""


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True  # reaped between the two looks
    return stat[stat.rindex(")") + 2] == "Z"


def one_run(host, work, departure):
    open_file = os.path.join(work, "open")
    if os.path.exists(open_file):
        os.remove(open_file)
    env = dict(os.environ, CORVELLE_TEST_SIGNER="1")
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    request = json.dumps({
        "type": "SIGN_BATCH", "nonce": "b", "origin": "https://bench.example",
        "cert_id": "memory-test-cert",
        "items": [{"hash": "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", "hash_algorithm": "SHA-256"}],
    }).encode()
    proc.stdin.write(struct.pack("=I", len(request)) + request)
    proc.stdin.flush()
    while not os.path.exists(open_file):
        time.sleep(0.001)
    dialog = int(open(open_file).read())
    start = time.perf_counter()
    if departure == "close":
        proc.stdin.close()
    else:
        proc.send_signal(signal.SIGTERM)
    dialog_ms = host_ms = None
    while dialog_ms is None or host_ms is None:
        now = (time.perf_counter() - start) * 1e3
        if dialog_ms is None and gone(dialog):
            dialog_ms = now
        if host_ms is None and proc.poll() is not None:
            host_ms = now
        if now > 5000:
            sys.exit(f"{departure}: still running after 5 s")
        time.sleep(0.0002)
    if proc.returncode != 0 or proc.stdout.read():
        sys.exit(f"{departure}: host ended with status {proc.returncode} or wrote an answer")
    return dialog_ms, host_ms


def main():
    host, runs = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory() as work:
        # The host runs the dialog program beside itself: a copy of the host
        # gets the never-answering one.
        os.mkdir(f"{work}/host")
        shutil.copy2(host, f"{work}/host/corvelle-host")
        with open(f"{work}/host/corvelle-dialog", "w") as f:
            f.write(FAKE_DIALOG.format(work=work))
        os.chmod(f"{work}/host/corvelle-dialog", 0o755)
        for departure in ("close", "sigterm"):
            results = [one_run(f"{work}/host/corvelle-host", work, departure) for _ in range(runs)]
            for i, what in enumerate(("dialog gone", "host exited")):
                values = [r[i] for r in results]
                print(f"{departure:8} {what:12} median {statistics.median(values):6.2f} ms"
                      f"  max {max(values):6.2f} ms  ({runs} runs)")


if __name__ == "__main__":
    main()
