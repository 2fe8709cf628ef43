#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the agent needs.
# Idempotent; run as root. Nothing else is downloaded at build time.
set -euo pipefail

# The Debian package: dpkg-dev and file for its dependencies (dpkg-shlibdeps),
# lintian to check it, groff-base and man-db to render its manual page as
# lintian and man do, systemd for systemd-analyze, which checks the units,
# and strace, with which its tests check every system call of the agent's
# self-update against the unit's filter, and bench/cycle_cost counts the
# agent's calls per heartbeat. In a container systemd only brings its files:
# nothing starts unless it runs as process 1. valgrind (callgrind) counts
# bench/cycle_cost's instructions; libc6-dbg names malloc's internals there.
packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file lintian groff-base man-db systemd strace
  valgrind libc6-dbg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
