#!/usr/bin/env bash
# A soak of the built launcher with a game running, against the demo game server
# (tools/game-server/run) and, on the first game port, a TLS echo server standing in for the game:
#   1. wrk for SECONDS on CONNECTIONS connections to the asset server (4 KiB and 1 MiB pack
#      entries, mixed) and, at the same time, as many to the panel page ("state" and the page);
#      the errors wrk counts (goal: none);
#   2. 2,000 connections to the asset server that each send one request with a 60,000-byte header
#      and then idle: the launcher's resident size with them and after they left (goal: under
#      64 MB, and back near its base);
#   3. a launcher started with `ulimit -n 256`, its descriptors exhausted through the page and the
#      three game ports; once the clients leave, do the page and every port serve again?
#   4. 1,000 connections at once through the first game port's tunnel to the echo server, random
#      bytes both ways: is every byte back intact?
#   5. 2,400 clients over the page and the asset server that pipeline requests and never read:
#      do normal clients still get answers, and when has the launcher let the stuck ones go?
#   6. 2,000 idle connections on every game port at once: the resident size with them and after
#      they left (goal: under 64 MB, and within 10 MB of the start);
#   7. releases one file 3,000 folders deep and of 30,000 files unpacked (lorn_bench extract):
#      how long, and how soon an unpack cancelled after 20 ms stops (goal: within a second).
# One summary line per item. Not a test; figures and goals are in bench/README.md.
#
#   bench/soak.sh [build-dir] [seconds] [connections]
#
# SOAK_ITEMS="1 4" runs those items only (7 needs lorn_bench built in build-dir); SOAK_TUNNEL_BYTES sets the bytes each tunnel connection
# carries each way (default 262144).
#
# build-dir holds a built `launcher` (default build-release). The echo server sits at 127.0.0.3
# with the game server's certificate; the launcher runs in a mount namespace of its own whose
# hosts file names 127.0.0.3 before nginx's 127.0.0.2, so 18190 reaches the echo server and
# everything else nginx.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" = --inside ]; then
  work=$2 launcher=$3 secs=$4 conns=$5 items=$6 bench=$7
  host=$LORN_GAME_HOST_NAME
  app=$work/app
  mkdir -p "$app/home"
  ln -s "$launcher" "$app/launcher"
  # The window host and the projector stand-ins: each says it is there and waits on a pipe that
  # the script opens and closes to close the window or end the game.
  cat >"$app/lorn-merva" <<'SH'
#!/bin/sh
d=$(dirname "$0")
echo "$1" > "$d/address.new" && mv "$d/address.new" "$d/address"
read -r _ < "$d/close-window"
SH
  cat >"$app/flashplayerdebugger" <<'SH'
