#!/bin/bash
# The package under a real service manager: systemd booted as process 1 of a
# throw-away container made from this machine's own root (read-only, with a
# tmpfs overlay that goes with the container, and a network of its own with
# nothing but loopback). The built package is installed there, and each case
# below runs against it, with the development hub inside the container on
# its loopback and two versions of the package made here.
#
#   systemd_test.sh OUT AGENT_VERSION NEXT HUB [CASE...]
#     OUT            the directory of the built .deb (packaging.build)
#     AGENT_VERSION  the version its agent reports
#     NEXT           the same agent under the next version (skarvo-tessel-next)
#     HUB            the development hub (skarvo-devhub)
#     CASE...        only these cases (default: all, in the order of the table)
#
# Root only, and only with TESSEL_TEST_HOST_CHANGES=1: it mounts (a bind
# mount of / and a tmpfs over /run/systemd/nspawn) and starts a container.
# Exit status 77 means skipped. Everything it mounted or started is gone when
# it ends, however it ends. Each case starts from the installed first
# version: its own executable, no update files, empty state and cache, the
# service running (or installed anew where the case says so). A failed case
# does not stop the others; the status is 1 when one failed.
#
# Environment:
#   TESSEL_SYSTEMD_TEST_KEEP=1   leave the work directory (logs) behind
#   TESSEL_SYSTEMD_WATCH=N       the update helper's health window (s; 10)
#   TESSEL_SYSTEMD_BUDGET=N      stop (cleaning up) after N seconds (540)
#
# Measuring the update helper's probation watcher (not in the table; run
# only when named, e.g. with CASE measure_probation): see case_measure_probation.
#   TESSEL_MEASURE_PROBATION_SECONDS=N  its probation (s; 300)
#   TESSEL_MEASURE_CPU_SECONDS=N        the CPU sample's length (s; 180)
#   TESSEL_MEASURE_STRACE_SECONDS=N     strace -c -f over the watcher (s; 60; 0: none)
#
# Adding a case: a function case_NAME that fails through `fail`, and NAME in
# the cases table below. reset_agent, start_hub and the wait_* helpers give
# it a fresh agent and a hub with the offer it needs.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
say() { echo "[$(elapsed)] $*"; }
now() { date +%s.%N; }
t_start=$(now)
elapsed() { awk -v a="$t_start" -v b="$(now)" 'BEGIN { printf "%6.1fs", b - a }'; }
# seconds_between A B: B - A, to a tenth.
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# The cases, in the order they run. Those that change the installation
# itself (upgrade, purge) come last; reset_agent installs the first version
# again for any case after them.
cases=(
  install
  metrics
  security
  restart_unit_without_caps
  self_update
  bad_build
  dies_in_probation
  no_heartbeat
  probation_passes
  stop_in_probation
  stop_in_pause
  stop_in_watch
  helper_killed
  restart_in_pause
  restart_in_watch
  upgrade_over_self_update
  purge
)

unit=skarvo-tessel.service
bin=/opt/skarvo-tessel/bin/skarvo-tessel
request=/run/skarvo-tessel/restart-request
agent_user=skarvo-tessel
hub_port=8443
share_in=/mnt/share
ct_path=/usr/sbin:/usr/bin:/sbin:/bin

# --- the container ---------------------------------------------------------

nspawn_pid=
ct_pid1=
root_mounted=
run_mounted=
run_dir_made=
work=

# in_ct [-t SECONDS] CMD...: CMD as root inside the container, with a clean
# environment and a time limit (10 s unless given).
in_ct() {
  local limit=10
  if [ "$1" = -t ]; then
    limit=$2
    shift 2
  fi
  timeout -k 2 "$limit" nsenter -t "$ct_pid1" -a -- env -i PATH="$ct_path" LC_ALL=C "$@"
}
# in_ct_sh [-t SECONDS] SCRIPT [ARG...]: a shell script inside.
in_ct_sh() {
  local opts=()
  if [ "$1" = -t ]; then
    opts=(-t "$2")
    shift 2
  fi
  local script=$1
  shift
  in_ct "${opts[@]}" sh -euc "$script" sh "$@"
}

# The process of the container whose pid inside is 1: the child of nspawn
# whose last NSpid field is 1.
find_pid1() {
  local p
  for p in $(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null); do
    if grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

boot_container() {
  local root=$work/root
  mkdir -p "$root" "$work/share"
  mount --bind / "$root"
  root_mounted=$root
  # nspawn cleans its propagation directory below /run/systemd/nspawn and
  # refuses to where /run is on disk: a tmpfs of our own.
  if [ ! -d /run/systemd/nspawn ]; then
    mkdir -p /run/systemd/nspawn
    run_dir_made=yes
  fi
  mount -t tmpfs -o mode=0755 tmpfs /run/systemd/nspawn
  run_mounted=yes

  # Every service and timer enabled on this machine stays off inside, so
  # that only the package's units and systemd's own run.
  local masks=() f name
  for f in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    name=${f##*/}
    case $name in
    skarvo-tessel*) ;;
    *.service | *.timer | *.socket | *.path) masks+=("systemd.mask=$name") ;;
    esac
  done
  mapfile -t masks < <(printf '%s\n' "${masks[@]}" | sort -u)

  local t0
  t0=$(now)
  setsid systemd-nspawn -D "$root" --volatile=overlay --private-network --machine="tessel-test-$$" \
    --register=no --keep-unit --link-journal=no --console=passive --bind="$work/share:$share_in" \
    -b "${masks[@]}" >"$work/nspawn.log" 2>&1 </dev/null &
  nspawn_pid=$!
  for _ in $(seq 100); do
    ct_pid1=$(find_pid1) && break
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended: $(cat "$work/nspawn.log")"
    sleep 0.05
  done
  [ -n "$ct_pid1" ] || fail "no process 1 in the container within 5 s: $(cat "$work/nspawn.log")"
  # The bus appears a moment after the start; "running" once booted.
  local state=
  for _ in $(seq 300); do
    state=$(in_ct -t 5 systemctl is-system-running 2>/dev/null) || true
    [[ $state == running || $state == degraded ]] && break
    kill -0 "$nspawn_pid" 2>/dev/null || fail "the container ended while booting: $(cat "$work/nspawn.log")"
    sleep 0.1
  done
  local booted
  booted=$(seconds_between "$t0" "$(now)")
  figure "container boot (nspawn start to \"running\")" "$booted s"
  [ "$state" = running ] ||
    fail "the container is \"$state\", not running; failed units: $(in_ct systemctl --failed --no-legend || true)"
  # The image's policy-rc.d denies every start: maintainer scripts inside
  # must be able to start the service.
  in_ct rm -f /usr/sbin/policy-rc.d
}

stop_container() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    if [ -n "$ct_pid1" ]; then
      in_ct -t 5 systemctl poweroff --no-block >/dev/null 2>&1 || true
    fi
    for _ in $(seq 150); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "the container did not power off within 15 s; killing systemd-nspawn" >&2
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  nspawn_pid=
  ct_pid1=
}

