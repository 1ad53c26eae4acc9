#!/usr/bin/env bash
# Fetches lwIP's Debian source package into third_party/lwip-src, where the
# tunnel's netstack module compiles it with its own options. Uses a private
# apt source list and state folder so the system's apt configuration is left
# alone. Idempotent: an unpacked tree with its stamp is kept as it is.
set -euo pipefail
root="$1"
dest="$root/third_party/lwip-src"
work="$root/third_party/lwip-apt"
stamp="$dest/.fetched"

if [ -f "$stamp" ] && [ -f "$dest/src/core/tcp.c" ]; then
  exit 0
fi

echo "lwip.sh: fetching lwIP's source package" >&2
rm -rf "$work" "$dest"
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
mv "$unpacked" "$dest"
rm -rf "$work"
date -u +%FT%TZ > "$stamp"
