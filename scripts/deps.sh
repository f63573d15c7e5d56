#!/usr/bin/env bash
# Installs what building and testing the node need on a Debian 12 machine (run as root).
# Runs `apt-get update` once and installs only the packages that are missing, then the
# test-only npm packages from the committed lock file.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold
  libssl-dev libsodium-dev libsecp256k1-dev
  librust-blake3-dev b3sum
  librocksdb-dev
  libboost-dev libboost-system-dev
  libcurl4-openssl-dev
  libcli11-dev libspdlog-dev libfmt-dev libre2-dev
  libprotobuf-dev protobuf-compiler
  libtorrent-rasterbar-dev
  libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev
  clang-19 libclang-rt-19-dev
  python3 nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node/npm may come from outside Debian's packages on some machines; keep those.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

here=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$here/tests/interop/package-lock.json" ]]; then
  if [[ ! -d "$here/tests/interop/node_modules" ]] || \
     ! cmp -s "$here/tests/interop/package-lock.json" "$here/tests/interop/node_modules/.package-lock.json" 2>/dev/null; then
    (cd "$here/tests/interop" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