watchdog_pid=
cleanup() {
  local status=$?
  set +e
  if [ -n "$watchdog_pid" ]; then
    kill "$watchdog_pid" 2>/dev/null
    wait "$watchdog_pid" 2>/dev/null
    watchdog_pid=
  fi
  stop_container
  if [ -n "$run_mounted" ]; then
    umount /run/systemd/nspawn || umount -l /run/systemd/nspawn
    run_mounted=
  fi
  if [ -n "$run_dir_made" ]; then
    rmdir /run/systemd/nspawn 2>/dev/null
    run_dir_made=
  fi
  if [ -n "$root_mounted" ]; then
    umount "$root_mounted" || umount -l "$root_mounted"
    root_mounted=
  fi
  if [ -n "$work" ]; then
    if [ "${TESSEL_SYSTEMD_TEST_KEEP:-}" = 1 ]; then
      echo "kept $work"
    elif ! findmnt -rn -o TARGET | grep -q "^$work"; then
      rm -rf "$work"
    else
      echo "not removing $work: something is still mounted below it" >&2
    fi
  fi
  exit "$status"
}

# --- what the cases share --------------------------------------------------

figures=
# figure NAME VALUE: a measured figure, printed at the end.
figure() {
  echo "$1: $2" >>"$figures"
  say "figure: $1: $2"
}

# The hub inside the container, as a transient service of the container's
# systemd. Its raw log is in the shared directory; $hub_log holds its lines,
# each stamped with the time we first saw it (poll_hub, at every look).
hub_raw=
hub_log=
# start_hub NAME [HUB OPTIONS...]: a hub whose log is hub-NAME.log.
start_hub() {
  local name=$1
  shift
  stop_hub
  hub_raw=$work/share/hub-$name.log
  hub_log=$work/hub-$name.stamped
  : >"$hub_raw"
  : >"$hub_log"
  in_ct systemctl reset-failed tessel-devhub.service >/dev/null 2>&1 || true
  # Restarted should anything but our stop end it; under a name of its own
  # (ct-hub), which no one on this machine looks for.
  in_ct systemd-run --quiet --unit=tessel-devhub --property=Restart=always --property=RestartSec=200ms \
    --property=StandardOutput="append:$share_in/hub-$name.log" \
    --property=StandardError="append:$share_in/hub-$name.log" -- "$share_in/ct-hub" --port "$hub_port" \
    --state-dir "$share_in/hub" --env-file "$share_in/hub/agent.env" "$@"
  wait_for_line "Press Ctrl-C to stop" 15 || fail "the hub did not start: $(cat "$hub_raw")"
}
stop_hub() {
  if [ -n "$ct_pid1" ]; then in_ct -t 20 systemctl stop tessel-devhub.service >/dev/null 2>&1 || true; fi
}
# Stamps the hub's lines not stamped yet (whole lines only).
poll_hub() {
  [ -n "$hub_log" ] || return 0
  local n stamp
  n=$(wc -l <"$hub_log")
  stamp=$(now)
  tail -n +$((n + 1)) "$hub_raw" | while IFS= read -r line; do printf '%s %s\n' "$stamp" "$line"; done >>"$hub_log"
}

# wait_for_line REGEX SECONDS: waits until the hub's log has a line matching
# REGEX (extended, on the hub's own text); the time we first saw the first
# such line in $seen_at.
seen_at=
wait_for_line() {
  local regex=$1 limit=$2 deadline
  deadline=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", n + l }')
  while :; do
    poll_hub
    seen_at=$(grep -E "^[0-9.]+ .*$regex" "$hub_log" | head -n 1 | cut -d' ' -f1)
    [ -n "$seen_at" ] && return 0
    awk -v n="$(now)" -v d="$deadline" 'BEGIN { exit !(n < d) }' || return 1
    sleep 0.1
  done
}
hub_lines() {
  poll_hub
  grep -E "$1" "$hub_log" | cut -d' ' -f2- || true
}
# The hub's lines, for a failure message.
hub_tail() {
  poll_hub
  tail -n "${1:-25}" "$hub_log" | cut -d' ' -f2-
}

# Update-status reports as the hub prints them: "update-status KEY STATE v..."
status_regex() { echo "hub 200 update-status +.* $1 "; }
helper_status_regex() { echo "hub 200 update-status +.* $1 .*rollback available"; }

# unit_prop NAME [UNIT]: one property of the unit.
unit_prop() { in_ct systemctl show --value -p "$1" "${2:-$unit}"; }

# The agent's settings: the hub inside, its CA, the update key, the watch
# and the probation after it: the case's $probation (its own local), else
# none, so that the helper ends at "succeeded" as it did before there was
# one.
write_agent_env() {
  in_ct_sh 'install -d -m 0755 /etc/skarvo-tessel
    install -m 0644 "$1/hub/ca.pem" /etc/skarvo-tessel/hub-ca.pem
    umask 077
    { sed -n "s/^KORVA_HUB_URL=/&/p" "$1/hub/agent.env"
      echo KORVA_AGENT_CA_CERT_FILE=/etc/skarvo-tessel/hub-ca.pem
      echo "KORVA_AGENT_UPDATE_PUBLIC_KEY=$2"
      echo "KORVA_AGENT_UPDATE_HEALTH_SECONDS=$3"
      echo "KORVA_AGENT_UPDATE_PROBATION_SECONDS=$4"; } >/etc/skarvo-tessel/agent.env.new
    mv /etc/skarvo-tessel/agent.env.new /etc/skarvo-tessel/agent.env' "$share_in" "$public_key" "$watch" "${probation:-0}"
}

# make_standin NAME VERSION HEARTBEAT LINE...: a stand-in build in the
# shared directory, a script that answers --version as VERSION. Started, it
# notes "start TIME PID" in the state directory's standin.times, writes a
# start mark naming itself whose first heartbeat ended as HEARTBEAT (the
# record's JSON object), then runs the LINEs.
make_standin() {
  local name=$1 version=$2 heartbeat=$3
  shift 3
  {
    echo '#!/bin/sh'
    echo "[ \"\${1:-}\" = --version ] && { echo 'skarvo-tessel $version (source: stand-in)'; exit 0; }"
    echo 'state=${KORVA_AGENT_STATE_DIR:?}'
    echo 'echo "start $(date +%s.%N) $$" >>"$state/standin.times"'
    echo "printf '{\"heartbeat\":%s,\"pid\":%s,\"version\":\"%s\"}\\n' '$heartbeat' \$\$ '$version' >\"\$state/standin.mark\""
    echo 'mv -f "$state/standin.mark" "$state/skarvo-tessel.started"'
    printf '%s\n' "$@"
  } >"$work/share/$name"
  chmod 0755 "$work/share/$name"
}

installed_version() { in_ct dpkg-query -W -f='${Status} ${Version}' skarvo-tessel 2>/dev/null || true; }

