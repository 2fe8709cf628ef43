#!/usr/bin/env bash
# Try a self-update: installs the dependencies, builds the agent, the same
# agent under the next version (skarvo-tessel-next) and the development hub,
# then shows a whole update on this machine. Everything runs from a scratch
# directory that is removed at the end: the built executables are only copied.
#
#   1. the hub makes an update signing key (skarvo-devhub keygen);
#   2. the hub starts on 127.0.0.1 announcing the next version's executable
#      with "install now", signed with that key;
#   3. the agent starts from a copy of the built executable, with the public
#      key and the exec restart mode;
#   4. it downloads and checks the update, stages it beside its executable
#      and hands off to the update helper, which swaps the executable, starts
#      the new agent and watches it for the health window before it reports
#      "succeeded"; the hub shows the reports of both and the new agent's
#      startup report and heartbeats;
#   5. once the helper has reported "succeeded" and the new version has sent
#      a heartbeat, everything is stopped: the new agent, started detached, is
#      found by an environment variable set for the first agent alone
#      (SKARVO_TRY_SELF_UPDATE).
#
# Environment:
#   PORT                 the hub's port on 127.0.0.1 (default 8443)
#   TRY_AGENT_BIN, TRY_NEXT_BIN, TRY_HUB_BIN
#                        use these built executables; skips installing and building
#   KORVA_AGENT_UPDATE_HEALTH_SECONDS
#                        the helper's health window (default here 5 seconds; the
#                        agent's own default is 30)
# Other KORVA_* settings pass through to the agent, except those set or cleared here.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devhub-env.sh

port=${PORT:-8443}
if [ -n "${TRY_AGENT_BIN:-}" ] && [ -n "${TRY_NEXT_BIN:-}" ] && [ -n "${TRY_HUB_BIN:-}" ]; then
  agent_bin=$TRY_AGENT_BIN
  next_bin=$TRY_NEXT_BIN
  hub=$TRY_HUB_BIN
else
  bash scripts/build-release.sh skarvo-tessel skarvo-tessel-next skarvo-devhub
  agent_bin=build/release/src/agent/skarvo-tessel
  next_bin=build/release/src/agent/skarvo-tessel-next
  hub=build/release/src/devhub/skarvo-devhub
fi

say() { echo "try-self-update: $*"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/skarvo-self-update.XXXXXX")
marker="SKARVO_TRY_SELF_UPDATE=$scratch"
hub_pid=
show_pid=
agent_pid=

# The processes that carry the marker: the first agent, the update helper
# and the agent it started.
marked() {
  grep -lzxF -- "$marker" /proc/[0-9]*/environ 2>/dev/null | sed -E 's|^/proc/([0-9]+)/environ$|\1|' || true
}

cleanup() {
  local pids pid alive
  mapfile -t pids < <(marked)
  if [ "${#pids[@]}" -gt 0 ]; then
    # The agent reports its exit to the hub, so the hub stops last.
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 100); do
      alive=
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ -z "$alive" ] && break
      sleep 0.1
    done
    if [ -n "$alive" ]; then kill -KILL "${pids[@]}" 2>/dev/null || true; fi
  fi
  if [ -n "$agent_pid" ]; then wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$hub_pid" ] && kill -0 "$hub_pid" 2>/dev/null; then
    kill -TERM "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
  sleep 0.2  # the hub's last lines reach the terminal
  if [ -n "$show_pid" ]; then kill "$show_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -m 0700 "$scratch/hub" "$scratch/agent" "$scratch/agent-state" "$scratch/tmp" "$scratch/release"
cp "$agent_bin" "$scratch/agent/skarvo-tessel"
cp "$next_bin" "$scratch/release/skarvo-tessel-next"
current_version=$("$scratch/agent/skarvo-tessel" --version | awk '{print $2}')
next_version=$("$scratch/release/skarvo-tessel-next" --version | awk '{print $2}')
if [ "$current_version" = "$next_version" ]; then
  say "both builds say version $current_version; build skarvo-tessel-next with another TESSEL_NEXT_BUILD_VERSION" >&2
  exit 1
