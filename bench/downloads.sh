#!/usr/bin/env bash
# Release downloads and the pack's local checks, each side by side with a yardstick, in one run:
#   1. a verified download (getRelease + verified copy into a new file) of a large release file
#      over HTTPS from nginx at 127.0.0.2 (the game server of tools/game-server/run), against
#      `curl -o file` followed by `sha256sum file`, and against `curl -o /dev/null`; `curl -o file`
#      alone shows what writing the file costs on this disk;
#   2. the pack test (length, then SHA-256 of the whole file) against `openssl dgst -sha256 file`
#      and `sha256sum file`;
#   3. indexAssetPack on a pack of 100 000 stored entries (time and peak memory), against
#      `unzip -Z1` listing the same archive;
#   4. the same download through a TCP relay that resets the connection once, half-way (the
#      resumed download: time and bytes fetched), against the uncut download through the same
#      relay (today's verified copy, and the resumable one), and curl: uncut, and resuming the
#      cut one by itself (`--retry --retry-all-errors -C -`), then sha256sum.
#   5. the pack update built from an older pack plus ranges (buildPackDelta, falling back to the
#      full download as the update does) for a pack of 100 000 stored entries and about the size
#      given, once with 1 % of the entries changed and once with every one changed, against the
#      full verified download of the same pack; nginx's access log counts the bytes each fetched.
#      Not among the default parts: LORN_BENCH_PARTS=5 runs it alone; LORN_BENCH_RATE=400mbit
#      shapes the server's line to that rate (tc's token bucket), as a player's line is.
# Rounds alternate the contenders, so a busy moment of the machine hits all of them alike.
#
#   bench/downloads.sh [build-dir] [size-MiB] [rounds] [other-lorn_bench]
#
# other-lorn_bench, when given, is another build of the bench tool (say, of the code before a
# change); it then runs in every round of every part too, as "other".
# LORN_BENCH_PARTS picks parts (default "1 2 3 4"; "2 3" skips the downloads and their server).
#
# build-dir is a release build with the target lorn_bench (default build-release:
# `cmake --preset release && cmake --build build-release --target lorn_bench`). The files go to
# $LORN_BENCH_DIR (default /var/tmp), about twice the size plus 20 MB, and are removed afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" = --inside ]; then
  # Inside the game server's namespace: $2 work folder, $3 lorn_bench, $4 size in bytes, $5 rounds,
  # $6 the other lorn_bench or nothing.
  work=$2 bench=$3 size=$4 rounds=$5 other=${6:-}
  digest=$(cat "$work/digest")
  url="https://$LORN_GAME_HOST_NAME/launcher/blob.pack"
  ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
  for r in $(seq "$rounds"); do
    rm -f "$work/out.ours" "$work/out.curl"
    t0=$EPOCHREALTIME
    "$bench" download "$url" "$size" "$digest" "$work/out.ours" >"$work/ours.txt"
    t1=$EPOCHREALTIME
    echo "ours $(ms "$t0" "$t1") $(cat "$work/ours.txt")"
    rm -f "$work/out.ours"

    if [ -n "$other" ]; then
      t0=$EPOCHREALTIME
      "$other" download "$url" "$size" "$digest" "$work/out.ours" >"$work/other.txt"
      t1=$EPOCHREALTIME
      echo "other $(ms "$t0" "$t1") $(cat "$work/other.txt")"
      rm -f "$work/out.ours"
    fi

    t0=$EPOCHREALTIME
    curl -sS -o "$work/out.curl" "$url"
    got=$(sha256sum "$work/out.curl" | cut -d' ' -f1)
    t1=$EPOCHREALTIME
    [ "$got" = "$digest" ] || { echo "curl + sha256sum: wrong digest" >&2; exit 1; }
    echo "curl_sha256sum $(ms "$t0" "$t1")"
    rm -f "$work/out.curl"

    t0=$EPOCHREALTIME
    curl -sS -o "$work/out.curl" "$url"
    t1=$EPOCHREALTIME
    echo "curl_file $(ms "$t0" "$t1")"
    rm -f "$work/out.curl"

    t0=$EPOCHREALTIME
    curl -sS -o /dev/null "$url"
    t1=$EPOCHREALTIME
    echo "curl_null $(ms "$t0" "$t1")"
  done
  # nginx's view of the protocols used (ours, then curl's two).
  awk '/blob.pack/ { print "protocol " $9 }' "$LORN_GAME_LOGS/access.log" | sort | uniq -c >&2
  exit 0
