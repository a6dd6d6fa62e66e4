// Conversions every part of the module makes between Python objects and the
// reader's bytes: names and paths as text, and the buffers tensors are read
// into.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Names are UTF-8 as the header decodes them, but a hostile header may hold
// any bytes: surrogateescape keeps every name round-trippable, and paths
// that os.fsdecode made of bytes that are no UTF-8 go back as those bytes.
pybind11::str py_text(const char *p, std::size_t n);
std::string py_bytes(const pybind11::handle &text);
// A path's bytes, as py_bytes gives them; one holding a NUL raises
// ValueError("embedded null byte"), as Python's open does.
std::string py_path(const pybind11::handle &text);

// A writable, C-contiguous buffer (as numpy.empty gives); anything else is
// the caller's mistake, reported before any read, as one line naming the
// tensor. Its size in bytes goes to size.
void *py_dest(const pybind11::buffer &buf, const std::string &name, std::int64_t &size);
