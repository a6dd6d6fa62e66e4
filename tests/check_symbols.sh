#!/bin/sh
# check_symbols.sh LIBRARY INCLUDE_DIR: every global symbol LIBRARY defines
# is a name the public headers in INCLUDE_DIR declare, or lies in the
# namespace st_internal, so that the reader's internals cannot meet a
# user's own names at link time. A shared library is read through its
# dynamic symbol table (what it exports); a static one through its objects'
# strong symbols. Weak definitions that belong to the standard library or
# the compiler (instantiations of std:: templates, also those whose name
# clang begins with their decltype return type, typeinfo of built-in types,
# DW.ref.* references to exception types, __clang_call_terminate) may be
# defined anywhere.
set -eu
lib=$1
include=$2
case $lib in
*.so*) nm_opts="-D" ;;
*) nm_opts="" ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck disable=SC2086
nm -C -g --defined-only $nm_opts "$lib" >"$tmp/nm"
cat "$include"/*.h >"$tmp/headers"
bad=0
checked=0
while IFS= read -r line; do
  case $line in '' | *:) continue ;; esac # blank lines, archive member names
  type=$(printf '%s\n' "$line" | awk '{print $2}')
  name=$(printf '%s\n' "$line" | cut -d' ' -f3-)
  checked=$((checked + 1))
  # The first identifier, past what a special symbol says of it.
  base=$(printf '%s\n' "$name" | sed -e 's/^\(typeinfo name for \|typeinfo for \|vtable for \|VTT for \|guard variable for \)//' \
    -e 's/^\([A-Za-z_][A-Za-z0-9_]*\).*/\1/')
  case $type in
  [WVu])
    case $base in
    std | __gnu_cxx | __clang_call_terminate | DW | bool | char | short | int | long | unsigned | signed | float | double | void) continue ;;
    # clang spells the return type of std::construct_at instantiations first.
    decltype) continue ;;
    esac
    # An instantiation of a standard template spelled with its return type
    # first (iovec& std::vector<iovec>::emplace_back(...)): the standard
    # library's, whatever type it returns.
    if printf '%s\n' "$name" | grep -qE '^[A-Za-z_][A-Za-z0-9_]*[&*]* std::'; then continue; fi
    ;;
  esac
  [ "$base" = st_internal ] && continue
  if ! grep -qw -- "$base" "$tmp/headers"; then
    echo "$lib: exports $name ($type), which no public header declares" >&2
    bad=1
  fi
done <"$tmp/nm"
[ "$checked" -gt 0 ] || { echo "$lib: no symbols found" >&2; exit 1; }
[ $bad -eq 0 ] || exit 1
echo "$lib: $checked symbols, all public names or in st_internal"
