# A private Secret Service for tests: a session bus of its own and a gnome-keyring daemon on it,
# with HOME and the XDG folders in a fresh temporary folder, so no test ever touches the user's
# own keyring. Source this file, then call secret_env_start ... secret_env_stop.
#
# SECRET_ENV_MODE chooses what runs on the bus:
#   keyring        (default) gnome-keyring with an unlocked "login" collection as "default"
#   no-collection  gnome-keyring without any collection (started with an empty password)
#   no-keyring     the bus alone: no Secret Service answers
# POSIX sh; processes are stopped by their PID only.

secret_env_start() {
  SECRET_ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/secret-env.XXXXXX") || return 1
  export HOME="$SECRET_ENV_DIR/home" XDG_DATA_HOME="$SECRET_ENV_DIR/data" \
    XDG_CONFIG_HOME="$SECRET_ENV_DIR/config" XDG_CACHE_HOME="$SECRET_ENV_DIR/cache" \
    XDG_RUNTIME_DIR="$SECRET_ENV_DIR/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # With DISPLAY set, an unlock prompt would open a window and the call would never return.
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
  # No <servicedir>: nothing gets D-Bus-activated (no second keyring, no gcr-prompter).
  cat >"$SECRET_ENV_DIR/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
 <policy context="default"><allow send_destination="*" eavesdrop="true"/>
 <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
  # shellcheck disable=SC2046
  set -- $(dbus-daemon --config-file="$SECRET_ENV_DIR/bus.conf" --fork --nosyslog \
    --print-address=1 --print-pid=1 2>"$SECRET_ENV_DIR/dbus.log")
  [ -n "${2:-}" ] || { cat "$SECRET_ENV_DIR/dbus.log" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS="$1"
  SECRET_ENV_DBUS_PID=$2
  export SECRET_ENV_DIR SECRET_ENV_DBUS_PID
  SECRET_ENV_MODE=${SECRET_ENV_MODE:-keyring}
  export SECRET_ENV_MODE
  [ "$SECRET_ENV_MODE" = no-keyring ] && return 0

  _password=${SECRET_ENV_PASSWORD:-ci-test-password}
  [ "$SECRET_ENV_MODE" = no-collection ] && _password=
  secret_env_start_keyring "$_password" || return 1
  [ "$SECRET_ENV_MODE" = no-collection ] && return 0
  dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked 2>&1 | grep -q 'boolean false' \
    || { echo "secret service: no unlocked login collection" >&2; return 1; }
}

# Starts the keyring daemon on the bus (a non-empty password creates and unlocks "login" and
# makes it the "default" alias) and sets SECRET_ENV_KEYRING_PID. Tests that restart the daemon
# call it again through `sh -c '. secret-env.sh; secret_env_start_keyring pw'`.
secret_env_start_keyring() {
  printf %s "$1" | gnome-keyring-daemon --daemonize --unlock --components=secrets \
    --control-directory="$XDG_RUNTIME_DIR/keyring" \
    >>"$SECRET_ENV_DIR/keyring.out" 2>>"$SECRET_ENV_DIR/keyring.log" \
    || { cat "$SECRET_ENV_DIR/keyring.log" >&2; return 1; }
  SECRET_ENV_KEYRING_PID=
  # The daemon has no --print-pid: ask the bus who owns the name (up to 30 s on a loaded machine).
  for _i in $(seq 1 600); do
    SECRET_ENV_KEYRING_PID=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}')
    [ -n "$SECRET_ENV_KEYRING_PID" ] && break
    sleep 0.05
  done
  [ -n "$SECRET_ENV_KEYRING_PID" ] || { echo "secret service: keyring did not appear" >&2; return 1; }
  export SECRET_ENV_KEYRING_PID
}

secret_env_stop() {
  # A zombie counts as gone (PID 1 may reap late). A test that restarted the keyring left the
  # new daemon's PID in keyring.pid.
  _extra=
  [ -n "${SECRET_ENV_DIR:-}" ] && [ -f "$SECRET_ENV_DIR/keyring.pid" ] \
    && _extra=$(cat "$SECRET_ENV_DIR/keyring.pid")
  for _p in ${SECRET_ENV_KEYRING_PID:-} $_extra ${SECRET_ENV_DBUS_PID:-}; do
    kill -CONT "$_p" 2>/dev/null
    kill "$_p" 2>/dev/null
  done
  for _i in $(seq 1 50); do
    _alive=
    for _p in ${SECRET_ENV_KEYRING_PID:-} $_extra ${SECRET_ENV_DBUS_PID:-}; do
      _s=$(ps -o stat= -p "$_p" 2>/dev/null) && [ "${_s#Z}" = "$_s" ] && _alive=1
    done
    [ -z "$_alive" ] && break
    sleep 0.05
  done
  [ -n "${SECRET_ENV_DIR:-}" ] && rm -rf "$SECRET_ENV_DIR"
  unset DBUS_SESSION_BUS_ADDRESS SECRET_ENV_DIR SECRET_ENV_DBUS_PID SECRET_ENV_KEYRING_PID
}
