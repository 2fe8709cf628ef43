#!/usr/bin/env bash
# Quick start: installs the dependencies, builds the agent and the development
# hub, starts the hub on 127.0.0.1 and then the agent against it with the
# hub's CA file and a link code the hub issued. The terminal shows both: the
# agent's banner, heartbeat, link and metrics lines, and one line per request
# from the hub. Ctrl-C stops the agent, which sends its exit report to the
# hub; then the hub is stopped too.
#
# Environment:
#   PORT                 the hub's port on 127.0.0.1 (default 8443)
#   DEVHUB_STATE_DIR     the hub's state directory (default
#                        $XDG_STATE_HOME/skarvo-devhub or ~/.local/state/skarvo-devhub);
#                        the agent's state directory is its "agent" subdirectory
#   QUICKSTART_AGENT_BIN, QUICKSTART_HUB_BIN
#                        use these built executables; skips installing and building
# Other KORVA_* settings (KORVA_AGENT_NAME, KORVA_HEARTBEAT_SECONDS, ...) pass
# through to the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devhub-env.sh

port=${PORT:-8443}
if [ -n "${QUICKSTART_AGENT_BIN:-}" ] && [ -n "${QUICKSTART_HUB_BIN:-}" ]; then
  agent=$QUICKSTART_AGENT_BIN
  hub=$QUICKSTART_HUB_BIN
else
  bash scripts/build-release.sh skarvo-tessel skarvo-devhub
  agent=build/release/src/agent/skarvo-tessel
  hub=build/release/src/devhub/skarvo-devhub
fi

if [ -n "${DEVHUB_STATE_DIR:-}" ]; then
  state=$DEVHUB_STATE_DIR
elif [ -n "${XDG_STATE_HOME:-}" ] && [ "${XDG_STATE_HOME#/}" != "$XDG_STATE_HOME" ]; then
  state=$XDG_STATE_HOME/skarvo-devhub
else
  state=${HOME:?set HOME or DEVHUB_STATE_DIR}/.local/state/skarvo-devhub
fi
case $state in
  /*) ;;
  *) state=$PWD/$state ;;
esac
mkdir -p -m 0700 "$state" "$state/agent"
env_file=$state/agent.env
rm -f "$env_file"

# The hub runs in a session of its own, so Ctrl-C reaches only the agent: the
# hub must still be there to receive the agent's exit report.
setsid "$hub" --port "$port" --state-dir "$state" --env-file "$env_file" &
hub_pid=$!
stop_hub() {
  if kill -0 "$hub_pid" 2>/dev/null; then
    kill -TERM "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
}
trap stop_hub EXIT

wait_for_hub_env quickstart "$env_file" "$hub_pid"
export_hub_env "$env_file" KORVA_HUB_URL KORVA_AGENT_CA_CERT_FILE KORVA_CLAIM_TOKEN
export KORVA_AGENT_STATE_DIR=$state/agent

echo
echo "quickstart: starting the agent against the development hub; press Ctrl-C to stop both"
echo
# Ctrl-C interrupts the agent, which reports its exit and ends; the script
# itself only waits for it, then stops the hub.
trap ':' INT
status=0
"$agent" || status=$?
trap - INT
stop_hub
exit "$status"
