#!/usr/bin/env bash
# Builds the Debian package for the browser test's extension and a Firefox
# add-on and checks it: control fields, contents and lintian's verdict. Then, with apt, upgrades to
# it from two earlier releases made from the same build tree (one that
# shipped the browsers' manifests as conffiles, one that allowed another
# extension), with a manifest the administrator changed; removes it and
# installs it again; has real Chromium hold the browser test's conversation
# with the installed host through the system-wide manifest alone; installs
# and removes a per-user registration beside it; purges the package and
# checks that nothing of it is left. Firefox's system manifest comes and goes
# with the others. Then, on a clean system, a folder that cannot be written,
# a manifest the administrator deleted, and folders the package made. However
# the test ends, the package does not stay installed, and the system's
# folders are as they were.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
extension=dgklbjnpflkglbhacdpmkbmaobkjgpac
other=ponmlkjihgfedcbaponmlkjihgfedcba
addon=signer@corvelle.example
host=/usr/lib/corvelle/corvelle-host
manifest=com.corvelle.host.json
system_manifests=(/etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts
                  /etc/opt/edge/native-messaging-hosts)
system_manifests=("${system_manifests[@]/%//$manifest}")
template=/usr/lib/corvelle/$manifest
written=/var/lib/corvelle/$manifest
firefox_manifest=/usr/lib/mozilla/native-messaging-hosts/$manifest
firefox_template=/usr/lib/corvelle/firefox/$manifest

work=$(mktemp -d)
# /etc/opt is on Debian's systems without a package owning it; the test
# takes it away, empty, to see the package make it and take it away again.
etc_opt_made=false
cleanup() {
  "${sudo[@]}" apt-get purge -y -qq corvelle >/dev/null 2>&1 || true
  [[ -f /etc/opt/edge ]] && "${sudo[@]}" rm -f /etc/opt/edge
  [[ $etc_opt_made == true && ! -e /etc/opt ]] && "${sudo[@]}" mkdir -m 755 /etc/opt
  "${sudo[@]}" rm -rf /usr/lib64/mozilla/native-messaging-hosts/$manifest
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
if cmake -S . -B "$work/bad-addon" -G Ninja -DCORVELLE_TESTS=OFF -DCORVELLE_EXTENSION_IDS="$extension" \
     -DCORVELLE_FIREFOX_EXTENSION_IDS="$addon;$extension" >"$work/log" 2>&1 ||
   ! logged "\"$extension\" is not a Firefox add-on ID"; then
  fail "a Chromium extension ID was taken for a Firefox add-on ID: $(cat "$work/log")"
fi
ok "refused: no extension ID, an origin in place of one, a Chromium ID for a Firefox one"

deb=$(scripts/package.sh --firefox-extension-id "$addon" "$extension" | tail -n 1) ||
  fail "the package did not build"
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
# that the programs load themselves (the libraries those load come with their
# own packages' dependencies).
dpkg-deb -x "$deb" "$work/root"
owner() { { dpkg -S "$1" 2>/dev/null || dpkg -S "$(realpath "$1")"; } | head -n 1 | cut -d: -f1; }
# The libraries a program names itself, where the loader finds them.
direct_libs() {
  ldd "$1" | awk -v names="$(objdump -p "$1" | awk '$1 == "NEEDED" {print $2}')" '
    BEGIN { split(names, list, "\n"); for (i in list) named[list[i]] = 1 }
    $2 == "=>" && ($1 in named) {print $3}'
}
needed=(libnss3 p11-kit)
for program in "$work/root$host" "$work/root${host%/*}/corvelle-dialog" \
               "$work/root/usr/bin/corvelle-install"; do
  for lib in $(direct_libs "$program"); do
    needed+=("$(owner "$lib")")
  done
done
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)
# Debian's libcrypto, loaded at run time, so that libssl3's security updates
# reach the host; every symbol bound at start, relocations read-only, a
# position-independent program, and the checked string functions. Each tool's
# output is taken whole: a pipe that grep -q ends early fails under pipefail.
grep -Eq '^\s*libcrypto\.so\.3 => /(usr/)?lib/[^ ]*/libcrypto\.so\.3 ' <<<"$(ldd "$work/root$host")" ||
  fail "the host does not load Debian's libcrypto: $(ldd "$work/root$host")"
