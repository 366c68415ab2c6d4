#!/usr/bin/env bash
# scripts/debian-node18.sh without network, apt or mounts: apt-cache, apt-get,
# dpkg-deb, unshare and mount are stubs on PATH that hand out a fake Node 18,
# or fail as a mirror outage does. Every folder the script is given lies in a
# sandbox made here, so a script that removes too much removes only that.
#
#     bash tests/scripts/debian_node18_test.sh scripts/debian-node18.sh
set -uo pipefail

script=$(realpath "$1")
sandbox=$(mktemp -d)
trap 'rm -rf --one-file-system -- "$sandbox"' EXIT
stubs=$sandbox/stubs
mkdir "$stubs"

# FAKE_APT=down: downloads fail. FAKE_NODE_MAJOR: what the unpacked Node says
# it is (18 unless set).
cat >"$stubs/apt-cache" <<'STUB'
#!/bin/sh
[ "$1" = madison ] && [ "$2" = nodejs ] || exit 100
echo "    nodejs | 20.1.0-1nodesource1 | https://deb.nodesource.com/node_20.x nodistro/main amd64 Packages"
echo "    nodejs | 18.19.0+dfsg-6~deb12u2 | http://deb.debian.org/debian bookworm/main amd64 Packages"
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/bin/sh
case "$1" in
  update) exit 0 ;;
  download) shift ;;
  *) exit 100 ;;
esac
if [ "${FAKE_APT:-}" = down ]; then
  echo "E: Failed to fetch http://deb.debian.org/debian/pool/main/n/nodejs: 503 Service Unavailable" >&2
  exit 100
fi
# One file per package asked for, named after it, in the current folder.
for a in "$@"; do
  case "$a" in -*|*::*) continue ;; esac
  echo "${a%%=*}" >"${a%%=*}_fake.deb"
done
STUB
cat >"$stubs/dpkg-deb" <<'STUB'
#!/bin/sh
[ "$1" = -x ] || exit 2
pkg=$(cat "$2")
case "$pkg" in
  nodejs)
    mkdir -p "$3/usr/bin"
    # Starts only with its own libraries on the path, as the real one does.
    cat >"$3/usr/bin/node" <<NODE
#!/bin/sh
case "\$LD_LIBRARY_PATH" in
  */usr/lib/x86_64-linux-gnu) ;;
  *) echo "node: error while loading shared libraries: libnode.so.108" >&2; exit 127 ;;
esac
case "\$1" in
  -p) echo ${FAKE_NODE_MAJOR:-18} ;;
  --version) echo v${FAKE_NODE_MAJOR:-18}.19.0 ;;
esac
NODE
    chmod +x "$3/usr/bin/node" ;;
  libnode108)
    mkdir -p "$3/usr/lib/x86_64-linux-gnu"
    : >"$3/usr/lib/x86_64-linux-gnu/libnode.so.108" ;;
  *) mkdir -p "$3/usr/share/nodejs/$pkg" ;;
esac
STUB
cat >"$stubs/unshare" <<'STUB'
#!/bin/sh
[ "$1" = --mount ] && shift
exec "$@"
STUB
printf '#!/bin/sh\nexit 0\n' >"$stubs/mount"
chmod +x "$stubs"/*

failures=0
fail() {
  echo "FAIL [$name]: $*" >&2
  failures=$((failures + 1))
}

# Runs the script on $dir with the stubs; $status and $out hold the outcome.
run() {
  out=$(cd "$sandbox" && PATH="$stubs:$PATH" bash "$script" "$dir" 2>&1)
  status=$?
}

# What lies in a folder, one name a line, so that leftovers show.
listing() { (cd "$1" && ls -A); }

node_major() { PATH="$stubs:$PATH" "$1/node" -p 'process.versions.node.split(".")[0]' 2>/dev/null; }

expect_refused() {  # the message to find
  [ "$status" -ne 0 ] || fail "exit 0, expected a refusal"
  [[ "$out" == *"$1"* ]] || fail "message lacks '$1': $out"
}

expect_own_node18() {
  [ "$status" -eq 0 ] || fail "exit $status: $out"
  [ "$(node_major "$dir")" = 18 ] || fail "$dir/node is not a working Node 18"
  [ -f "$dir/.karv-debian-node18" ] || fail "the folder carries no marker"
}

# Someone else's folder, given by mistake, is never emptied: not when apt
# fails and not when it works.
for mode in down up; do
  name="someone else's folder, downloads $mode"
  dir=$sandbox/$mode/home
  mkdir -p "$dir/notes"
  echo "keep me" >"$dir/notes/sentinel"
  FAKE_APT=$mode run
  expect_refused "was not made by"
  [ "$(cat "$dir/notes/sentinel" 2>/dev/null)" = "keep me" ] || fail "the sentinel file is gone"
  [ "$(listing "$sandbox/$mode")" = home ] || fail "left beside it: $(listing "$sandbox/$mode")"
done

name="a file in place of the folder"
dir=$sandbox/file/node18
mkdir -p "$sandbox/file"
echo "keep me" >"$dir"
run
expect_refused "was not made by"
[ "$(cat "$dir")" = "keep me" ] || fail "the file changed"

# A folder the script made whose Node no longer starts is replaced whole.
name="the script's own folder, replaced"
dir=$sandbox/own/debian-node18
mkdir -p "$dir"
: >"$dir/.karv-debian-node18"
echo stale >"$dir/stale"
printf '#!/bin/sh\nexit 1\n' >"$dir/node"
chmod +x "$dir/node"
run
expect_own_node18
[ ! -e "$dir/stale" ] || fail "the old folder's files are still there"
[ "$(listing "$sandbox/own")" = debian-node18 ] || fail "left beside it: $(listing "$sandbox/own")"

# When no working Node comes out, the old folder stays as it was and the
# half-made one is gone.
for mode in down node16; do
  name="the script's own folder, nothing better found ($mode)"
  dir=$sandbox/keep-$mode/debian-node18
  mkdir -p "$dir"
  : >"$dir/.karv-debian-node18"
  echo stale >"$dir/stale"
  if [ "$mode" = down ]; then FAKE_APT=down run; else FAKE_NODE_MAJOR=16 run; fi
  [ "$status" -ne 0 ] || fail "exit 0 without a working Node"
  [ "$(cat "$dir/stale" 2>/dev/null)" = stale ] || fail "the old folder was touched"
  [ "$(listing "$sandbox/keep-$mode")" = debian-node18 ] || fail "left beside it: $(listing "$sandbox/keep-$mode")"
done

name="no folder yet, nor its parent"
dir=$sandbox/fresh/build/debian-node18
run
expect_own_node18
[ "$(listing "$sandbox/fresh/build")" = debian-node18 ] || fail "left beside it: $(listing "$sandbox/fresh/build")"

name="an empty folder"
dir=$sandbox/empty/debian-node18
mkdir -p "$dir"
run
expect_own_node18

# A working Node 18 is kept as it is, whoever put it there.
name="a working Node 18 already"
dir=$sandbox/working/debian-node18
mkdir -p "$dir"
printf '#!/bin/sh\necho 18\n' >"$dir/node"
chmod +x "$dir/node"
FAKE_APT=down run
[ "$status" -eq 0 ] || fail "exit $status: $out"
[ "$(listing "$dir")" = node ] || fail "the folder changed: $(listing "$dir")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all cases passed"
