#!/usr/bin/env bash
# Unpacks Debian 12's own Node.js 18, the Node that a fresh Debian 12 machine
# gets, into DIR beside whatever Node the machine has, so that the page tests
# can run with it too:
#
#     bash scripts/debian-node18.sh DIR
#     DIR/node --test tests/page/*.test.js
#
# DIR/node runs that Node with its own libraries. Debian's build loads parts of
# itself (acorn, cjs-module-lexer, undici) from /usr/share/nodejs, so DIR/node
# lays the unpacked /usr/share over the system's in a private mount namespace:
# nothing is installed and the system's Node is left alone. Needs root.
#
# DIR is only ever replaced when this script made it (it holds the marker file
# below) or when it is empty: a folder given by mistake is refused, never
# emptied. The new Node is unpacked into a temporary folder beside DIR and
# renamed into place once it starts, so a failed download leaves DIR as it was.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$(realpath -m "$1")
marker=.karv-debian-node18

is_node18() { [ -x "$1/node" ] && [ "$("$1/node" -p 'process.versions.node.split(".")[0]' 2>/dev/null)" = 18 ]; }
if is_node18 "$dir"; then exit 0; fi

ours() { [ -d "$dir" ] && [ ! -L "$dir" ] && [ -f "$dir/$marker" ]; }
if [ -e "$dir" ] || [ -L "$dir" ]; then
  if ! ours && ! { [ -d "$dir" ] && [ ! -L "$dir" ] && [ -z "$(ls -A "$dir")" ]; }; then
    echo "$0: $dir was not made by this script (it has no $marker) and is not empty; not replacing it." >&2
    echo "Give a folder of its own, e.g. build/debian-node18, or remove this one yourself." >&2
    exit 1
  fi
fi

# Debian's 18 (version "18.x+dfsg-…"), never another repository's nodejs.
debian_version() { apt-cache madison nodejs | awk -F' *[|] *' '$2 ~ /^18\..*dfsg/ { print $2; exit }'; }
version=$(debian_version)
if [ -z "$version" ]; then
  apt-get update -qq
  version=$(debian_version)
fi
if [ -z "$version" ]; then
  echo "$0: apt knows no Debian nodejs 18" >&2
  exit 1
fi

# Beside DIR, so that the finished folder is renamed into place on the same
# file system. Removed again on any failure; renamed away on success.
mkdir -p "$(dirname "$dir")"
new=$(mktemp -d "$dir.XXXXXX")
old=""
cleanup() {
  for d in "$new" "$old"; do
    if [ -n "$d" ] && [ -e "$d" ]; then rm -rf --one-file-system -- "$d"; fi
  done
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
chmod 755 "$new"
echo "Debian's Node $version, unpacked by scripts/debian-node18.sh; the script may replace this folder." >"$new/$marker"
mkdir "$new/debs" "$new/root"
(
  cd "$new/debs"
  # libnode108 is built from the same source as nodejs and carries its version.
  apt-get download -qq -o APT::Sandbox::User=root \
    "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer node-undici
)
for deb in "$new"/debs/*.deb; do dpkg-deb -x "$deb" "$new/root"; done
libnode=$(find "$new/root/usr/lib" -name 'libnode.so.*' -print -quit)
if [ -z "$libnode" ]; then
  echo "$0: the unpacked packages hold no libnode.so" >&2
  exit 1
fi
libdir=$(dirname "${libnode#"$new/root/"}")

# Finds its files beside itself, so that it works before and after the rename.
cat >"$new/node" <<EOF
#!/bin/sh
# Debian 12's Node $version, unpacked by scripts/debian-node18.sh.
root=\$(dirname "\$(readlink -f "\$0")")/root
exec unshare --mount sh -c 'mount -t overlay debian-node18 -o lowerdir="\$0/usr/share:/usr/share" /usr/share &&
  LD_LIBRARY_PATH="\$0/$libdir" exec "\$0/usr/bin/node" "\$@"' "\$root" "\$@"
EOF
chmod +x "$new/node"

if ! is_node18 "$new"; then
  echo "$0: the unpacked Node does not start:" >&2
  "$new/node" --version >&2 || true
  exit 1
fi

# An old folder of ours moves aside first; an empty one is replaced by the
# rename itself, which fails rather than replace a folder that has files.
if ours; then
  old=$(mktemp -d "$dir.old.XXXXXX")
  mv -T -- "$dir" "$old/previous"
fi
if ! mv -T -- "$new" "$dir"; then
  if [ -n "$old" ]; then mv -T -- "$old/previous" "$dir"; fi
  exit 1
fi
new=""
echo "Debian's Node $("$dir/node" --version) in $dir/node"
