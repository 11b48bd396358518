#!/usr/bin/env bash
# Starts a program and returns as soon as it prints the address line, then
# stops it. Used by hyperfine to time the start up to "Zavudiv em ...".
set -euo pipefail
coproc PROG { exec "$@"; }
pid=$PROG_PID
while IFS= read -r linha <&"${PROG[0]}"; do
  case "$linha" in
    "Zavudiv em "*) break ;;
  esac
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