fi

if [ "${1:-}" = --inside-cut ]; then
  # Part 4, inside the game server's namespace; arguments as for --inside.
  work=$2 bench=$3 size=$4 rounds=$5
  digest=$(cat "$work/digest")
  url="https://$LORN_GAME_HOST_NAME:9443/launcher/blob.pack"
  ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
  # Starts the relay in front of nginx's 443, cutting after $1 bytes (0: never).
  relay_pid=""
  relay_start() {
    "$bench" relay 9443 443 "$1" >"$work/relay.txt" &
    relay_pid=$!
    for _ in $(seq 200); do grep -q '^relay ready' "$work/relay.txt" 2>/dev/null && return 0; sleep 0.05; done
    echo "downloads.sh: the relay did not start" >&2
    exit 1
  }
  # Stops it and prints "cut=... bytes=..." for the run behind it.
  relay_stop() {
    kill -TERM "$relay_pid"
    wait "$relay_pid"
    sed -n 's/^relay connections=\([0-9]*\) cut=\([a-z]*\) bytes_to_clients=\([0-9]*\)/connections=\1 cut=\2 bytes=\3/p' "$work/relay.txt"
  }
  trap '[ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true' EXIT
  for r in $(seq "$rounds"); do
    # name, cut, command...
    for contender in "today_uncut 0 download" "resume_uncut 0 resume" "resume_cut $((size / 2)) resume"; do
      set -- $contender
      rm -f "$work/out.ours"
      relay_start "$2"
      t0=$EPOCHREALTIME
      "$bench" "$3" "$url" "$size" "$digest" "$work/out.ours" >"$work/ours.txt" || echo "$1 FAILED" >&2
      t1=$EPOCHREALTIME
      echo "$1 $(ms "$t0" "$t1") $(relay_stop) $(cat "$work/ours.txt")"
      rm -f "$work/out.ours"
    done

    relay_start 0
    t0=$EPOCHREALTIME
    curl -sS -o "$work/out.curl" "$url"
    got=$(sha256sum "$work/out.curl" | cut -d' ' -f1)
    t1=$EPOCHREALTIME
    [ "$got" = "$digest" ] || { echo "curl + sha256sum: wrong digest" >&2; exit 1; }
    echo "curl_uncut $(ms "$t0" "$t1") $(relay_stop)"
    rm -f "$work/out.curl"

    relay_start $((size / 2))
    t0=$EPOCHREALTIME
    curl -sS --retry 5 --retry-delay 1 --retry-all-errors -C - -o "$work/out.curl" "$url" 2>"$work/curl.err" ||
      echo "curl_cut: $(tail -1 "$work/curl.err")" >&2
    got=$(sha256sum "$work/out.curl" 2>/dev/null | cut -d' ' -f1)
    t1=$EPOCHREALTIME
    verdict=ok
    [ "$got" = "$digest" ] || verdict=wrong_digest
    echo "curl_cut $(ms "$t0" "$t1") $(relay_stop) verdict=$verdict"
    rm -f "$work/out.curl"
  done
  exit 0
fi