# reset_agent [fresh]: the first version installed and running, as after its
# installation: the package's executable, nothing of an earlier update, empty
# state and cache, agent.env written, a hub without an offer. "fresh"
# purges and installs the package anew.
reset_agent() {
  stop_hub
  in_ct -t 30 systemctl stop skarvo-tessel-restart.path skarvo-tessel-restart.service "$unit" >/dev/null 2>&1 || true
  # KillMode=process leaves an update helper behind a stop: it goes too.
  in_ct systemctl kill --kill-whom=all --signal=SIGKILL "$unit" >/dev/null 2>&1 || true
  in_ct systemctl reset-failed >/dev/null 2>&1 || true
  if [ "${1:-}" = fresh ]; then
    if [ -n "$(installed_version)" ]; then in_ct -t 60 dpkg --purge skarvo-tessel >/dev/null; fi
  fi
  start_hub "$case_name"
  write_agent_env
  if [ "$(installed_version)" != "install ok installed $v1_deb_version" ]; then
    in_ct -t 90 dpkg -i "$share_in/v1.deb" >"$work/dpkg-$case_name.log" 2>&1 ||
      fail "dpkg -i of the first version: $(cat "$work/dpkg-$case_name.log")"
    # Started by its postinst, as a first installation is.
    [ "${1:-}" = fresh ] && return 0
    in_ct -t 30 systemctl stop "$unit" >/dev/null 2>&1 || true
  fi
  in_ct_sh 'rm -f "$1.bak" "$1.bak.part" "$1.staged" "$1.staged.part" "$1.part" "$2"
    install -o root -g root -m 0755 "$3/agent-v1" "$1"
    find /var/lib/skarvo-tessel /var/cache/skarvo-tessel -mindepth 1 -delete' "$bin" "$request" "$share_in"
  in_ct systemctl reset-failed >/dev/null 2>&1 || true
  in_ct -t 30 systemctl start skarvo-tessel-restart.path "$unit"
}

# The agent as it reports itself: "skarvo-tessel VERSION (source: ...)".
exe_version() { in_ct "${1:-$bin}" --version | awk '{ print $2 }'; }

# The unit's main process id (0: none).
main_pid() { unit_prop MainPID; }

# The update helper's lines in the agent's diagnostic log.
helper_log() { in_ct sh -c "grep -F '] [helper] ' /var/lib/skarvo-tessel/skarvo-tessel.log || true"; }

