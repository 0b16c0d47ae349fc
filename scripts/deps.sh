#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the launcher need, only those that are missing.
# Usage: scripts/deps.sh [build|test|run]
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev
  zlib1g-dev libzstd-dev libbz2-dev liblzma-dev libbrotli-dev libarchive-dev
  libspdlog-dev libfmt-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
)
test_pkgs=(xvfb xauth openjdk-17-jdk-headless 7zip python3 ca-certificates curl time strace)
run_pkgs=(xdg-utils)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  test) want+=("${test_pkgs[@]}") ;;
  run) want+=("${run_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
