#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need.
# Idempotent: packages already present are skipped, and apt is not touched when
# nothing is missing. This is the one place that lists them.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache make pkg-config
  python3 python3-dev python3-venv python3-pip
  python3-pytest python3-pytest-asyncio python3-pytest-timeout python3-jsonschema
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libsimdjson-dev
  clang-19 libclang-rt-19-dev
  nginx-light wrk
  python3-aiohttp python3-httpx
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