# Waits until the unit is active with a main process other than $1 that
# runs version $2; its pid in $new_pid.
new_pid=
wait_for_main() {
  local old=$1 version=$2 limit=${3:-30} state pid
  for _ in $(seq $((limit * 10))); do
    state=$(unit_prop ActiveState)
    pid=$(main_pid)
    if [ "$state" = active ] && [ "$pid" != 0 ] && [ "$pid" != "$old" ] &&
      in_ct test -e "/proc/$pid/exe" && [ "$(in_ct "/proc/$pid/exe" --version 2>/dev/null | awk '{ print $2 }')" = "$version" ]; then
      new_pid=$pid
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The helper of the update at work: the agent user's process started with
# --apply-update-helper.
helper_pid() {
  in_ct_sh 'for p in $(ps -u "$1" -o pid=); do
      if tr "\0" "\n" <"/proc/$p/cmdline" 2>/dev/null | grep -qx -- --apply-update-helper; then echo "$p"; fi
    done' "$agent_user" | head -n 1
}

expect_version() {
  local got
  got=$(exe_version)
  [ "$got" = "$1" ] || fail "$bin is version $got, expected $1"
}
expect_no_report() {
  local lines
  lines=$(hub_lines "$(status_regex "$1")")
  [ -z "$lines" ] || fail "the hub got an unexpected \"$1\" report: $lines"
}
# The agent's failed-updates record names VERSION (or, with "no", does not);
# with FILE (a file in the shared directory), under that file's digest.
expect_held_back() {
  local held
  held=$(in_ct sh -c 'cat /var/lib/skarvo-tessel/skarvo-tessel.failed-updates 2>/dev/null || true')
  if [ "$1" = no ]; then
    [[ $held != *"\"$2\""* ]] || fail "version $2 is held back: $held"
  else
    [[ $held == *"\"$1\""* ]] || fail "version $1 is not held back: ${held:-no record}"
    if [ -n "${2:-}" ]; then
      local digest
      digest=$(sha256sum "$work/share/$2" | cut -d' ' -f1)
      [[ $held == *"\"$digest\""* ]] || fail "the record does not hold $2's digest $digest: $held"
    fi
  fi
}
# The old agent, started again by a rollback, hears the same announcement
# and holds it back (its log says so), and the helper never starts again:
# one "installing" in all.
expect_not_tried_again() {
  local version=$1 i
  for i in $(seq 300); do
    in_ct grep -qF "update held back: $version failed at" /var/lib/skarvo-tessel/skarvo-tessel.log && break
    [ "$i" -lt 300 ] || fail "the old agent did not hold $version back at its announcement:"$'\n'"$(hub_tail)"
    sleep 0.1
  done
  sleep 1
  local n
  n=$(hub_lines "$(helper_status_regex installing)" | wc -l)
  [ "$n" -eq 1 ] || fail "$n \"installing\" reports; the held-back version was tried again:"$'\n'"$(hub_tail)"
}

# The update helper's reports, as the states in the order the hub got them
# ("installing restarting succeeded").
helper_reports() {
  hub_lines "hub 200 update-status .*rollback available" |
    grep -oE ' (installing|restarting|succeeded|rolled_back|failed) ' | tr -d ' ' | paste -sd' ' -
}
expect_reports() {
  local got
  got=$(helper_reports)
  [ "$got" = "$1" ] || fail "the helper reported \"$got\", expected \"$1\":"$'\n'"$(hub_tail)"
}
# Waits until no update helper runs (at most SECONDS).
wait_helper_gone() {
  local i
  for i in $(seq $(($1 * 10))); do
    [ -z "$(helper_pid)" ] && return 0
    sleep 0.1
  done
  return 1
}
# wait_for_line_after TIME REGEX SECONDS: as wait_for_line, for the first
# matching line first seen after TIME (an epoch time with fraction).
wait_for_line_after() {
  local after=$1 regex=$2 limit=$3 deadline
  deadline=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", n + l }')
  while :; do
    poll_hub
    seen_at=$(grep -E "^[0-9.]+ .*$regex" "$hub_log" | awk -v a="$after" '$1 > a { print $1; exit }')
    [ -n "$seen_at" ] && return 0
    awk -v n="$(now)" -v d="$deadline" 'BEGIN { exit !(n < d) }' || return 1
    sleep 0.1
  done
}
# The times a stand-in build noted ("start" or "died"), one a line; with
# "pid", the process ids instead.
standin_times() {
  in_ct sh -c 'cat /var/lib/skarvo-tessel/standin.times 2>/dev/null || true' |
    awk -v w="$1" -v f="$([ "${2:-}" = pid ] && echo 3 || echo 2)" '$1 == w { print $f }'
}

# An update announced by the hub: the helper's steps, awaited in order.
wait_helper_installing() {
  wait_for_line "$(helper_status_regex installing)" 60 ||
    fail "no \"installing\" from the update helper:"$'\n'"$(hub_tail)"
}

# --- the cases -------------------------------------------------------------

# Installed as a first installation would be (agent.env given beforehand, as
# an operator's configuration management would): enabled, started, confined.
case_install() {
  reset_agent fresh
  local u
  for u in "$unit" skarvo-tessel-restart.path; do
    [ "$(in_ct systemctl is-enabled "$u")" = enabled ] || fail "$u is not enabled"
    [ "$(in_ct systemctl is-active "$u")" = active ] || fail "$u is not active"
  done
  wait_for_line "hub 200 heartbeat +.* v$v1 " 30 || fail "no heartbeat from the service:"$'\n'"$(hub_tail)"
  local pid status
  pid=$(main_pid)
  status=$(in_ct cat "/proc/$pid/status")
  local uid
  uid=$(in_ct id -u "$agent_user")
  grep -qE "^Uid:[[:space:]]+$uid[[:space:]]+$uid[[:space:]]+$uid[[:space:]]+$uid$" <<<"$status" ||
    fail "the agent does not run as $agent_user: $(grep ^Uid: <<<"$status")"
  local field
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qE "^$field:[[:space:]]+0+$" <<<"$status" || fail "$field is not empty: $(grep "^$field:" <<<"$status")"
  done
  grep -qE '^NoNewPrivs:[[:space:]]+1$' <<<"$status" || fail "NoNewPrivs is not set"
  grep -qE '^Seccomp:[[:space:]]+2$' <<<"$status" || fail "no seccomp filter: $(grep ^Seccomp: <<<"$status")"
}

# The service's heartbeats and metrics are those of the agent run by hand as
# root: the hub takes both for the same agent, with the same figures.
case_metrics() {
  reset_agent
  wait_for_line "hub 200 metrics" 60 || fail "no metrics document from the service:"$'\n'"$(hub_tail)"
  local service_line root_line
  service_line=$(hub_lines "hub 200 metrics" | head -n 1)
  in_ct -t 30 systemctl stop "$unit"
  local before
  before=$(hub_lines "hub 200 metrics" | wc -l)
  # As root, by hand, with the same settings and a state directory of its
  # own; ended once the hub has its metrics.
  in_ct_sh -t 60 'set -a; . /etc/skarvo-tessel/agent.env; set +a
    export KORVA_AGENT_STATE_DIR=/run/tessel-root-state TMPDIR=/run/tessel-root-tmp
    mkdir -p -m 0700 "$KORVA_AGENT_STATE_DIR" "$TMPDIR"
    "$1" >/run/tessel-root.out 2>&1 &
    echo $! >/run/tessel-root.pid' "$bin"
  local n=0
  for _ in $(seq 400); do
    n=$(hub_lines "hub 200 metrics" | wc -l)
    [ "$n" -gt "$before" ] && break
    sleep 0.1
  done
  in_ct sh -c 'kill -TERM "$(cat /run/tessel-root.pid)"' || true
  [ "$n" -gt "$before" ] || fail "no metrics from the agent run as root:"$'\n'"$(hub_tail)"
  root_line=$(hub_lines "hub 200 metrics" | tail -n 1)
  # "[time] hub 200 metrics KEY… cpu … mem …": the agent and the names of
  # its figures (numbers masked).
  local a b
  a=$(sed -E 's/^\[[^]]*\] //; s/[0-9][0-9.]*/N/g' <<<"$service_line")
  b=$(sed -E 's/^\[[^]]*\] //; s/[0-9][0-9.]*/N/g' <<<"$root_line")
  [ "$a" = "$b" ] || fail "the service's metrics differ from root's:"$'\n'"  service: $service_line"$'\n'"  root:    $root_line"
}

# systemd's own rating of the running units' confinement (0 least exposed,
# 10 most).
case_security() {
  reset_agent
  local name score report
  for name in "$unit" skarvo-tessel-restart.service; do
    report=$(in_ct -t 30 systemd-analyze security --no-pager "$name" 2>&1) || fail "systemd-analyze security $name: $report"
    score=$(tail -n 1 <<<"$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "no exposure level for $name in: $(tail -n 1 <<<"$report")"
    figure "live exposure level of $name" "$score"
    awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || fail "the exposure level of $name is $score, above 2.5"
  done
}

# The restart unit as shipped, with no capability at all in its bounding
# set, restarts the agent when its user asks.
case_restart_unit_without_caps() {
  reset_agent
  local bounding
  bounding=$(unit_prop CapabilityBoundingSet skarvo-tessel-restart.service)
  [ -z "$bounding" ] || fail "the restart unit keeps capabilities: $bounding"
  wait_for_main 0 "$v1" 30 || fail "the agent does not run"
  local old=$new_pid
  in_ct setpriv --reuid="$agent_user" --regid="$agent_user" --clear-groups sh -c "echo restart >$request"
  wait_for_main "$old" "$v1" 30 ||
    fail "the agent was not restarted on its request; restart unit: $(in_ct systemctl show -p Result,ExecMainStatus skarvo-tessel-restart.service | tr '\n' ' ')"
  [ "$(unit_prop Result skarvo-tessel-restart.service)" = success ] ||
    fail "the restart unit did not succeed: $(in_ct journalctl -q -n 5 -u skarvo-tessel-restart.service)"
}

# The whole self-update through the restart request, with the times of its
# steps as the hub and systemd see them.
case_self_update() {
  reset_agent
  start_hub self_update --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "hub 200 heartbeat +.* offered v$v2" 30 || fail "no announcement:"$'\n'"$(hub_tail)"
  local announced=$seen_at
  wait_for_line "hub 200 heartbeat +.* v$v2 linux" 60 || fail "no heartbeat of v$v2:"$'\n'"$(hub_tail)"
  local first_heartbeat=$seen_at
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 30)) ||
    fail "no \"succeeded\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  local succeeded=$seen_at
  local requested
  requested=$(in_ct stat -c %.9Y "$request") || fail "the restart request is gone after the restart"
  figure "self-update: announcement -> restart request" "$(seconds_between "$announced" "$requested") s"
  figure "self-update: restart request -> first heartbeat of v$v2" "$(seconds_between "$requested" "$first_heartbeat") s"
  figure "self-update: first heartbeat -> \"succeeded\" (window $watch s)" "$(seconds_between "$first_heartbeat" "$succeeded") s"
  figure "self-update: announcement -> \"succeeded\"" "$(seconds_between "$announced" "$succeeded") s"
  expect_version "$v2"
  [ "$(exe_version "$bin.bak")" = "$v1" ] || fail "$bin.bak is not the old version"
  wait_for_main 0 "$v2" 5 || fail "the unit does not run v$v2"
  local leftover
  leftover=$(in_ct journalctl -q -o cat -u "$unit" | grep -m 1 "Found left-over process" || true)
  echo "journal: ${leftover:-no \"Found left-over process\" line}"
  expect_no_report failed
  expect_no_report rolled_back
}

