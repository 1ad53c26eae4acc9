#!/usr/bin/env bash
# Fetches lwIP's Debian source package into third_party/lwip-debian, kept as
# fetched, and makes third_party/lwip-src from it with our patches applied
# (scripts/deps/lwip/*.patch, each saying why), where the tunnel's netstack
# module compiles it with its own options. Uses a private apt source list and
# state folder so the system's apt configuration is left alone. Idempotent:
# the package is fetched once; the patched tree is made again only when the
# patches change (its stamp holds their checksums, one a line).
set -euo pipefail
root="$1"
pristine="$root/third_party/lwip-debian"
dest="$root/third_party/lwip-src"
work="$root/third_party/lwip-apt"
patches="$root/scripts/deps/lwip"
fetched="$pristine/.fetched"
patched="$dest/.patched"

# A tree fetched before there were patches is the package as fetched.
if [ ! -f "$fetched" ] && [ -f "$dest/.fetched" ] && [ ! -f "$patched" ]; then
  mv "$dest" "$pristine"
fi

if [ ! -f "$fetched" ] || [ ! -f "$pristine/src/core/tcp.c" ]; then
  echo "lwip.sh: fetching lwIP's source package" >&2
  rm -rf "$work" "$pristine"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  cat > "$work/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
LIST
  apt_private=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
               -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
               -o "APT::Sandbox::User=root" -qq)
  apt-get "${apt_private[@]}" update
  (cd "$work/src" && apt-get "${apt_private[@]}" source lwip >/dev/null)
  unpacked=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n1)
  if [ -z "$unpacked" ] || [ ! -f "$unpacked/src/core/tcp.c" ]; then
    echo "lwip.sh: the source package did not unpack as expected" >&2
    exit 1
  fi
  mv "$unpacked" "$pristine"
  rm -rf "$work"
  date -u +%FT%TZ > "$fetched"
fi

sum=$(for p in "$patches"/*.patch; do sha256sum "$p" | cut -d' ' -f1; done)
if [ -f "$patched" ] && [ "$(cat "$patched")" = "$sum" ]; then
  exit 0
fi
echo "lwip.sh: applying our patches to lwIP" >&2
rm -rf "$dest.new"
cp -a "$pristine" "$dest.new"
rm -f "$dest.new/.fetched"
for p in "$patches"/*.patch; do
  patch --quiet --forward -p1 -d "$dest.new" < "$p"
done
echo "$sum" > "$dest.new/.patched"
rm -rf "$dest"
mv "$dest.new" "$dest"
