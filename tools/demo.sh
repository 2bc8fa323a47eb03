#!/usr/bin/env bash
# The demo: a room on this machine, a person's word processor (pelm-peer) hosting a document,
# and the agent in the room carrying out what the document asks of it.
# Usage: tools/demo.sh DIR [SCENE...]
#   DIR     a build folder (build/), or where the programs are installed: a prefix with
#           bin/pelm-agent in it (/usr, or ROOT/usr of a package unpacked into ROOT)
#   SCENE   the numbers of the scenes to play (1 to 4); all of them when none is given
#
# Three scenes, each in a room of its own on one pelm-broker:
#   1. a document seeded with "Claude: insert a table"; the agent (keyword vocabulary, no
#      network) carries it out and removes the instruction;
#   2. the person types the instruction live, one character at a time; the agent waits until
#      the paragraph has settled (--settle-ms) before it acts;
#   3. an instruction the vocabulary cannot carry out; the agent answers in the document;
#   4. task-run mode: a broker of its own mints a Task Center lease for the agent, the agent
#      has the broker perform the action it chose and reports the task's progress.
# Each document scene shows the document before and after and what the agent logged; the task
# scene shows what the agent logged and the task updates in the broker's transcript.
set -euo pipefail
build=${1:?usage: tools/demo.sh DIR [SCENE...]}
shift
if [ -x "$build/bin/pelm-agent" ]; then
  broker_exe="$build/bin/pelm-broker"
  peer_exe="$build/bin/pelm-peer"
  agent_exe="$build/bin/pelm-agent"
else
  broker_exe="$build/tools/broker/pelm-broker"
  peer_exe="$build/tools/peer/pelm-peer"
  agent_exe="$build/apps/agent/pelm-agent"
fi
scenes=("$@")
[ ${#scenes[@]} -gt 0 ] || scenes=(1 2 3 4)
for n in "${scenes[@]}"; do
  case $n in
    [1-4]) ;;
    *) echo "tools/demo.sh: no scene $n (the scenes are 1 to 4)" >&2; exit 2 ;;
  esac
done
plays() { [[ " ${scenes[*]} " == *" $1 "* ]]; }
dir=$(mktemp -d /tmp/pelm-demo.XXXXXX)
socket="$dir/room.sock"
broker_pid=""
task_broker_pid=""
task_agent_pid=""
cleanup() {
  for pid in "$task_agent_pid" "$task_broker_pid" "$broker_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT

bold() { printf '\n\033[1m%s\033[0m\n' "$*"; }
indent() { sed "s/^/   $1 | /"; }

bold "== pelm-broker: a room on this machine at $socket"
"$broker_exe" --socket "$socket" --transcript "$dir/transcript.jsonl" \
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

if plays 1; then
  scene "Scene 1: an instruction already in the document" \
    $'# Launch notes\n\nThe team meets on Monday.\n\nClaude: insert a table\n' \
    -- --no-model --once --pace-ms 300
fi

if plays 2; then
  scene "Scene 2: the person types the instruction while the agent watches (--settle-ms 1000)" \
    $'# Launch notes\n\nThe team meets on Monday.\n' \
    --type "Claude: insert a table" --type-interval-ms 40 \
    -- --no-model --once --settle-ms 1000 --pace-ms 300
fi

if plays 3; then
  scene "Scene 3: something the keyword vocabulary cannot do, so the agent replies" \
    $'# Launch notes\n\nClaude: book a flight to Lisbon\n' \
    -- --no-model --once --pace-ms 300
fi

# The task scene: a broker of its own with a catalogue and a start-up script that sets how
# its action runner answers and mints the lease, so the agent gets the task when it joins.
# Task-run mode never ends by itself: the agent is stopped once the task has ended.
task_scene() {
  local socket="$dir/tasks.sock" transcript="$dir/tasks.jsonl" room
  room=$(cat /proc/sys/kernel/random/uuid)
  cat >"$dir/catalogue.json" <<'JSON'
{"items": [
  {"application": "photos", "number": 1, "admitted": true, "actions": [
    {"resource_id": "photos.album:holiday", "action_id": "export",
     "resource_kind": "photos.album", "resource_label": "Holiday",
     "action_label": "Export album", "description": "Exports the album as a zip file"},
    {"resource_id": "photos.library:main", "action_id": "empty-trash",
     "resource_kind": "photos.library", "action_label": "Empty trash",
     "contract": {"risk": "Destructive", "confirmation": "Confirm"}}]}]}
JSON
  cat >"$dir/tasks.script" <<'JSON'
{"cmd":"set_action","operation":"photos.album:holiday#export","running_polls":3,"output":{"resources":[],"value":{"exported":24}}}
{"cmd":"mint_lease","participant":"Claude","title":"export the holiday album","lease":"demo-lease","run_id":1}
JSON
  bold "== Scene 4: Task Center hands the agent a task (--task-runs)"
  echo "   the broker's catalogue: photos \"Export album\" and \"Empty trash\" (asks for confirmation)"
  echo "   Task Center mints a lease: \"export the holiday album\" (run 1); the export runs for 3 status queries"
  "$broker_exe" --socket "$socket" --catalogue "$dir/catalogue.json" --script "$dir/tasks.script" \
    --transcript "$transcript" --no-control 2>"$dir/task-broker.log" &
  task_broker_pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
  [ -S "$socket" ] || { cat "$dir/task-broker.log" >&2; exit 1; }
  echo "   pelm-agent joins: pelm-agent --workspace <room> --endpoint <socket> --task-runs --no-model"
  "$agent_exe" --workspace "$room" --endpoint "$socket" --task-runs --no-model 2>"$dir/task-agent.log" &
  task_agent_pid=$!
  for _ in $(seq 200); do
    grep -q '"kind":"task_update","state":"\(completed\|failed\|cancelled\)"' "$transcript" 2>/dev/null && break
    sleep 0.1
  done
  kill "$task_agent_pid" 2>/dev/null || true
  wait "$task_agent_pid" 2>/dev/null || true
  task_agent_pid=""
  indent "agent" <"$dir/task-agent.log"
  echo "   the task updates the agent sent to Task Center (from the broker's transcript):"
  sed -n 's/.*"kind":"task_update","state":"\([a-z]*\)","text":\(null\|"[^"]*"\).*/\1 \2/p' "$transcript" |
    sed 's/ null$//' | indent "task"
  echo "   and the action statuses it published to the room (state codes: 3 running, 6 completed):"
  sed -n 's/.*"action_status":{"invocation_id":"\([^"]*\)","state":\([0-9]*\).*/\1 state \2/p' "$transcript" |
    indent "status"
}
if plays 4; then task_scene; fi

bold "== done: the broker's transcript of the document rooms had $(wc -l <"$dir/transcript.jsonl") lines"