# A signed build that answers --version and exits 1 when started: rolled back
# as soon as its unit shows that it failed, not at the window's end; the old
# version holds the build back when the hub announces it again, and the
# helper leaves (no probation after a rollback).
case_bad_build() {
  local probation=30
  reset_agent
  start_hub bad_build --update-version "$v_bad" --update-file "$share_in/agent-bad" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex restarting)" 60 || fail "no \"restarting\":"$'\n'"$(hub_tail)"
  local restarting=$seen_at
  wait_for_line "$(helper_status_regex rolled_back)" $((watch + 30)) ||
    fail "no \"rolled_back\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  figure "bad build: \"restarting\" -> \"rolled_back\" (window $watch s)" "$(seconds_between "$restarting" "$seen_at") s"
  local line
  line=$(hub_lines "$(helper_status_regex rolled_back)")
  [[ $line == *"error: the new version "*" (exit status 1)"* ]] ||
    fail "the rollback does not say that the new version exited: $line"
  [[ $line != *" within $watch s"* ]] || fail "the rollback waited for the window: $line"
  expect_reports "installing restarting rolled_back"
  expect_version "$v1"
  wait_for_main 0 "$v1" 30 || fail "the old version does not run again"
  wait_for_line_after "$restarting" "hub 200 heartbeat +.* v$v1 linux" 30 ||
    fail "no heartbeat of the old version:"$'\n'"$(hub_tail)"
  figure "bad build: \"restarting\" -> old version's first heartbeat" "$(seconds_between "$restarting" "$seen_at") s"
  expect_held_back "$v_bad" agent-bad
  expect_not_tried_again "$v_bad"
  wait_helper_gone 10 || fail "the helper outlived its rollback"
}

# A signed build whose first heartbeat was answered, that outlives the
# health window and then exits 1, and exits again soon after each automatic
# restart: "succeeded", then, once the unit restarted it twice within the
# probation, the old executable back, the old version running again, and the
# build held back.
case_dies_in_probation() {
  local probation=40
  reset_agent
  start_hub dies_in_probation --update-version "$v_late" --update-file "$share_in/agent-late" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 40)) ||
    fail "no \"succeeded\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  local succeeded=$seen_at
  [ -n "$(helper_pid)" ] || fail "no update helper watches the probation"
  wait_for_line "$(helper_status_regex rolled_back)" $((probation + 15)) ||
    fail "no \"rolled_back\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  local rolled_back=$seen_at line
  line=$(hub_lines "$(helper_status_regex rolled_back)")
  # The hub's line is cut; the helper's log has the whole reason.
  local why="the new version was restarted 2 times within $probation s: exited with status 1"
  [[ $line == *"error: ${why:0:40}"* ]] || fail "the rollback does not say why: $line"
  helper_log | grep -qF "probation FAILED: $why" || fail "the helper's log does not say why:"$'\n'"$(helper_log)"
  expect_reports "installing restarting succeeded rolled_back"
  local died starts
  died=$(standin_times died | head -n 1)
  starts=$(standin_times start | wc -l)
  [ -n "$died" ] || fail "the stand-in never died"
  awk -v d="$died" -v s="$succeeded" 'BEGIN { exit !(d > s) }' || fail "the stand-in died before \"succeeded\""
  [ "$starts" -ge 3 ] || fail "the stand-in was started $starts times, not 3 (2 automatic restarts)"
  expect_version "$v1"
  wait_for_main 0 "$v1" 30 || fail "the old version does not run again"
  wait_for_line_after "$died" "hub 200 heartbeat +.* v$v1 linux" 30 ||
    fail "no heartbeat of the old version:"$'\n'"$(hub_tail)"
  figure "dies in the probation: first death -> \"rolled_back\" (RestartSec 10 s)" \
    "$(seconds_between "$died" "$rolled_back") s"
  figure "dies in the probation: first death -> old version's first heartbeat" "$(seconds_between "$died" "$seen_at") s"
  expect_held_back "$v_late" agent-late
  expect_not_tried_again "$v_late"
  wait_helper_gone 10 || fail "the helper outlived its rollback"
}

# A signed build that starts and writes its start mark but hangs before its
# first heartbeat ends (the loop sleeps rather than spins: the helper cannot
# tell the two apart, and the machine is shared): rolled back at the end of
# the window, the hanging process ended by the restart.
case_no_heartbeat() {
  local probation=30
  reset_agent
  start_hub no_heartbeat --update-version "$v_mute" --update-file "$share_in/agent-mute" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex rolled_back)" $((watch + 40)) ||
    fail "no \"rolled_back\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  local line
  line=$(hub_lines "$(helper_status_regex rolled_back)")
  [[ $line == *"error: the new version sent no heartbeat within $watch s" ]] || fail "the rollback does not say why: $line"
  expect_reports "installing restarting rolled_back"
  expect_version "$v1"
  wait_for_main 0 "$v1" 30 || fail "the old version does not run again"
  local started pid
  started=$(standin_times start | head -n 1)
  pid=$(standin_times start pid | head -n 1)
  [ -n "$pid" ] || fail "the stand-in noted no start"
  ! in_ct test -e "/proc/$pid" || fail "the hanging stand-in (pid $pid) still runs"
  wait_for_line_after "$started" "hub 200 heartbeat +.* v$v1 linux" 30 ||
    fail "no heartbeat of the old version:"$'\n'"$(hub_tail)"
  figure "no heartbeat: new version's start -> old version's first heartbeat (window $watch s)" \
    "$(seconds_between "$started" "$seen_at") s"
  expect_held_back "$v_mute" agent-mute
  expect_not_tried_again "$v_mute"
  wait_helper_gone 10 || fail "the helper outlived its rollback"
}

# A healthy update with a short probation: "succeeded", the helper watches
# the probation out and leaves, nothing more is reported, and the new
# version runs on in the same process.
case_probation_passes() {
  local probation=20
  reset_agent
  start_hub probation_passes --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 40)) ||
    fail "no \"succeeded\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  local succeeded=$seen_at pid
  wait_for_main 0 "$v2" 5 || fail "the unit does not run v$v2"
  pid=$new_pid
  [ -n "$(helper_pid)" ] || fail "no update helper watches the probation"
  wait_helper_gone $((probation + 15)) || fail "the helper still runs $((probation + 15)) s after \"succeeded\""
  figure "probation of $probation s: \"succeeded\" -> helper gone" "$(seconds_between "$succeeded" "$(now)") s"
  helper_log | grep -qF "probation over" || fail "the helper's log does not say the probation is over:"$'\n'"$(helper_log)"
  expect_reports "installing restarting succeeded"
  expect_version "$v2"
  [ "$(main_pid)" = "$pid" ] || fail "the new version's process changed ($pid, then $(main_pid))"
  expect_held_back no "$v2"
}

