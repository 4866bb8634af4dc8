# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the two test rigs share (sourced by scripts/rig.sh and scripts/rig-wayland.sh with
# the rig's arguments): the usage check, the rig's private folder $RUN, the servers it
# started ($pids), waiting and failing, and what every rig exports to its command.
# The sourcing script defines stop_all (run on exit) and fail_logs (the logs a failure shows).

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

RUN=$(mktemp -d "${TMPDIR:-/tmp}/pallex-rig-XXXXXX")
chmod 700 "$RUN"
pids=()
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stop_servers() { # ends the processes in $pids and waits for them
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}

remove_folders() { # FOLDER...: removed, or kept when PALLEX_RIG_KEEP is set
  if [ -n "${PALLEX_RIG_KEEP:-}" ]; then
    echo "rig: kept $*" >&2
  else
    rm -rf "$@" || true
  fi
}

fail() {
  echo "rig: $*" >&2
  fail_logs
  exit 1
}

wait_for() { # TRIES COMMAND...: polls every 50 ms
  local tries=$1
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

export_rig_session() { # what COMMAND gets beside the display and the audio server
  export PALLEX_RIG_MIC_SINK=micfeed
  export PALLEX_RIG_MIC=vmic
  export PALLEX_RIG_DIR="$RUN/scratch"
  mkdir -p "$PALLEX_RIG_DIR" "$RUN/config" "$RUN/data" "$RUN/cache" "$RUN/state"
  export XDG_CONFIG_HOME="$RUN/config" XDG_DATA_HOME="$RUN/data" XDG_CACHE_HOME="$RUN/cache"
  export XDG_STATE_HOME="$RUN/state"
}
