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
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$(realpath -m "$1")

is_node18() { [ -x "$dir/node" ] && [ "$("$dir/node" -p 'process.versions.node.split(".")[0]' 2>/dev/null)" = 18 ]; }
if is_node18; then exit 0; fi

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

rm -rf "$dir"
mkdir -p "$dir/debs" "$dir/root"
(
  cd "$dir/debs"
  # libnode108 is built from the same source as nodejs and carries its version.
  apt-get download -qq -o APT::Sandbox::User=root \
    "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer node-undici
)
for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
libdir=$(dirname "$(find "$dir/root/usr/lib" -name 'libnode.so.*' -print -quit)")

cat >"$dir/node" <<EOF
#!/bin/sh
# Debian 12's Node $version, unpacked by scripts/debian-node18.sh.
exec unshare --mount sh -c 'mount -t overlay debian-node18 -o lowerdir="\$0/usr/share:/usr/share" /usr/share &&
  LD_LIBRARY_PATH="$libdir" exec "\$0/usr/bin/node" "\$@"' "$dir/root" "\$@"
EOF
chmod +x "$dir/node"

if ! is_node18; then
  echo "$0: the unpacked Node does not start:" >&2
  "$dir/node" --version >&2 || true
  exit 1
fi
echo "Debian's Node $("$dir/node" --version) in $dir/node"
