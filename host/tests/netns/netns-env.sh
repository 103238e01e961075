#!/bin/sh
# A private network for tests that need one, so that no packet (mDNS above all) leaves it.
#
#   netns-env.sh [--mode full|no-avahi|bare] COMMAND [ARG...]
#
# Runs COMMAND inside new network and mount namespaces ("here") with a tmpfs over /run, so the
# system bus socket (/run/dbus/system_bus_socket) and avahi's /run/avahi-daemon are private.
# A second pair of namespaces ("peer") plays another computer on the same link:
#
#   here: lo, kv0 192.0.2.1/24 2001:db8::1/64, default via 192.0.2.254
#   peer: lo, kv1 192.0.2.2/24 2001:db8::2/64, default via 192.0.2.254   (kv0 <-> kv1: a veth)
#
# Modes: full (default) runs a system bus and an avahi-daemon on each side; no-avahi runs the
# buses only; bare runs neither. COMMAND sees NETNS_ENV=1, NETNS_ENV_DIR (a scratch folder both
# sides see), NETNS_PEER_PID (enter the peer with `nsenter -t $NETNS_PEER_PID -n -m`),
# NETNS_HERE_IF, NETNS_HERE_ADDR, NETNS_PEER_ADDR and NETNS_MODE.
#
# Needs root (or an unprivileged user namespace) and the veth link type. Every process started
# here is stopped by its PID; the namespaces end with their last process. POSIX sh.
set -u

if [ "${NETNS_ENV_STAGE:-}" = "" ]; then
  NETNS_MODE=full
  if [ "${1:-}" = --mode ]; then
    NETNS_MODE=$2
    shift 2
  fi
  export NETNS_MODE
  NETNS_ENV_STAGE=here exec unshare --net --mount --propagation private -- sh "$0" "$@"
fi

NETNS_HERE_IF=kv0 NETNS_PEER_IF=kv1
NETNS_HERE_ADDR=192.0.2.1 NETNS_PEER_ADDR=192.0.2.2
export NETNS_HERE_IF NETNS_HERE_ADDR NETNS_PEER_ADDR

netns_log() { echo "netns-env: $*" >&2; }

# One side's bus and daemon. $1: side name, $2: interface.
netns_start_services() {
  _side=$1 _if=$2
  [ "$NETNS_MODE" = bare ] && return 0
  mkdir -p /run/dbus
  cat >"$NETNS_ENV_DIR/$_side-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>
 <auth>EXTERNAL</auth>
 <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
 <allow receive_sender="*"/></policy></busconfig>
CONF
  _pid=$(dbus-daemon --config-file="$NETNS_ENV_DIR/$_side-bus.conf" --fork --nosyslog \
    --print-pid=1 2>"$NETNS_ENV_DIR/$_side-dbus.log") || { cat "$NETNS_ENV_DIR/$_side-dbus.log" >&2; return 1; }
  echo "$_pid" >>"$NETNS_ENV_DIR/pids"
  [ "$NETNS_MODE" = no-avahi ] && return 0
  cat >"$NETNS_ENV_DIR/$_side-avahi.conf" <<CONF
[server]
host-name=kavrel-test-$_side
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$_if
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
[rlimits]
CONF
  avahi-daemon -f "$NETNS_ENV_DIR/$_side-avahi.conf" --no-drop-root --no-chroot --no-rlimits \
    --no-proc-title >"$NETNS_ENV_DIR/$_side-avahi.log" 2>&1 &
  echo $! >>"$NETNS_ENV_DIR/pids"
  # Ready once the server has settled its host name (state 2: running). The limits of these
  # waits are generous: each ends as soon as its condition holds, and a loaded machine is slow.
  for _i in $(seq 1 300); do
    dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2' && return 0
    sleep 0.1
  done
  netns_log "avahi-daemon on the $_side side did not come up"
  cat "$NETNS_ENV_DIR/$_side-avahi.log" >&2
  return 1
}

