#!/usr/bin/env bash
# Runs some tests of a test binary in the layout of a fresh machine that this
# one may not have: the clone under a directory only root may enter (as under
# /root, mode 0700) and TMPDIR on a tmpfs (as /tmp is on many machines). The
# binary is copied into "clone/build" under a new 0700 directory and run from
# there, in a mount namespace of its own where a new tmpfs is TMPDIR; nothing
# outside its scratch directories changes. Exits 77 (skipped) unless it runs
# as root with unshare, which the namespace needs.
#
# usage: private_layout.sh BINARY GTEST_FILTER
set -euo pipefail
binary=$1
filter=$2
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "private_layout: skipped: a mount namespace needs root and unshare"
  exit 77
fi

private=$(mktemp -d)                 # 0700, root's: the clone's parent
tmpfs=$(mktemp -d -p /tmp tessel-tmpfs.XXXXXX)  # its tmpfs hides the mode
trap 'rm -rf "$private"; rmdir "$tmpfs" 2>/dev/null || true' EXIT
chmod 0700 "$private"
mkdir -p "$private/clone/build"
cp "$binary" "$private/clone/build/"
cd "$private/clone/build"
echo "private_layout: from $PWD (under a 0700 directory), TMPDIR a tmpfs at $tmpfs"
unshare --mount --propagation private -- sh -c '
  mount -t tmpfs -o mode=1777,size=512m tessel-test-tmp "$1" || exit 1
  [ "$(stat -f -c %T "$1")" = tmpfs ] || { echo "private_layout: $1 is not a tmpfs"; exit 1; }
  TMPDIR=$1 exec "$2" --gtest_filter="$3"
' sh "$tmpfs" "./$(basename "$binary")" "$filter"
