#!/bin/sh
# Runs a command with a private D-Bus session bus and a private X server (Xvfb), so the tray
# tests never reach the user's desktop. Both are started here and stopped by their PID.
# POSIX sh.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/tray-env.XXXXXX") || exit 1
bus_pid=
x_pid=
cleanup() {
  for p in $bus_pid $x_pid; do kill "$p" 2>/dev/null; done
  for p in $bus_pid $x_pid; do
    for _i in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No <servicedir>: nothing on this bus is D-Bus-activated.
cat >"$dir/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
 <policy context="default"><allow send_destination="*" eavesdrop="true"/>
 <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
out=$(dbus-daemon --config-file="$dir/bus.conf" --fork --nosyslog \
  --print-address=1 --print-pid=1 2>"$dir/dbus.log")
address=$(printf '%s\n' "$out" | sed -n 1p)
bus_pid=$(printf '%s\n' "$out" | sed -n 2p)
[ -n "$address" ] && [ -n "$bus_pid" ] || { cat "$dir/dbus.log" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="$address"

# Xvfb picks a free display number itself and writes it to the given descriptor.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
x_pid=$!
for _i in $(seq 1 600); do [ -s "$dir/display" ] && break; sleep 0.05; done
[ -s "$dir/display" ] || { cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$dir/display")"
unset WAYLAND_DISPLAY
# No accessibility bus runs on the private bus; without this GTK warns about it.
export NO_AT_BRIDGE=1

"$@"
rc=$?
exit "$rc"
