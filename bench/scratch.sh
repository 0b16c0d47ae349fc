# Sourced by the benchmark scripts: a scratch directory in $work and the PID of a local server in
# $srv_pid, both cleaned up when the script ends.
work=$(mktemp -d)
srv_pid=""
cleanup() {
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
