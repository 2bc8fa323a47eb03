#!/usr/bin/env bash
# The Debian package, end to end: cpack builds it from the configured build tree (the
# binaries the build already made), it is unpacked with dpkg-deb -x into a temporary root,
# and what it installs is tried from there: each program's --version and --help, each manual
# page read with man -l (holding every option its program's --help lists, with its
# description), the bash completion, the command the user unit starts, the demo's first scene
# played by the installed programs, the unit under systemd-analyze verify (when systemd is
# installed) and the package under lintian.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
# Exit status: 0 passed, 1 failed, 77 skipped (a packaging tool is missing).
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION}
source=${2:?}
version=${3:?}
programs=(pelm-agent pelm-broker pelm-peer)

missing=()
for tool in cpack dpkg-deb dpkg-shlibdeps lintian man help2man; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "skipped: ${missing[*]} not installed (./run test and ./run package install them)"
  exit 77
fi

work=$(mktemp -d /tmp/pelm-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
step() { printf '\n== %s\n' "$*"; }

step "cpack on $build"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack could not build the package"
  exit 1
fi
deb=$work/out/pelm-agent_${version}_amd64.deb
[ -f "$deb" ] || { ls -l "$work/out"; echo "FAILED: no $deb"; exit 1; }
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
# The dependencies come from dpkg-shlibdeps: the C and C++ runtimes and curl at least.
depends=$(dpkg-deb --field "$deb" Depends)
depended=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for lib in libc6 libstdc++6 libcurl4; do
  grep -qxF "$lib" <<<"$depended" || fail "Depends lacks $lib: $depends"
done

step "dpkg-deb -x into $root"
dpkg-deb -x "$deb" "$root"
for path in "${programs[@]/#/usr/bin/}" \
  "${programs[@]/#/usr/share/bash-completion/completions/}" \
  usr/share/man/man1/pelm-agent.1.gz usr/share/man/man1/pelm-broker.1.gz \
  usr/share/man/man1/pelm-peer.1.gz usr/lib/systemd/user/pelm-agent@.service \
  usr/share/doc/pelm-agent/copyright usr/share/doc/pelm-agent/changelog.gz \
  usr/share/doc/pelm-agent/README.md usr/share/doc/pelm-agent/running-as-a-service.md \
  usr/share/doc/pelm-agent/provider-config.md \
  usr/share/doc/pelm-agent/examples/providers.local.json \
  usr/share/doc/pelm-agent/examples/providers.hosted.json; do
  [ -e "$root/$path" ] || fail "the package does not install /$path"
done
grep -q "^HELP2MAN:FILEPATH=.*-NOTFOUND" "$build/CMakeCache.txt" &&
  fail "$build was configured without help2man, so it has no manual pages: run cmake -B $build again"

step "--version, --help and the manual pages"
for program in "${programs[@]}"; do
  exe=$root/usr/bin/$program
  if ! shown=$("$exe" --version 2>&1); then
    fail "$program --version exited with status $?"
  elif [[ $shown != "$program $version" && $shown != "$program $version (git "*")" ]]; then
    fail "$program --version printed '$shown'"
  else
    echo "$shown"
  fi
  if ! "$exe" --help >"$work/$program.help" 2>"$work/$program.help.err"; then
    fail "$program --help did not exit with status 0"
  fi
  [ -s "$work/$program.help.err" ] && fail "$program --help wrote to standard error"
  grep -q -- '--version' "$work/$program.help" || fail "$program --help does not list --version"

  page=$root/usr/share/man/man1/$program.1.gz
  if ! MANWIDTH=100 man --warnings -l "$page" >"$work/$program.man" 2>"$work/$program.man.err"; then
    fail "man -l $page failed"
  fi
  [ -s "$work/$program.man.err" ] && fail "man -l $page warned: $(cat "$work/$program.man.err")"
  grep -q "^NAME" "$work/$program.man" || fail "$program(1) has no NAME section"
  grep -q "^ *$program - " "$work/$program.man" || fail "$program(1) does not name $program"
  grep -q "$version" "$work/$program.man" || fail "$program(1) does not carry the version $version"
  # The page is the program's own help: every option the help lists is in it, under its names
  # with its description beside or below them (the description column of a man page).
  options=$(sed -n 's/^ \{1,\}\(-[[:alnum:]],\)\{0,1\}\(--[[:alnum:]-]\{1,\}\).*/\2/p' "$work/$program.help")
  [ -n "$options" ] || fail "no options found in $program --help"
  for option in $options; do
    grep -q -- "^ *\(-[[:alnum:]],\)\{0,1\}$option\b" "$work/$program.man" ||
      fail "$program(1) has no entry for $option"
  done
  misplaced=$(awk '
    FNR == NR { help[++n] = $0; next }
    { page[FNR] = substr($0, 15); gsub(/ +/, " ", page[FNR]) }
    END {
      # The help starts descriptions in one column, beside names that fit in front of it or
      # on the next line; continuation lines are indented to that column.
      for (i = 1; i <= n; i++) if (match(help[i], /^                    *[^ ]/)) { column = RLENGTH; break }
      indent = sprintf("%" (column - 1) "s", "")
      for (i = 1; i <= n; i++) {
        if (help[i] !~ /^  -/) continue
        below = index(help[i + 1], indent) == 1 && substr(help[i + 1], column, 1) != " "
        beside = !below && length(help[i]) >= column && substr(help[i], column - 1, 1) == " "
        d = beside ? substr(help[i], column) : help[i + 1]
        sub(/^ +/, "", d)
        split(d, word, " ")
        start = word[1] (word[2] == "" ? "" : " " word[2])
        found = 0
        for (j in page) if (index(page[j], start) == 1) { found = 1; break }
        if (!found) print start
      }
    }' "$work/$program.help" "$work/$program.man")
  [ -z "$misplaced" ] || fail "$program(1) lacks these descriptions in its description column: $misplaced"
  echo "$program(1): $(wc -l <"$work/$program.man") lines, $(echo "$options" | wc -l) options"
done

step "bash completion"
completion_of() {  # completion_of PROGRAM WORD... : the completions of the last word
  local program=$1
  shift
  bash -c '
    source "$1"; exe=$2; shift 2
    COMP_WORDS=("$exe" "$@"); COMP_CWORD=$#
    _pelm "$exe" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' \
    sh "$root/usr/share/bash-completion/completions/$program" "$root/usr/bin/$program" "$@"
}
touch "$work/notes one.md" "$work/notes two.md"
check_completion() {  # check_completion EXPECTED PROGRAM WORD...
  local expected=$1 got
  shift
  got=$(completion_of "$@" | LC_ALL=C sort | paste -sd' ')
  [ "$got" = "$expected" ] || fail "completing '$*' gave '$got', not '$expected'"
}
check_completion "--workspace" pelm-agent --works
check_completion "--task-runs" pelm-agent --workspace 67e55044-10b1-426f-9247-bb680e5fe0c8 --task
check_completion "" pelm-agent --workspace ""
check_completion "" pelm-agent --app ""
check_completion "--script --socket --stall-seconds" pelm-broker --s
check_completion "$work/notes one.md $work/notes two.md" pelm-peer --markdown "$work/notes"
check_completion "--version" pelm-peer --vers

step "the demo's first scene with the installed programs"
if ! "$source/tools/demo.sh" "$root/usr" 1 >"$work/demo.out" 2>&1; then
  fail "tools/demo.sh exited with status $?"
fi
cat "$work/demo.out"
grep -q "pelm-agent exited with status 0" "$work/demo.out" || fail "the agent did not exit with 0"
grep -q "^   after  | |" "$work/demo.out" || fail "the document after the scene holds no table"
grep -q "^   after  | Claude: insert a table" "$work/demo.out" &&
  fail "the instruction is still in the document"

step "the user unit"
unit=$root/usr/lib/systemd/user/pelm-agent@.service
grep -q "^ExecStart=.* /usr/bin/pelm-agent$" "$unit" || fail "ExecStart does not run /usr/bin/pelm-agent"
# The command ExecStart gives the shell (systemd turns $$ into $), run with a stand-in for the
# agent that prints its arguments: set variables become options, unset ones are left out,
# the record stays one argument, the further options are split at white space.
script=$(sed -n "s/^ExecStart=\/bin\/sh -fc '\(.*\)' \/usr\/bin\/pelm-agent$/\1/p" "$unit" | sed 's/\$\$/$/g')
printf '#!/bin/sh\nprintf "[%%s]" "$@"\n' >"$work/show-args"
chmod +x "$work/show-args"
check_exec_start() {  # check_exec_start EXPECTED NAME=VALUE...
  local expected=$1 got
  shift
  got=$(env -i "$@" /bin/sh -fc "$script" "$work/show-args")
  [ "$got" = "$expected" ] || fail "ExecStart with $* ran the agent with $got, not $expected"
}
room=67e55044-10b1-426f-9247-bb680e5fe0c8
check_exec_start "[--workspace][$room]" PELM_WORKSPACE_ID=$room
check_exec_start "[--workspace][$room][--endpoint][/run/user/1000/pelm/broker.sock][--record][file:/home/ada/Launch notes *.docx][--no-model][--name][Ada]" \
  PELM_WORKSPACE_ID=$room PELM_ENDPOINT=/run/user/1000/pelm/broker.sock \
  "PELM_RECORD=file:/home/ada/Launch notes *.docx" "PELM_AGENT_OPTIONS=--no-model  --name Ada"
if command -v systemd-analyze >/dev/null; then
  # An instance of the template, in a folder of its own; man: references are looked up in the
  # package. verify exits 0 after mere warnings, so any output is a finding.
  mkdir -m 700 "$work/units" "$work/runtime"
  cp "$unit" "$work/units/pelm-agent@launch-notes.service"
  XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/usr/share/man: systemd-analyze --user verify \
    "$work/units/pelm-agent@launch-notes.service" >"$work/verify.log" 2>&1 || echo "exit status $?" >>"$work/verify.log"
  if [ -s "$work/verify.log" ]; then
    cat "$work/verify.log"
    fail "systemd-analyze verify found problems in the unit"
  else
    echo "systemd-analyze verify: no findings"
  fi
else
  echo "skipped: systemd-analyze is not installed, so the unit is not verified"
fi

step "lintian"
# Findings the package keeps are overridden, each with its reason, in the package's own
# overrides file (packaging/debian/lintian-overrides).
# The package packs the development build, so lintian notes (I:) that its programs lack the
# hardening flags `./run package` builds with; those notes do not fail the test.
if lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  echo "lintian: no errors or warnings"
else
  fail "lintian found errors or warnings"
fi
cat "$work/lintian.log"

if ((failures)); then
  printf '\n%d check(s) failed\n' "$failures"
  exit 1
fi
printf '\nthe package passed\n'
