// The checker's report: adding problems, the cap on lines of one kind, and
// how names are quoted.
#include "st/check/st_check_internal.h"
#include "st/st_fatal.h"
#include "st/st_text.h"

#include <string>

using namespace st_internal;

std::string st_check_quote(std::string_view name, std::size_t max_bytes) {
    if (max_bytes == 0 || name.size() <= max_bytes) return "'" + std::string(name) + "'";
    // Cut at a character boundary, so that the prefix stays valid UTF-8
    // where the name was.
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    std::size_t keep = 0;
    while (keep < max_bytes) {
        std::size_t len = st_utf8_len(p + keep, name.size() - keep);
        if (len == 0) len = 1;
        if (keep + len > max_bytes) break;
        keep += len;
    }
    return "'" + std::string(name.substr(0, keep)) + "...' (" + std::to_string(name.size()) +
           "-byte name)";
}

namespace st_internal {

std::string st_check_name(const st_checker &c, std::string_view name) {
    return st_check_quote(name, c.opts.max_name_bytes);
}

const st_check_name_ref &st_check_intern(st_checker &c, std::string_view name) {
    static const st_check_name_ref none;
    if (c.count_only) return none; // no problem is kept to name it
    const auto it = c.names.find(name);
    if (it != c.names.end()) return it->second;
    auto copy = std::make_shared<const std::string>(name);
    const std::string_view key = *copy;
    return c.names.emplace(key, std::move(copy)).first->second;
}

namespace {

// The copy of name's text that `names` holds (name itself when it is the
// first of that text): the caps count a name by its text.
const std::string *st_check_counted(st_checker &c, const st_check_name_ref &name) {
    if (name == nullptr) return nullptr;
    if (name != c.last_named) {
        c.last_found = c.names.try_emplace(*name, name).first->second;
        c.last_named = name; // held, so that its address stays its own
    }
    return c.last_found.get();
}

} // namespace

void st_check_add(st_checker &c, st_check_kind kind, const std::string &file,
                  const st_check_name_ref &tensor, std::string text,
                  const st_check_name_ref &about) {
    if (c.done()) return;
    if (c.count_only) {
        c.counted++;
        return;
    }
    if (c.opts.max_lines_per_kind > 0) {
        const std::string *key = st_check_counted(c, about ? about : tensor);
        st_checker::cap_count &n = c.caps[{kind, file, key}];
        if (n.given == c.opts.max_lines_per_kind) {
            n.left_out++;
            c.report.left_out++;
            return;
        }
        n.given++;
    }
    st_check_problem &p = c.report.problems.emplace_back();
    p.file = file;
    p.tensor = tensor;
    p.text = std::move(text);
}

void st_check_flush_caps(st_checker &c) {
    for (const auto &[key, n] : c.caps) {
        if (n.left_out == 0 || c.done()) continue;
        const auto &[kind, file, about] = key;
        (void)kind;
        st_check_problem &p = c.report.problems.emplace_back();
        p.file = file;
        p.text = std::to_string(n.left_out) + " more problem" + (n.left_out == 1 ? "" : "s") +
                 " of the same kind" + (about == nullptr ? "" : " about " + st_check_name(c, *about)) +
                 " left out (st_inspect --all-problems shows every one)";
    }
    c.caps.clear();
}

void st_check_fail_first(const st_check_report &report) {
    if (report.problems.empty()) return;
    const st_check_problem &p = report.problems.front();
    // Names quoted in the text may hold a NUL, which %s would stop at.
    const std::string text = st_nul_visible(p.text);
    if (p.tensor)
        st_fatal("%s: tensor '%s' %s\n", p.file.c_str(), st_nul_visible(*p.tensor).c_str(),
                 text.c_str());
    st_fatal("%s: %s\n", p.file.c_str(), text.c_str());
}

} // namespace st_internal
