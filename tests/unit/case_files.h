// The files of the tests' tables of corrupt and hostile shards, for other
// programs to read too. A table registers its cases once, at start-up; a
// test binary run with ST_TEST_WRITE_CASES=<dir> in its environment writes
// every registered case's files into <dir>/<table>/<case>/ and ends with
// status 0 before any test runs. The Python tests open them with this
// package and with the format's reference package side by side, so that
// both read the very cases these tables hold.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct case_files {
    std::string name; // its label; written as a directory name (bytes other than letters,
                      // digits and '_' as '_')
    std::map<std::string, std::string> files; // file name in the case's directory -> bytes
                                              // (a name ending in '/': a directory)
};

// Registers table (a directory name) and the function that makes its
// cases; returns true, so that a table registers in a namespace-scope
// initialiser.
bool register_case_files(const char *table, std::function<std::vector<case_files>()> cases);
