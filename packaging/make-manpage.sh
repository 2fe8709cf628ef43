#!/bin/sh
# make-manpage.sh AGENT README TEMPLATE VERSION DATE OUT
# Writes the manual page skarvo-tessel(8) to OUT (gzip -9n, as Debian wants
# it) and its roff source beside it (OUT without .gz): TEMPLATE filled in by
# manpage.awk from the --help output of the built agent AGENT and from the
# settings table of README, so that the page says what they say.
set -eu
[ "$#" -eq 6 ] || { echo "usage: $0 AGENT README TEMPLATE VERSION DATE OUT" >&2; exit 2; }
agent=$1 readme=$2 template=$3 version=$4 date=$5 out=$6
roff=${out%.gz}
[ "$roff" != "$out" ] || { echo "make-manpage.sh: $out does not end in .gz" >&2; exit 2; }

# The help needs no setting; an empty environment keeps the builder's own
# KORVA_* settings and locale out of it.
env -i PATH=/usr/bin:/bin "$agent" --help >"$roff.help"
LC_ALL=C awk -v help="$roff.help" -v readme="$readme" -v version="$version" -v date="$date" \
  -f "$(dirname "$0")/manpage.awk" "$template" >"$roff.new"
mv "$roff.new" "$roff"
rm -f "$roff.help"
gzip -9n -c "$roff" >"$out.new"
mv "$out.new" "$out"