if [ "${1:-}" = --inside-delta ]; then
  # Inside the game server's namespace: $2 work folder, $3 lorn_bench, $4 rounds.
  work=$2 bench=$3 rounds=$4
  # A player's line rather than the loopback's gigabyte a second: the namespace's own loopback
  # shaped to LORN_BENCH_RATE (tc's units, "400mbit") by a token bucket, for every contender alike.
  if [ -n "${LORN_BENCH_RATE:-}" ]; then
    tc qdisc replace dev lo root tbf rate "$LORN_BENCH_RATE" burst 512kb latency 200ms
    echo "== loopback shaped to $LORN_BENCH_RATE"
  fi
  base="https://$LORN_GAME_HOST_NAME/launcher"
  log=$LORN_GAME_LOGS/access.log
  ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
  # Body bytes nginx sent since line $1 of its log ("... \"GET /path HTTP/2.0\" status bytes ...").
  sent() { awk -v from="$1" 'NR > from { s += $8 } END { printf "%d", s }' "$log"; }
  lines() { wc -l <"$log"; }
  for r in $(seq "$rounds"); do
    for name in one all; do
      size=$(stat -c %s "$work/release/$name.pack")
      digest=$(cat "$work/$name.digest")
      rm -f "$work/out.pack"
      from=$(lines)
      t0=$EPOCHREALTIME
      "$bench" delta "$base/$name.pack" "$size" "$digest" "$work/old.pack" "$work/out.pack" \
        >"$work/delta-run.txt"
      t1=$EPOCHREALTIME
      sleep 0.2  # nginx writes the line once the request is done
      echo "delta_$name $(ms "$t0" "$t1") $(sent "$from") $(cat "$work/delta-run.txt")"
      rm -f "$work/out.pack"
      from=$(lines)
      t0=$EPOCHREALTIME
      "$bench" download "$base/$name.pack" "$size" "$digest" "$work/out.pack" >"$work/full.txt"
      t1=$EPOCHREALTIME
      sleep 0.2
      echo "full_$name $(ms "$t0" "$t1") $(sent "$from") $(cat "$work/full.txt")"
      rm -f "$work/out.pack"
    done
  done
  exit 0
fi

build=$(cd "${1:-$root/build-release}" && pwd)
size_mib=${2:-1024}
rounds=${3:-3}
other=""
if [ -n "${4:-}" ]; then
  other=$(realpath "$4")
  [ -x "$other" ] || { echo "downloads.sh: $4 is not a program" >&2; exit 1; }
fi
bench=$build/bench/lorn_bench
[ -x "$bench" ] || { echo "downloads.sh: build the target lorn_bench in $build first" >&2; exit 1; }
grep -q '^CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" ||
  echo "downloads.sh: warning: $build is not a Release build" >&2
parts=${LORN_BENCH_PARTS:-1 2 3 4}
has_part() { [[ " $parts " == *" $1 "* ]]; }
for tool in curl sha256sum openssl unzip python3; do
  command -v "$tool" >/dev/null || { echo "downloads.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${LORN_BENCH_DIR:-/var/tmp}/lorn-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/release"
size=$((size_mib << 20))
head -c "$size" /dev/urandom >"$work/release/blob.pack"
sha256sum "$work/release/blob.pack" | cut -d' ' -f1 >"$work/digest"
digest=$(cat "$work/digest")

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); file ${size_mib} MiB; $rounds rounds"
echo "== nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(curl --version | head -1 | cut -d' ' -f1-2), $(sha256sum --version | head -1), $(openssl version | cut -d' ' -f1-2)"
: >"$work/downloads.txt"
if has_part 1; then
  echo "== 1. verified download over HTTPS from nginx (wall ms, process start included)"
  "$root/tools/game-server/run" --release "$work/release" -- \
    "${BASH_SOURCE[0]}" --inside "$work" "$bench" "$size" "$rounds" "$other" | tee "$work/downloads.txt"
fi

: >"$work/cut.txt"
if has_part 4; then
  echo "== 4. download reset once half-way by a relay, resumed; uncut through the same relay (wall ms)"
  "$root/tools/game-server/run" --release "$work/release" -- \
    "${BASH_SOURCE[0]}" --inside-cut "$work" "$bench" "$size" "$rounds" | tee "$work/cut.txt"
fi

# One timed run, as "<name> <ms>": wall time including process start.
timed() {
  local name=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" >/dev/null
  t1=$EPOCHREALTIME
  awk -v n="$name" -v a="$t0" -v b="$t1" 'BEGIN { printf "%s %.0f\n", n, (b - a) * 1000 }'
}