# A person stops the service during the probation: it stays stopped with the
# new executable, nothing is rolled back or held back, and the helper leaves.
case_stop_in_probation() {
  local probation=40
  reset_agent
  start_hub stop_in_probation --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 40)) ||
    fail "no \"succeeded\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  [ -n "$(helper_pid)" ] || fail "no update helper watches the probation"
  sleep 1
  in_ct -t 30 systemctl stop "$unit"
  local stopped
  stopped=$(now)
  wait_helper_gone 20 || fail "the helper still runs 20 s after the stop:"$'\n'"$(helper_log)"
  figure "stop in the probation -> helper gone" "$(seconds_between "$stopped" "$(now)") s"
  sleep 1
  [ "$(unit_prop ActiveState)" = inactive ] || fail "the service did not stay stopped: $(unit_prop ActiveState)"
  expect_reports "installing restarting succeeded"
  expect_version "$v2"
  expect_held_back no "$v2"
  helper_log | grep -qF "probation over" || fail "the helper's log does not say the probation is over:"$'\n'"$(helper_log)"
}

# A person stops the service while the helper pauses: it stays stopped, with
# the old executable, and the update failed.
case_stop_in_pause() {
  reset_agent
  start_hub stop_in_pause --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_helper_installing
  in_ct -t 30 systemctl stop "$unit"
  wait_for_line "$(helper_status_regex failed)" 30 || fail "no \"failed\":"$'\n'"$(hub_tail)"
  hub_lines "$(helper_status_regex failed)" | grep -q "error: the service was stopped during the update" ||
    fail "the report does not say why: $(hub_lines "$(helper_status_regex failed)")"
  sleep 1
  [ "$(unit_prop ActiveState)" = inactive ] || fail "the service did not stay stopped: $(unit_prop ActiveState)"
  expect_version "$v1"
  expect_held_back no "$v2"
  # What a stop in the wait for the automatic restart leaves of the runtime
  # directory (the unit's comment tells it).
  if in_ct test -d /run/skarvo-tessel; then
    echo "note: /run/skarvo-tessel outlived the stop that came during the wait for the automatic restart"
  fi
}

# A person stops the service while the helper watches the new version: the
# old executable goes back and the service stays stopped.
case_stop_in_watch() {
  reset_agent
  start_hub stop_in_watch --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "hub 200 heartbeat +.* v$v2 linux" 60 || fail "no heartbeat of v$v2:"$'\n'"$(hub_tail)"
  in_ct -t 30 systemctl stop "$unit"
  wait_for_line "$(helper_status_regex rolled_back)" 30 || fail "no \"rolled_back\":"$'\n'"$(hub_tail)"
  hub_lines "$(helper_status_regex rolled_back)" | grep -q "error: the service was stopped during the update" ||
    fail "the report does not say why: $(hub_lines "$(helper_status_regex rolled_back)")"
  sleep 1
  [ "$(unit_prop ActiveState)" = inactive ] || fail "the service did not stay stopped"
  expect_version "$v1"
  expect_held_back no "$v2"
}

# The helper dies right after its swap, before it asks for the restart:
# the unit's own automatic restart (after the handoff's exit) brings up the
# new version, and nobody reports an outcome. The hub holds every request
# from the helper's pause on, so that the helper sits in its "restarting"
# report, after the swap and before the request, when it is killed.
case_helper_killed() {
  reset_agent
  start_hub helper_killed --update-version "$v2" --update-file "$share_in/agent-v2" --install-now --stall-seconds 8
  local inode
  inode=$(in_ct stat -c %i "$bin")
  in_ct -t 30 systemctl restart "$unit"
  wait_helper_installing
  in_ct systemctl kill --signal=SIGUSR1 tessel-devhub.service
  local helper
  helper=$(helper_pid)
  [ -n "$helper" ] || fail "no update helper is running"
  # Inside, so that it reacts within milliseconds of the rename.
  in_ct_sh -t 20 'while [ "$(stat -c %i "$1")" = "$2" ]; do sleep 0.005; done; kill -KILL "$3"' "$bin" "$inode" "$helper"
  local killed
  killed=$(now)
  ! in_ct test -e "$request" || fail "the helper had asked for the restart before it was killed"
  wait_for_main 0 "$v2" 30 || fail "the new version was not started after the helper died:"$'\n'"$(hub_tail)"
  figure "helper killed after the swap -> new version's main process (automatic restart)" \
    "$(seconds_between "$killed" "$(now)") s"
  ! in_ct test -e "$request" || fail "a restart request appeared after the helper died"
  wait_for_line "hub 200 heartbeat +.* v$v2 linux" 30 || fail "no heartbeat of v$v2"
  local state
  for state in succeeded failed rolled_back; do
    [ -z "$(hub_lines "$(helper_status_regex "$state")")" ] || fail "a \"$state\" report came from a dead helper"
  done
}

# A person restarts the service while the helper pauses: the restarted old
# agent finds the helper at work and leaves it be; the update goes through,
# and nothing reports it failed.
case_restart_in_pause() {
  reset_agent
  start_hub restart_in_pause --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_helper_installing
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 40)) ||
    fail "no \"succeeded\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  expect_no_report failed
  expect_no_report rolled_back
  expect_version "$v2"
  wait_for_main 0 "$v2" 5 || fail "the unit does not run v$v2"
}

# A person restarts the service while the helper watches the new version:
# the new version runs on, and the update succeeded.
case_restart_in_watch() {
  reset_agent
  start_hub restart_in_watch --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_main 0 "$v2" 60 || fail "v$v2 did not start:"$'\n'"$(hub_tail)"
  local first=$new_pid
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex '(succeeded|rolled_back|failed)')" $((watch + 30)) ||
    fail "no outcome:"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  [ -n "$(hub_lines "$(helper_status_regex succeeded)")" ] ||
    fail "the update did not succeed: $(hub_lines "hub 200 update-status")"
  expect_version "$v2"
  wait_for_main "$first" "$v2" 5 || fail "the unit does not run v$v2 in a new process"
  expect_held_back no "$v2"
}

# The package's upgrade over a self-updated executable: the package's file
# again, no stale backup, and an announced older version refused.
case_upgrade_over_self_update() {
  reset_agent
  start_hub upgrade --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 30)) || fail "no \"succeeded\":"$'\n'"$(hub_tail)"
  in_ct test -e "$bin.bak" || fail "no backup after the self-update"
  in_ct -t 90 dpkg -i "$share_in/v2.deb" >"$work/dpkg-upgrade.log" 2>&1 ||
    fail "dpkg -i of the second version: $(cat "$work/dpkg-upgrade.log")"
  ! in_ct test -e "$bin.bak" || fail "the upgrade left the stale backup $bin.bak"
  [ "$(in_ct stat -c %U "$bin")" = root ] || fail "$bin is not the package's after the upgrade"
  expect_version "$v2"
  start_hub upgrade_older --update-version "$v1" --update-file "$share_in/agent-v1" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "hub 200 heartbeat +.* v$v2 .*offered v$v1" 30 || fail "no announcement of v$v1:"$'\n'"$(hub_tail)"
  sleep 2
  [ -z "$(hub_lines "$(status_regex installing)")" ] || fail "the agent installs the older version:"$'\n'"$(hub_tail)"
  expect_version "$v2"
}

