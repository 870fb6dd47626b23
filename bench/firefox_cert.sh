#!/usr/bin/env bash
# CERT as a whole process (spawn, CERT, answer) over the user's NSS database
# alone, and beside 1 and 3 Firefox profiles in use, each database holding
# one identity: what each Firefox database adds to a CERT, in time and peak
# memory. (The dlmopen alternative the software token's comment names was
# measured with a throw-away program, not kept.)
# Usage: bench/firefox_cert.sh [RUNS]   (default 30 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/bench --target corvelle-host >/dev/null
host=$PWD/build/bench/native-app/cmd/corvelle-host/corvelle-host

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[req]\ndistinguished_name = dn\n[dn]\n' >"$work/req.cnf"
identity() {  # name -> $work/name.p12
  openssl req -x509 -config "$work/req.cnf" -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.crt" \
    -subj "/CN=$1" -days 30 -addext keyUsage=critical,digitalSignature 2>/dev/null
  openssl pkcs12 -export -in "$work/$1.crt" -inkey "$work/$1.key" -out "$work/$1.p12" -passout pass:p
}
database() {  # folder identity
  mkdir -p "$1"
  certutil -N -d "sql:$1" --empty-password
  identity "$2"
  pk12util -i "$work/$2.p12" -d "sql:$1" -W p >/dev/null
}
home() {  # name profiles
  local h=$work/$1 f=$work/$1/.config/mozilla/firefox
  database "$h/.pki/nssdb" "$1-chrome"
  mkdir -p "$f"
  : >"$f/profiles.ini"
  for i in $(seq 1 "$2"); do
    database "$f/p$i" "$1-firefox$i"
    printf '[Profile%d]\nName=p%d\nIsRelative=1\nPath=p%d\n[Install%d]\nDefault=p%d\n' "$i" "$i" "$i" "$i" "$i" \
      >>"$f/profiles.ini"
  done
}
home none 0
home one 1
home three 3

python3 - "$host" "$runs" "$work" <<'PY'
import os, statistics, struct, subprocess, sys, time

host, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = b'{"type":"CERT","nonce":"c","origin":"https://bench.example"}'
frame = struct.pack("=I", len(data)) + data

def cert(home):
    env = dict(os.environ, HOME=f"{work}/{home}", XDG_CONFIG_HOME=f"{work}/{home}/.config")
    p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(frame)
    p.stdin.flush()
    (n,) = struct.unpack("=I", p.stdout.read(4))
    listed = p.stdout.read(n).count(b'"id":')
    p.stdin.close()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{home}: exit status {status}")
    return listed, usage.ru_maxrss

homes = {"none": 1, "one": 2, "three": 4}  # certificates each must list
times = {h: [] for h in homes}
peaks = {h: [] for h in homes}
for _ in range(runs):  # taking turns, so all share whatever else the machine does
    for h, want in homes.items():
        start = time.perf_counter()
        listed, peak = cert(h)
        times[h].append((time.perf_counter() - start) * 1000)
        peaks[h].append(peak / 1024)
        if listed != want:
            sys.exit(f"{h}: {listed} certificates listed, {want} expected")
for h in homes:
    print(f"Firefox profiles: {h:5}  CERT median {statistics.median(times[h]):6.1f} ms  "
          f"peak RSS median {statistics.median(peaks[h]):5.1f} MiB")
PY