: >"$work/packtest.txt"
if has_part 2; then
  echo "== 2. pack test on the same file (warm page cache; wall ms)"
  cat "$work/release/blob.pack" >/dev/null
  for r in $(seq "$rounds"); do
    timed ours "$bench" packtest "$work/release/blob.pack" "$digest" "$size"
    [ -z "$other" ] || timed other "$other" packtest "$work/release/blob.pack" "$digest" "$size"
    timed openssl openssl dgst -sha256 "$work/release/blob.pack"
    timed sha256sum sha256sum "$work/release/blob.pack"
  done | tee "$work/packtest.txt"
fi

: >"$work/index.txt"
if has_part 3; then
  echo "== 3. indexAssetPack on a pack of 100 000 stored entries"
  python3 - "$work/many.pack" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(100000):
        info = zipfile.ZipInfo(f"assets/d{i // 1000:03d}/file{i:06d}.bin", (2020, 1, 1, 0, 0, 0))
        z.writestr(info, i.to_bytes(4, "little") * 4)
PY
  ls -l "$work/many.pack" | awk '{ print "pack size " $5 " bytes" }'
  for r in $(seq "$rounds"); do
    echo "ours $("$bench" index "$work/many.pack")"
    [ -z "$other" ] || echo "other $("$other" index "$work/many.pack")"
    timed unzip unzip -Z1 "$work/many.pack"
  done | tee "$work/index.txt"
fi

: >"$work/delta.txt"
if has_part 5; then
  echo "== 5. pack built from an older one plus ranges, against the full download (wall ms, bytes)"
  python3 - "$work" "$size" <<'PY'
import os, random, sys, zipfile
work, total = sys.argv[1], int(sys.argv[2])
n = 100000
each = max(1, total // n)
def write(path, changed):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(n):
            info = zipfile.ZipInfo(f"assets/d{i // 1000:03d}/file{i:06d}.bin", (2020, 1, 1, 0, 0, 0))
            # A changed entry is 16 bytes longer, so that every entry after it moves.
            if changed(i):
                data = random.Random(n + i).randbytes(each + 16)
            else:
                data = random.Random(i).randbytes(each)
            z.writestr(info, data)
write(os.path.join(work, "old.pack"), lambda i: False)
write(os.path.join(work, "release", "one.pack"), lambda i: i % 100 == 50)
write(os.path.join(work, "release", "all.pack"), lambda i: True)
PY
  for name in one all; do
    sha256sum "$work/release/$name.pack" | cut -d' ' -f1 >"$work/$name.digest"
  done
  ls -l "$work/old.pack" | awk '{ print "older pack " $5 " bytes" }'
  "$root/tools/game-server/run" --release "$work/release" -- \
    "${BASH_SOURCE[0]}" --inside-delta "$work" "$bench" "$rounds" | tee "$work/delta.txt"
fi

echo "== summary (medians over $rounds rounds; load now $(cut -d' ' -f1-3 /proc/loadavg))"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
if has_part 1; then
  ours=$(awk '$1 == "ours" { print $2 }' "$work/downloads.txt" | median)
  cs=$(awk '$1 == "curl_sha256sum" { print $2 }' "$work/downloads.txt" | median)
  cn=$(awk '$1 == "curl_null" { print $2 }' "$work/downloads.txt" | median)
  cf=$(awk '$1 == "curl_file" { print $2 }' "$work/downloads.txt" | median)
  awk -v o="$ours" -v s="$cs" -v n="$cn" -v f="$cf" -v m="$size_mib" 'BEGIN {
    printf "verified download %d ms (%.0f MiB/s)\n", o, m * 1000 / o
    printf "curl -o file + sha256sum %d ms (ours %.2fx its time)\n", s, o / s
    printf "curl -o /dev/null %d ms (ours %+.0f%%)\n", n, (o / n - 1) * 100
    printf "curl -o file alone %d ms (ours %+.0f%%)\n", f, (o / f - 1) * 100 }'
  if [ -n "$other" ]; then
    ot=$(awk '$1 == "other" { print $2 }' "$work/downloads.txt" | median)
    awk -v o="$ours" -v t="$ot" 'BEGIN { printf "other build, verified download %d ms (ours %.2fx its time)\n", t, o / t }'
  fi
