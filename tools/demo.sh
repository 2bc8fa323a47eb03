#!/usr/bin/env bash
# The demo: a room on this machine with the agent in it. Usage: tools/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR}
dir=$(mktemp -d /tmp/pelm-demo.XXXXXX)
room=$(cat /proc/sys/kernel/random/uuid)
socket="$dir/room.sock"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "== a room on this machine: $socket (room $room)"
"$build/tests/support/pelm-test-room" --socket "$socket" &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

echo "== the agent joins, asks for the document and gives up when nobody answers"
set +e
SPDLOG_LEVEL=${SPDLOG_LEVEL:-debug} "$build/apps/agent/pelm-agent" \
  --workspace "$room" --endpoint "$socket" --no-model --await-document-ms 2000
status=$?
set -e
echo "== pelm-agent exited with status $status"