for program in "$work/root$host" "$work/root${host%/*}/corvelle-dialog" "$work/root/usr/bin/corvelle-install"; do
  grep -Eq 'FLAGS_1.*\bNOW\b' <<<"$(readelf -d "$program")" || fail "$program: not linked with -z now"
  grep -q GNU_RELRO <<<"$(readelf -lW "$program")" || fail "$program: no RELRO segment"
  grep -q 'DYN (Position-Independent Executable file)' <<<"$(readelf -hW "$program")" || fail "$program: not PIE"
done
grep -q '__[a-z]*_chk@' <<<"$(nm -D "$work/root$host")" || fail "the host calls no fortified function"
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in "${needed[@]}"; do
  grep -qx -- "$package" <<<"$depends" || fail "Depends: $(field Depends): $package is missing"
done
! grep -qx zenity <<<"$depends" || fail "Depends: $(field Depends): zenity is not used"
ok "control: name, version, architecture, Depends (${needed[*]}), Recommends"
ok "the host loads Debian's libcrypto; the three programs: -z now, RELRO, PIE; fortified calls"

cat >"$work/want" <<EOF
-rwxr-xr-x usr/bin/corvelle-install
-rw-r--r-- usr/lib/corvelle/$manifest
-rwxr-xr-x usr/lib/corvelle/corvelle-dialog
-rwxr-xr-x usr/lib/corvelle/corvelle-host
-rw-r--r-- usr/lib/corvelle/firefox/$manifest
-rw-r--r-- usr/share/doc/corvelle/changelog.gz
-rw-r--r-- usr/share/doc/corvelle/copyright
-rw-r--r-- usr/share/man/man1/corvelle-host.1.gz
-rw-r--r-- usr/share/man/man1/corvelle-install.1.gz
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, substr($6, 3)}' | sort -k 2 >"$work/got"
sort -k 2 "$work/want" | diff -u - "$work/got" >&2 || fail "contents differ from the list above"
! dpkg-deb -I "$deb" conffiles >/dev/null 2>&1 || fail "the package has conffiles: $(dpkg-deb -I "$deb" conffiles)"
for script in postinst postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script in the package"
done
ok "contents: the programs (the dialog beside the host), the manifests in /usr/lib/corvelle, Firefox's in its firefox folder (no conffiles: postinst and postrm), the docs, the manual pages"

lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian found errors or warnings: $(cat "$work/lintian.log")"
ok "lintian: no errors, no warnings; $(grep -c '^I:' "$work/lintian.log" || true) infos: $(sed -n 's/^I: [^:]*: //p' "$work/lintian.log" | sort -u | paste -sd ';')"

