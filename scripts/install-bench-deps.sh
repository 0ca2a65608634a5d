#!/bin/sh
# Installs with apt-get the other programs bench/rebuild_bench.py compares kavrel-recover with,
# on Debian 12 or Ubuntu: run it as root, or as a user who may use sudo. They are the carvers a
# user recovering photos would pick: PhotoRec (photorec, in the testdisk package) and foremost.
# Only the benchmark runs them, which skips either when it is not installed; building and the
# tests do not need them, so CI does not install them. The build's own packages come with them,
# through the same install.
set -eu
exec "$(dirname "$0")/install-build-deps.sh" testdisk foremost "$@"
