#!/bin/bash
# The tests of the installed layout and the Debian package, one per verb
# (see packaging/CMakeLists.txt for how each is called). Exit status 77 means
# skipped: the tool a test needs is missing, or the test may not run here.
#   build CPACK CONFIG OUT      make the .deb in OUT (the others' fixture)
#   unit CMAKE BUILD_DIR ROOT   systemd-analyze verify on the unit installed in ROOT
#   contents OUT VERSION SRC    the package's control fields and file list
#   lintian OUT                 lintian: no error, no warning not overridden
#   install OUT AGENT_VERSION   install, remove, install again, purge (root)
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
need() {
  command -v "$1" >/dev/null || skip "$1 is not installed"
}
the_deb() {
  local debs=("$1"/skarvo-tessel_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $1, found: ${debs[*]}"
  echo "${debs[0]}"
}

build() {
  local cpack=$1 config=$2 out=$3
  rm -rf "$out"
  "$cpack" --config "$config" -B "$out"
  the_deb "$out" >/dev/null
}

# The unit as installed, beside the system's own units, so that what it
# names (the executable, the targets) is checked too. verify reports some
# faults (an unknown setting, a bad value) only as warnings: any output fails.
unit() {
  local cmake=$1 build_dir=$2 root=$3
  need systemd-analyze
  [ -d /lib/systemd/system ] || skip "no systemd units in /lib/systemd/system"
  rm -rf "$root"
  DESTDIR=$root "$cmake" --install "$build_dir" >/dev/null
  local installed=$root/lib/systemd/system/skarvo-tessel.service
  [ -f "$installed" ] || fail "the unit was not installed"
  cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
  local report
  report=$(cd "$root" && systemd-analyze verify --root="$root" /lib/systemd/system/skarvo-tessel.service 2>&1) ||
    fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify reported: $report"
  # What the self-update needs of the unit: a restart of this unit by name,
  # an automatic restart after the handoff's clean exit (the agent comes back
  # even if the helper dies), a helper that outlives the agent, a writable
  # install directory, and downloads that outlive the stop (no private /tmp).
  local line
  for line in Environment=KORVA_AGENT_RESTART_MODE=systemd Environment=KORVA_AGENT_SERVICE_NAME=skarvo-tessel.service \
    Restart=always KillMode=process ReadWritePaths=/opt/skarvo-tessel/bin Environment=TMPDIR=/var/cache/skarvo-tessel \
    CacheDirectory=skarvo-tessel; do
    grep -qx "$line" "$installed" || fail "the unit lacks $line"
  done
  ! grep -q '^PrivateTmp=' "$installed" || fail "a private /tmp would lose the download when the agent hands off"
  ! grep -q '^RestartPreventExitStatus=' "$installed" ||
    fail "RestartPreventExitStatus= could keep the handoff's exit from its restart"
  # The wait before an automatic restart (the last RestartSec= wins): at most
  # 20 seconds, so that an agent is back within 30 seconds of the handoff
  # when the helper dies; more than 2, or a crashing agent would reach the
  # default start limit (5 starts in 10 seconds) and stay down.
  local restart_sec usec
  restart_sec=$(sed -n 's/^RestartSec=//p' "$installed" | tail -n 1)
  [ -n "$restart_sec" ] || fail "the unit sets no RestartSec= (the default is 100 ms)"
  if ! usec=$(LC_ALL=C systemd-analyze timespan "$restart_sec" 2>/dev/null | awk '$1 == "us:" { print $2 }') ||
    [[ ! $usec =~ ^[0-9]+$ ]]; then
    fail "RestartSec=$restart_sec is not a time span"
  fi
  ((usec > 2000000 && usec <= 20000000)) || fail "RestartSec=$restart_sec is not above 2 s and at most 20 s"
  rm -rf "$root"
}

contents() {
  local out=$1 version=$2 src=$3
  need dpkg-deb
  local deb
  deb=$(the_deb "$out")
  local field value
  for field in Package:skarvo-tessel "Version:$version" "Architecture:$(dpkg --print-architecture)" \
    Section:admin Priority:optional; do
    value=$(dpkg-deb --field "$deb" "${field%%:*}")
    [ "$value" = "${field#*:}" ] || fail "${field%%:*} is '$value', expected '${field#*:}'"
  done
  # From the executable's shared libraries.
  local depends
  depends=$(dpkg-deb --field "$deb" Depends)
  for lib in libc6 libcurl4 libssl3 libre2-9 libstdc++6; do
    [[ ",$depends," == *", $lib "* || ",$depends," == *",$lib "* ]] || fail "Depends lacks $lib: $depends"
  done
  local info
  info=$(dpkg-deb --info "$deb")
  for script in postinst prerm postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "$script missing or not executable"
    cmp -s <(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$script") "$src/$script" || fail "$script differs"
  done
  ! grep -q conffiles <<<"$info" || fail "the package has conffiles"

  # Mode, owner and path of every entry, in the package's order.
  local listing expected
  listing=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6, $7, $8 }' | sed 's/ *$//')
  expected=$(
    cat <<'EOF'
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/skarvo-tessel.service
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/skarvo-tessel/
drwxr-xr-x root/root ./opt/skarvo-tessel/bin/
-rwxr-xr-x root/root ./opt/skarvo-tessel/bin/skarvo-tessel
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
lrwxrwxrwx root/root ./usr/bin/skarvo-tessel -> /opt/skarvo-tessel/bin/skarvo-tessel
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/skarvo-tessel.conf
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/skarvo-tessel/
-rw-r--r-- root/root ./usr/share/doc/skarvo-tessel/README.md
-rw-r--r-- root/root ./usr/share/doc/skarvo-tessel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/skarvo-tessel/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/skarvo-tessel
drwxr-xr-x root/root ./usr/share/skarvo-tessel/
-rw-r--r-- root/root ./usr/share/skarvo-tessel/agent.env.example
EOF
  )
  [ "$(sort <<<"$listing")" = "$(sort <<<"$expected")" ] ||
    fail "unexpected file list:"$'\n'"$(diff <(sort <<<"$expected") <(sort <<<"$listing"))"
  # Stripped, as lintian wants; the package holds a working agent.
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./opt/skarvo-tessel/bin/skarvo-tessel >"$out/agent"
  ! readelf -S "$out/agent" | grep -q '\.debug_info' || fail "the executable has debugging information"
  rm -f "$out/agent"
}

lintian_check() {
  local out=$1
  need lintian
  local deb report status=0
  deb=$(the_deb "$out")
  # The overrides (packaging/lintian-overrides, shipped in the package) say
  # why each tag that stays is right for this package.
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  echo "$report"
  [ "$status" -eq 0 ] || fail "lintian found errors or warnings not overridden"
}

# Leaves the machine as it was: the package is purged on every way out.
install_check() {
  local out=$1 agent_version=$2
  [ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
  need dpkg
  if dpkg-query -W -f='${Status}' skarvo-tessel 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
    skip "skarvo-tessel is known to dpkg already; not touching it"
  fi
  for path in /etc/skarvo-tessel /var/lib/skarvo-tessel /var/cache/skarvo-tessel /opt/skarvo-tessel; do
    [ ! -e "$path" ] || skip "$path exists already; not touching it"
  done
  local deb
  deb=$(the_deb "$out")
  trap 'dpkg --purge skarvo-tessel >/dev/null 2>&1 || true' EXIT

  local log=$out/dpkg.log
  dpkg -i "$deb" >"$log" 2>&1 || fail "dpkg -i: $(cat "$log")"
  if [ -d /run/systemd/system ]; then
    [ "$(systemctl is-enabled skarvo-tessel.service)" = enabled ] || fail "the service is not enabled"
  else
    grep -q 'skarvo-tessel: systemd is not running; the service was not started' "$log" ||
      fail "installation did not say that the service was not started: $(cat "$log")"
  fi
  for entry in "/opt/skarvo-tessel/bin/skarvo-tessel 755 root:root" "/lib/systemd/system/skarvo-tessel.service 644 root:root" \
    "/etc/skarvo-tessel/agent.env 600 root:root" "/var/lib/skarvo-tessel 755 root:root" \
    "/var/cache/skarvo-tessel 700 root:root" "/usr/share/doc/skarvo-tessel/README.md 644 root:root"; do
    read -r path mode owner <<<"$entry"
    [ "$(stat -c '%a %U:%G' "$path")" = "$mode $owner" ] ||
      fail "$path is $(stat -c '%a %U:%G' "$path"), expected $mode $owner"
  done
  [ "$(readlink /usr/bin/skarvo-tessel)" = /opt/skarvo-tessel/bin/skarvo-tessel ] || fail "/usr/bin/skarvo-tessel"
  cmp -s /etc/skarvo-tessel/agent.env /usr/share/skarvo-tessel/agent.env.example || fail "agent.env is not the example"
  local version
  version=$(env -i PATH=/usr/bin:/bin skarvo-tessel --version) || fail "skarvo-tessel --version failed"
  [[ "$version" == "skarvo-tessel $agent_version (source: "* ]] || fail "skarvo-tessel --version printed: $version"

  # The operator's settings, and what a self-update leaves beside the agent.
  echo 'KORVA_AGENT_TOKEN=operator-token' >>/etc/skarvo-tessel/agent.env
  cp /opt/skarvo-tessel/bin/skarvo-tessel /opt/skarvo-tessel/bin/skarvo-tessel.bak
  for leftover in part staged staged.part bak.part; do
    : >"/opt/skarvo-tessel/bin/skarvo-tessel.$leftover"
  done
  echo state >/var/lib/skarvo-tessel/skarvo-tessel.cfg

  dpkg -r skarvo-tessel >"$log" 2>&1 || fail "dpkg -r: $(cat "$log")"
  [ ! -e /opt/skarvo-tessel ] || fail "/opt/skarvo-tessel is left after removal: $(ls -R /opt/skarvo-tessel)"
  [ -d /opt ] || fail "/opt went with the package"
  [[ ! -e /usr/bin/skarvo-tessel && ! -e /lib/systemd/system/skarvo-tessel.service ]] ||
    fail "files are left after removal"
  [ "$(stat -c '%a %U:%G' /etc/skarvo-tessel/agent.env)" = "600 root:root" ] || fail "agent.env changed on removal"
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "agent.env lost the token"
  [ -f /var/lib/skarvo-tessel/skarvo-tessel.cfg ] || fail "the state was not kept on removal"

  # Installing again keeps the operator's settings.
  dpkg -i "$deb" >"$log" 2>&1 || fail "dpkg -i again: $(cat "$log")"
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "reinstallation replaced agent.env"
  dpkg -i "$deb" >"$log" 2>&1 || fail "dpkg -i over the installed package: $(cat "$log")"
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "an upgrade replaced agent.env"

  : >/opt/skarvo-tessel/bin/skarvo-tessel.bak
  dpkg --purge skarvo-tessel >"$log" 2>&1 || fail "dpkg --purge: $(cat "$log")"
  for path in /etc/skarvo-tessel /var/lib/skarvo-tessel /var/cache/skarvo-tessel /opt/skarvo-tessel \
    /usr/bin/skarvo-tessel /lib/systemd/system/skarvo-tessel.service /usr/share/doc/skarvo-tessel \
    /etc/systemd/system/skarvo-tessel.service /etc/systemd/system/multi-user.target.wants/skarvo-tessel.service; do
    [[ ! -e $path && ! -L $path ]] || fail "$path is left after purge"
  done
  if dpkg-query -W -f='${Status}' skarvo-tessel 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
    fail "dpkg still knows the package after purge"
  fi
}

verb=$1
shift
case $verb in
  build) build "$@" ;;
  unit) unit "$@" ;;
  contents) contents "$@" ;;
  lintian) lintian_check "$@" ;;
  install) install_check "$@" ;;
  *) fail "unknown verb $verb" ;;
esac