# Two earlier releases from the same build tree, so that only the manifest
# is built again: "previous" allows another extension; "conffiles" is
# previous as packages before it were laid out, the manifests shipped in /etc
# as conffiles.
rebuild() {
  cmake -S . -B build/release -DCORVELLE_EXTENSION_IDS="$1" >/dev/null && cmake --build build/release >/dev/null
}
rebuild "$other" || fail "the previous release did not build"
previous=$(cd build/release && cpack -G DEB -R "$version~previous" -B "$work/previous" |
           sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
rebuild "$extension" || fail "the build tree was not set back"
[[ -f $previous ]] || fail "the previous release was not packaged"
old=$work/conffiles
dpkg-deb -R "$previous" "$old"
for m in "${system_manifests[@]}"; do
  mkdir -p "$old${m%/*}"
  cp "$old$template" "$old$m"
done
rm -r "$old$template" "${old}${firefox_template%/*}" "$old/DEBIAN/postinst" "$old/DEBIAN/postrm"
sed -i "\|${template#/}|d; \|${firefox_template#/}|d" "$old/DEBIAN/md5sums"
printf '%s\n' "${system_manifests[@]}" >"$old/DEBIAN/conffiles"
sed -i "s/^Version: .*/Version: $version~conffiles/" "$old/DEBIAN/control"
dpkg-deb -b --root-owner-group "$old" "$work/corvelle_conffiles.deb" >/dev/null

apt_install() {
  (cd "$(dirname "$1")" && DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
     "./$(basename "$1")" >"$work/apt.log" 2>&1) || fail "apt-get install $1: $(cat "$work/apt.log")"
}
allowed() { sed -n 's|^ *"chrome-extension://\([a-p]*\)/".*|\1|p' "$1" | tr '\n' ' '; }
# Every manifest, or those named, holds the package's manifest.
expect_current() {
  local m
  for m in "${@:-${system_manifests[@]}}"; do
    cmp -s "$m" "$template" || fail "$m is not the package's $template: $(cat "$m" 2>&1)"
  done
}

apt_install "$work/corvelle_conffiles.deb"
[[ $(dpkg-query -W -f='${Conffiles}' corvelle | wc -w) -eq 6 ]] || fail "the conffiles release has no conffiles"
apt_install "$previous"
expect_current
[[ $(allowed "${system_manifests[0]}") == "$other " ]] ||
  fail "allowed after the upgrade: $(allowed "${system_manifests[0]}")"
cmp -s "$written" "$template" || fail "$written does not record what was written"
cmp -s "$firefox_manifest" "$firefox_template" || fail "$firefox_manifest is not $firefox_template: $(cat "$firefox_manifest" 2>&1)"
grep -q '"allowed_extensions": \[$' "$firefox_manifest" && grep -qF "\"$addon\"" "$firefox_manifest" &&
  ! grep -q allowed_origins "$firefox_manifest" || fail "$firefox_manifest does not allow $addon alone: $(cat "$firefox_manifest")"
ok "upgraded from manifests shipped as conffiles: postinst writes them now, Firefox's too"

# The administrator changes one manifest; the upgrade that changes the
# extensions replaces the others and leaves that one, with a word.
edited=${system_manifests[2]}
sed -i 's/"description": "[^"]*"/"description": "editado"/' "$edited"
cp "$edited" "$work/edited"
apt_install "$deb"
expect_current "${system_manifests[@]:0:2}"
[[ $(allowed "${system_manifests[0]}") == "$extension " ]] ||
  fail "allowed after the upgrade: $(allowed "${system_manifests[0]}")"
cmp -s "$edited" "$work/edited" || fail "the upgrade replaced $edited, which the administrator changed"
grep -q "corvelle: $edited was changed locally" "$work/apt.log" || fail "no word of $edited: $(cat "$work/apt.log")"
ok "upgraded from $version~previous: the new extensions in every manifest but the one changed locally"

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq corvelle >"$work/apt.log" 2>&1 ||
  fail "apt-get remove: $(cat "$work/apt.log")"
[[ ! -e $host ]] || fail "the host is still there after the removal"
for m in "${system_manifests[@]:0:2}" "$firefox_manifest"; do [[ ! -e $m ]] || fail "$m names a host that is gone"; done
cmp -s "$edited" "$work/edited" || fail "the removal took $edited, which the administrator changed"
ok "removed with apt-get remove: the manifests it wrote go with the host; the one changed locally stays"

apt_install "$deb"
expect_current "${system_manifests[@]:0:2}"
cmp -s "$firefox_manifest" "$firefox_template" || fail "$firefox_manifest was not written again"
dpkg -L corvelle | grep -vx '/.' >"$work/files"
ok "installed again with apt-get install ./$(basename "$deb")"

# A Firefox user with no registration of their own: --check reads the
# package's manifest, as Firefox does after the user's folder.
mkdir -p "$work/firefox-user/.mozilla/firefox"
: >"$work/firefox-user/.mozilla/firefox/profiles.ini"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$work/firefox-user" /usr/bin/corvelle-install --check \
  --firefox-extension-id "$addon" >"$work/check.log" 2>&1 || true
grep -qxF "ok: Firefox: manifesto $firefox_manifest aponta para $host" "$work/check.log" ||
  fail "--check did not find $firefox_manifest: $(cat "$work/check.log")"
ok "--check finds Firefox's system manifest for a user without one"

scripts/e2e.sh --system-manifest "$host" | tee "$work/e2e.log" || fail "the browser test failed"
if grep -q '^e2e: skipped' "$work/e2e.log"; then
  skipped=$((skipped + 1))
else
  ok "Chromium held the conversation through ${system_manifests[0]}"
fi

# A per-user install beside the package, with the package's installer and
# no --host-path: its manifest differs from the package's in the program's
# path alone (root gets a copy even of the system's host, since root could
# change it), and removing it touches nothing of the package.
home=$work/home
per_user() { env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" /usr/bin/corvelle-install "$@"; }
per_user --extension-id "$extension" --firefox-extension-id "$addon" >/dev/null ||
  fail "the per-user install failed"
for pair in "$home/.config/chromium/NativeMessagingHosts/$manifest ${system_manifests[0]}" \
            "$home/.mozilla/native-messaging-hosts/$manifest $firefox_manifest"; do
  sed "s|\"$home/.local/share/corvelle/corvelle-host\"|\"$host\"|" "${pair% *}" | cmp - "${pair#* }" ||
    fail "the per-user manifest ${pair% *} differs from the package's beyond the program's path"
done
per_user --uninstall >/dev/null || fail "the per-user removal failed"
[[ ! -e $home/.config/chromium/NativeMessagingHosts/$manifest && ! -e $home/.mozilla/native-messaging-hosts/$manifest &&
   ! -e $home/.local/share/corvelle ]] || fail "the per-user install was not removed"
dpkg --verify corvelle || fail "the package's files changed"
ok "a per-user install and its removal beside the package"

# A Brave or Vivaldi user registers the package's host as the README says:
# the installer in /usr/bin finds it and registers it in place.
user_home=$(mktemp -d /tmp/corvelle-user.XXXXXX)
chmod 755 "$user_home"
chown 65534:65534 "$user_home"
setpriv --reuid=65534 --regid=65534 --clear-groups env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$user_home" \
  /usr/bin/corvelle-install --extension-id "$extension" >"$work/user.log" 2>&1 ||
  fail "the packaged installer failed for a user: $(cat "$work/user.log")"
grep -qxF "  - $host" "$work/user.log" && grep -q "usando o corvelle-host do sistema, sem copia" "$work/user.log" &&
  grep -qF "\"path\": \"$host\"" "$user_home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/$manifest" &&
  [[ ! -e $user_home/.local/share/corvelle ]] || fail "the user's registration: $(cat "$work/user.log")"
rm -rf "$user_home"
ok "/usr/bin/corvelle-install --extension-id registers the package's host in place for a Brave user"

# A user's own copy of an older host shadows the package's: --check says so.
payload='{"nonce":"corvelle-install-check","result":"ok","host_version":"0.0.1"}'
cat >"$work/corvelle-host" <<EOF
#!/bin/sh
[ "\$1" = --diagnose ] && exit 0
printf '\\$(printf %03o ${#payload})\\000\\000\\000%s' '$payload'
EOF
chmod 755 "$work/corvelle-host"
per_user --host-path "$work/corvelle-host" --extension-id "$extension" >/dev/null ||
  fail "the old copy's install failed"
per_user --check --extension-id "$extension" >"$work/check.log" 2>&1 || true
want="aviso: host $home/.local/share/corvelle/corvelle-host (versao 0.0.1) e mais antigo que o do sistema, $host"
grep -qF "$want (versao $version)" "$work/check.log" ||
  fail "--check did not warn of the older copy: $(cat "$work/check.log")"
per_user --uninstall >/dev/null || fail "the old copy's removal failed"
ok "--check warns of a user's copy older than the package's host"

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq corvelle >/dev/null
status=$(dpkg-query -W -f='${db:Status-Status}' corvelle 2>/dev/null || true)
[[ -z $status || $status == not-installed ]] || fail "after the purge the package is $status"
left=()
while read -r path; do
  if [[ -e $path || -L $path ]] && ! dpkg -S "$path" >/dev/null 2>&1; then left+=("$path"); fi
done <"$work/files"
[[ ${#left[@]} -eq 0 ]] || fail "left after the purge: ${left[*]}"
for path in "${system_manifests[@]}" "$firefox_manifest" "${written%/*}"; do
  [[ ! -e $path ]] || fail "left after the purge: $path"
done
ok "purged with apt-get purge: nothing of it is left, nor the manifest changed locally"

# From here on a clean system each time. A folder that cannot hold a
# manifest (a file in Edge's place) is a warning: configure succeeds, the
# other browsers get theirs, and the removal takes exactly those.
apt_purge() {
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq corvelle >"$work/apt.log" 2>&1 ||
    fail "apt-get purge: $(cat "$work/apt.log")"
}
"${sudo[@]}" mkdir -p /etc/opt
"${sudo[@]}" rm -rf /etc/opt/edge
printf 'not a folder\n' | "${sudo[@]}" tee /etc/opt/edge >/dev/null
apt_install "$deb"
grep -q "corvelle: warning: ${system_manifests[2]} could not be written" "$work/apt.log" ||
  fail "no warning of Edge's folder: $(cat "$work/apt.log")"
expect_current "${system_manifests[@]:0:2}"
cmp -s "$firefox_manifest" "$firefox_template" || fail "$firefox_manifest was not written beside Edge's failure"
grep -qxF "${system_manifests[0]}" /var/lib/corvelle/manifests || fail "Chrome's manifest was not recorded"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq corvelle >"$work/apt.log" 2>&1 ||
  fail "apt-get remove: $(cat "$work/apt.log")"
for m in "${system_manifests[@]:0:2}" "$firefox_manifest"; do [[ ! -e $m ]] || fail "$m names a host that is gone"; done
apt_purge
"${sudo[@]}" rm -f /etc/opt/edge
ok "Edge's folder a plain file: configure warns and succeeds, and the removal takes the manifests it wrote"

# A manifest the administrator deleted stays deleted through a reinstall
# and a reconfigure; the folders the package made (/etc/opt among them,
# when the system had it empty) go on purge.
# (What the conffiles release left of its folders goes first, where empty.)
for dir in /etc/opt/{chrome,edge}/native-messaging-hosts /etc/opt/{chrome,edge}; do
  dpkg -S "$dir" >/dev/null 2>&1 || rmdir "$dir" 2>/dev/null || true
done
if [[ -d /etc/opt ]] && ! dpkg -S /etc/opt >/dev/null 2>&1 && rmdir /etc/opt 2>/dev/null; then
  etc_opt_made=true
fi
made=()
for dir in /etc/opt /etc/chromium /usr/lib/mozilla; do [[ -e $dir ]] || made+=("$dir"); done
apt_install "$deb"
deleted=${system_manifests[0]}
"${sudo[@]}" rm "$deleted"
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --reinstall \
   "./$(basename "$deb")" >"$work/apt.log" 2>&1) || fail "apt-get install --reinstall: $(cat "$work/apt.log")"
grep -q "corvelle: $deleted was deleted locally and stays deleted" "$work/apt.log" ||
  fail "no word of the deleted manifest: $(cat "$work/apt.log")"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" dpkg-reconfigure corvelle >"$work/apt.log" 2>&1 ||
  fail "dpkg-reconfigure: $(cat "$work/apt.log")"
[[ ! -e $deleted ]] || fail "$deleted came back"
expect_current "${system_manifests[@]:1}"
apt_purge
for dir in "${made[@]}"; do [[ ! -e $dir ]] || fail "$dir, made by the package, is left after the purge"; done
[[ ! -e /var/lib/corvelle ]] || fail "/var/lib/corvelle is left after the purge"
if [[ $etc_opt_made == true ]]; then "${sudo[@]}" mkdir -m 755 /etc/opt; etc_opt_made=false; fi
ok "a deleted manifest stays deleted (--reinstall, dpkg-reconfigure); the purge takes the folders it made: ${made[*]:-none were missing}"

# Debian's Firefox reads /usr/lib/mozilla, not /usr/lib64/mozilla: --check
# says so of a manifest only there.
mkdir -p "$work/firefox-user/.mozilla/firefox" /usr/lib64/mozilla/native-messaging-hosts
: >"$work/firefox-user/.mozilla/firefox/profiles.ini"
cp "$work/root$firefox_template" /usr/lib64/mozilla/native-messaging-hosts/$manifest
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$work/firefox-user" \
  build/release/native-app/cmd/corvelle-host/corvelle-install --check >"$work/check.log" 2>&1 || true
rm -f /usr/lib64/mozilla/native-messaging-hosts/$manifest
rmdir /usr/lib64/mozilla/native-messaging-hosts /usr/lib64/mozilla 2>/dev/null || true
grep -qF "/usr/lib64/mozilla/native-messaging-hosts/$manifest so e lido pelo portal do Firefox Snap" "$work/check.log" ||
  fail "--check took a manifest in /usr/lib64/mozilla for Firefox's: $(cat "$work/check.log")"
ok "--check: a Firefox manifest only in /usr/lib64/mozilla is one Debian's Firefox does not read"

echo "package: the whole test took $SECONDS s"
skips=""
[[ $skipped -eq 0 ]] || skips=", $skipped skipped"
echo "package: $passed passed, 0 failed$skips"
