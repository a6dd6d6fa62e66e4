#!/usr/bin/env bash
# check_examples.sh DOC_ROOT BUILD_DIR WORK
#
# Runs the sample sessions of DOC_ROOT/README.md and DOC_ROOT/docs/*.md and
# compares what they print with what the page shows. A sample session is a
# fenced block whose first line begins with "$ build/" (a program of this
# build): each "$ COMMAND" line is run with bash in WORK, where tools/make_sample_models has written the
# sample models (models/...) and "build" is BUILD_DIR, and the lines after it
# up to the next "$ " line are its standard output and error, byte for byte.
# Status 1 with a diff for every session that differs, and when README.md
# shows none.
set -uo pipefail
export LC_ALL=C
# shellcheck source=doc_pages.sh
. "$(dirname "$0")/doc_pages.sh"

root=$1 build=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
ln -s "$build" "$work/build"
(cd "$work" && "$root/tools/make_sample_models" models >/dev/null) || exit 1

# split FILE OUTDIR: session_<line>.cmd and session_<line>.want for every
# "$ " line inside a fenced block that begins with one (<line> its line).
split() {
  awk -v out="$2" '
    function finish() { if (want != "") close(want); want = "" }
    !on && /^```/ { on = 1; first = 1; next }
    on && /^```[ \t]*$/ { on = 0; finish(); next }
    on && first && !/^\$ build\// { on = 2 }  # a block of some other kind
    on == 1 && /^\$ / { finish(); first = 0
                        cmd = out "/session_" NR ".cmd"; print substr($0, 3) > cmd; close(cmd)
                        want = out "/session_" NR ".want"; printf "" > want; next }
    on == 1 && want != "" { print >> want }
  ' "$1"
}

failed=()
readme_sessions=0
doc_pages "$root"
for doc in "${docs[@]}"; do
  rel=${doc#"$root"/}
  out="$work/sessions/${rel//\//_}"
  mkdir -p "$out"
  split "$doc" "$out"
  for cmd in "$out"/session_*.cmd; do
    [ -e "$cmd" ] || continue
    [ "$rel" = README.md ] && readme_sessions=$((readme_sessions + 1))
    line=${cmd##*_}
    line=${line%.cmd}
    (cd "$work" && bash -c "$(cat "$cmd")") >"${cmd%.cmd}.got" 2>&1
    if ! diff -u --label "$rel:$line (shown)" --label "$rel:$line (printed)" \
      "${cmd%.cmd}.want" "${cmd%.cmd}.got"; then
      failed+=("$rel:$line")
    fi
  done
done

echo "sample sessions: $readme_sessions in README.md"
doc_verdict "sample session" "$readme_sessions"
