#!/usr/bin/env python3
"""Times how long a consent dialog takes to appear: from SIGN arriving at the
Release host to the dialog's window mapped on the screen, with the host's own
dialog program beside it, and side by side zenity, the general dialog tool
the host used to drive, started directly with the same facts (its time leaves
out the host's own share, so the comparison favours zenity). Both on one
virtual screen (Xvfb 1024x768 with openbox), taking turns. See dialog.sh.
Usage: dialog.py HOST RUNS"""
import json
import os
import queue
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

BATCH = {
    "type": "SIGN_BATCH", "nonce": "b", "origin": "https://bench.example",
    "cert_id": "memory-test-cert",
    "items": [{"hash": "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", "hash_algorithm": "SHA-256",
               "document_hint": "contrato.pdf"}],
}
ZENITY_TEXT = ("Um site esta solicitando sua assinatura digital.\n\n"
               "Certificado: Corvelle Test Signer\nEmitido por: Corvelle Test Signer\n"
               "Valido ate: 31/12/2030\nSite: https://bench.example\nDocumentos (1):\n"
               "- contrato.pdf\n\nDeseja continuar?")


def start_screen(work):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "1024x768x24"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = os.fdopen(read_end).readline().strip()
    display = f":{number}"
    ready = os.path.join(work, "wm-ready")
    wm = subprocess.Popen(["openbox", "--startup", f"touch {ready}"],
                          env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(ready):
        time.sleep(0.01)
    return xvfb, wm, display


def watch_maps(display, events):
    """Puts the time of every window mapped on the root window into events."""
    xev = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                           env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE, text=True)

    def reader():
        for line in xev.stdout:
            if line.startswith("MapNotify"):
                events.put(time.perf_counter())
    threading.Thread(target=reader, daemon=True).start()
    return xev


def drain(events):
    while not events.empty():
        events.get_nowait()


def close_dialog(display):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Corvelle - "],
                         env=dict(os.environ, DISPLAY=display), capture_output=True, text=True).stdout
    return out.split()


def one_corvelle(host, env, events):
    drain(events)
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    request = json.dumps(BATCH).encode()
    start = time.perf_counter()
    proc.stdin.write(struct.pack("=I", len(request)) + request)
    proc.stdin.flush()
    mapped = events.get(timeout=20)
    proc.stdin.close()  # the page goes: the host takes the dialog down and ends
    proc.wait(timeout=10)
    return (mapped - start) * 1e3


def one_zenity(env, events):
    drain(events)
    start = time.perf_counter()
    proc = subprocess.Popen(["zenity", "--question", "--no-markup", "--no-wrap", "--default-cancel",
                             "--title=Corvelle - Assinatura digital", "--ok-label=Assinar",
                             "--cancel-label=Cancelar", "--icon-name=dialog-warning",
                             "--text=" + ZENITY_TEXT], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = events.get(timeout=20)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    return (mapped - start) * 1e3


def main():
    host, runs = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory() as work:
        xvfb, wm, display = start_screen(work)
        events = queue.Queue()
        xev = watch_maps(display, events)
        try:
            env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "WINDOWID")}
            env.update(DISPLAY=display, NO_AT_BRIDGE="1")
            host_env = dict(env, CORVELLE_TEST_SIGNER="1")
            results = {"corvelle-dialog (SIGN -> mapped)": [], "zenity (started -> mapped)": []}
            for _ in range(runs):
                results["corvelle-dialog (SIGN -> mapped)"].append(one_corvelle(host, host_env, events))
                time.sleep(0.2)
                results["zenity (started -> mapped)"].append(one_zenity(env, events))
                time.sleep(0.2)
            for name, values in results.items():
                print(f"{name:34} median {statistics.median(values):7.1f} ms  "
                      f"min {min(values):7.1f} ms  max {max(values):7.1f} ms  ({runs} runs)")
        finally:
            xev.kill()
            wm.kill()
            xvfb.kill()


if __name__ == "__main__":
    main()
