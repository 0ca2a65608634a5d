#!/bin/sh
# Installs with apt-get the other programs bench/rebuild_bench.py compares kavrel-recover with,
# on Debian 12 or Ubuntu: run it as root, or as a user who may use sudo. They are the carvers a
# user recovering photos would pick: PhotoRec (photorec, in the testdisk package) and foremost.
# Only the benchmark runs them, which skips either when it is not installed; building and the
# tests do not need them, so CI does not install them.
set -eu

set -- testdisk foremost "$@"

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1; then
  as_root=sudo
else
  echo "$0: run this as root, or install sudo first" >&2
  exit 1
fi

$as_root apt-get update
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
