#!/usr/bin/env bash
# check_code_blocks.sh DOC_ROOT WORK CXX LIB COMPILE_FLAGS... -- LINK_FLAGS...
#
# Compiles every ```cpp block of DOC_ROOT/README.md and DOC_ROOT/docs/*.md
# against the reader, so that no example in the documentation rots. What a
# block is comes from the line just before its opening fence:
#   <!-- compile: body -->  statements: the body of a function that is given
#                           `st_model &model`, an opened model; its #include
#                           lines go before the function, after the reader's
#                           public headers and <cstdint>, <cstdio>,
#                           <string>, <vector>
#   anything else           a whole translation unit, compiled as it is, and
#                           linked with LIB when it defines main
# Compiler messages point at the Markdown file and line. Ends with a line
# "failed: FILE:LINE ..." and status 1 when any block does not compile, and
# with status 1 when DOC_ROOT/README.md has no ```cpp block at all.
set -uo pipefail
export LC_ALL=C
# shellcheck source=doc_pages.sh
. "$(dirname "$0")/doc_pages.sh"

root=$1 work=$2 cxx=$3 lib=$4
shift 4
cflags=() lflags=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do cflags+=("$1"); shift; done
[ $# -gt 0 ] && shift
lflags=("$@")

rm -rf "$work" && mkdir -p "$work" || exit 1

# extract FILE OUTDIR: writes block_<line>.cpp for every ```cpp block of FILE
# (<line> the line of its first code line) and block_<line>.kind holding
# "body" or "unit".
extract() {
  awk -v out="$2" -v file="$1" '
    function kind_of(prev) {
      if (prev ~ /^<!-- compile: body -->$/) return "body"
      if (prev ~ /^<!-- compile:/) return "unknown"
      return "unit"
    }
    !on && /^```cpp[ \t]*$/ { on = 1; start = NR + 1; kind = kind_of(prev)
                             src = out "/block_" start ".cpp"; printf "" > src
                             print kind > (out "/block_" start ".kind") }
    on && NR >= start && /^```[ \t]*$/ { on = 0; close(src) }
    on && NR >= start      { print >> src }
    { prev = $0 }
    END { if (on) { print file ":" start ": code block not closed" > "/dev/stderr"; exit 1 } }
  ' "$1"
}

# wrap FILE.md BLOCK KIND: the translation unit to compile for one block.
wrap() {
  local md=$1 block=$2 kind=$3 line=${2##*_}
  line=${line%.cpp}
  if [ "$kind" = unit ]; then
    printf '#line %s "%s"\n' "$line" "$md"
    cat "$block"
    return
  fi
  printf '#include <st_reader/st.h>\n#include <st_reader/st_header.h>\n#include <st_reader/st_load.h>\n'
  printf '#include <cstdint>\n#include <cstdio>\n#include <string>\n#include <vector>\n'
  grep -E '^[[:space:]]*#[[:space:]]*include' "$block"
  printf 'void doc_example([[maybe_unused]] st_model &model) {\n'
  printf '#line %s "%s"\n' "$line" "$md"
  # Include lines stay as empty lines, so that line numbers hold.
  sed -E 's/^[[:space:]]*#[[:space:]]*include.*$//' "$block"
  printf '}\n'
}

failed=()
total=0
readme_blocks=0
doc_pages "$root"
for doc in "${docs[@]}"; do
  rel=${doc#"$root"/}
  out="$work/${rel//\//_}"
  mkdir -p "$out"
  extract "$doc" "$out" || { failed+=("$rel"); continue; }
  for block in "$out"/block_*.cpp; do
    [ -e "$block" ] || continue
    total=$((total + 1))
    [ "$rel" = README.md ] && readme_blocks=$((readme_blocks + 1))
    line=${block##*_}
    line=${line%.cpp}
    kind=$(cat "${block%.cpp}.kind")
    if [ "$kind" = unknown ]; then
      echo "$rel:$line: unknown compile marker before this block (known: <!-- compile: body -->)" >&2
      failed+=("$rel:$line")
      continue
    fi
    tu="${block%.cpp}.tu.cpp"
    wrap "$doc" "$block" "$kind" >"$tu"
    if ! "$cxx" "${cflags[@]}" -c "$tu" -o "${tu%.cpp}.o"; then
      failed+=("$rel:$line")
      continue
    fi
    if [ "$kind" = unit ] && grep -Eq '^int main\(' "$block"; then
      "$cxx" "${cflags[@]}" "${tu%.cpp}.o" "$lib" "${lflags[@]}" -o "${tu%.cpp}.bin" ||
        failed+=("$rel:$line")
    fi
  done
done

echo "code blocks: $total in ${#docs[@]} files"
doc_verdict "cpp code block" "$readme_blocks"
