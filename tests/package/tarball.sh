#!/usr/bin/env bash
# The Linux tarball as a player gets it: unpacked into a fresh folder it holds what it should and
# nothing of the tests, its desktop entry is valid, and, published with lorn-release, its launcher
# plays the headless demo round against the demo game server with nothing of the build beside it
# but the projector, which the publisher adds.
#   tests/package/tarball.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
fail() { echo "tarball: $*" >&2; exit 1; }
for tool in cpack desktop-file-validate node; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lorn-tarball.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G TGZ -B "$work/package" >/dev/null) || fail "cpack failed"
tarballs=("$work"/package/lorn-merva-*-linux-*.tar.gz)
[ ${#tarballs[@]} = 1 ] && [ -f "${tarballs[0]}" ] || fail "no tarball in $work/package"
mkdir "$work/unpacked"
tar -xzf "${tarballs[0]}" -C "$work/unpacked"
top="$work/unpacked/Merva-Online"

# Exactly these files, the programs executable, and no test stand-in.
expected="launcher
lorn-merva
resources.pack
share/applications/lorn-merva.desktop"
for px in 16 24 32 48 64 128 256; do expected+=$'\n'"share/icons/hicolor/${px}x${px}/apps/lorn-merva.png"; done
got=$(cd "$top" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ] || fail "unexpected contents:"$'\n'"$got"
[ "$(ls "$work/unpacked")" = "Merva-Online" ] || fail "more than Merva-Online at the top"
for program in launcher lorn-merva; do
  [ -x "$top/$program" ] || fail "$program is not executable"
  # Every library it needs is one the system has (README lists the packages).
  if ldd "$top/$program" | grep -q 'not found'; then fail "$program needs a library the system lacks"; fi
done
desktop-file-validate "$top/share/applications/lorn-merva.desktop" || fail "invalid desktop entry"
grep -qx 'StartupWMClass=lorn-merva' "$top/share/applications/lorn-merva.desktop" ||
  fail "the desktop entry does not name the window host's class"
for px in 16 256; do
  size=$(python3 -c 'import struct, sys; print("%d x %d" % struct.unpack(">II", open(sys.argv[1], "rb").read(24)[16:24]))' \
    "$top/share/icons/hicolor/${px}x${px}/apps/lorn-merva.png")
  [ "$size" = "$px x $px" ] || fail "the ${px} px icon is $size"
done

# Published as a release (the unpacked folder as it is), then played from: the projector is added
# afterwards, as a publisher adds Flash Player beside the launcher.
release="$work/release"
"$build/lorn-release" pack "$root/tools/game-server/demo-assets" "$release" >/dev/null
"$build/lorn-release" client "$work/unpacked" "$release" >/dev/null
cp "$build/flashplayerdebugger" "$top/flashplayerdebugger"
"$root/tools/game-server/run" --release "$release" --www "$build/game-www" -- \
  node "$root/tools/demo-headless.mjs" "$top" "$work/shots" || fail "the demo round failed"
echo "tarball: $(basename "${tarballs[0]}") unpacked, checked and played a round"
