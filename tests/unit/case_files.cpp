#include "case_files.h"

#include "fixture.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <utility>

namespace {

struct table {
    std::string name;
    std::function<std::vector<case_files>()> cases;
};

// Built on first use: the tables register from the initialisers of other
// files, in an order no one fixes.
std::vector<table> &tables() {
    static std::vector<table> all;
    return all;
}

// A case's name as one directory name: letters, digits and '_' kept, every
// other byte '_' (names are labels such as "nesting of 128 levels").
std::string directory_name(const std::string &name) {
    std::string out = name;
    for (char &ch : out)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') ch = '_';
    return out;
}

// Runs before the first test, once the command line is parsed; a binary
// asked for the files writes them and runs nothing else.
class case_writer : public testing::Environment {
  public:
    void SetUp() override {
        const char *dir = std::getenv("ST_TEST_WRITE_CASES");
        if (dir == nullptr) return;
        for (const table &t : tables())
            for (const case_files &c : t.cases()) {
                const std::filesystem::path where =
                    std::filesystem::path(dir) / t.name / directory_name(c.name);
                std::filesystem::create_directories(where);
                for (const auto &[file, bytes] : c.files) {
                    // A name that ends in '/' is a directory in the case's model.
                    if (!file.empty() && file.back() == '/')
                        std::filesystem::create_directories(where / file);
                    else
                        write_file((where / file).string(), bytes);
                }
            }
        std::exit(0);
    }
};

} // namespace

bool register_case_files(const char *name, std::function<std::vector<case_files>()> cases) {
    if (tables().empty()) testing::AddGlobalTestEnvironment(new case_writer);
    tables().push_back({name, std::move(cases)});
    return true;
}
