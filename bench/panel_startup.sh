#!/usr/bin/env bash
# Time from starting launcher in panel mode to its first answered "state", and its resident size,
# measured with a stand-in window host that asks for "state" at once and then reads the
# launcher's /proc status (the window host's parent is the launcher).
#   bench/panel_startup.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-20}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$build/launcher" "$dir/launcher"
cat > "$dir/lorn-merva" <<'HOST'
#!/bin/bash
# bash's own /dev/tcp, so no client program's start-up is counted in the first answer.
spawned=$EPOCHREALTIME
hostport=${1#http://}; hostport=${hostport%%/*}; path=/${1#http://*/}
exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}"
printf 'GET %sstate HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$path" "$hostport" >&3
read -r status <&3
served=$EPOCHREALTIME
exec 3<&-
case "$status" in "HTTP/1.1 200"*) ;; *) echo "bad answer: $status" >&2; exit 1 ;; esac
echo "${spawned/./}000" > "$(dirname "$0")/spawned"
echo "${served/./}000" > "$(dirname "$0")/served"
# A few more requests, then the launcher's sizes.
for i in 1 2 3 4 5 6 7 8 9 10; do curl -sf -o /dev/null "${1}state"; curl -sf -o /dev/null "$1"; done
grep -E '^(VmRSS|VmHWM)' "/proc/$PPID/status" > "$(dirname "$0")/mem"
HOST
chmod +x "$dir/lorn-merva"
times=()
spawns=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  (cd "$dir" && HOME="$dir" ./launcher)
  served=$(cat "$dir/served")
  spawned=$(cat "$dir/spawned")
  times+=($(( (served - start) / 1000 )))
  spawns+=($(( (spawned - start) / 1000 )))
done
summary() {
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  echo "min $(echo "$sorted" | head -1), median $(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p"), max $(echo "$sorted" | tail -1)"
}
echo "runs: $runs"
# The server listens before the window host starts, so the first figure is when it can answer;
# the second is when the stand-in (bash, no further program) had the answer's status line.
echo "start to window host started (us): $(summary "${spawns[@]}")"
echo "start to first state answered (us): $(summary "${times[@]}")"
echo "launcher memory after 21 state and 10 page requests (last run):"
sed 's/^/  /' "$dir/mem"
