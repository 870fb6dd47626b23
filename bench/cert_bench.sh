#!/usr/bin/env bash
# CERT in normal mode as a whole process (spawn, CERT, answer) with every
# source: two SoftHSM tokens with 3 identities and OpenSC, each module in a
# process of its own, the user's NSS database and a Firefox profile's, 1
# identity each; timed side by side with GnuTLS's `p11tool --list-all-certs
# pkcs11:` listing every certificate of the same p11-kit modules; then a
# second CERT in the same process, and VERSION's cold start, which must load
# no module at all. Last, what running a module in a process of its own
# costs: SoftHSM's certificates listed in this process, through p11-kit's
# remoting (the host's way) and through a helper of our own.
# Usage: bench/cert_bench.sh [RUNS]   (default 40 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-40}
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/bench --target corvelle-host >/dev/null
host=$PWD/build/bench/native-app/cmd/corvelle-host/corvelle-host

# A user of our own: SoftHSM tokens and an NSS database in a temporary home;
# OpenSC and the trust module are registered system-wide by their packages.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home SOFTHSM2_CONF=$work/softhsm2.conf
firefox=$HOME/.mozilla/firefox
mkdir -p "$HOME/.pki/nssdb" "$work/tokens" "$firefox/bench.default"
printf '[Profile0]\nName=default\nIsRelative=1\nPath=bench.default\nDefault=1\n' >"$firefox/profiles.ini"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label Bench1 --so-pin 0000 --pin 1234 >/dev/null
softhsm2-util --init-token --free --label Bench2 --so-pin 0000 --pin 1234 >/dev/null
# Signing certificates, not the CA certificates openssl's default
# configuration makes.
printf '[req]\ndistinguished_name = dn\n[dn]\n' >"$work/req.cnf"
identity() {  # name -> $work/name.key.pem, $work/name.crt.pem
  openssl req -x509 -config "$work/req.cnf" -newkey rsa:2048 -nodes -keyout "$work/$1.key.pem" -out "$work/$1.crt.pem" \
    -subj "/CN=$1" -days 30 -addext keyUsage=critical,digitalSignature,nonRepudiation 2>/dev/null
}
for i in 1 2 3; do
  token=Bench$((i < 3 ? 1 : 2))
  identity "token$i"
  softhsm2-util --import "$work/token$i.key.pem" --token $token --label "token$i" --id "0$i" --pin 1234 >/dev/null
  openssl x509 -in "$work/token$i.crt.pem" -outform der -out "$work/token$i.der"
  pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label $token --login --pin 1234 \
    --write-object "$work/token$i.der" --type cert --id "0$i" >/dev/null 2>&1
done
for db in "$HOME/.pki/nssdb" "$firefox/bench.default"; do
  certutil -N -d "sql:$db" --empty-password
  identity "browser$(basename "$db")"
  openssl pkcs12 -export -in "$work/browser$(basename "$db").crt.pem" -inkey "$work/browser$(basename "$db").key.pem" \
    -out "$work/browser.p12" -passout pass:p12
  pk12util -i "$work/browser.p12" -d "sql:$db" -W p12 -K '' >/dev/null
done
cc -O2 $(pkg-config --cflags p11-kit-1) -DP11_MODULE_PATH="\"$(pkg-config --variable=p11_module_path p11-kit-1)\"" \
  -o "$work/module_process" bench/module_process.c -ldl

echo "modules registered with p11-kit:"
sed -n 's/^module: */  /p' /usr/share/p11-kit/modules/*.module /etc/pkcs11/modules/*.module 2>/dev/null || true
echo "host: $(ldd "$host" | wc -l) shared objects ($(ldd "$host" | grep -c p11-kit || true) of them p11-kit)"
echo

python3 - "$host" "$runs" "$work/module_process" <<'PY'
import statistics, struct, subprocess, sys, time

host, runs, module_process = sys.argv[1], int(sys.argv[2]), sys.argv[3]
softhsm = "/usr/lib/softhsm/libsofthsm2.so"

def frame(text):
    data = text.encode()
    return struct.pack("=I", len(data)) + data

cert = frame('{"type":"CERT","nonce":"c","origin":"https://bench.example"}')
version = frame('{"type":"VERSION","nonce":"v"}')
extra = 10  # further CERTs in the same process

def answers(out):
    at, got = 0, []
    while at + 4 <= len(out):
        (n,) = struct.unpack("=I", out[at:at + 4])
        got.append(out[at + 4:at + 4 + n].decode())
        at += 4 + n
    return got

def read_frames(stream, want):
    out = b""
    for _ in range(want):
        header = stream.read(4)
        if len(header) < 4:
            break
        out += header + stream.read(struct.unpack("=I", header)[0])
    return out

def run_host(argv, data, want):
    """Keeps the input open until every request is answered, as the browser
    does: a host whose input ends drops the request in hand."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(data)
    p.stdin.flush()
    out = read_frames(p.stdout, want)
    p.stdin.close()
    p.wait()
    return p.returncode, out

def check_host(out, want):
    got = answers(out)
    assert len(got) == want and all('"result":"ok"' in a for a in got), got
    assert got[0].count('"id":') == 5, got[0][:300]

def run_p11tool():
    r = subprocess.run(["p11tool", "--list-all-certs", "pkcs11:"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return r.returncode, r.stdout

programs = {
    "host CERT": (lambda: run_host([host], cert, 1), lambda out: check_host(out, 1)),
    "p11tool --list-all-certs": (run_p11tool,
                                 lambda out: out.count(b"Type: X.509") >= 3 or sys.exit("p11tool listed too few")),
    f"host CERT x{1 + extra}": (lambda: run_host([host], cert * (1 + extra), 1 + extra),
                                lambda out: check_host(out, 1 + extra)),
    "host VERSION": (lambda: run_host([host], version, 1), lambda out: None),
}
def run_module(mode):
    r = subprocess.run([module_process, mode, softhsm], stdout=subprocess.PIPE)
    return r.returncode, r.stdout
for mode in ("inproc", "p11kit", "helper"):
    programs[f"SoftHSM listed, {mode}"] = (lambda mode=mode: run_module(mode),
                                          lambda out: out.startswith(b"3 certificates") or sys.exit(out))
times = {name: [] for name in programs}
for _ in range(runs):  # taking turns, so all share whatever else the machine does
    for name, (run, check) in programs.items():
        start = time.perf_counter()
        status, out = run()
        times[name].append((time.perf_counter() - start) * 1000)
        if status != 0:
            sys.exit(f"{name}: exit status {status}")
        check(out)

m = {name: statistics.median(v) for name, v in times.items()}
for name in programs:
    print(f"{name:28s} median {m[name]:7.2f} ms")
first = m["host CERT"] - m["host VERSION"]
second = (m[f"host CERT x{1 + extra}"] - m["host CERT"]) / extra
print()
print(f"CERT process / p11tool             {m['host CERT'] / m['p11tool --list-all-certs']:.2f}x  (goal <= 0.5x)")
print(f"first CERT (CERT - VERSION process) {first:7.2f} ms")
print(f"second CERT in the same process    {second:7.2f} ms = {second / first:.2f}x the first (goal <= 0.2x)")
inproc = m["SoftHSM listed, inproc"]
print(f"a module in its own process: p11-kit's remoting {m['SoftHSM listed, p11kit'] - inproc:+6.2f} ms, "
      f"a helper of our own {m['SoftHSM listed, helper'] - inproc:+6.2f} ms over loading it here")
PY
