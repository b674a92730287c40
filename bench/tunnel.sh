#!/usr/bin/env bash
# The server tunnel against stunnel in client mode, side by side in front of the same TLS server
# (tunnel_bench server: blocking OpenSSL, TLS 1.3, a throw-away CA that both clients verify, the
# certificate checked for the address 127.0.0.1). Both run with default settings and one process
# each; rounds alternate between them so that a busy moment of the machine hits both alike.
# Measures bulk throughput each way, 64-byte round-trip latency and connection set-up.
# Runs inside a private network namespace, so its ports never collide with anything.
#   bench/tunnel.sh [build-dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}
bytes=${TUNNEL_BENCH_BYTES:-1073741824}
trips=${TUNNEL_BENCH_TRIPS:-20000}
connects=${TUNNEL_BENCH_CONNECTS:-300}

if [ -z "${TUNNEL_BENCH_INSIDE:-}" ]; then
  for tool in stunnel4 unshare ip cmake; do
    command -v "$tool" >/dev/null || { echo "tunnel.sh: $tool is missing (tools/install-deps)" >&2; exit 1; }
  done
  cmake --build "$build" --target tunnel_bench >/dev/null
  exec unshare -rn env TUNNEL_BENCH_INSIDE=1 "$0" "$build" "$rounds"
fi

ip link set lo up
bench=$build/bench/tunnel_bench
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

waitFor() {  # a file, or a listening port
  for _ in $(seq 200); do
    if [[ $1 == /* ]]; then [ -s "$1" ] && return 0
    else (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; fi
    sleep 0.05
  done
  echo "tunnel.sh: $1 did not come up" >&2
  exit 1
}

"$bench" server "$dir" & pids+=($!)
waitFor "$dir/port"
server=$(cat "$dir/port")

mkdir "$dir/certs"
SSL_CERT_FILE=$dir/ca.pem SSL_CERT_DIR=$dir/certs "$bench" tunnel 18190 127.0.0.1 "$server" &
pids+=($!)
ours=$!

cat > "$dir/stunnel.conf" <<CONF
foreground = yes
pid =
[game]
client = yes
accept = 127.0.0.1:18290
connect = 127.0.0.1:$server
verifyChain = yes
CAfile = $dir/ca.pem
checkIP = 127.0.0.1
sslVersionMin = TLSv1.2
CONF
stunnel4 "$dir/stunnel.conf" 2>"$dir/stunnel.log" & pids+=($!)
theirs=$!
waitFor 18190
waitFor 18290

echo "tunnel bench: $(nproc) cores, $((bytes / 1048576)) MiB per bulk run, $trips round trips, $connects connections, $rounds rounds"
printf '%-8s %-5s %12s %12s %14s %14s %14s\n' who round up_MBps down_MBps rtt_med_us rtt_p99_us setup_med_us
for r in $(seq "$rounds"); do
  for who in tunnel stunnel; do
    port=18190; pid=$ours
    [ "$who" = stunnel ] && { port=18290; pid=$theirs; }
    up=$("$bench" client "$port" upload "$bytes" | sed 's/.*=//')
    down=$("$bench" client "$port" download "$bytes" | sed 's/.*=//')
    read -r _ rtt p99 < <("$bench" client "$port" pingpong "$trips" | sed 's/[a-z0-9_]*=//g')
    read -r _ setup _ < <("$bench" client "$port" connect "$connects" | sed 's/[a-z0-9_]*=//g')
    printf '%-8s %-5s %12s %12s %14s %14s %14s\n' "$who" "$r" "$up" "$down" "$rtt" "$p99" "$setup"
  done
done
for who in tunnel stunnel; do
  pid=$ours; [ "$who" = stunnel ] && pid=$theirs
  echo "$who: $(grep -E '^VmHWM' "/proc/$pid/status" | tr -s ' \t' ' ') peak resident"
done
