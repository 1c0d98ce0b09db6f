#!/usr/bin/env bash
# Builds the package, checks its desktop entry and metadata, installs it with apt into a clean
# Debian 12 root made here (debootstrap, from the machine's own apt sources) and starts the
# installed client there: it must pull every library it needs and serve its page.
# Usage: install_in_clean_root.sh WORK_FOLDER. Needs root (debootstrap, chroot, mounting /proc);
# without it the test is skipped (exit 77).
set -euo pipefail
root_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:?usage: $0 WORK_FOLDER}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing into a clean root needs root (debootstrap, chroot)"
  exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The package, with lintian's errors failing it.
rm -rf "$work/dist"
MERVIK_PACKAGE_BUILD="$work/build" "$root_dir/scripts/package" "$work/dist"
debs=("$work"/dist/mervik_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $work/dist"
deb="${debs[0]}"

# 2. What it installs: the client only, with its entry, icons, metadata and manual page.
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/mervik ./usr/share/applications/mervik.desktop \
    ./usr/share/metainfo/app.mervik.Mervik.metainfo.xml ./usr/share/man/man1/mervik.1.gz \
    ./usr/share/icons/hicolor/48x48/apps/mervik.png ./usr/share/icons/hicolor/256x256/apps/mervik.png \
    ./usr/share/doc/mervik/copyright; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
if grep -q devserver <<<"$contents"; then fail "the package carries the devserver"; fi
unpacked="$work/unpacked"
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/mervik.desktop"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/app.mervik.Mervik.metainfo.xml"
man -l -Tutf8 "$unpacked/usr/share/man/man1/mervik.1.gz" 2>&1 >/dev/null | { ! grep .; } ||
  fail "the manual page has formatting warnings"
# The painted icons are what they say they are.
for size in 16 48 256 512; do
  file "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/mervik.png" | grep -q "PNG image data, $size x $size" ||
    fail "icon $size is not a ${size}x${size} PNG"
done

# 3. A clean Debian 12 root from the mirror the machine's apt sources name.
mirror="$(
  { cat /etc/apt/sources.list 2>/dev/null | awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}'
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk 'BEGIN{RS=""} /Suites:[^\n]*bookworm( |\n|$)/ && !/Enabled: *no/ {
             if (match($0, /URIs: *[^ \n]+/)) { u = substr($0, RSTART, RLENGTH); sub(/URIs: */, "", u); print u; exit } }' "$f"
    done; } | head -n 1)"
[[ -n $mirror ]] || fail "no Debian 12 (bookworm) source in the machine's apt configuration"
chroot_dir="$work/root"
cleanup() {
  mountpoint -q "$chroot_dir/proc" 2>/dev/null && umount "$chroot_dir/proc"
  [[ -n ${server_pid:-} ]] && kill "$server_pid" 2>/dev/null
  true
}
trap cleanup EXIT
rm -rf "$chroot_dir"
base="$work/bookworm-minbase.tgz"
if [[ ! -f $base ]]; then
  debootstrap --variant=minbase --make-tarball="$base.part" bookworm "$work/tarball-root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap could not fetch the base system"; }
  mv -f "$base.part" "$base"
  rm -rf "$work/tarball-root"
fi
debootstrap --variant=minbase --unpack-tarball="$base" bookworm "$chroot_dir" "$mirror" >>"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap could not make the root"; }
# The machine's sources (security updates included), so the root sees the versions it does.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && cp "$f" "$chroot_dir$f"
done
mount -t proc proc "$chroot_dir/proc"

# 4. apt installs the package and what it depends on.
cp "$deb" "$chroot_dir/tmp/"
export DEBIAN_FRONTEND=noninteractive
chroot "$chroot_dir" apt-get update -qq >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log" >&2; fail "apt-get update"; }
chroot "$chroot_dir" apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get install of the package"; }
chroot "$chroot_dir" dpkg-query -W -f='${Status}\n' mervik | grep -qx "install ok installed" || fail "mervik is not installed"
missing="$(chroot "$chroot_dir" ldd /usr/bin/mervik | grep "not found" || true)"
[[ -z $missing ]] || fail "libraries the package does not pull in: $missing"

# 5. The installed client runs there: its clean-up mode exits 0, and serving the page answers.
chroot "$chroot_dir" env -i HOME=/root PATH=/usr/bin:/bin /usr/bin/mervik --cleanup-update-backup ||
  fail "mervik --cleanup-update-backup failed"
mkdir -p "$chroot_dir/tmp/home"
address_file="$work/address"
chroot "$chroot_dir" env -i HOME=/tmp/home PATH=/usr/bin:/bin /usr/bin/mervik --serve-only >"$address_file" 2>"$work/serve.log" &
server_pid=$!
url=""
for _ in $(seq 1 200); do
  url="$(head -n 1 "$address_file")"
  [[ -n $url ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve.log" >&2; fail "mervik --serve-only ended without an address"; }
  sleep 0.1
done
[[ $url == http://127.0.0.1:* ]] || { cat "$work/serve.log" >&2; fail "no loopback address from --serve-only: '$url'"; }
# The launch address sets the session cookie and sends the browser on to the page itself.
curl -sS --max-time 20 -c "$work/cookies" "$url" >/dev/null || fail "the launch address did not answer"
page="$(curl -sS --fail --max-time 20 -b "$work/cookies" "${url%%/launch*}/")" || fail "the installed client's page did not answer"
grep -q "<script" <<<"$page" || fail "the installed client served no page: ${page:0:200}"
kill "$server_pid"
wait "$server_pid" || true
server_pid=""
# The root is 1 GB; the base system's tarball stays for the next run.
umount "$chroot_dir/proc"
rm -rf "$chroot_dir" "$unpacked"
echo "PASS: $(basename "$deb") installs in a clean Debian 12 root and runs there"
