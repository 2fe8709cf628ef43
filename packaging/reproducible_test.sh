#!/usr/bin/env bash
# Whether the package and the executable come out the same, byte for byte,
# when built again.
#
#   reproducible_test.sh full SOURCE WORK
#     Two release builds (scripts/build-release.sh package) of SOURCE's
#     tracked files, copied into two directories of different names and
#     depths under WORK, one after the other, the second copy's files with
#     other modification times and, where a user namespace can be made, under
#     another host name. SOURCE_DATE_EPOCH is the time of SOURCE's commit, as
#     for a release. Compares the .deb files, the executables as built and
#     as packaged, and checks that neither executable holds its source or
#     build path or the host name. Takes two whole builds without a compiler
#     cache: run when asked (TESSEL_TEST_REPRODUCIBLE=1), not in every test run.
#
#   reproducible_test.sh package CPACK CPACK_CONFIG WORK
#     The small one, for every test run: the package made twice by cpack from
#     the same build, one run after the other, with SOURCE_DATE_EPOCH fixed,
#     and the two .deb files compared. It covers what the archive adds (time
#     stamps of members and of the compressed streams, order, owners, modes),
#     not the compiler.
#
# On a difference it shows what differs: diffoscope when installed, else
# each member of the two .deb files compared with cmp, and the listings of
# their tar members. Exit status 0 when all is the same, 1 when not, 77 when
# skipped. Prints how long each step took.
set -uo pipefail

mode=${1:-}
shift || true
say() { echo "reproducible_test: $*"; }
now() { date +%s; }

# compare_debs A B: 0 when the same bytes; otherwise shows what differs.
compare_debs() {
  local a=$1 b=$2
  cmp -s "$a" "$b" && return 0
  say "DIFFERENT: $a and $b"
  if command -v diffoscope >/dev/null; then
    diffoscope "$a" "$b" | head -n 200
    return 1
  fi
  local work m
  work=$(mktemp -d)
  mkdir "$work/a" "$work/b"
  (cd "$work/a" && ar x "$a") && (cd "$work/b" && ar x "$b")
  for m in $(ar t "$a"); do
    if cmp -s "$work/a/$m" "$work/b/$m"; then
      say "  member $m: same"
      continue
    fi
    say "  member $m differs:"
    cmp -l "$work/a/$m" "$work/b/$m" 2>&1 | head -n 5 | sed 's/^/    /'
    case $m in
      *.tar.gz | *.tar.xz | *.tar.zst | *.tar)
        diff <(tar --full-time -tvvf "$work/a/$m" 2>&1) <(tar --full-time -tvvf "$work/b/$m" 2>&1) | head -n 40 | sed 's/^/    /'
        mkdir -p "$work/a/$m.d" "$work/b/$m.d"
        tar -xf "$work/a/$m" -C "$work/a/$m.d" 2>/dev/null
        tar -xf "$work/b/$m" -C "$work/b/$m.d" 2>/dev/null
        (cd "$work/a/$m.d" && find . -type f | sort) | while read -r f; do
          cmp -s "$work/a/$m.d/$f" "$work/b/$m.d/$f" || say "    file $f differs"
        done
        ;;
    esac
  done
  rm -rf "$work"
  return 1
}

# compare_files WHAT A B
compare_files() {
  if cmp -s "$2" "$3"; then
    say "$1: same ($(sha256sum <"$2" | cut -c1-16)...)"
    return 0
  fi
  say "DIFFERENT $1: $2 and $3"
  if command -v diffoscope >/dev/null; then
    diffoscope "$2" "$3" | head -n 200
  else
    cmp -l "$2" "$3" | wc -l | sed 's/^/  bytes that differ: /'
    diff <(strings -a "$2") <(strings -a "$3") | head -n 40 | sed 's/^/  /'
  fi
  return 1
}

