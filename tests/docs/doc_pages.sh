# Sourced by the documentation checks: the pages they read, and how they end.

# doc_pages ROOT: sets the array `docs` to ROOT/README.md and ROOT/docs/*.md.
doc_pages() {
  docs=("$1/README.md")
  local f
  for f in "$1"/docs/*.md; do [ -e "$f" ] && docs+=("$f"); done
}

# doc_verdict WHAT README_COUNT: ends the check: status 1 when README.md had
# no WHAT (a check of nothing proves nothing) or when the array `failed`
# names any place, listed on one line "failed: ...".
doc_verdict() {
  if [ "$2" -eq 0 ]; then
    echo "README.md: no $1 found" >&2
    exit 1
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
  fi
  exit 0
}
