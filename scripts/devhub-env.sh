# shellcheck shell=bash
# Sourced, not run: what the scripts that start the development hub with
# --env-file share. The hub writes that file once it listens.

# wait_for_hub_env SCRIPT ENV_FILE HUB_PID
# Returns once the hub has written ENV_FILE. Exits the script with status 1,
# saying so as "SCRIPT: the development hub did not start ..." on standard
# error, when the hub ends first or has not written it within 30 seconds.
wait_for_hub_env() {
  local script=$1 env_file=$2 hub_pid=$3
  for _ in $(seq 300); do
    [ -s "$env_file" ] && return 0
    if ! kill -0 "$hub_pid" 2>/dev/null; then
      echo "$script: the development hub did not start (see above)" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ -s "$env_file" ] && return 0
  echo "$script: the development hub did not start within 30 seconds" >&2
  exit 1
}

# export_hub_env ENV_FILE NAME...
# Exports each named variable that ENV_FILE sets; its other lines are passed over.
export_hub_env() {
  local env_file=$1 name value wanted
  shift
  while IFS='=' read -r name value; do
    for wanted in "$@"; do
      if [ "$name" = "$wanted" ]; then export "$name=$value"; fi
    done
  done <"$env_file"
}
