#!/bin/sh
# Builds the page, then measures its start-up.
set -eu
here="$(dirname "$0")"
"$here/../../ui/scripts/run.sh" build
exec node "$here/startup.mjs"
