#!/usr/bin/env bash
# The asset server against nginx serving the same files from disk with sendfile: requests per
# second and throughput over kept-alive connections (wrk), for 4 KiB and 8 MiB entries.
#   bench/asset_server.sh [build-dir] [seconds per run] [connections] [rounds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
secs=${2:-5}
conns=${3:-16}
rounds=${4:-3}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "asset_server.sh: $tool is missing (tools/install-deps)" >&2; exit 1; }
done
server="$build/bench/asset_server_bench"
[ -x "$server" ] || { echo "asset_server.sh: build the target asset_server_bench first" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

# The same bytes twice: as a pack of stored entries, and as a folder for nginx.
python3 - "$dir" <<'PY'
import os, sys, zipfile
d = sys.argv[1]
os.makedirs(f"{d}/www/resources", exist_ok=True)
files = {f"small{i}.bin": os.urandom(4096) for i in range(64)}
files.update({f"large{i}.bin": os.urandom(8 << 20) for i in range(4)})
with zipfile.ZipFile(f"{d}/resources.pack", "w", zipfile.ZIP_STORED) as z:
    for name, data in files.items():
        z.writestr(name, data)
        with open(f"{d}/www/resources/{name}", "wb") as f:
            f.write(data)
PY

ours=18392
theirs=18393
"$server" "$dir/resources.pack" "$ours" > "$dir/ours.log" 2>&1 &
pids+=($!)
mkdir -p "$dir/nginx"
# Run as root, nginx would hand its workers to "nobody", who cannot read the private folder.
user_line=""; [ "$(id -u)" = 0 ] && user_line="user root root;"
cat > "$dir/nginx/nginx.conf" <<CONF
$user_line
daemon off;
master_process on;
worker_processes auto;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$theirs;
    root $dir/www;
    add_header Cache-Control "public, max-age=31536000, immutable";
  }
}
CONF
nginx -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" &
pids+=($!)
ourPid=${pids[0]}
nginxPid=$!

for port in $ours $theirs; do
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/resources/small0.bin" && break
    sleep 0.1
  done
done
# Both must hand out the same bytes before their speed means anything.
for f in small7.bin large1.bin; do
  a=$(curl -sf "http://127.0.0.1:$ours/resources/$f" | sha256sum)
  b=$(curl -sf "http://127.0.0.1:$theirs/resources/$f" | sha256sum)
  [ "$a" = "$b" ] || { echo "asset_server.sh: $f differs between the servers" >&2; exit 1; }
done

# The processor time a server spent, in clock ticks, over all threads of the given processes.
# Requests per second swing with whatever else the machine runs; the time each request costs the
# server swings far less, so both are shown.
ticks() {
  local t=0 f
  for p in "$@"; do
    for f in /proc/"$p"/task/*/stat; do
      t=$((t + $(sed 's/.*) //' "$f" | awk '{print $12 + $13}')))
    done
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)
workers=$(pgrep -P "$nginxPid" | tr '\n' ' ')
[ -n "$workers" ] || { echo "asset_server.sh: no nginx workers found" >&2; exit 1; }

# The machine is shared: the two servers take turns, several rounds, and the median counts.
echo "wrk: 1 thread, $conns connections (4 for 8 MiB), ${secs}s per run, $rounds rounds taking" \
  "turns, median shown; $(nproc) cores shared by wrk and the server; load before: $(cut -d' ' -f1 /proc/loadavg)"
printf '%-6s %-13s %12s %12s %12s   %s\n' size server requests/s MB/s "cpu_us/req" \
  "all rounds (requests/s)"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for size in small large; do
  declare -A rps=() mbs=() cpu=()
  for round in $(seq "$rounds"); do
    for who in asset-server nginx; do
      port=$ours; [ "$who" = nginx ] && port=$theirs
      c=$conns; [ "$size" = large ] && c=4
      # shellcheck disable=SC2086 # the worker list splits into pids on purpose
      if [ "$who" = nginx ]; then before=$(ticks $workers); else before=$(ticks "$ourPid"); fi
      out=$(wrk -t1 -c"$c" -d"${secs}s" "http://127.0.0.1:$port/resources/${size}3.bin")
      if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
        echo "asset_server.sh: $who had errors:" >&2; echo "$out" >&2; exit 1
      fi
      # shellcheck disable=SC2086
      if [ "$who" = nginx ]; then after=$(ticks $workers); else after=$(ticks "$ourPid"); fi
      n=$(awk '/requests in/ {print $1}' <<<"$out")
      cpu[$who]+="$(awk -v t=$((after - before)) -v hz="$hz" -v n="$n" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}') "
      r=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
      bytes=$(awk '/Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); v=substr(v, 1, length(v)-2);
        m = u == "GB" ? 1024 : u == "MB" ? 1 : u == "KB" ? 1/1024 : 1/1048576; printf "%.1f", v * m}' <<<"$out")
      rps[$who]+="$r "
      mbs[$who]+="$bytes "
    done
  done
  label=4KiB; [ "$size" = large ] && label=8MiB
  for who in asset-server nginx; do
    printf '%-6s %-13s %12s %12s %12s   %s\n' "$label" "$who" \
      "$(tr ' ' '\n' <<<"${rps[$who]}" | sed '/^$/d' | median)" \
      "$(tr ' ' '\n' <<<"${mbs[$who]}" | sed '/^$/d' | median)" \
      "$(tr ' ' '\n' <<<"${cpu[$who]}" | sed '/^$/d' | median)" "${rps[$who]}"
  done
  # Each round's two runs are back to back, so their ratio moves less with the machine's other
  # work than either rate does.
  ratios=$(paste <(tr ' ' '\n' <<<"${rps[asset-server]}") <(tr ' ' '\n' <<<"${rps[nginx]}") |
    awk '$1 != "" && $2 > 0 {printf "%.2f\n", $1 / $2}')
  printf '%-6s asset server / nginx, same round: median %s of %s\n' "$label" \
    "$(median <<<"$ratios")" "$(tr '\n' ' ' <<<"$ratios")"
  unset rps mbs cpu
done