netns_addresses() {
  _if=$1 _v4=$2 _v6=$3
  echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad 2>/dev/null
  echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad 2>/dev/null
  echo 0 >"/proc/sys/net/ipv6/conf/$_if/accept_dad" 2>/dev/null
  ip link set lo up && ip link set "$_if" up &&
    ip addr add "$_v4/24" dev "$_if" && ip -6 addr add "$_v6/64" dev "$_if" nodad &&
    ip route add default via 192.0.2.254 dev "$_if"
}

if [ "$NETNS_ENV_STAGE" = peer ]; then
  # Inside the peer's namespaces: wait for our end of the link, then serve until told to stop.
  mount -t tmpfs -o mode=755 netns-run /run || exit 1
  : >"$NETNS_ENV_DIR/peer.entered"
  for _i in $(seq 1 600); do
    ip link show "$NETNS_PEER_IF" >/dev/null 2>&1 && break
    sleep 0.05
  done
  netns_addresses "$NETNS_PEER_IF" "$NETNS_PEER_ADDR" 2001:db8::2 || exit 1
  netns_start_services peer "$NETNS_PEER_IF" || exit 1
  : >"$NETNS_ENV_DIR/peer.ready"
  # Until "here" removes the folder's stop file.
  while [ -e "$NETNS_ENV_DIR/peer.run" ]; do sleep 0.2; done
  exit 0
fi

# ---- here ----
mount -t tmpfs -o mode=755 netns-run /run || exit 1
NETNS_ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/netns-env.XXXXXX") || exit 1
export NETNS_ENV_DIR
: >"$NETNS_ENV_DIR/pids"
: >"$NETNS_ENV_DIR/peer.run"

netns_stop() {
  rm -f "$NETNS_ENV_DIR/peer.run"
  for _p in $(cat "$NETNS_ENV_DIR/pids" 2>/dev/null) ${NETNS_PEER_PID:-}; do
    kill "$_p" 2>/dev/null
  done
  for _i in $(seq 1 50); do
    _alive=
    for _p in $(cat "$NETNS_ENV_DIR/pids" 2>/dev/null) ${NETNS_PEER_PID:-}; do
      kill -0 "$_p" 2>/dev/null && _alive=1
    done
    [ -z "$_alive" ] && break
    sleep 0.1
  done
  for _p in $(cat "$NETNS_ENV_DIR/pids" 2>/dev/null) ${NETNS_PEER_PID:-}; do
    kill -9 "$_p" 2>/dev/null
  done
  rm -rf "$NETNS_ENV_DIR"
}
trap netns_stop EXIT
trap '[ -n "${child:-}" ] && kill "$child" 2>/dev/null; exit 143' INT TERM

NETNS_ENV_STAGE=peer NETNS_PEER_IF=$NETNS_PEER_IF \
  unshare --net --mount --propagation private -- sh "$0" &
NETNS_PEER_PID=$!
export NETNS_PEER_PID
for _i in $(seq 1 600); do
  [ -e "$NETNS_ENV_DIR/peer.entered" ] && break
  sleep 0.05
done
[ -e "$NETNS_ENV_DIR/peer.entered" ] || { netns_log "the peer's namespaces did not come up"; exit 1; }
ip link add "$NETNS_HERE_IF" type veth peer name "$NETNS_PEER_IF" netns "$NETNS_PEER_PID" || exit 1
netns_addresses "$NETNS_HERE_IF" "$NETNS_HERE_ADDR" 2001:db8::1 || exit 1
netns_start_services here "$NETNS_HERE_IF" || exit 1
for _i in $(seq 1 1200); do
  [ -e "$NETNS_ENV_DIR/peer.ready" ] && break
  kill -0 "$NETNS_PEER_PID" 2>/dev/null || break
  sleep 0.05
done
[ -e "$NETNS_ENV_DIR/peer.ready" ] || { netns_log "the peer did not get ready"; cat "$NETNS_ENV_DIR"/peer-*.log >&2 2>/dev/null; exit 1; }

NETNS_ENV=1
export NETNS_ENV
"$@" &
child=$!
wait "$child"
exit $?
