#!/bin/bash
# The tests of the installed layout and the Debian package, one per verb
# (see packaging/CMakeLists.txt for how each is called). Exit status 77 means
# skipped: the tool a test needs is missing, or the test may not run here.
#   build CPACK CONFIG OUT      make the .deb in OUT (the others' fixture)
#   unit CMAKE BUILD_DIR ROOT   systemd-analyze verify and security on the units installed in ROOT
#   syscalls UNIT AGENT NEXT HUB SRC OUT
#                               the agent's system calls on a self-update against its filter
#   contents OUT VERSION SRC    the package's control fields and file list
#   manpage OUT README AGENT    the package's manual page against README.md and AGENT --help
#   manpage_generator SRC WORK  make-manpage.sh on made-up sources: escaping, refusals
#   lintian OUT                 lintian: no error, no warning not overridden
#   wrapper WRAPPER WORK        /usr/bin/skarvo-tessel run by root from a terminal, against a
#                               stand-in agent run as nobody (root)
#   install OUT AGENT_VERSION SRC HUB
#                               install, purge, upgrade from the root layout, remove,
#                               install again, purge (root, and only with
#                               TESSEL_TEST_HOST_CHANGES=1: it changes this machine)
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
need() {
  command -v "$1" >/dev/null || skip "$1 is not installed"
}
the_deb() {
  local debs=("$1"/skarvo-tessel_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $1, found: ${debs[*]}"
  echo "${debs[0]}"
}

build() {
  local cpack=$1 config=$2 out=$3
  rm -rf "$out"
  "$cpack" --config "$config" -B "$out"
  the_deb "$out" >/dev/null
}

# The units as installed, beside the system's own units, so that what they
# name (the executables, the targets) is checked too. verify reports some
# faults (an unknown setting, a bad value) only as warnings: any output fails.
unit() {
  local cmake=$1 build_dir=$2 root=$3
  need systemd-analyze
  [ -d /lib/systemd/system ] || skip "no systemd units in /lib/systemd/system"
  rm -rf "$root"
  DESTDIR=$root "$cmake" --install "$build_dir" >/dev/null
  local dir=$root/lib/systemd/system
  local installed=$dir/skarvo-tessel.service watch=$dir/skarvo-tessel-restart.path restart=$dir/skarvo-tessel-restart.service
  local unit_file
  for unit_file in "$installed" "$watch" "$restart"; do
    [ -f "$unit_file" ] || fail "${unit_file##*/} was not installed"
  done
  cp -rn /lib/systemd/system/. "$dir/"
  # The restart unit's ExecStart=, checked in the root like the agent.
  install -D -m 0755 "$(readlink -f /bin/systemctl)" "$root/bin/systemctl"
  local report name
  for name in skarvo-tessel.service skarvo-tessel-restart.path skarvo-tessel-restart.service; do
    report=$(cd "$root" && systemd-analyze verify --root="$root" "/lib/systemd/system/$name" 2>&1) ||
      fail "systemd-analyze verify $name: $report"
    [ -z "$report" ] || fail "systemd-analyze verify $name reported: $report"
  done

  # The agent's confinement, as systemd rates it (0 is the least exposed, 10
  # the most); the last line reads "→ Overall exposure level for NAME: X.Y ...".
  local security score
  security=$(systemd-analyze security --offline=true --root="$root" /lib/systemd/system/skarvo-tessel.service 2>&1) ||
    fail "systemd-analyze security: $security"
  score=$(tail -n 1 <<<"$security" | sed -n 's/.*Overall exposure level for skarvo-tessel\.service: \([0-9][0-9.]*\) .*/\1/p')
  [ -n "$score" ] || fail "no exposure level in: $(tail -n 1 <<<"$security")"
  echo "exposure level of skarvo-tessel.service: $score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' ||
    fail "the exposure level $score is above 2.5:"$'\n'"$(grep '✗' <<<"$security")"

  # What the self-update needs of the unit: its own unprivileged user, a
  # restart of this unit by name, an automatic restart after the handoff's
  # clean exit (the agent comes back even if the helper dies), a helper that
  # outlives the agent, a writable install directory, and a restart request
  # in a runtime directory kept over restarts.
  local line
  for line in User=skarvo-tessel Group=skarvo-tessel Environment=KORVA_AGENT_RESTART_MODE=systemd \
    Environment=KORVA_AGENT_SERVICE_NAME=skarvo-tessel.service Restart=always KillMode=process \
    ReadWritePaths=/opt/skarvo-tessel/bin EnvironmentFile=/etc/skarvo-tessel/agent.env \
    RuntimeDirectoryPreserve=restart CapabilityBoundingSet= NoNewPrivileges=yes; do
    grep -qx "$line" "$installed" || fail "the unit lacks $line"
  done
  ! grep -q '^RestartPreventExitStatus=' "$installed" ||
    fail "RestartPreventExitStatus= could keep the handoff's exit from its restart"
  # Downloads go to TMPDIR and must outlive the stop at the handoff: the
  # cache directory does, the private /tmp does not.
  local cache tmpdir
  cache=$(sed -n 's/^CacheDirectory=//p' "$installed")
  tmpdir=$(sed -n 's/^Environment=TMPDIR=//p' "$installed")
  [[ -n $cache && $tmpdir == "/var/cache/$cache" ]] ||
    fail "TMPDIR=$tmpdir is not the cache directory (CacheDirectory=$cache), which outlives the stop"
  # One request file, named alike by the agent's setting, the watch and the
  # restart unit's condition, in the runtime directory that systemd makes.
  local request runtime
  request=$(sed -n 's/^Environment=KORVA_AGENT_RESTART_REQUEST_FILE=//p' "$installed")
  runtime=$(sed -n 's/^RuntimeDirectory=//p' "$installed")
  [[ -n $request && -n $runtime && ${request%/*} == "/run/$runtime" ]] ||
    fail "the restart request $request is not in the runtime directory /run/$runtime"
  for line in "PathChanged=$request" Unit=skarvo-tessel-restart.service; do
    grep -qx "$line" "$watch" || fail "skarvo-tessel-restart.path lacks $line"
  done
  for line in "ConditionPathExists=$request" Type=oneshot \
    "ExecStart=/bin/systemctl try-restart skarvo-tessel.service"; do
    grep -qx "$line" "$restart" || fail "skarvo-tessel-restart.service lacks $line"
  done
  ! grep -q '^User=' "$restart" || fail "skarvo-tessel-restart.service must run as root"
  # Root by its user id alone: the restart needs no capability (the
  # container test restarts the agent through it).
  grep -qx 'CapabilityBoundingSet=' "$restart" || fail "skarvo-tessel-restart.service keeps capabilities"
  grep -qE '^Wants=(.* )?skarvo-tessel-restart\.path( |$)' "$installed" ||
    fail "the unit does not pull in skarvo-tessel-restart.path"
  # The wait before an automatic restart (the last RestartSec= wins): at most
  # 20 seconds, so that an agent is back within 30 seconds of the handoff
  # when the helper dies; more than 2, or a crashing agent would reach the
  # default start limit (5 starts in 10 seconds) and stay down.
  local restart_sec usec
  restart_sec=$(sed -n 's/^RestartSec=//p' "$installed" | tail -n 1)
  [ -n "$restart_sec" ] || fail "the unit sets no RestartSec= (the default is 100 ms)"
  if ! usec=$(LC_ALL=C systemd-analyze timespan "$restart_sec" 2>/dev/null | awk '$1 == "us:" { print $2 }') ||
    [[ ! $usec =~ ^[0-9]+$ ]]; then
    fail "RestartSec=$restart_sec is not a time span"
  fi
  ((usec > 2000000 && usec <= 20000000)) || fail "RestartSec=$restart_sec is not above 2 s and at most 20 s"
  rm -rf "$root"
}

# expand_syscalls ITEM...: the system call names that items of
# SystemCallFilter= stand for, sets (@name) expanded through systemd itself.
expand_syscalls() {
  local item
  for item in "$@"; do
    if [[ $item == @* ]]; then
      local members
      members=$(systemd-analyze syscall-filter --no-pager "$item" | awk 'NR > 1 && NF && $1 !~ /^#/ { print $1 }')
      [ -n "$members" ] || fail "systemd-analyze syscall-filter knows no set $item"
      # shellcheck disable=SC2086
      expand_syscalls $members
    else
      echo "$item"
    fi
  done
}

# The agent's whole road, a self-update included (scripts/try-self-update.sh
# with the built executables, hub on 127.0.0.1), under strace: every system
# call that the agent's processes make must be one that the unit's
# SystemCallFilter= lines allow, or the service would fail where it works
# by hand.
syscalls() {
  local unit_file=$1 agent=$2 next=$3 hub=$4 src=$5 out=$6
  need strace
  need systemd-analyze
  local exe
  for exe in "$agent" "$next" "$hub"; do
    [ -x "$exe" ] || fail "$exe is not built (targets skarvo-tessel, skarvo-tessel-next, skarvo-devhub)"
  done
  rm -rf "$out"
  mkdir -p "$out/tmp"

  # The filter: an allow list (the first line), then lines that take names
  # away ("~...") or add them back. systemd adds @default to an allow list.
  local lines allowed=$out/allowed line first=yes
  mapfile -t lines < <(sed -n 's/^SystemCallFilter=//p' "$unit_file")
  [ "${#lines[@]}" -gt 0 ] || fail "the unit has no SystemCallFilter="
  [[ ${lines[0]} != "~"* ]] || fail "the check reads an allow list first; the unit starts with a deny list"
  expand_syscalls @default | sort -u >"$allowed"
  for line in "${lines[@]}"; do
    # shellcheck disable=SC2086
    if [[ $line == "~"* ]]; then
      comm -23 "$allowed" <(expand_syscalls ${line#"~"} | sort -u) >"$allowed.new"
    else
      sort -u "$allowed" <(expand_syscalls $line) >"$allowed.new"
    fi
    mv "$allowed.new" "$allowed"
  done

  # A free port on 127.0.0.1 (one that nothing answers on).
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  local status=0
  TMPDIR=$out/tmp PORT=$port TRY_AGENT_BIN=$agent TRY_NEXT_BIN=$next TRY_HUB_BIN=$hub \
    timeout 300 strace -f -qq -o "$out/trace" bash "$src/scripts/try-self-update.sh" >"$out/road.log" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || fail "the self-update under strace ended with status $status:"$'\n'"$(tail -n 30 "$out/road.log")"

  local seen=$out/seen
  awk -f "$src/packaging/agent_syscalls.awk" "$out/trace" "$out/trace" | sort -u >"$seen"
  # The road taken: a connection to the hub, the disk figure, the helper
  # started, the executable kept and swapped. Without these the trace missed
  # the agent.
  local call
  for call in connect statfs execve 'link|linkat' 'rename|renameat|renameat2'; do
    grep -qxE "$call" "$seen" || fail "the agent's trace shows no $call; seen: $(tr '\n' ' ' <"$seen")"
  done
  local denied
  denied=$(comm -23 "$seen" "$allowed")
  [ -z "$denied" ] || fail "the agent calls what the unit's SystemCallFilter= denies: $(tr '\n' ' ' <<<"$denied")"
  echo "the agent made $(wc -l <"$seen") different system calls on its road, all allowed by the unit"
  rm -rf "$out"
}

contents() {
  local out=$1 version=$2 src=$3
  need dpkg-deb
  local deb
  deb=$(the_deb "$out")
  local field value
  for field in Package:skarvo-tessel "Version:$version" "Architecture:$(dpkg --print-architecture)" \
    Section:admin Priority:optional; do
    value=$(dpkg-deb --field "$deb" "${field%%:*}")
    [ "$value" = "${field#*:}" ] || fail "${field%%:*} is '$value', expected '${field#*:}'"
  done
  # From the executable's shared libraries, and what postinst, the update
  # helper and the agent need: adduser for the agent's user, a system bus for
  # its unprivileged "systemctl show", the system's trusted roots.
  local depends entry
  depends=$(dpkg-deb --field "$deb" Depends)
  for entry in libc6 libcurl4 libssl3 libre2-9 libstdc++6 adduser "default-dbus-system-bus | dbus-system-bus" \
    ca-certificates; do
    [[ ", $depends," == *", $entry "* || ", $depends," == *", $entry,"* ]] || fail "Depends lacks $entry: $depends"
  done
  local info
  info=$(dpkg-deb --info "$deb")
  for script in preinst postinst prerm postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "$script missing or not executable"
    cmp -s <(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$script") "$src/$script" || fail "$script differs"
  done
  ! grep -q conffiles <<<"$info" || fail "the package has conffiles"

  # The settings example that becomes agent.env: it sets nothing (the
  # operator gives the hub and the token), and each line it offers to
  # uncomment names a setting of the README's table, with an example.
  local example=$src/agent.env.example name
  ! grep -vqE '^(#.*)?$' "$example" || fail "agent.env.example sets: $(grep -vE '^(#.*)?$' "$example")"
  local offered
  offered=$(sed -n 's/^#\(KORVA_[A-Z0-9_]*\)=.*/\1/p' "$example")
  for name in KORVA_HUB_URL KORVA_AGENT_TOKEN; do
    grep -qx "$name" <<<"$offered" || fail "agent.env.example does not offer $name"
  done
  for name in $offered; do
    grep -q "^| \`$name\` " "$src/../README.md" || fail "agent.env.example offers $name, which is not a setting"
    grep -q "^# Example: $name=." "$example" || fail "agent.env.example gives no example of $name"
  done

  # Mode, owner and path of every entry, in the package's order. Not /opt
  # itself, the system's: dpkg would take it for the package's alone.
  local listing expected
  listing=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6, $7, $8 }' | sed 's/ *$//')
  expected=$(
    cat <<'EOF'
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/skarvo-tessel-restart.path
-rw-r--r-- root/root ./lib/systemd/system/skarvo-tessel-restart.service
-rw-r--r-- root/root ./lib/systemd/system/skarvo-tessel.service
drwxr-xr-x root/root ./opt/skarvo-tessel/
drwxr-xr-x root/root ./opt/skarvo-tessel/bin/
-rwxr-xr-x root/root ./opt/skarvo-tessel/bin/skarvo-tessel
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/skarvo-tessel
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/skarvo-tessel.conf
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/skarvo-tessel/
-rw-r--r-- root/root ./usr/share/doc/skarvo-tessel/README.md
-rw-r--r-- root/root ./usr/share/doc/skarvo-tessel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/skarvo-tessel/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/skarvo-tessel
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/skarvo-tessel.8.gz
drwxr-xr-x root/root ./usr/share/skarvo-tessel/
-rw-r--r-- root/root ./usr/share/skarvo-tessel/agent.env.example
EOF
  )
  [ "$(sort <<<"$listing")" = "$(sort <<<"$expected")" ] ||
    fail "unexpected file list:"$'\n'"$(diff <(sort <<<"$expected") <(sort <<<"$listing"))"
  # Stripped, as lintian wants; the package holds a working agent.
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./opt/skarvo-tessel/bin/skarvo-tessel >"$out/agent"
  ! readelf -S "$out/agent" | grep -q '\.debug_info' || fail "the executable has debugging information"
  rm -f "$out/agent"
}

lintian_check() {
  local out=$1
  need lintian
  local deb report status=0
  deb=$(the_deb "$out")
  # The overrides (packaging/lintian-overrides, shipped in the package) say
  # why each tag that stays is right for this package.
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  echo "$report"
  [ "$status" -eq 0 ] || fail "lintian found errors or warnings not overridden"
}

# render PAGE: the manual page PAGE (roff, or gzip of it) as plain text,
# wide enough that no entry of a list wraps, hyphens and minus signs as "-".
render() {
  local page=$1
  gzip -dcf "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -rLL=1000n -P-cbou 2>/dev/null | sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g'
}

# section TEXT NAME: the lines of the rendered page's section NAME, without
# its heading.
section() {
  awk -v name="$2" '/^[A-Z][A-Z ]*$/ { inside = $0 == name; next } inside' <<<"$1"
}

# warnings_of PAGE: what groff, with every warning on, and man, as lintian
# runs it, say about the manual page PAGE (gzip); nothing when it is clean.
warnings_of() {
  local page=$1
  gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1
  (cd "${page%/*}" && env -i PATH="$PATH" LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=120 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
}

# The manual page that the package ships, against its sources: ENVIRONMENT
# lists exactly the settings of README.md's table, in its order, each with
# its default; OPTIONS names every word that the agent's --help lists; the
# settings that --help names are in the table. It renders without a warning
# and has the whatis entry that man -k shows.
manpage() {
  local out=$1 readme=$2 agent=$3
  need dpkg-deb
  need groff
  need man
  need lexgrog
  local deb dir=$out/manpage
  deb=$(the_deb "$out")
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man8/skarvo-tessel.8.gz >"$dir/skarvo-tessel.8.gz" ||
    fail "the package has no ./usr/share/man/man8/skarvo-tessel.8.gz"
  local page=$dir/skarvo-tessel.8.gz
  local report
  report=$(warnings_of "$page")
  [ -z "$report" ] || fail "the manual page renders with warnings:"$'\n'"$report"
  report=$(lexgrog "$page") || fail "lexgrog cannot read the page's NAME: $report"
  [[ $report == *': "skarvo-tessel - '?* ]] || fail "the whatis entry is not \"skarvo-tessel - ...\": $report"

  local text
  text=$(render "$page")
  local heading
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' ENVIRONMENT FILES 'SEE ALSO'; do
    grep -qx "$heading" <<<"$text" || fail "the page has no section $heading"
  done

  # NAME<TAB>default, for each row of the README's table (markup dropped)
  # and for each entry of the page's ENVIRONMENT ("       NAME (...)" with a
  # "Default: " line under it).
  local expected actual
  expected=$(sed -n '/^## Configuration$/,/^## /p' "$readme" | grep '^| `' |
    awk -F ' [|] ' '{ name = $1; sub(/^[|] `/, "", name); sub(/`.*/, "", name)
      value = $3; gsub(/`|[*][*]/, "", value); print name "\t" value }')
  [ -n "$expected" ] || fail "no settings table in the section Configuration of $readme"
  actual=$(section "$text" ENVIRONMENT | awk '
    /^       [A-Z][A-Z0-9_]*( \(.*\))?$/ { name = $1; next }
    name != "" && /^              Default: / { value = $0; sub(/^ *Default: /, "", value); print name "\t" value; name = "" }')
  [ "$expected" = "$actual" ] ||
    fail "the page's ENVIRONMENT is not the README's settings table (- README, + page):"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
  echo "ENVIRONMENT lists the README's $(wc -l <<<"$expected") settings with their defaults"

  # The words of --help's modes ("  -v, version, --version  what it does"
  # under "usage:"), each in OPTIONS.
  local help words listed word
  help=$(env -i PATH=/usr/bin:/bin "$agent" --help) || fail "$agent --help failed"
  words=$(awk '/^usage: / { inside = 1; next } inside && !/^  / { exit }
    inside { sub(/^ +/, ""); sub(/  .*/, ""); n = split($0, w, ", "); for (i = 1; i <= n; i++) if (w[i] !~ /^[(]/) print w[i] }' <<<"$help")
  [ -n "$words" ] || fail "found no modes in --help: $help"
  listed=$(section "$text" OPTIONS | awk '/^       [^ ]/ { sub(/^ +/, ""); n = split($0, w, ", "); for (i = 1; i <= n; i++) print w[i] }')
  while read -r word; do
    grep -qxF -- "$word" <<<"$listed" || fail "OPTIONS does not list \"$word\" of --help:"$'\n'"$(section "$text" OPTIONS)"
  done <<<"$words"
  local name
  for name in $(grep -oE '\bKORVA_[A-Z0-9_]+' <<<"$help" | sort -u); do
    grep -q "^$name"$'\t' <<<"$expected" || fail "--help names $name, which the README's settings table lacks"
  done
  rm -rf "$dir"
}

# make-manpage.sh on sources made up to hold what roff would misread: text
# starting with "." or "'", backslashes, option words, markdown's inline
# forms. The page must show them as written, without a warning; a source it
# cannot read must fail it, leaving no page behind.
manpage_generator() {
  local src=$1 work=$2
  need groff
  need man
  rm -rf "$work"
  mkdir -p "$work"
  cat >"$work/agent" <<'AGENT'
#!/bin/sh
cat "$(dirname "$0")/help.txt"
AGENT
  chmod +x "$work/agent"
  cat >"$work/help.txt" <<'HELP'
fake-agent: a made-up agent. It stands in for the real one.
.starts with a dot, and a \fB that is no font change.

usage: fake-agent [word]
  (no word)               run it
  -x, --extra-mode, xtra  a mode whose meaning
                          goes on over two lines
'apostrophe first, "--quoted-option" and a \ alone.

'Another paragraph: both of its
  KORVA_ONE   the first setting
  KORVA_TWO   the second setting

Exit status: 0 when all is well, 3 otherwise.
HELP
  cat >"$work/README.md" <<'README'
# fake

## Configuration

.Dots and 'apostrophes at the start, `C:\dir\-x` in code, a \\ pair and **strong** text, an
em dash — here.

| Environment variable | File member | Default | Meaning |
|---|---|---|---|
| `KORVA_ONE` (trimmed) | `one` | `a-b\c` | 'quoted meaning with \n inside |
| `KORVA_TWO` | — | none | .dotted meaning |

Closing words.

## Next

| not | a | setting | table |
README
  local page=$work/fake.8.gz
  sh "$src/packaging/make-manpage.sh" "$work/agent" "$work/README.md" "$src/packaging/skarvo-tessel.8.in" 1.0-rc1 \
    2000-01-02 "$page" || fail "make-manpage.sh failed on the made-up sources"
  local report
  report=$(warnings_of "$page")
  [ -z "$report" ] || fail "the made-up page renders with warnings:"$'\n'"$report"$'\n'"$(gzip -dc "$page")"
  local text
  text=$(render "$page")
  local shown
  while IFS= read -r shown; do
    grep -qF -- "$shown" <<<"$text" || fail "the page does not show: $shown"$'\n'"$text"
  done <<'SHOWN'
fake-agent - a made-up agent
fake-agent is a made-up agent. It stands in for the real one. .starts with a dot, and a \fB that is no font change.
fake-agent [word]
       -x, --extra-mode, xtra
              a mode whose meaning goes on over two lines
'apostrophe first, "--quoted-option" and a \ alone.
'Another paragraph: both of its
       KORVA_ONE
              the first setting
0 when all is well, 3 otherwise.
.Dots and 'apostrophes at the start, C:\dir\-x in code, a \\ pair and strong text, an em dash — here.
       KORVA_ONE (trimmed)
              'quoted meaning with \n inside
              Default: a-b\c
              File member: one
              .dotted meaning
              File member: —
Closing words.
1.0-rc1
2000-01-02
SHOWN

  # What it cannot carry over fails it: each case changes one source.
  local case
  for case in 'README.md:s/| Default |/| Default value |/' 'README.md:s/^## Configuration$/## Settings/' \
    'README.md:s/^Closing words\.$/- a list item/' 'README.md:s/`one`/`one/' 'help.txt:s/stands in/stands ïn/' \
    'help.txt:s/^usage: .*$/synopsis: fake-agent/' 'help.txt:s/^Exit status: /Exits: /' \
    'help.txt:s/^  KORVA_TWO   /  KORVA_TWO /'; do
    local file=${case%%:*} edit=${case#*:} saved
    saved=$(cat "$work/$file")
    sed -i "$edit" "$work/$file"
    ! cmp -s <(echo "$saved") "$work/$file" || fail "the case \"$case\" changed nothing"
    rm -f "$page"
    if report=$(sh "$src/packaging/make-manpage.sh" "$work/agent" "$work/README.md" "$src/packaging/skarvo-tessel.8.in" \
      1.0 2000-01-02 "$page" 2>&1); then
      fail "make-manpage.sh accepted the sources changed by \"$case\""
    fi
    [[ $report == manpage.awk:* ]] || fail "make-manpage.sh failed on \"$case\" without saying why: $report"
    [ ! -e "$page" ] || fail "make-manpage.sh left a page behind on \"$case\""
    echo "$saved" >"$work/$file"
  done
  rm -rf "$work"
}

# A port on 127.0.0.1 that nothing answers on.
# The wrapper, run by root from a terminal (script(1) gives it one), runs its
# agent as the agent's user, in a session without a controlling terminal and
# with standard input on /dev/null, with the arguments and the exit status
# unchanged. Here the agent is a stand-in and its user nobody; the same
# stand-in run directly shows that the terminal is there to lose.
wrapper_check() {
  local wrapper=$1 work=$2
  [ "$(id -u)" = 0 ] || skip "needs root"
  need script
  need setpriv
  need setsid
  getent passwd nobody >/dev/null && getent group nogroup >/dev/null || skip "no user nobody or group nogroup"
  rm -rf "$work"
  work=$(mktemp -d /tmp/tessel-wrapper.XXXXXX)
  trap "rm -rf '$work'" EXIT
  chmod 755 "$work"
  cat >"$work/agent" <<'STANDIN'
#!/bin/sh
if (: </dev/tty) 2>/dev/null; then ctty=yes; else ctty=no; fi
if [ -t 0 ]; then stdin=tty; else stdin=other; fi
echo "uid=$(id -u) caps=$(grep CapEff /proc/self/status | cut -f2) ctty=$ctty stdin=$stdin args=$#:$1|$2"
exit 7
STANDIN
  chmod 755 "$work/agent"
  sed -e "s|^agent=.*|agent=$work/agent|" -e 's|^user=.*|user=nobody|' -e 's|^group=.*|group=nogroup|' \
    "$wrapper" >"$work/wrapper"
  grep -q "^agent=$work/agent\$" "$work/wrapper" || fail "the wrapper names no agent= to stand in for"
  local out status nobody_uid
  nobody_uid=$(id -u nobody)
  out=$(script -qec "$work/agent 'a b' c" /dev/null | tr -d '\r') || true
  case $out in *ctty=yes*) ;; *) skip "script(1) gave no controlling terminal here: $out" ;; esac
  status=0
  out=$(script -qec "sh $work/wrapper 'a b' c" /dev/null | tr -d '\r') || status=$?
  [ "$out" = "uid=$nobody_uid caps=0000000000000000 ctty=no stdin=other args=2:a b|c" ] ||
    fail "the wrapper's agent ran with: $out"
  # script(1) passes the exit status on with -e.
  [ "$status" = 7 ] || fail "the wrapper's status was $status, not the agent's 7"
  # Anyone else runs the agent as it is.
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups sh "$work/wrapper" x </dev/null) || true
  [ "$out" = "uid=$nobody_uid caps=0000000000000000 ctty=no stdin=other args=1:x|" ] || fail "as nobody: $out"
}

free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

agent_user=skarvo-tessel
bin_dir=/opt/skarvo-tessel/bin
# What the package may leave on the machine, and removes on purge.
package_paths=(/etc/skarvo-tessel /var/lib/skarvo-tessel /var/cache/skarvo-tessel /opt/skarvo-tessel
  /usr/bin/skarvo-tessel /usr/share/doc/skarvo-tessel /usr/share/man/man8/skarvo-tessel.8.gz
  /lib/systemd/system/skarvo-tessel.service
  /lib/systemd/system/skarvo-tessel-restart.path /lib/systemd/system/skarvo-tessel-restart.service
  /etc/systemd/system/skarvo-tessel.service /etc/systemd/system/skarvo-tessel-restart.path
  /etc/systemd/system/multi-user.target.wants/skarvo-tessel.service
  /etc/systemd/system/paths.target.wants/skarvo-tessel-restart.path)

# check_modes "PATH MODE OWNER:GROUP"...
check_modes() {
  local entry path mode owner
  for entry in "$@"; do
    read -r path mode owner <<<"$entry"
    [ "$(stat -c '%a %U:%G' "$path")" = "$mode $owner" ] ||
      fail "$path is $(stat -c '%a %U:%G' "$path"), expected $mode $owner"
  done
}

# The layout every installation has.
check_installed() {
  local passwd
  passwd=$(getent passwd "$agent_user") || fail "the user $agent_user was not made"
  IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
  ((uid < 1000)) || fail "$agent_user is not a system user (uid $uid)"
  [ "$(getent group "$agent_user" | cut -d: -f3)" = "$gid" ] || fail "$agent_user's group is not its own"
  [ "$shell" = /usr/sbin/nologin ] || fail "$agent_user has the shell $shell"
  [ "$home" = /var/lib/skarvo-tessel ] || fail "$agent_user has the home $home"
  [ "$(dpkg-statoverride --list "$bin_dir")" = "$agent_user $agent_user 755 $bin_dir" ] ||
    fail "no owner override for $bin_dir: $(dpkg-statoverride --list "$bin_dir")"
  check_modes "$bin_dir 755 $agent_user:$agent_user" "$bin_dir/skarvo-tessel 755 root:root" \
    "/etc/skarvo-tessel/agent.env 600 root:root" "/var/lib/skarvo-tessel 700 $agent_user:$agent_user" \
    "/var/cache/skarvo-tessel 700 $agent_user:$agent_user" "/usr/share/doc/skarvo-tessel/README.md 644 root:root" \
    "/lib/systemd/system/skarvo-tessel.service 644 root:root" \
    "/lib/systemd/system/skarvo-tessel-restart.path 644 root:root" \
    "/lib/systemd/system/skarvo-tessel-restart.service 644 root:root"
  # Root's PATH runs the agent through root's own wrapper, not a link into
  # the agent's directory.
  check_modes "/usr/bin/skarvo-tessel 755 root:root"
  [ ! -L /usr/bin/skarvo-tessel ] && grep -q "^agent=$bin_dir/skarvo-tessel\$" /usr/bin/skarvo-tessel ||
    fail "/usr/bin/skarvo-tessel is not the wrapper"
}

# as_agent CMD...: CMD as the agent's user with no capability, no other
# group and no way to gain privileges, as the service runs it.
as_agent() {
  setpriv --reuid="$agent_user" --regid="$agent_user" --clear-groups --inh-caps=-all --bounding-set=-all \
    --no-new-privs "$@"
}

check_purged() {
  local path
  for path in "${package_paths[@]}"; do
    [[ ! -e $path && ! -L $path ]] || fail "$path is left after purge"
  done
  ! getent passwd "$agent_user" >/dev/null || fail "the user $agent_user is left after purge"
  ! getent group "$agent_user" >/dev/null || fail "the group $agent_user is left after purge"
  ! dpkg-statoverride --list "$bin_dir" >/dev/null || fail "the override of $bin_dir is left after purge"
  if dpkg-query -W -f='${Status}' skarvo-tessel 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
    fail "dpkg still knows the package after purge"
  fi
  [ -d /opt ] || fail "/opt went with the package"
}

# dpkg_step WHAT ALLOWED CMD...: runs CMD, a dpkg command (in a subshell,
# which in_host_uuid may replace), with its output in $log. Fails when it
# fails, and when dpkg or one of its tools warns of anything but ALLOWED (a
# whole warning, from "dpkg: warning:" on; empty for none).
dpkg_step() {
  local what=$1 allowed=$2
  shift 2
  (export LC_ALL=C && "$@") >"$log" 2>&1 || fail "$what: $(cat "$log")"
  local warnings
  warnings=$(grep -oE '(^|[^[:alnum:]-])dpkg(-[a-z]+)?: warning.*' "$log" | sed -E 's/^[^d]+//' |
    grep -vxF -e "$allowed" || true)
  [ -z "$warnings" ] || fail "$what: dpkg warned:"$'\n'"$warnings"$'\n'"in:"$'\n'"$(cat "$log")"
}

# The paths that the manual page's FILES describes (".TP" then ".I PATH").
manpage_files() {
  dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/share/man/man8/skarvo-tessel.8.gz | gzip -dc |
    sed -n '/^\.SH FILES$/,/^\.SH /p' | awk 'tp && /^\.I \// { print $2 } { tp = $0 == ".TP" }' | sed 's/\\-/-/g'
}

# in_host_uuid UUID CMD...: CMD where the DMI product UUID reads UUID (root
# only, as the kernel makes it), in a mount namespace of its own so that
# nothing else sees it. Run in a subshell, which it replaces: its process is
# CMD's.
in_host_uuid() {
  local uuid=$1
  shift
  exec unshare -m sh -c 'mount -t tmpfs -o mode=0755 tmpfs /sys/class && mkdir -p /sys/class/dmi/id &&
    printf "%s\n" "$0" >/sys/class/dmi/id/product_uuid && chmod 0400 /sys/class/dmi/id/product_uuid &&
    exec "$@"' "$uuid" "$@"
}

# run_agent HUB_LOG CMD...: runs the agent (CMD) until the hub has its first
# metrics document, then stops it.
run_agent() {
  local hub_log=$1
  shift
  local before pid
  before=$(grep -c 'hub 200 metrics' "$hub_log" || true)
  "$@" >>"$work/agent.log" 2>&1 &
  pid=$!
  agent_pid=$pid
  for _ in $(seq 300); do
    [ "$(grep -c 'hub 200 metrics' "$hub_log" || true)" -gt "$before" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  agent_pid=
  [ "$(grep -c 'hub 200 metrics' "$hub_log" || true)" -gt "$before" ] ||
    fail "the agent sent no metrics: $(tail -n 20 "$work/agent.log")"
}

# Leaves the machine as it was: the package is purged on every way out, and
# the user and the override that only it makes go with it even when the
# purge does not run to its end.
install_check() {
  local out=$1 agent_version=$2 src=$3 hub=$4
  # It changes the machine it runs on, so only where that is wanted (CI).
  [ "${TESSEL_TEST_HOST_CHANGES:-}" = 1 ] ||
    skip "it installs, upgrades and purges the package and makes a system user on this machine;" \
      "TESSEL_TEST_HOST_CHANGES=1 asks for it"
  [ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
  need dpkg
  need dpkg-deb
  if dpkg-query -W -f='${Status}' skarvo-tessel 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
    skip "skarvo-tessel is known to dpkg already; not touching it"
  fi
  local path
  for path in "${package_paths[@]}"; do
    [[ ! -e $path && ! -L $path ]] || skip "$path exists already; not touching it"
  done
  if getent passwd "$agent_user" >/dev/null || getent group "$agent_user" >/dev/null; then
    skip "the user or group $agent_user exists already; not touching it"
  fi
  ! dpkg-statoverride --list "$bin_dir" >/dev/null || skip "$bin_dir has an owner override already"
  [ -x "$hub" ] || fail "$hub is not built (target skarvo-devhub)"
  local deb
  deb=$(the_deb "$out")
  # Outside the build tree, which the agent's user may not be able to reach.
  work=$(mktemp -d /tmp/skarvo-tessel-install.XXXXXX)
  chmod 0755 "$work"
  hub_pid=
  agent_pid=
  trap 'install_cleanup' EXIT

  local log=$work/dpkg.log
  # A first installation.
  dpkg_step "dpkg -i" "" dpkg -i "$deb"
  if [ -d /run/systemd/system ]; then
    [ "$(systemctl is-enabled skarvo-tessel.service)" = enabled ] || fail "the service is not enabled"
    [ "$(systemctl is-enabled skarvo-tessel-restart.path)" = enabled ] || fail "the restart watch is not enabled"
  else
    grep -q 'skarvo-tessel: systemd is not running; the service was not started' "$log" ||
      fail "installation did not say that the service was not started: $(cat "$log")"
  fi
  check_installed
  [ ! -e /etc/skarvo-tessel/agent-key.env ] || fail "a first installation has no agent key to keep"
  cmp -s /etc/skarvo-tessel/agent.env /usr/share/skarvo-tessel/agent.env.example || fail "agent.env is not the example"
  local version
  version=$(as_agent env -i PATH=/usr/bin:/bin skarvo-tessel --version) || fail "skarvo-tessel --version as $agent_user failed"
  [[ "$version" == "skarvo-tessel $agent_version (source: "* ]] || fail "skarvo-tessel --version printed: $version"
  dpkg_step "dpkg --purge" "" dpkg --purge skarvo-tessel
  check_purged

  # An upgrade from a version that ran the agent as root: the same package
  # with that version's maintainer scripts and a lower version.
  local previous=$work/previous prev_version
  dpkg-deb -R "$deb" "$previous"
  cp "$src/previous-root-layout/postinst" "$src/previous-root-layout/prerm" "$src/previous-root-layout/postrm" \
    "$previous/DEBIAN/"
  rm "$previous"/lib/systemd/system/skarvo-tessel-restart.*
  sed -i '/skarvo-tessel-restart\./d' "$previous/DEBIAN/md5sums"
  prev_version=$(dpkg-deb --field "$deb" Version)~previous
  sed -i "s/^Version: .*/Version: $prev_version/" "$previous/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$previous" "$work/previous.deb" >/dev/null
  dpkg_step "dpkg -i of the previous version" "" dpkg -i "$work/previous.deb"
  check_modes "/var/lib/skarvo-tessel 755 root:root" "/var/cache/skarvo-tessel 700 root:root"

  # The previous agent runs as root on a host with a DMI product UUID (which
  # its key is made from), against a hub on 127.0.0.1, with the service's
  # directories, and leaves there what it writes.
  local port hub_log=$work/hub.log
  port=$(free_port)
  "$hub" --port "$port" --state-dir "$work/hub" --env-file "$work/hub.env" >"$hub_log" 2>&1 &
  hub_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/hub.env" ] && break
    kill -0 "$hub_pid" 2>/dev/null || fail "the development hub did not start: $(cat "$hub_log")"
    sleep 0.1
  done
  [ -s "$work/hub.env" ] || fail "the development hub did not start: $(cat "$hub_log")"
  install -m 0644 "$work/hub/ca.pem" "$work/ca.pem"
  local hub_url uuid=' 4c4c4544-004e-3510_8052-b2c04f4a.d3 ' key=HOST-4C4C4544-004E-3510-8052-B2C04F4AD3
  hub_url=$(sed -n 's/^KORVA_HUB_URL=//p' "$work/hub.env")
  local settings=(PATH=/usr/bin:/bin "KORVA_HUB_URL=$hub_url" "KORVA_AGENT_CA_CERT_FILE=$work/ca.pem"
    KORVA_AGENT_STATE_DIR=/var/lib/skarvo-tessel TMPDIR=/var/cache/skarvo-tessel)
  local root_line user_line
  run_agent "$hub_log" in_host_uuid "$uuid" env -i "${settings[@]}" "$bin_dir/skarvo-tessel"
  root_line=$(grep 'hub 200 heartbeat' "$hub_log" | tail -n 1)
  [ -n "$(find /var/lib/skarvo-tessel -mindepth 1 -user root)" ] || fail "the root agent wrote no state"
  # What else a root agent leaves: the link-code state, the log's older half,
  # its start mark, failed updates, downloads and the update helper's copy,
  # and beside the executable its backup and an interrupted update's files.
  # Links, which the move changes without following.
  echo state >/var/lib/skarvo-tessel/skarvo-tessel.cfg
  for file in skarvo-tessel.log.1 skarvo-tessel.started skarvo-tessel.failed-updates skarvo-tessel.update-lock; do
    echo "$file" >"/var/lib/skarvo-tessel/$file"
  done
  mkdir -p /var/cache/skarvo-tessel/skarvo-tessel-helper/0.0.1-dev
  cp "$bin_dir/skarvo-tessel" /var/cache/skarvo-tessel/skarvo-tessel-helper/0.0.1-dev/skarvo-tessel-swap
  : >/var/cache/skarvo-tessel/skarvo-tessel-next.part
  cp "$bin_dir/skarvo-tessel" "$bin_dir/skarvo-tessel.bak"
  : >"$bin_dir/skarvo-tessel.staged.part"
  echo outside >"$work/outside"
  ln -s "$work/outside" /var/lib/skarvo-tessel/outside-link
  ln -s /etc/skarvo-tessel/agent.env /var/cache/skarvo-tessel/settings-link
  echo 'KORVA_AGENT_TOKEN=operator-token' >>/etc/skarvo-tessel/agent.env

  # The previous versions listed /opt itself, as this one (made from the
  # package with dpkg-deb -b) does; the new one does not, so dpkg drops
  # /opt from the package's files and, finding /opt/skarvo-tessel in it,
  # warns once that it cannot delete it. That one warning is allowed here.
  dpkg-deb --contents "$work/previous.deb" | awk '$6 == "./opt/" { found = 1 } END { exit !found }' ||
    fail "the previous version does not list /opt"
  dpkg_step "dpkg -i over the previous version" \
    "dpkg: warning: unable to delete old directory '/opt': Directory not empty" in_host_uuid "$uuid" dpkg -i "$deb"
  check_installed
  local owned
  owned=$(find /var/lib/skarvo-tessel /var/cache/skarvo-tessel "$bin_dir" -mindepth 1 \
    \( ! -user "$agent_user" -o ! -group "$agent_user" \))
  [ "$owned" = "$bin_dir/skarvo-tessel" ] || fail "not moved to $agent_user: $owned"
  check_modes "$work/outside 644 root:root" "/etc/skarvo-tessel/agent.env 600 root:root" \
    "/etc/skarvo-tessel/agent-key.env 600 root:root"
  [ "$(cat /var/lib/skarvo-tessel/skarvo-tessel.cfg)" = state ] || fail "the link-code state changed"
  # Here, with the key kept, every file that the manual page describes is
  # there, but for the restart request, which only an update writes.
  local described
  described=$(manpage_files "$deb")
  [ -n "$described" ] || fail "found no FILES in the manual page"
  for path in $described; do
    [[ $path == /run/* || -e $path ]] || fail "the manual page describes $path, which is not there"
  done
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "the upgrade replaced agent.env"
  grep -qx "KORVA_AGENT_KEY=$key" /etc/skarvo-tessel/agent-key.env ||
    fail "agent-key.env does not keep $key: $(cat /etc/skarvo-tessel/agent-key.env)"

  # The agent as the service runs it now: as its user, on the same host,
  # with the key kept, with the state the root agent left and with other
  # users' processes hidden (ProtectProc=invisible; pid 1's mount table
  # too): the hub knows it by the same key, and every figure is there.
  local kept
  kept=$(sed -n 's/^KORVA_AGENT_KEY=/&/p' /etc/skarvo-tessel/agent-key.env)
  run_agent "$hub_log" in_host_uuid "$uuid" sh -c 'mount -t proc -o hidepid=invisible proc /proc && exec "$@"' sh \
    setpriv --reuid="$agent_user" --regid="$agent_user" --clear-groups --inh-caps=-all --bounding-set=-all \
    --no-new-privs env -i "${settings[@]}" "$kept" "$bin_dir/skarvo-tessel"
  user_line=$(grep 'hub 200 heartbeat' "$hub_log" | tail -n 1)
  [ "${root_line##* }" = "${user_line##* }" ] ||
    fail "the hub took the agent for another: as root \"$root_line\", as $agent_user \"$user_line\""
  local metrics figure
  metrics=$(grep 'hub 200 metrics' "$hub_log" | tail -n 1)
  for figure in 'cpu ' 'mem ' 'disk ' 'net rx ' 'up ' 'agent cpu ' ' rss '; do
    [[ $metrics == *"$figure"* ]] || fail "the metrics as $agent_user lack \"$figure\": $metrics"
  done
  [ -z "$(find /var/lib/skarvo-tessel -mindepth 1 ! -user "$agent_user")" ] ||
    fail "the agent's user made files it does not own"
  kill -TERM "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" || true
  hub_pid=

  # The agent's user replaces the executable as its update does, without root.
  cp "$bin_dir/skarvo-tessel" "$work/next"
  chmod 0755 "$work/next"
  as_agent sh -c "cp '$work/next' '$bin_dir/skarvo-tessel.staged' && mv -f '$bin_dir/skarvo-tessel.staged' '$bin_dir/skarvo-tessel'" ||
    fail "the agent's user cannot replace its executable"
  check_modes "$bin_dir/skarvo-tessel 755 $agent_user:$agent_user"

  dpkg_step "dpkg -r" "" dpkg -r skarvo-tessel
  [ ! -e /opt/skarvo-tessel ] || fail "/opt/skarvo-tessel is left after removal: $(ls -R /opt/skarvo-tessel)"
  [ -d /opt ] || fail "/opt went with the package"
  [[ ! -e /usr/bin/skarvo-tessel && ! -e /lib/systemd/system/skarvo-tessel.service ]] ||
    fail "files are left after removal"
  check_modes "/etc/skarvo-tessel/agent.env 600 root:root"
  [ "$(stat -c %U /var/lib/skarvo-tessel/skarvo-tessel.cfg)" = "$agent_user" ] || fail "the state was not kept on removal"
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "agent.env lost the token"
  [ -f /etc/skarvo-tessel/agent-key.env ] || fail "the kept agent key went on removal"
  getent passwd "$agent_user" >/dev/null || fail "removal took the user (only purge does)"

  # Installing again keeps the operator's settings; installing over puts the
  # package's executable back, root's, and the directory stays the agent's.
  dpkg_step "dpkg -i again" "" dpkg -i "$deb"
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "reinstallation replaced agent.env"
  as_agent sh -c "cp '$work/next' '$bin_dir/skarvo-tessel.staged' && mv -f '$bin_dir/skarvo-tessel.staged' '$bin_dir/skarvo-tessel'"
  dpkg_step "dpkg -i over the installed package" "" dpkg -i "$deb"
  grep -qx 'KORVA_AGENT_TOKEN=operator-token' /etc/skarvo-tessel/agent.env || fail "an upgrade replaced agent.env"
  check_installed

  as_agent cp "$work/next" "$bin_dir/skarvo-tessel.bak"
  # A process of the agent's user that the unit's stop leaves (an update
  # helper outlives the agent by design) does not outlive the package.
  local agent_uid
  agent_uid=$(id -u "$agent_user")
  as_agent sleep 600 &
  local stray=$!
  as_agent sh -c 'trap "" TERM; sleep 600' &
  local stubborn=$!
  sleep 0.5
  dpkg_step "dpkg --purge" "" dpkg --purge skarvo-tessel
  check_purged
  # Reaped first: a killed child of ours stays in /proc until then. A killed
  # grandchild (the stubborn one's sleep) waits for process 1 to reap it,
  # which may take a while: a zombie is not a process that outlived anything.
  wait "$stray" "$stubborn" 2>/dev/null || true
  local left owner path
  left=$(stat -c '%u %n' /proc/[0-9]* 2>/dev/null | while read -r owner path; do
    if [ "$owner" = "$agent_uid" ] && [ "$(sed 's/.*) //' "$path/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]; then
      echo -n " ${path#/proc/}"
    fi
  done)
  [ -z "$left" ] || fail "processes of $agent_user outlived the package:$left"
}

install_cleanup() {
  if [ -n "${agent_pid:-}" ]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "${hub_pid:-}" ]; then
    kill -TERM "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
  dpkg --purge skarvo-tessel >/dev/null 2>&1 || true
  if dpkg-statoverride --list "$bin_dir" >/dev/null 2>&1; then dpkg-statoverride --remove "$bin_dir" || true; fi
  if getent passwd "$agent_user" >/dev/null; then deluser --system --quiet "$agent_user" >/dev/null 2>&1 || true; fi
  if getent group "$agent_user" >/dev/null; then delgroup --quiet "$agent_user" >/dev/null 2>&1 || true; fi
  rm -rf /etc/skarvo-tessel /var/lib/skarvo-tessel /var/cache/skarvo-tessel /opt/skarvo-tessel
  [ -z "${work:-}" ] || rm -rf "$work"
}

verb=$1
shift
case $verb in
  build) build "$@" ;;
  unit) unit "$@" ;;
  syscalls) syscalls "$@" ;;
  contents) contents "$@" ;;
  lintian) lintian_check "$@" ;;
  manpage) manpage "$@" ;;
  manpage_generator) manpage_generator "$@" ;;
  wrapper) wrapper_check "$@" ;;
  install) install_check "$@" ;;
  *) fail "unknown verb $verb" ;;
esac