fi

say "the agent runs from $scratch/agent/skarvo-tessel (v$current_version)"
say "the hub will announce $scratch/release/skarvo-tessel-next (v$next_version)"
public_key=$("$hub" keygen --state-dir "$scratch/hub")
echo "$public_key"
echo

# The hub's lines go to a file the script watches, and on to the terminal.
hub_log=$scratch/hub.log
env_file=$scratch/hub/agent.env
# Made now: the hub's redirection happens in its own process, maybe after
# tail has looked for the file.
: >"$hub_log"
setsid "$hub" --port "$port" --state-dir "$scratch/hub" --env-file "$env_file" \
  --update-version "$next_version" --update-file "$scratch/release/skarvo-tessel-next" --install-now \
  >"$hub_log" 2>&1 &
hub_pid=$!
tail -n +1 -f "$hub_log" &
show_pid=$!

wait_for_hub_env try-self-update "$env_file" "$hub_pid"
export_hub_env "$env_file" KORVA_HUB_URL KORVA_AGENT_CA_CERT_FILE
export KORVA_AGENT_UPDATE_PUBLIC_KEY=$public_key
export KORVA_AGENT_RESTART_MODE=exec
export KORVA_AGENT_STATE_DIR=$scratch/agent-state
export KORVA_AGENT_UPDATE_HEALTH_SECONDS=${KORVA_AGENT_UPDATE_HEALTH_SECONDS:-5}
unset KORVA_AGENT_CONFIG_FILE KORVA_BACKUP_HUB_URL KORVA_AGENT_TOKEN KORVA_CLAIM_TOKEN

sleep 0.2
echo
say "starting the agent with KORVA_AGENT_UPDATE_PUBLIC_KEY=$public_key KORVA_AGENT_RESTART_MODE=exec" \
  "KORVA_AGENT_UPDATE_HEALTH_SECONDS=$KORVA_AGENT_UPDATE_HEALTH_SECONDS"
echo
# The downloads go below TMPDIR: the scratch directory too.
env "$marker" TMPDIR="$scratch/tmp" "$scratch/agent/skarvo-tessel" &
agent_pid=$!

# Done once the hub has seen the helper's "succeeded" (its reports alone say
# "rollback available"), which comes after the health window, and a heartbeat
# of the new version (the old version's heartbeats name it too, as the
# version offered).
new_heartbeats() {
  grep -F "hub 200 heartbeat" "$hub_log" | grep -vF " offered v" | grep -cF " v$next_version " || true
}
helper_succeeded() {
  grep -qE "hub 200 update-status +.* succeeded .*rollback available" "$hub_log"
}
limit=$((90 + KORVA_AGENT_UPDATE_HEALTH_SECONDS))
for _ in $(seq $((limit * 10))); do
  helper_succeeded && [ "$(new_heartbeats)" -ge 1 ] && break
  if grep -qE "hub 200 update-status +.* (failed|rolled_back) " "$hub_log"; then
    sleep 1
    say "the update did not go through (see the hub's lines above)" >&2
    exit 1
  fi
  sleep 0.1
done
if ! helper_succeeded || [ "$(new_heartbeats)" -lt 1 ]; then
  say "no \"succeeded\" from the update helper and a heartbeat of v$next_version within $limit seconds" >&2
  exit 1
fi

status=0
wait "$agent_pid" || status=$?
agent_pid=
echo
say "the first agent ended with status $status after handing off"
say "the agent's directory now holds:"
for file in skarvo-tessel skarvo-tessel.bak; do
  printf '  %-18s %s\n' "$file" "$("$scratch/agent/$file" --version)"
done
say "the update helper's steps, from the agent's diagnostic log:"
grep -F "] [helper] " "$KORVA_AGENT_STATE_DIR/skarvo-tessel.log" |
  grep -vE "START \(args=|parsed config|loadConfig" |
  sed -E 's/^\[[0-9-]+ ([0-9:]+)[.0-9]*\] \[helper\] \[pid=[0-9]+\] /  [\1] /' || true
say "stopping the new agent (found by its environment) and the hub"