#!/bin/sh
d=$(dirname "$0")
touch "$d/projector-started"
read -r _ < "$d/end-game"
SH
  chmod +x "$app/lorn-merva" "$app/flashplayerdebugger"
  printf '127.0.0.1 localhost\n127.0.0.3 %s\n%s %s\n' "$host" "$LORN_GAME_ADDRESS" "$host" >"$work/hosts"
  "$root/tools/game-server/make-release" "$LORN_GAME_RELEASE" --pack "$work/assets" >/dev/null

  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
  python3 "$root/bench/soak.py" echo 127.0.0.3 18190 \
    "$LORN_GAME_SERVER_DIR/certs/game.pem" "$LORN_GAME_SERVER_DIR/certs/game.key" &
  pids+=($!)

  release() { timeout 5 sh -c 'exec 3>"$0"' "$1" 2>/dev/null || true; }
  state() { curl -s --max-time 5 "${page}state" || true; }
  waitState() { # pattern, seconds
    for _ in $(seq $(($2 * 10))); do
      [[ $(state) == *$1* ]] && return 0
      sleep 0.1
    done
    echo "soak: the page never showed $1: $(state)" >&2
    return 1
  }
  start() { # descriptor limit, or nothing
    rm -f "$app/address" "$app/close-window" "$app/end-game" "$app/projector-started"
    mkfifo "$app/close-window" "$app/end-game"
    (
      [ -n "$1" ] && ulimit -n "$1"
      exec env HOME="$app/home" XDG_CACHE_HOME="$app/home/.cache" \
        unshare --mount -- sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" \
        "$app/launcher"
    ) 2>>"$work/launcher.log" &
    lpid=$!
    pids+=("$lpid")
    for _ in $(seq 200); do [ -s "$app/address" ] && break; sleep 0.05; done
    [ -s "$app/address" ] || { echo "soak: the launcher showed no page" >&2; cat "$work/launcher.log" >&2; exit 1; }
    page=$(cat "$app/address")
    origin=${page%/*/}
    waitState '"phase":"ready","connection":"online"' 60
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Origin: $origin" \
      -H 'X-Merva-Launcher: 1' "${page}play")
    [ "$code" = 202 ] || { echo "soak: Play answered $code" >&2; exit 1; }
    waitState '"phase":"running"' 30
  }
  stop() {
    release "$app/end-game"
    release "$app/close-window"
    for _ in $(seq 100); do kill -0 "$lpid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$lpid" 2>/dev/null; then
      echo "soak: the launcher was still running 10 s after its window closed; killed" >&2
      kill -9 "$lpid"
    fi
    wait "$lpid" 2>/dev/null || true
  }
  alive() { kill -0 "$lpid" 2>/dev/null && [[ $(state) == *'"phase"'* ]] && echo yes || echo no; }
  kb() { grep -E "^$1:" "/proc/$lpid/status" | awk '{print $2}'; }
  verdict() { if "$@"; then echo met; else echo MISSED; fi; }

  want() { [[ " $items " == *" $1 "* ]]; }

  if want 1 || want 2 || want 4 || want 5 || want 6; then
    start ""
    echo "soak: launcher $lpid, page $page, game running; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
  fi

  # --- 1. wrk on the asset server and the page at once ---
  if want 1; then
  prefix=/${page#http://*/}
  # A wrk script that asks for the given paths in turn.
  rotation() {
    local file=$1 list="" p
    shift
    for p in "$@"; do list+="\"$p\", "; done
    cat >"$file" <<LUA
local paths = {${list}}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[n % #paths + 1])
end
LUA
  }
  rotation "$work/asset.lua" $(printf '/resources/small/%03d.bin ' $(seq 0 63)) \
    $(printf '/resources/large/%d.bin ' $(seq 0 3))
  rotation "$work/page.lua" "${prefix}state" "${prefix}"
  echo 5 >"/proc/$lpid/clear_refs"
  wrk -t1 -c"$conns" -d"${secs}s" --timeout 10s -s "$work/asset.lua" http://127.0.0.1:18192 >"$work/wrk-asset" 2>&1 &
  a=$!
  wrk -t1 -c"$conns" -d"${secs}s" --timeout 10s -s "$work/page.lua" "${page%/*/}" >"$work/wrk-page" 2>&1 &
  b=$!
  wait "$a" "$b" || true
  errors() { # socket errors and answers other than 2xx/3xx
    awk '/Socket errors/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } /Non-2xx/ { n += $5 }
         END { print n + 0 }' "$1"
  }
  requests() { awk '/requests in/ {print $1}' "$1"; }
  rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
  ea=$(errors "$work/wrk-asset") ep=$(errors "$work/wrk-page")
  echo "soak 1 wrk ${secs}s x $conns connections each: asset server $(requests "$work/wrk-asset") requests" \
    "($(rate "$work/wrk-asset")/s) $ea errors; page $(requests "$work/wrk-page") requests" \
    "($(rate "$work/wrk-page")/s) $ep errors; launcher peak $(($(kb VmHWM) / 1024)) MB; alive $(alive)" \
    "-> goal 0 errors: $(verdict test $((ea + ep)) = 0)"
  grep -hE 'Socket errors|Non-2xx' "$work/wrk-asset" "$work/wrk-page" | sed 's/^/  /' || true
  fi

  # --- 2. 2,000 idle connections, each after one request with a 60,000-byte header ---
  if want 2; then
  line=$(python3 "$root/bench/soak.py" idle "$lpid" 18192 /resources/small/001.bin 2000 60000)
  eval "$(tr ' ' '\n' <<<"$line" | grep -E '^[a-z_0-9]+=[0-9]+$')"
  echo "soak 2 idle 2000 x 60,000-byte headers: resident $((base_kb / 1024)) MB before," \
    "$((with_kb / 1024)) MB with them (peak $((peak_kb / 1024)) MB), $((after_kb / 1024)) MB after;" \
    "$answered answered, $failed failed, $open_after_1s still open after 1 s; alive $(alive)" \
    "-> goal under 64 MB: $(verdict test "$peak_kb" -lt 65536), back near base (+8 MB):" \
    "$(verdict test $((after_kb - base_kb)) -lt 8192)"
  fi

  # --- 4. 1,000 tunnels at once, random bytes both ways ---
  if want 4; then
  line=$(python3 "$root/bench/soak.py" tunnels 18190 1000 "${SOAK_TUNNEL_BYTES:-262144}")
  intact=$(sed -E 's/.*intact=([0-9]+).*/\1/' <<<"$line")
  echo "soak 4 tunnels: $line; alive $(alive) -> goal every byte intact: $(verdict test "$intact" = 1000)"
  # What the launcher said about tunnels that failed, without its time stamps.
  grep -E 'Server 18190' "$work/launcher.log" | cut -d' ' -f3- | sort | uniq -c | sort -rn | head -5 |
    sed 's/^/  launcher: /' || true
  fi
  # --- 5. slow readers ---
  if want 5; then
  line=$(python3 "$root/bench/soak.py" slow "$lpid" "$page" 2400 45)
  eval "$(tr ' ' '\n' <<<"$line" | grep -E '^[a-z_0-9]+=[0-9]+$')"
  echo "soak 5 slow readers: $line; alive $(alive)" \
    "-> goal normal clients served throughout: $(verdict test "$served" = "$tried")"
  fi

  # --- 6. 2,000 idle connections on every game port ---
  if want 6; then
  line=$(python3 "$root/bench/soak.py" crowd "$lpid" 2000)
  eval "$(tr ' ' '\n' <<<"$line" | grep -E '^[a-z_0-9]+=[0-9]+$')"
  echo "soak 6 idle crowd 2000 per game port: resident $((base_kb / 1024)) MB before," \
    "$((with_kb / 1024)) MB with them (peak $((peak_kb / 1024)) MB), $((after_kb / 1024)) MB after; $line;" \
    "alive $(alive) -> goal under 64 MB: $(verdict test "$peak_kb" -lt 65536), back within 10 MB:" \
    "$(verdict test $((after_kb - base_kb)) -lt 10240)"
  grep -E 'tunnels open' "$work/launcher.log" | cut -d' ' -f3- | head -4 | sed 's/^/  launcher: /' || true
  fi
  if want 1 || want 2 || want 4 || want 5 || want 6; then stop; fi

  # --- 3. descriptor exhaustion under ulimit -n 256 ---
  if want 3; then
  start 256
  line=$(python3 "$root/bench/soak.py" exhaust "$lpid" "$page" 600 3)
  served=yes
  for k in page 18190 18191 18192; do [[ $line == *" $k=dead"* ]] && served=no; done
  echo "soak 3 exhaustion, ulimit -n 256: $line; alive $(alive)" \
    "-> goal page and all game ports serve again: $(verdict test $served = yes)"
  stop
  fi
  echo "soak: accept errors logged by the launchers: $(grep -c 'Accept error' "$work/launcher.log" || true)"

  # --- 7. deep and wide releases ---
  if want 7; then
  python3 "$root/bench/soak.py" archives "$work"
  for a in deep wide; do
    full=$("$bench" extract "$work/$a.zip" "$work/$a-full" Merva-Online/launcher 0)
    cut=$("$bench" extract "$work/$a.zip" "$work/$a-cut" Merva-Online/launcher 20)
    stopped=$(sed -E 's/.*stopped_ms=([0-9.-]+).*/\1/' <<<"$cut")
    echo "soak 7 $a release ($(stat -c %s "$work/$a.zip") bytes): $full; cancelled: $cut" \
      "-> goal done or stopped within a second of the cancel: $(verdict awk -v t="$stopped" 'BEGIN { exit !(t < 1000) }')"
    rm -rf "$work/$a-full" "$work/$a-cut"
  done
  fi
  exit 0
fi

build=$(cd "${1:-$root/build-release}" && pwd)
secs=${2:-60}
conns=${3:-256}
for tool in wrk python3 curl unshare timeout; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing (tools/install-deps)" >&2; exit 1; }
done
[ -x "$build/launcher" ] || { echo "soak.sh: build the target launcher in $build first" >&2; exit 1; }
items=${SOAK_ITEMS:-1 2 3 4 5 6 7}
if [[ " $items " == *" 7 "* ]] && [ ! -x "$build/bench/lorn_bench" ]; then
  echo "soak.sh: item 7 needs the target lorn_bench built in $build" >&2
  exit 1
fi
work=$(mktemp -d "${LORN_BENCH_DIR:-/var/tmp}/lorn-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The pack: 64 entries of 4 KiB and 4 of 1 MiB, random bytes.
python3 - "$work/assets" <<'PY'
import os, sys
d = sys.argv[1]
for folder, count, size, name in (("small", 64, 4096, "%03d.bin"), ("large", 4, 1 << 20, "%d.bin")):
    os.makedirs(f"{d}/{folder}", exist_ok=True)
    for i in range(count):
        with open(f"{d}/{folder}/{name % i}", "wb") as f:
            f.write(os.urandom(size))
PY
"$root/tools/game-server/run" -- "$root/bench/soak.sh" --inside "$work" "$build/launcher" "$secs" \
  "$conns" "$items" "$build/bench/lorn_bench"
