#!/bin/sh
# Runs a command in a private network namespace with only the loopback interface up, so that a
# test can listen on the game's fixed ports without colliding with anything on the machine.
set -eu
PATH="$PATH:/usr/sbin:/sbin"  # ip lives there; a plain user's PATH may lack it
for tool in unshare ip node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "in_private_network: $tool is missing (run tools/install-deps)" >&2; exit 1; }
done
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