fi
if has_part 4; then
  for name in today_uncut resume_uncut resume_cut curl_uncut curl_cut; do
    t=$(awk -v n="$name" '$1 == n { print $2 }' "$work/cut.txt" | median)
    b=$(awk -v n="$name" '$1 == n { sub("bytes=", "", $5); print $5 }' "$work/cut.txt" | median)
    awk -v n="$name" -v t="$t" -v b="$b" -v s="$size" 'BEGIN {
      printf "%s %d ms, fetched %.4f x the file (%.3f GiB)\n", n, t, b / s, b / 1073741824 }'
  done
fi
if has_part 2; then
  pt=$(awk '$1 == "ours" { print $2 }' "$work/packtest.txt" | median)
  os=$(awk '$1 == "openssl" { print $2 }' "$work/packtest.txt" | median)
  ss=$(awk '$1 == "sha256sum" { print $2 }' "$work/packtest.txt" | median)
  awk -v p="$pt" -v o="$os" -v s="$ss" 'BEGIN {
    printf "pack test %d ms; openssl dgst -sha256 %d ms (ours %.2fx its time); sha256sum %d ms (ours %.2fx)\n", p, o, p / o, s, p / s }'
  if [ -n "$other" ]; then
    po=$(awk '$1 == "other" { print $2 }' "$work/packtest.txt" | median)
    awk -v p="$po" -v o="$os" 'BEGIN { printf "other build, pack test %d ms (%.2fx openssl'"'"'s time)\n", p, p / o }'
  fi
fi
if has_part 3; then
  seconds() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
  io=$(awk '$1 == "ours"' "$work/index.txt" | seconds | median)
  im=$(awk '$1 == "ours"' "$work/index.txt" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' | median)
  uz=$(awk '$1 == "unzip" { print $2 }' "$work/index.txt" | median)
  awk -v i="$io" -v m="$im" -v u="$uz" 'BEGIN {
    printf "indexAssetPack %.0f ms in the process, peak RSS %.1f MiB; unzip -Z1 %d ms with process start\n", i * 1000, m / 1024, u }'
  if [ -n "$other" ]; then
    ix=$(awk '$1 == "other"' "$work/index.txt" | seconds | median)
    awk -v i="$io" -v x="$ix" 'BEGIN { printf "other build, indexAssetPack %.0f ms (ours %.2fx its time)\n", x * 1000, i / x }'
  fi
fi
if has_part 5; then
  # The changed entries' bytes and those of the directory and end records, from the packs.
  python3 - "$work" >"$work/delta-need.txt" <<'PY'
import os, sys, zipfile
work = sys.argv[1]
old = {i.filename: i.CRC for i in zipfile.ZipFile(os.path.join(work, "old.pack")).infolist()}
for name in ("one", "all"):
    path = os.path.join(work, "release", name + ".pack")
    entries = zipfile.ZipFile(path).infolist()
    changed = sum(i.file_size for i in entries if old.get(i.filename) != i.CRC)
    end = max(i.header_offset + 30 + len(i.filename.encode()) + i.file_size for i in entries)
    print(name, changed, os.path.getsize(path) - end)
PY
  for name in one all; do
    dt=$(awk -v n="delta_$name" '$1 == n { print $2 }' "$work/delta.txt" | median)
    db=$(awk -v n="delta_$name" '$1 == n { print $3 }' "$work/delta.txt" | median)
    ft=$(awk -v n="full_$name" '$1 == n { print $2 }' "$work/delta.txt" | median)
    fb=$(awk -v n="full_$name" '$1 == n { print $3 }' "$work/delta.txt" | median)
    read -r _ changed directory < <(grep "^$name " "$work/delta-need.txt")
    awk -v n="$name" -v dt="$dt" -v db="$db" -v ft="$ft" -v fb="$fb" -v c="$changed" \
      -v d="$directory" 'BEGIN {
      printf "%s changed: delta %d ms, %d bytes fetched (%.2fx the changed %d + directory and end %d); full download %d ms, %d bytes; delta %.2fx its time\n", n, dt, db, db / (c + d), c, d, ft, fb, dt / ft }'
  done
fi
