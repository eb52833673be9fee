#!/usr/bin/env bash
# Places the demo card set beside the built program when it has no
# "Cards.dat" yet; an existing "Cards.dat" is never touched.
set -euo pipefail
bin=${1:?folder of the built program}
[ -e "$bin/Cards.dat" ] && exit 0
exec "$bin/spotdeck_demo" "$bin"
