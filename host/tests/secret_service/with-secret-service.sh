#!/bin/sh
# Runs one command inside a private Secret Service (see secret-env.sh) and removes it after,
# also when the command fails, the start fails or the run is stopped.
#   with-secret-service.sh [--mode keyring|no-collection|no-keyring] [--keep-home] COMMAND [ARG...]
# --keep-home: the command keeps the caller's HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
# XDG_CACHE_HOME and DISPLAY (a program under test with a home and an X server of its own); only
# the bus, and the keyring on it, are private. The keyring's collection is unlocked from the
# start, so no unlock prompt can open on that display.
set -u
. "$(dirname "$0")/secret-env.sh"
keep_home=
while :; do
  case "${1:-}" in
    --mode) SECRET_ENV_MODE=$2; shift 2 ;;
    --keep-home) keep_home=1; shift ;;
    *) break ;;
  esac
done
kept_vars="HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DISPLAY"
for _v in $kept_vars; do
  eval "_kept_set_$_v=\${$_v+1} _kept_$_v=\${$_v-}"
done
trap 'secret_env_stop' EXIT
trap '[ -n "${child:-}" ] && kill "$child" 2>/dev/null; exit 143' INT TERM
secret_env_start || exit 1
if [ -n "$keep_home" ]; then
  for _v in $kept_vars; do
    if eval "[ -n \"\$_kept_set_$_v\" ]"; then eval "export $_v=\"\$_kept_$_v\""; else unset "$_v"; fi
  done
fi
SECRET_ENV_SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
export SECRET_ENV_SCRIPT_DIR
"$@" <&0 &
child=$!
wait "$child"
exit $?
