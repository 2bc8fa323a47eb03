#!/usr/bin/env bash
# The demo: a room on this machine with the agent in it. Usage: tools/demo.sh BUILD_DIR
#
# Starts pelm-broker on a temporary socket with a transcript, lets the agent join the room,
# and shows what the agent said to the room (the broker's transcript) and what it logged.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR}
dir=$(mktemp -d /tmp/pelm-demo.XXXXXX)
room=$(cat /proc/sys/kernel/random/uuid)
socket="$dir/room.sock"
transcript="$dir/transcript.jsonl"
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

echo "== pelm-broker: a room on this machine at $socket (room $room)"
"$build/tools/broker/pelm-broker" --socket "$socket" --transcript "$transcript" --no-control \
  2> >(sed 's/^/   broker | /' >&2) &
broker_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done

echo "== pelm-agent joins, asks for its document and gives up when nobody answers"
set +e
SPDLOG_LEVEL=${SPDLOG_LEVEL:-debug} "$build/apps/agent/pelm-agent" \
  --workspace "$room" --endpoint "$socket" --no-model --await-document-ms 2000 \
  2> >(sed 's/^/   agent  | /' >&2)
status=$?
set -e
sleep 0.2
echo "== pelm-agent exited with status $status"
echo "== what the broker received (its transcript):"
sed 's/^/   /' "$transcript"
