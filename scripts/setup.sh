#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and
# builds. Safe to run again. Usage: scripts/setup.sh [build-dir] [sanitize-list] [target...]
#   build-dir      defaults to build
#   sanitize-list  empty (the default): the Release build that people run and install;
#                  "address,undefined" or "thread": a Debug build under those sanitizers, which
#                  scripts/test.sh makes in folders of its own
#   target...      build only these targets (default: everything)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
sanitize=${2-}
targets=("${@:3}")

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$root/scripts/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$root"
type=Release
[ -n "$sanitize" ] && type=Debug
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DLARKSPIRE_SANITIZE="$sanitize" \
  -DLARKSPIRE_WERROR="${LARKSPIRE_WERROR:-OFF}" >/dev/null
jobs=()
[ -n "${LARKSPIRE_JOBS:-}" ] && jobs=(-j "$LARKSPIRE_JOBS")
if ((${#targets[@]})); then
  cmake --build "$build" "${jobs[@]}" --target "${targets[@]}"
else
  cmake --build "$build" "${jobs[@]}"
fi
