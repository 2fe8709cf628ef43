#!/usr/bin/env bash
# Installs the Debian 12 packages one of two jobs needs. Idempotent; run as
# root. Nothing else is downloaded at build time.
#
#   install-deps.sh agent   building and running the agent and the development
#                           hub (scripts/quickstart.sh, build-release.sh,
#                           try-self-update.sh)
#   install-deps.sh test    the above, and everything the test suite and the
#                           benchmarks use (scripts/test.sh); the default
set -euo pipefail

# The compiler and build tools, the libraries the agent links (libcurl with
# OpenSSL, RE2, nlohmann's JSON reader), and ca-certificates, whose bundle is
# the agent's system trust store; openssl is not linked but the development
# hub's scripts and the tests make certificates with it.
agent_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev
)

# GoogleTest and Google Benchmark. The Debian package: dpkg-dev and file for
# its dependencies (dpkg-shlibdeps), lintian to check it, groff-base and
# man-db to render its manual page as lintian and man do, systemd for
# systemd-analyze, which checks the units, and strace, with which its tests
# check every system call of the agent's self-update against the unit's
# filter, and bench/cycle_cost counts the agent's calls per heartbeat. In a
# container systemd only brings its files: nothing starts unless it runs as
# process 1. util-linux's setpriv (essential, listed for clarity) runs the
# agent as nobody in the unprivileged tests. valgrind (callgrind) counts
# bench/cycle_cost's instructions; libc6-dbg names malloc's internals there.
# collectd-core is what bench/side_by_side measures the agent against, with
# the libraries of its write_http plugin, which the package only suggests
# (libcurl3-gnutls, libyajl2); bench/side_by_side starts its own collectd,
# so the system service the package brings is kept from starting and disabled.
# clang with its sanitizer and libFuzzer runtimes (libclang-rt-14-dev, only
# recommended by clang) builds the fuzz targets (scripts/fuzz.sh).
# systemd-container (systemd-nspawn) boots systemd as process 1 of a
# throw-away container made from this machine's root, where
# packaging/systemd_test.sh installs the package and updates it under the
# real service manager; dbus is the system bus that the package depends on
# and that the update helper's unprivileged "systemctl show" goes through.
# tinyproxy is the real HTTP proxy the proxy tests put between the agent and
# the test hub; each test starts its own in the foreground, so its system
# service is kept from starting and disabled, as collectd's is.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file lintian groff-base man-db systemd strace util-linux
  valgrind libc6-dbg
  collectd-core libcurl3-gnutls libyajl2
  clang libclang-rt-14-dev
  systemd-container dbus
  tinyproxy
)

set_name=${1:-test}
case $set_name in
  agent) packages=("${agent_packages[@]}") ;;
  test) packages=("${agent_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "install-deps: unknown set \"$set_name\" (agent or test)" >&2
    exit 2
    ;;
esac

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
# collectd's and tinyproxy's services do not start while they are installed:
# a policy that denies every start, put in place only where there is none,
# removed again.
policy=/usr/sbin/policy-rc.d
if [[ (" ${missing[*]} " == *" collectd-core "* || " ${missing[*]} " == *" tinyproxy "*) && ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
if [[ " ${missing[*]} " == *" collectd-core "* ]]; then
  if command -v systemctl >/dev/null; then systemctl disable collectd.service >/dev/null 2>&1 || true; fi
  update-rc.d collectd disable >/dev/null 2>&1 || true
fi
if [[ " ${missing[*]} " == *" tinyproxy "* ]]; then
  if command -v systemctl >/dev/null; then systemctl disable tinyproxy.service >/dev/null 2>&1 || true; fi
  update-rc.d tinyproxy disable >/dev/null 2>&1 || true
fi