case $mode in
  package)
    [ "$#" -eq 3 ] || { echo "usage: $0 package CPACK CPACK_CONFIG WORK" >&2; exit 2; }
    cpack=$1 config=$2 work=$3
    rm -rf "$work"
    mkdir -p "$work/first" "$work/second"
    export SOURCE_DATE_EPOCH=1700000000
    for run in first second; do
      start=$(now)
      if ! "$cpack" --config "$config" -G DEB -B "$work/$run" >"$work/$run.log" 2>&1; then
        cat "$work/$run.log"
        say "cpack failed"
        exit 1
      fi
      say "$run package: $(($(now) - start)) s"
    done
    a=$(find "$work/first" -maxdepth 1 -name '*.deb')
    b=$(find "$work/second" -maxdepth 1 -name '*.deb')
    [ -n "$a" ] && [ -n "$b" ] || { say "no .deb made"; exit 1; }
    compare_debs "$a" "$b" || exit 1
    say "the package made twice is the same: $(basename "$a")"
    ;;

  full)
    [ "$#" -eq 2 ] || { echo "usage: $0 full SOURCE WORK" >&2; exit 2; }
    if [ "${TESSEL_TEST_REPRODUCIBLE:-}" != 1 ]; then
      say "two whole release builds: skipped unless TESSEL_TEST_REPRODUCIBLE=1"
      exit 77
    fi
    source=$1 work=$2
    rm -rf "$work"
    mkdir -p "$work"
    epoch=$(git -C "$source" log -1 --format=%ct) || { say "SOURCE is no git work tree"; exit 1; }
    first=$work/a/src
    second=$work/second-build/in/another/place/tessel
    for dir in "$first" "$second"; do
      mkdir -p "$dir"
      # The tracked files as they are in the work tree (changes included).
      (cd "$source" && git ls-files -z | tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$dir"
    done
    # Older files than the first copy's (a later time would leave the build
    # tree older than its sources, which ninja would regenerate without end).
    find "$second" -exec touch -h -d "@$(($(now) - 30 * 86400))" {} +
    other_host=repro-host-$$
    total_start=$(now)
    for dir in "$first" "$second"; do
      start=$(now)
      cmd=(env SOURCE_DATE_EPOCH="$epoch" bash scripts/build-release.sh package 1.2.3 build/release-repro)
      host=$(hostname)
      if [ "$dir" = "$second" ] && unshare --user --map-root-user --uts true 2>/dev/null; then
        host=$other_host
        cmd=(unshare --user --map-root-user --uts sh -c "hostname $other_host && exec \"\$@\"" sh "${cmd[@]}")
      fi
      if ! (cd "$dir" && "${cmd[@]}") >"$dir.log" 2>&1; then
        tail -n 40 "$dir.log"
        say "the build in $dir failed"
        exit 1
      fi
      say "build in $dir (host $host): $(($(now) - start)) s"
    done
    status=0
    compare_files "executable as built" "$first/build/release-repro/src/agent/skarvo-tessel" \
      "$second/build/release-repro/src/agent/skarvo-tessel" || status=1
    debA=$(find "$first/build/release-repro" -maxdepth 1 -name '*.deb')
    debB=$(find "$second/build/release-repro" -maxdepth 1 -name '*.deb')
    compare_debs "$debA" "$debB" && say "package: same ($(basename "$debA"))" || status=1
    for dir in "$first" "$second"; do
      exe=$dir/build/release-repro/src/agent/skarvo-tessel
      found=$(strings -a "$exe" | grep -F -e "$work" -e "$other_host" | head -n 5)
      if [ -n "$found" ]; then
        say "$exe holds a build path or host name:"
        echo "$found"
        status=1
      fi
    done
    say "two release builds and the comparison: $(($(now) - total_start)) s"
    [ "$status" -eq 0 ] && say "the same bytes from both builds"
    exit "$status"
    ;;

  *)
    echo "usage: $0 full SOURCE WORK | package CPACK CPACK_CONFIG WORK" >&2
    exit 2
    ;;
esac