# Purge: nothing of the package is left inside.
case_purge() {
  reset_agent
  in_ct -t 60 dpkg --purge skarvo-tessel >"$work/dpkg-purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg-purge.log")"
  local left
  left=$(in_ct sh -c 'ls -d /etc/skarvo-tessel /var/lib/skarvo-tessel /var/cache/skarvo-tessel /opt/skarvo-tessel \
    /run/skarvo-tessel /lib/systemd/system/skarvo-tessel* 2>/dev/null || true')
  [ -z "$left" ] || fail "left after purge: $left"
  ! in_ct getent passwd "$agent_user" >/dev/null || fail "the user $agent_user is left after purge"
  [ "$(in_ct systemctl show --value -p LoadState "$unit")" = not-found ] || fail "systemd still knows $unit"
  [ -z "$(in_ct sh -c "ps -u $agent_user -o pid= 2>/dev/null || true")" ] || fail "processes of $agent_user are left"
}

# --- measurement (not in the table: run only when named) -------------------

# host_pid PID: the process of this machine that is PID in the container.
host_pid() {
  local ns p
  ns=$(readlink "/proc/$ct_pid1/ns/pid")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
    if grep -qE "^NSpid:.*[[:space:]]$1\$" "$p/status" 2>/dev/null; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
# memory_figure NAME HOSTPID: its resident memory, peak, and proportional
# share (what it costs beside processes that share its pages).
memory_figure() {
  local status rollup
  status=$(cat "/proc/$2/status") || fail "$1 (pid $2) is gone"
  rollup=$(cat "/proc/$2/smaps_rollup") || fail "no smaps_rollup of $1"
  figure "$1 memory" "$(awk '/^VmRSS:|^VmHWM:/ { printf "%s %s kB, ", $1, $2 }' <<<"$status" | tr -d :)$(
    awk '/^Pss:/ { p = $2 } /^Pss_Anon:/ { a = $2 } /^Pss_File:/ { f = $2 }
      END { printf "Pss %s kB (anon %s, file %s)", p, a, f }' <<<"$rollup")"
}
# cpu_ticks HOSTPID: its user + system time, and that of its children it
# has waited for, in clock ticks ("OWN CHILDREN").
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13, $14 + $15 }'; }
# cpu_figure NAME BEFORE AFTER SECONDS: the CPU time between two cpu_ticks.
cpu_figure() {
  local tck
  tck=$(getconf CLK_TCK)
  figure "$1 CPU over $4 s" "$(awk -v b="$2" -v a="$3" -v t="$tck" -v s="$4" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    own = (y[1] - x[1]) / t; kids = (y[2] - x[2]) / t
    printf "%.2f s (%.3f%% of one core); its waited-for children %.2f s (%.3f%%)", own, 100 * own / s, kids, 100 * kids / s }')"
}

# The update helper's probation watcher under the real unit, what it costs
# beside the agent it watches: memory (VmRSS, VmHWM, Pss), CPU over a few
# minutes of its probation with the number of processes it starts (one
# "systemctl show" a poll, counted with perf's fork tracepoint), the CPU of
# the container's systemd and bus that answer it, and a syscall summary
# (strace -c -f) over one more minute. With it, announcement -> "succeeded"
# for the health window in force (TESSEL_SYSTEMD_WATCH=30 for the default).
case_measure_probation() {
  local probation=${TESSEL_MEASURE_PROBATION_SECONDS:-300}
  local cpu_seconds=${TESSEL_MEASURE_CPU_SECONDS:-180} strace_seconds=${TESSEL_MEASURE_STRACE_SECONDS:-60}
  [ $((cpu_seconds + strace_seconds + 20)) -lt "$probation" ] ||
    fail "the probation ($probation s) must outlast the samples ($cpu_seconds + $strace_seconds s and 20 s)"
  reset_agent
  start_hub measure_probation --update-version "$v2" --update-file "$share_in/agent-v2" --install-now
  in_ct -t 30 systemctl restart "$unit"
  wait_for_line "hub 200 heartbeat +.* offered v$v2" 30 || fail "no announcement:"$'\n'"$(hub_tail)"
  local announced=$seen_at
  wait_for_line "$(helper_status_regex succeeded)" $((watch + 40)) ||
    fail "no \"succeeded\":"$'\n'"$(hub_tail)"$'\n'"$(helper_log)"
  figure "announcement -> \"succeeded\" (window $watch s)" "$(seconds_between "$announced" "$seen_at") s"
  wait_for_main 0 "$v2" 5 || fail "the unit does not run v$v2"
  local helper agent bus
  helper=$(helper_pid)
  [ -n "$helper" ] || fail "no update helper watches the probation"
  helper=$(host_pid "$helper") || fail "the helper's pid on this machine is not found"
  agent=$(host_pid "$new_pid") || fail "the agent's pid on this machine is not found"
  bus=$(in_ct pgrep -o -x dbus-daemon) && bus=$(host_pid "$bus") || bus=
  echo "the watcher runs $(readlink "/proc/$helper/exe"), the agent $(readlink "/proc/$agent/exe")"
  sleep 5
  memory_figure "probation watcher (pid $helper here)" "$helper"
  memory_figure "agent v$v2 (pid $agent here)" "$agent"

  local before_h before_a before_1 before_b after_h after_a after_1 after_b forks=
  before_h=$(cpu_ticks "$helper")
  before_a=$(cpu_ticks "$agent")
  before_1=$(cpu_ticks "$ct_pid1")
  [ -z "$bus" ] || before_b=$(cpu_ticks "$bus")
  if command -v perf >/dev/null &&
    forks=$(perf stat -x, -e sched:sched_process_fork -p "$helper" -- sleep "$cpu_seconds" 2>&1 >/dev/null); then
    forks=$(awk -F, '$3 == "sched:sched_process_fork" { print $1 }' <<<"$forks")
  else
    echo "perf cannot count the helper's forks (${forks:-no perf}); sleeping instead"
    forks=
    sleep "$cpu_seconds"
  fi
  kill -0 "$helper" 2>/dev/null || fail "the helper ended within the sample"
  after_h=$(cpu_ticks "$helper")
  after_a=$(cpu_ticks "$agent")
  after_1=$(cpu_ticks "$ct_pid1")
  [ -z "$bus" ] || after_b=$(cpu_ticks "$bus")
  cpu_figure "probation watcher" "$before_h" "$after_h" "$cpu_seconds"
  cpu_figure "agent v$v2" "$before_a" "$after_a" "$cpu_seconds"
  cpu_figure "the container's systemd (process 1)" "$before_1" "$after_1" "$cpu_seconds"
  [ -z "$bus" ] || cpu_figure "the container's dbus-daemon" "$before_b" "$after_b" "$cpu_seconds"
  if [ -n "$forks" ]; then
    figure "processes the watcher started in $cpu_seconds s (systemctl runs)" \
      "$forks (one every $(awk -v n="$forks" -v s="$cpu_seconds" 'BEGIN { printf "%.1f", n ? s / n : 0 }') s)"
  fi

  if [ "$strace_seconds" -gt 0 ] && command -v strace >/dev/null; then
    local trace=$work/strace-probation.txt
    timeout -s INT "$strace_seconds" strace -c -f -q -o "$trace" -p "$helper" || true
    if [ -s "$trace" ]; then
      echo "strace -c -f -p (the watcher and the systemctl runs it starts) over $strace_seconds s:"
      sed 's/^/  /' "$trace"
      figure "syscalls of the watcher and its systemctl runs over $strace_seconds s" \
        "$(awk '$NF == "total" { print $(NF - 2) }' "$trace") calls, $(awk '$NF == "execve" { print $4 }' "$trace") execve"
    else
      echo "strace could not trace the helper (no summary)"
    fi
  fi
  kill -0 "$helper" 2>/dev/null || fail "the helper ended within the sample"
  memory_figure "probation watcher at the end (pid $helper here)" "$helper"
}

