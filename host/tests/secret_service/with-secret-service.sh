#!/bin/sh
# Runs one command inside a private Secret Service (see secret-env.sh) and removes it after,
# also when the command fails, the start fails or the run is stopped.
#   with-secret-service.sh [--mode keyring|no-collection|no-keyring] COMMAND [ARG...]
set -u
. "$(dirname "$0")/secret-env.sh"
if [ "${1:-}" = --mode ]; then
  SECRET_ENV_MODE=$2
  shift 2
fi
trap 'secret_env_stop' EXIT
trap '[ -n "${child:-}" ] && kill "$child" 2>/dev/null; exit 143' INT TERM
secret_env_start || exit 1
SECRET_ENV_SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
export SECRET_ENV_SCRIPT_DIR
"$@" <&0 &
child=$!
wait "$child"
exit $?
