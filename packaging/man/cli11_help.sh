#!/bin/sh
# Runs PROGRAM with its arguments for help2man, and hands on --help in the shape help2man
# reads: an option's names and its description separated by at least two spaces.
#   cli11_help.sh PROGRAM ARG...
#
# CLI11 pads an option's names to the description column and starts the description there, or
# on the next line when the names reach the column. Names one character short of the column
# leave a single space, which help2man takes for part of the names; such a line gets a second
# space. The column is where most descriptions start.
program=$1
shift
case " $* " in
  *" --help "*) ;;
  *) exec "$program" "$@" ;;
esac
# The x keeps the trailing blank lines that command substitution would drop.
out=$("$program" "$@" && echo x) || exit
printf '%s' "${out%x}" | awk '
  { line[NR] = $0 }
  /^  -/ && match($0, /[^ ]   *[^ ]/) { column[RSTART + RLENGTH - 1]++ }
  END {
    for (c in column) if (column[c] > column[best]) best = c
    for (i = 1; i <= NR; i++) {
      l = line[i]
      continued = substr(line[i + 1], 1, best - 1) ~ /^ *$/ && line[i + 1] != ""
      if (best && l ~ /^  -/ && !continued && substr(l, best - 1, 1) == " " &&
          substr(l, best - 2, 1) != " " && substr(l, best, 1) != " ")
        l = substr(l, 1, best - 1) " " substr(l, best)
      print l
    }
  }'