# --- main ------------------------------------------------------------------

main() {
  local out=$1 agent_version=$2 next=$3 hub=$4
  shift 4
  local wanted=("$@")
  [ "${#wanted[@]}" -gt 0 ] || wanted=("${cases[@]}")

  [ "${TESSEL_TEST_HOST_CHANGES:-}" = 1 ] ||
    skip "it mounts and boots a container from this machine's root; TESSEL_TEST_HOST_CHANGES=1 asks for it"
  [ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
  local tool
  for tool in systemd-nspawn nsenter dpkg-deb setsid findmnt; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (systemd-nspawn: package systemd-container)"
  done
  [ -x /lib/systemd/systemd ] || skip "no systemd to boot (/lib/systemd/systemd)"
  unshare -m -p -f --mount-proc true 2>/dev/null || skip "this machine does not let us make namespaces"
  # The container's image is this machine's root: a package installed here
  # would be in it already.
  if dpkg-query -W -f='${Status}' skarvo-tessel 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
    skip "skarvo-tessel is installed on this machine; the container's image would hold it"
  fi
  local exe
  for exe in "$next" "$hub"; do [ -x "$exe" ] || fail "$exe is not built"; done
  local debs=("$out"/skarvo-tessel_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $out, found: ${debs[*]}"

  watch=${TESSEL_SYSTEMD_WATCH:-10}
  work=$(mktemp -d /tmp/skarvo-tessel-systemd.XXXXXX)
  chmod 0755 "$work"
  figures=$work/figures
  : >"$figures"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  # Our own limit, below the test's (CTest kills outright, and nothing would
  # unmount then): a TERM to ourselves, which ends in the cleanup once the
  # step at hand (each has its time limit, 90 s at most) is over.
  local budget=${TESSEL_SYSTEMD_BUDGET:-540}
  (
    trap 'kill "${sleeper:-}" 2>/dev/null; exit 0' TERM
    sleep "$budget" &
    sleeper=$!
    wait "$sleeper"
    echo "FAIL: the stage took longer than $budget s; stopping" >&2
    kill -TERM $$
  ) &
  watchdog_pid=$!

  # Two versions of the package: the one built, and the same with the next
  # version's agent. A third, bad build: a script that names a version
  # above both and fails when started.
  local share=$work/share
  mkdir -p "$share/hub"
  cp "${debs[0]}" "$share/v1.deb"
  v1=$agent_version
  v2=$("$next" --version | awk '{ print $2 }')
  dpkg --compare-versions "${v2//-/\~}" gt "${v1//-/\~}" ||
    fail "the next build's version $v2 is not above $v1: set TESSEL_NEXT_BUILD_VERSION above TESSEL_BUILD_VERSION"
  v1_deb_version=$(dpkg-deb --field "$share/v1.deb" Version)
  local tree=$work/v2-tree
  dpkg-deb -R "$share/v1.deb" "$tree"
  dpkg-deb --fsys-tarfile "$share/v1.deb" | tar -xOf - ./opt/skarvo-tessel/bin/skarvo-tessel >"$share/agent-v1"
  install -m 0755 "$next" "$tree/opt/skarvo-tessel/bin/skarvo-tessel"
  strip "$tree/opt/skarvo-tessel/bin/skarvo-tessel" 2>/dev/null || true
  cp "$tree/opt/skarvo-tessel/bin/skarvo-tessel" "$share/agent-v2"
  chmod 0755 "$share/agent-v1" "$share/agent-v2"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | sort | xargs md5sum >DEBIAN/md5sums)
  sed -i "s/^Version: .*/Version: ${v2//-/\~}/" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$share/v2.deb" >/dev/null
  rm -rf "$tree"
  v_bad=$v2.1
  printf '%s\n' '#!/bin/sh' "[ \"\${1:-}\" = --version ] && { echo 'skarvo-tessel $v_bad (source: bad build)'; exit 0; }" \
    'exit 1' >"$share/agent-bad"
  chmod 0755 "$share/agent-bad"
  # Two more: one whose first heartbeat was answered, that outlives the
  # health window and then exits 1, and soon after each automatic restart;
  # one that hangs before its first heartbeat ends.
  v_late=$v2.2
  make_standin agent-late "$v_late" '{"outcome":"delivered","status":200}' \
    "if [ -e \"\$state/standin.ran\" ]; then sleep 1; else : >\"\$state/standin.ran\"; sleep $((watch + 5)); fi" \
    'echo "died $(date +%s.%N) $$" >>"$state/standin.times"' 'exit 1'
  v_mute=$v2.3
  make_standin agent-mute "$v_mute" '{"outcome":"pending"}' 'while :; do sleep 1; done'
  cp "$hub" "$share/ct-hub"
  public_key=$("$hub" keygen --state-dir "$share/hub")

  local t0
  t0=$(now)
  boot_container
  # The hub's certificates, made once by a first start.
  case_name=setup
  start_hub setup
  stop_hub

  local failed=() name status t
  for name in "${wanted[@]}"; do
    declare -F "case_$name" >/dev/null || fail "no case $name"
    case_name=$name
    say "case $name"
    t=$(now)
    set +e
    (
      set -e
      "case_$name"
    )
    status=$?
    set -e
    stop_hub
    if [ "$status" -eq 0 ]; then
      say "case $name: ok ($(seconds_between "$t" "$(now)") s)"
    else
      say "case $name: FAILED ($(seconds_between "$t" "$(now)") s)"
      failed+=("$name")
    fi
  done
  stop_container
  figure "stage wall time (boot, ${#wanted[@]} cases, power-off)" "$(seconds_between "$t0" "$(now)") s"
  echo "figures:"
  sed 's/^/  /' "$figures"
  [ "${#failed[@]}" -eq 0 ] || fail "${#failed[@]} of ${#wanted[@]} cases failed: ${failed[*]}"
  echo "all ${#wanted[@]} cases passed"
}

main "$@"
