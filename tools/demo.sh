#!/usr/bin/env bash
# The demo: a room on this machine, a person's word processor (pelm-peer) hosting a document,
# and the agent in the room carrying out what the document asks of it.
# Usage: tools/demo.sh BUILD_DIR
#
# Three scenes, each in a room of its own on one pelm-broker:
#   1. a document seeded with "Claude: insert a table"; the agent (keyword vocabulary, no
#      network) carries it out and removes the instruction;
#   2. the person types the instruction live, one character at a time; the agent waits until
#      the paragraph has settled (--settle-ms) before it acts;
#   3. an instruction the vocabulary cannot carry out; the agent answers in the document.
# Each scene shows the document before and after and what the agent logged.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR}
broker_exe="$build/tools/broker/pelm-broker"
peer_exe="$build/tools/peer/pelm-peer"
agent_exe="$build/apps/agent/pelm-agent"
dir=$(mktemp -d /tmp/pelm-demo.XXXXXX)
socket="$dir/room.sock"
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

bold() { printf '\n\033[1m%s\033[0m\n' "$*"; }
indent() { sed "s/^/   $1 | /"; }

bold "== pelm-broker: a room on this machine at $socket"
"$build/tools/broker/pelm-broker" --socket "$socket" --transcript "$dir/transcript.jsonl" \
  --no-control 2>"$dir/broker.log" &
broker_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { cat "$dir/broker.log" >&2; exit 1; }

# scene TITLE MARKDOWN [PEER ARGS...] -- [AGENT ARGS...]
scene() {
  local title=$1 markdown=$2
  shift 2
  local peer_args=() agent_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do peer_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  agent_args=("$@")
  local room
  room=$(cat /proc/sys/kernel/random/uuid)
  local doc="$dir/scene.md"
  printf '%s' "$markdown" >"$doc"

  bold "== $title"
  echo "   the document the person has open:"
  indent "before" <"$doc"
  "$peer_exe" --socket "$socket" --workspace "$room" --name alice --markdown "$doc" \
    --quiet-ms 1500 --timeout-ms 30000 "${peer_args[@]}" >"$dir/after.md" 2>"$dir/peer.log" &
  local peer_pid=$!
  sleep 0.3
  echo "   pelm-agent joins: pelm-agent --workspace <room> --endpoint <socket> ${agent_args[*]}"
  set +e
  "$agent_exe" --workspace "$room" --endpoint "$socket" "${agent_args[@]}" 2>&1 | indent "agent"
  local agent_status=${PIPESTATUS[0]}
  wait "$peer_pid"
  local peer_status=$?
  set -e
  echo "   pelm-agent exited with status $agent_status; the person's document now reads:"
  indent "after " <"$dir/after.md"
  if [ "$peer_status" -ne 0 ]; then
    echo "   (pelm-peer exited with status $peer_status)"
    indent "peer  " <"$dir/peer.log"
  fi
}

scene "Scene 1: an instruction already in the document" \
  $'# Launch notes\n\nThe team meets on Monday.\n\nClaude: insert a table\n' \
  -- --no-model --once --pace-ms 300

scene "Scene 2: the person types the instruction while the agent watches (--settle-ms 1000)" \
  $'# Launch notes\n\nThe team meets on Monday.\n' \
  --type "Claude: insert a table" --type-interval-ms 40 \
  -- --no-model --once --settle-ms 1000 --pace-ms 300

scene "Scene 3: something the keyword vocabulary cannot do, so the agent replies" \
  $'# Launch notes\n\nClaude: book a flight to Lisbon\n' \
  -- --no-model --once --pace-ms 300

bold "== done: the broker's transcript of all three rooms had $(wc -l <"$dir/transcript.jsonl") lines"
