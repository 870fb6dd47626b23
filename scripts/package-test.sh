#!/usr/bin/env bash
# Builds the Debian package for the browser test's extension and checks it:
# control fields, contents and lintian's verdict; then installs it with apt,
# has real Chromium hold the browser test's conversation with the installed
# host through the system-wide manifest alone, installs and removes a
# per-user copy beside it, purges the package and checks that nothing of it
# is left. However the test ends, the package does not stay installed.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
extension=dgklbjnpflkglbhacdpmkbmaobkjgpac
host=/usr/lib/corvelle/corvelle-host
manifest=com.corvelle.host.json
system_manifests=(/etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts
                  /etc/opt/edge/native-messaging-hosts)
system_manifests=("${system_manifests[@]/%//$manifest}")

work=$(mktemp -d)
cleanup() {
  "${sudo[@]}" apt-get purge -y -qq corvelle >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 skipped=0
ok() {
  echo "ok       $*"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL     $*"
  echo "package: $passed passed, 1 failed"
  exit 1
}

# A tree with no extension ID, or one that is no ID, makes no package.
logged() { tr -s ' \n' ' ' <"$work/log" | grep -q "$1"; }
cmake -S . -B "$work/no-id" -G Ninja -DCORVELLE_TESTS=OFF >/dev/null
if cmake --install "$work/no-id" --prefix "$work/no-id/root" >"$work/log" 2>&1 ||
   ! logged "needs at least one extension ID"; then
  fail "a tree without extension IDs installed: $(cat "$work/log")"
fi
if cmake -S . -B "$work/bad-id" -G Ninja -DCORVELLE_TESTS=OFF \
     -DCORVELLE_EXTENSION_IDS="chrome-extension://$extension/" >"$work/log" 2>&1 ||
   ! logged "is not an extension ID"; then
  fail "an extension origin was taken for an ID: $(cat "$work/log")"
fi
ok "refused: no extension ID, and an origin in place of one"

deb=$(scripts/package.sh "$extension" | tail -n 1) || fail "the package did not build"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "corvelle_${version}_${arch}.deb" ]] ||
  fail "package file $deb, want corvelle_${version}_${arch}.deb"
echo "package  $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb -f "$deb" Depends Recommends

field() { dpkg-deb -f "$deb" "$1"; }
for want in "Package corvelle" "Version $version" "Architecture $arch" \
            "Recommends opensc, libcurl4"; do
  [[ $(field "${want%% *}") == "${want#* }" ]] || fail "${want%% *}: $(field "${want%% *}"), want ${want#* }"
done
# Depends: what runs beside the host, and the package of every shared library
# that the two programs load.
dpkg-deb -x "$deb" "$work/root"
owner() { { dpkg -S "$1" 2>/dev/null || dpkg -S "$(realpath "$1")"; } | head -n 1 | cut -d: -f1; }
needed=(zenity libnss3 p11-kit)
for lib in $(ldd "$work/root$host" "$work/root/usr/bin/corvelle-install" |
             awk '$2 == "=>" {print $3}' | sort -u); do
  needed+=("$(owner "$lib")")
done
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in "${needed[@]}"; do
  grep -qx -- "$package" <<<"$depends" || fail "Depends: $(field Depends): $package is missing"
done
ok "control: name, version, architecture, Depends (${needed[*]}), Recommends"

cat >"$work/want" <<EOF
-rw-r--r-- etc/chromium/native-messaging-hosts/$manifest
-rw-r--r-- etc/opt/chrome/native-messaging-hosts/$manifest
-rw-r--r-- etc/opt/edge/native-messaging-hosts/$manifest
-rwxr-xr-x usr/bin/corvelle-install
-rwxr-xr-x usr/lib/corvelle/corvelle-host
-rw-r--r-- usr/share/doc/corvelle/changelog.gz
-rw-r--r-- usr/share/doc/corvelle/copyright
-rw-r--r-- usr/share/lintian/overrides/corvelle
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, substr($6, 3)}' | sort -k 2 >"$work/got"
diff -u "$work/want" "$work/got" >&2 || fail "contents differ from the list above"
printf '%s\n' "${system_manifests[@]}" | sort >"$work/want"
dpkg-deb -I "$deb" conffiles | sort | diff -u "$work/want" - >&2 ||
  fail "the manifests are not exactly the conffiles"
for m in "${system_manifests[@]:1}"; do
  cmp "$work/root${system_manifests[0]}" "$work/root$m" || fail "$m differs from ${system_manifests[0]}"
done
ok "contents: the programs, one manifest per browser (the same three times, conffiles), the docs"

lintian --fail-on error "$deb" || fail "lintian found errors"
ok "lintian: no errors"

(cd "$(dirname "$deb")" &&
 DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "./$(basename "$deb")" >/dev/null) ||
  fail "apt-get install ./$(basename "$deb") failed"
dpkg -L corvelle | grep -vx '/.' >"$work/files"
ok "installed with apt-get install ./$(basename "$deb")"

scripts/e2e.sh --system-manifest "$host" | tee "$work/e2e.log" || fail "the browser test failed"
if grep -q '^e2e: skipped' "$work/e2e.log"; then
  skipped=$((skipped + 1))
else
  ok "Chromium held the conversation through ${system_manifests[0]}"
fi

# A per-user install beside the package: its manifest differs from the
# package's in the program's path alone, and removing it touches nothing of
# the package.
home=$work/home
per_user() { env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" /usr/bin/corvelle-install "$@" >/dev/null; }
per_user --host-path "$host" --extension-id "$extension" || fail "the per-user install failed"
sed "s|\"$home/.local/share/corvelle/corvelle-host\"|\"$host\"|" \
    "$home/.config/chromium/NativeMessagingHosts/$manifest" | cmp - "${system_manifests[0]}" ||
  fail "the per-user manifest differs from the package's beyond the program's path"
per_user --uninstall || fail "the per-user removal failed"
[[ ! -e $home/.config/chromium/NativeMessagingHosts/$manifest && ! -e $home/.local/share/corvelle ]] ||
  fail "the per-user install was not removed"
dpkg --verify corvelle || fail "the package's files changed"
ok "a per-user install and its removal beside the package"

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq corvelle >/dev/null
status=$(dpkg-query -W -f='${db:Status-Status}' corvelle 2>/dev/null || true)
[[ -z $status || $status == not-installed ]] || fail "after the purge the package is $status"
left=()
while read -r path; do
  if [[ -e $path || -L $path ]] && ! dpkg -S "$path" >/dev/null 2>&1; then left+=("$path"); fi
done <"$work/files"
[[ ${#left[@]} -eq 0 ]] || fail "left after the purge: ${left[*]}"
ok "purged with apt-get purge: nothing of it is left"

echo "package: the whole test took $SECONDS s"
skips=""
[[ $skipped -eq 0 ]] || skips=", $skipped skipped"
echo "package: $passed passed, 0 failed$skips"
