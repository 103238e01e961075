#!/bin/sh
# Runs the ship test's inner part in network and mount namespaces of its own, entered by the
# caller with `unshare --net --mount --propagation private`: only a loopback interface, an
# /etc/hosts that sends the AIS stream host to loopback, and a Secret Service on a private bus.
#   netns.sh <program> <folder for logs and files> [inner script, by default inner.mjs]
# Processes are stopped by their PID; the namespaces end with their last process. POSIX sh.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
program=$1
dir=$2
inner=${3:-$here/inner.mjs}

ip link set lo up || exit 1
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 stream.aisstream.io\n' >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts || exit 1

. "$root/host/tests/secret_service/secret-env.sh"
secret_env_start || exit 1
node_pid=
stop_all() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  secret_env_stop
}
trap 'stop_all' EXIT
trap 'exit 143' TERM INT

# No accessibility bus answers on the private bus; the toolkit need not look for one.
NO_AT_BRIDGE=1 node "$inner" "$program" "$dir" &
node_pid=$!
wait "$node_pid"
rc=$?
node_pid=
exit "$rc"
