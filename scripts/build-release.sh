#!/usr/bin/env bash
# Installs the dependencies and builds the given targets (default: the agent)
# in build/release, without tests or benchmarks.
#
#   scripts/build-release.sh release VERSION [cmake arguments...]
#
# makes a release instead: the Debian package and the plain executable of
# VERSION, their SHA-256 sums and a detached signature of each, in
# dist/VERSION/ (see the README, "Releases"):
#   skarvo-tessel_<deb version>_<arch>.deb
#   skarvo-tessel-VERSION-linux-amd64   the executable, the same bytes as the
#                                       package's /opt/skarvo-tessel/bin one
#   SHA256SUMS                          what sha256sum -c reads
#   <file>.sig                          base64 of the Ed25519 signature over
#                                       the file's SHA-256 digest written as 64
#                                       lower-case hex digits, as the agent
#                                       checks its updates
# The build is reproducible: it runs in build/release-VERSION with
# TESSEL_REPRODUCIBLE, SOURCE_DATE_EPOCH set to the time of the commit, a
# fixed locale, umask and time zone, and no compiler launcher, so that the
# same commit gives the same bytes in another directory at another time
# (packaging/reproducible_test.sh checks it). The tree must be clean: what
# is released is a commit that anyone can check out and build again. Further
# arguments go to cmake (e.g. -DTESSEL_BUILD_UPDATE_PUBLIC_KEY=...).
#
# Signing uses the development hub's key tooling (skarvo-devhub sign), built
# here too, with the key in RELEASE_SIGNING_STATE_DIR (default: the hub's own
# state directory) and RELEASE_SIGNING_KEY "current" (default) or "next"
# while the key is being changed. Without a key the release is not made:
# make one with skarvo-devhub keygen.
#
# Environment: RELEASE_ALLOW_DIRTY=1 builds from a tree with changes (the
# result then matches no commit; for trying the script only);
# RELEASE_BUILD_DIR builds there instead of build/release-VERSION.
#
#   scripts/build-release.sh package VERSION BUILD_DIR [cmake arguments...]
#
# only builds, the same reproducible way, and prints the .deb's path: for
# the reproducibility test, which builds copies of the tree that are no git
# work trees (it gives SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != release ] && [ "${1:-}" != package ]; then
  bash scripts/install-deps.sh agent
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF \
    -DTESSEL_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build/release --target "${@:-skarvo-tessel}"
  exit 0
fi

say() { echo "build-release: $*" >&2; }
die() { say "$*"; exit 1; }

# package VERSION BUILD_DIR [cmake arguments...]: the reproducible build of
# the package and the executable in BUILD_DIR, with SOURCE_DATE_EPOCH as
# given (or the commit's time). Prints the .deb's path.
build_package() {
  local version=$1 build=$2
  shift 2
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || die "no SOURCE_DATE_EPOCH and no commit to take it from"
  fi
  # Everything that could differ between two builds of the commit, fixed.
  export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
  umask 022
  unset CMAKE_CXX_COMPILER_LAUNCHER
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF \
    -DTESSEL_BUILD_BENCHMARKS=OFF -DTESSEL_REPRODUCIBLE=ON -DTESSEL_BUILD_VERSION="$version" \
    -DCMAKE_CXX_COMPILER_LAUNCHER= "$@" >/dev/null
  cmake --build "$build" --target skarvo-tessel skarvo-tessel-manpage skarvo-devhub >&2
  rm -f "$build"/skarvo-tessel_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  local deb
  deb=$(find "$build" -maxdepth 1 -name 'skarvo-tessel_*.deb' | head -n 1)
  [ -n "$deb" ] || die "cpack made no .deb in $build"
  echo "$deb"
}

# The executable as the package holds it (installed and stripped the same
# way) from BUILD_DIR, copied to OUT.
packaged_executable() {
  local build=$1 out=$2 stage
  stage=$(mktemp -d)
  DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
  install -m 0755 "$stage/opt/skarvo-tessel/bin/skarvo-tessel" "$out"
  rm -rf "$stage"
}

if [ "$1" = package ]; then
  [ "$#" -ge 3 ] || die "usage: scripts/build-release.sh package VERSION BUILD_DIR [cmake arguments...]"
  shift
  build_package "$@"
  exit 0
fi

[ "$#" -ge 2 ] || die "usage: scripts/build-release.sh release VERSION [cmake arguments...]"
version=$2
shift 2
[[ $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || die "VERSION \"$version\" must start with a digit and hold only letters, digits and . + ~ -"
if [ -n "$(git status --porcelain --untracked-files=no)" ] && [ "${RELEASE_ALLOW_DIRTY:-}" != 1 ]; then
  die "the tree has uncommitted changes: commit them first (a release is a commit others can build again)"
fi
# The package's tools (dpkg-shlibdeps, file) come with the test set.
bash scripts/install-deps.sh test
unset SOURCE_DATE_EPOCH  # the commit's time, always

build=${RELEASE_BUILD_DIR:-build/release-$version}
dist=dist/$version
deb=$(build_package "$version" "$build" "$@")
rm -rf "$dist"
mkdir -p "$dist"
cp "$deb" "$dist/"
exe=skarvo-tessel-$version-linux-amd64
packaged_executable "$build" "$dist/$exe"

hub=$(cd "$build" && pwd)/src/devhub/skarvo-devhub
sign_args=(--signing-key "${RELEASE_SIGNING_KEY:-current}")
if [ -n "${RELEASE_SIGNING_STATE_DIR:-}" ]; then sign_args+=(--state-dir "$RELEASE_SIGNING_STATE_DIR"); fi
cd "$dist"
files=(*.deb "$exe")
sha256sum "${files[@]}" >SHA256SUMS
for f in "${files[@]}"; do
  out=$("$hub" sign "${sign_args[@]}" "$f") || die "signing $f failed (see above)"
  digest=$(sed -n 's/^sha256 //p' <<<"$out")
  [ "$digest" = "$(sha256sum "$f" | cut -d' ' -f1)" ] || die "the signer's digest of $f is not sha256sum's"
  sed -n 's/^signature //p' <<<"$out" >"$f.sig"
done
say "release $version in $dist, built from $(git rev-parse --short HEAD):"
ls -l >&2
cat SHA256SUMS >&2
