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
  libsecret-1-dev
)
test_pkgs=(xvfb xauth openjdk-17-jdk-headless 7zip python3 ca-certificates curl time chromium
  gnome-keyring dbus-daemon strace minisign xdotool x11-utils openbox liblog4j2-java libxtst-dev)
run_pkgs=(xdg-utils)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  test) want+=("${test_pkgs[@]}") ;;
  run) want+=("${run_pkgs[@]}") ;;
esac

# The interface builds with Node.js 20.19 or newer and the npm that comes with it. Debian 12's own
# nodejs (18) is too old, and its separate npm package must never go over a newer nodejs's npm.
node_ok() { command -v node >/dev/null && node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)'; }
node_missing=0
node_ok || node_missing=1

missing=()
[ "$node_missing" -eq 1 ] && ! command -v node >/dev/null && missing+=(nodejs)
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
check_node() {
  if ! node_ok; then
    echo "the interface needs Node.js 20.19 or newer; this machine has $(node --version 2>/dev/null || echo none)." >&2
    echo "Install a current Node.js (its package brings npm) and run this again." >&2
    exit 1
  fi
  if ! command -v npm >/dev/null; then
    echo "npm is missing: it comes with the Node.js package; do not install Debian's npm over it." >&2
    exit 1
  fi
}
[ ${#missing[@]} -eq 0 ] && { check_node; exit 0; }

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
check_node
