#!/usr/bin/env python3
"""Takes the pictures of docs/ from the real programs: the host's dialogs
(corvelle-dialog) on Xvfb, captured with ImageMagick's import, and a terminal showing
`corvelle-install --check`. Run through scripts/screenshots.sh, which builds
the programs and installs the tools.

Usage: screenshots.py HOST INSTALLER HOME_TOOL OUT_DIR"""
import base64
import hashlib
import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import time

from converse import read_exactly

# The test extension of e2e/: any well-formed ID would do for the pictures.
EXTENSION_ID = "dgklbjnpflkglbhacdpmkbmaobkjgpac"
ORIGIN = "https://assinar.example"
CONSENT_TITLE = "Corvelle - Assinatura digital"
PIN_TITLE = "Corvelle - PIN do token"
WAIT_S = 20
# A window is found as soon as it is mapped, before GTK has drawn all of
# it; and "Assinar" turns active a second after the window took the focus,
# so the pictures show it as the person can use it.
PAINT_S = 1.5
TERMINAL_COLUMNS = 120


def start_display():
    """Xvfb on a display number it picks itself, reported on a pipe, and
    openbox on it, so that windows have the title bar a desktop gives them."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
         "-screen", "0", "1280x1600x24"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as reported:
        number = reported.readline().strip()
    if not number:
        xvfb.kill()
        sys.exit("screenshots: Xvfb reported no display")
    display = f":{number}"
    # openbox runs the --startup command once it manages the screen; it may
    # say other things first.
    wm = subprocess.Popen(["openbox", "--startup", "echo managing"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=display),
                          text=True)
    if not any(line == "managing\n" for line in wm.stdout):
        xvfb.kill()
        sys.exit("screenshots: openbox did not start")
    return [wm, xvfb], display


def make_home(home_tool):
    """A home with an NSS database (A1) and a SoftHSM token (A3); it lasts
    until the tool's standard input closes."""
    tool = subprocess.Popen([home_tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = tool.stdout.readline()
    if not line:
        tool.stdin.close()
        tool.wait()
        sys.exit(f"screenshots: {home_tool} made no home")
    return tool, json.loads(line)


class Host:
    """The host as the browser runs it: one framed request, one answer."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)

    def send(self, request):
        payload = json.dumps(request).encode()
        self.proc.stdin.write(struct.pack("=I", len(payload)) + payload)
        self.proc.stdin.flush()

    def receive(self):
        header = read_exactly(self.proc.stdout, 4)
        answer = header and read_exactly(self.proc.stdout, struct.unpack("=I", header)[0])
        if not answer:
            sys.exit(f"screenshots: the host ended without answering (status {self.proc.wait()})")
        return json.loads(answer)

    def ask(self, request):
        self.send(request)
        return self.receive()

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(WAIT_S) != 0:
            sys.exit(f"screenshots: the host ended with status {self.proc.returncode}")


class Screen:
    def __init__(self, display, out_dir):
        self.env = dict(os.environ, DISPLAY=display)
        self.out_dir = out_dir

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, text=True,
                              capture_output=True, timeout=WAIT_S).stdout.split()

    def window(self, title):
        """The visible window titled exactly `title`, once it is there. A
        search fails now and then while another window is going away (as the
        consent dialog does when the PIN prompt comes), so it is repeated
        rather than left to xdotool's --sync."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                   env=self.env, text=True, capture_output=True).stdout.split()
            if found:
                return found[0]
            time.sleep(0.1)
        sys.exit(f'screenshots: no window "{title}" came up')

    def capture(self, window, name):
        time.sleep(PAINT_S)
        path = os.path.join(self.out_dir, name)
        subprocess.run(["import", "-frame", "-window", window, path], env=self.env, check=True,
                       timeout=WAIT_S)
        print(f"{path}: window {window}")

    def keys(self, window, *keys):
        for key in keys:
            self.xdotool("windowfocus", "--sync", window, "key", key)

    def type(self, window, text):
        self.xdotool("windowfocus", "--sync", window, "type", "--delay", "100", text)


def person_env(home, display):
    """A person logged in with this home, on this display."""
    env = dict(os.environ, HOME=home["home"], SOFTHSM2_CONF=home["softhsm2_conf"],
               DISPLAY=display)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "WAYLAND_DISPLAY", "CORVELLE_TEST_SIGNER"):
        env.pop(name, None)
    return env


def sha256_b64(text):
    return base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


def expect(answer, result, what):
    if answer.get("result") != result:
        sys.exit(f"screenshots: {what}: {json.dumps(answer)}")


def batch_dialog(host_program, screen, env):
    """A batch in test-signer mode, which asks once for a batch (and never
    for a single SIGN); cancelled with Escape."""
    host = Host(host_program, dict(env, CORVELLE_TEST_SIGNER="1"))
    cert_id = host.ask({"type": "CERT", "nonce": "1", "origin": ORIGIN})["certificates"][0]["id"]
    documents = ["contrato-de-locacao.pdf", "aditivo-contratual-01.pdf", "procuracao.pdf",
                 "termo-de-vistoria.pdf"]
    host.send({"type": "SIGN_BATCH", "nonce": "2", "origin": ORIGIN, "cert_id": cert_id,
               "items": [{"hash": sha256_b64(d), "hash_algorithm": "SHA-256", "document_hint": d}
                         for d in documents]})
    window = screen.window(CONSENT_TITLE)
    screen.capture(window, "consent-batch.png")
    screen.keys(window, "Escape")
    expect(host.receive(), "user_cancelled", "the cancelled batch")
    host.close()


def token_dialogs(host_program, screen, env, home):
    """One document signed with the token's identity in normal mode: the
    consent dialog (Tab to Assinar, Return), then the PIN prompt (the PIN
    typed, Return)."""
    host = Host(host_program, env)
    listed = host.ask({"type": "CERT", "nonce": "1", "origin": ORIGIN})["certificates"]
    cert_id = next(c["id"] for c in listed if c["subject"] == home["a3"]["subject"])
    document = "contrato-de-locacao.pdf"
    host.send({"type": "SIGN", "nonce": "2", "origin": ORIGIN, "cert_id": cert_id,
               "hash": sha256_b64(document), "hash_algorithm": "SHA-256",
               "document_hint": document})
    consent = screen.window(CONSENT_TITLE)
    screen.capture(consent, "consent.png")
    screen.keys(consent, "Tab", "Return")
    prompt = screen.window(PIN_TITLE)
    screen.capture(prompt, "pin.png")
    screen.type(prompt, home["pin"])
    screen.keys(prompt, "Return")
    expect(host.receive(), "ok", "the signature with the token")
    host.close()


def check_run(host_program, installer, screen, env):
    """`corvelle-install --check` after an install in this home, shown in an
    xterm. The home's Chromium folder holds a `Local State`, as it does once
    a person has used Chromium."""
    subprocess.run([installer, "--host-path", host_program, "--extension-id", EXTENSION_ID],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    chromium = os.path.join(env["HOME"], ".config", "chromium")
    with open(os.path.join(chromium, "Local State"), "w", encoding="utf-8") as f:
        f.write("{}\n")
    command = ["corvelle-install", "--check", "--extension-id", EXTENSION_ID]
    run = subprocess.run([installer, *command[1:]], env=env, text=True, capture_output=True,
                         timeout=WAIT_S)
    shown = f"$ {shlex.join(command)}\n{run.stdout}{run.stderr}$ "
    # A terminal of a usual width, which wraps the long lines (paths).
    rows = sum(max(1, -(-len(line) // TERMINAL_COLUMNS)) for line in shown.split("\n"))
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(shown)
    title = "corvelle-install --check"
    term = subprocess.Popen(
        ["xterm", "-T", title, "-fa", "DejaVu Sans Mono", "-fs", "10",
         "-bg", "#1e1e1e", "-fg", "#e0e0e0", "-bw", "0", "+sb",
         "-geometry", f"{TERMINAL_COLUMNS}x{rows}",
         "-e", "sh", "-c", 'cat "$1"; exec sleep 3600', "sh", f.name],
        env=screen.env)
    try:
        screen.capture(screen.window(title), "check.png")
    finally:
        term.kill()
        term.wait()
        os.unlink(f.name)
    subprocess.run([installer, "--uninstall"], env=env, check=True, stdout=subprocess.DEVNULL)
    print(f"  --check ended with status {run.returncode}")


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: screenshots.py HOST INSTALLER HOME_TOOL OUT_DIR")
    host_program, installer, home_tool = (os.path.abspath(a) for a in sys.argv[1:4])
    out_dir = sys.argv[4]
    servers, display = start_display()
    try:
        tool, home = make_home(home_tool)
        try:
            screen = Screen(display, out_dir)
            env = person_env(home, display)
            batch_dialog(host_program, screen, env)
            token_dialogs(host_program, screen, env, home)
            check_run(host_program, installer, screen, env)
        finally:
            tool.stdin.close()
            tool.wait()
    finally:
        for server in servers:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
