// Fuzz target: st_inspect's whole run, in-process, on a model built from the
// input. Byte 0 says what the model holds (bit 0: an index file, bit 1: a
// second shard, bit 2: the tool is pointed at the first shard's file rather
// than the directory); then, for each of the index and the second shard
// present, a 16-bit little-endian length and that many bytes; the rest is
// the first shard. The tool runs as a table, with --json, with --check and
// with --check --json. Every run must end with status 0 or 1, every failure
// in exactly one line, every JSON document strict and with unique member
// names in each object, the modes must agree (a listing fails only where
// --check finds a problem, --check and --check --json report as many), and
// no run may leave a descriptor open.
#include "fuzz_check.h"
#include "fuzz_fds.h"
#include "fuzz_scratch.h"
#include "inspect.h"
#include "st/check/st_check_internal.h"
#include "json/json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace st_internal;

namespace {

struct run_result {
    int status = -1;
    std::string out, err;
};

// Standard error of every run: one memory file, emptied before each.
int err_file() {
    static const int fd = memfd_create("st_inspect_err", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

run_result run(std::vector<std::string> args) {
    const int err = err_file();
    FUZZ_CHECK(ftruncate(err, 0) == 0 && lseek(err, 0, SEEK_SET) == 0);
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *out = open_memstream(&buf, &len);
    FUZZ_CHECK(out != nullptr);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    run_result r;
    r.status = st_inspect_run(static_cast<int>(args.size()), argv.data(), out, err);
    FUZZ_CHECK(std::fclose(out) == 0);
    r.out.assign(buf, len);
    std::free(buf);
    const off_t n = lseek(err, 0, SEEK_CUR);
    FUZZ_CHECK(n >= 0);
    r.err.resize(static_cast<std::size_t>(n));
    FUZZ_CHECK(pread(err, r.err.data(), r.err.size(), 0) == n);
    return r;
}

std::size_t lines(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// A failure: status 1 and one line on standard error; success: nothing there.
void check_status(const run_result &r) {
    FUZZ_CHECK(r.status == 0 || r.status == 1);
    if (r.err.empty()) return;
    FUZZ_CHECK(r.status == 1);
    FUZZ_CHECK(r.err.size() > 1 && r.err.back() == '\n' && lines(r.err) == 1);
}

// Member names of each object once, compared whole.
void check_unique(const j_val *v) {
    if (v == nullptr) return;
    if (v->kind == J_OBJ) {
        std::set<std::string_view> seen;
        for (int i = 0; i < v->n; i++) {
            const std::string_view k(v->keys[i], j_str_len(v->keys[i]));
            FUZZ_CHECK(seen.insert(k).second);
        }
    }
    if (v->kind == J_OBJ || v->kind == J_ARR)
        for (int i = 0; i < v->n; i++) check_unique(v->vals[i]);
}

const j_val *member(const j_val *obj, const char *key) {
    if (obj == nullptr || obj->kind != J_OBJ) return nullptr;
    for (int i = 0; i < obj->n; i++)
        if (std::strcmp(obj->keys[i], key) == 0) return obj->vals[i];
    return nullptr;
}

double number(const j_val *obj, const char *key) {
    const j_val *v = member(obj, key);
    FUZZ_CHECK(v != nullptr && v->kind == J_NUM);
    return v->num;
}

// One strict JSON document ending in a newline; the tree is in the arena.
const j_val *parse_output(const std::string &out, j_arena &arena) {
    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    st_strict_json_error e;
    FUZZ_CHECK(st_strict_json(out, J_MAX_DEPTH, e));
    j_ctx ctx;
    ctx.p = out.c_str();
    ctx.arena = &arena;
    ctx.whole = true;
    const j_val *doc = j_parse_val(ctx);
    FUZZ_CHECK(std::string_view(ctx.p) == "\n");
    check_unique(doc);
    return doc;
}

// Takes a 16-bit length and that many bytes (fewer where the input ends).
std::string_view take(const std::uint8_t *&p, const std::uint8_t *end) {
    if (end - p < 2) {
        p = end;
        return {};
    }
    const std::size_t n =
        std::min<std::size_t>(p[0] | p[1] << 8, static_cast<std::size_t>(end - p - 2));
    const std::string_view s(reinterpret_cast<const char *>(p + 2), n);
    p += 2 + n;
    return s;
}

void put(const std::string &path, std::string_view bytes, bool present) {
    if (present)
        fuzz_write(path, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    else
        unlink(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t *p = data + 1, *end = data + size;
    const bool has_index = data[0] & 1, has_second = data[0] & 2, file_target = data[0] & 4;
    const std::string_view index = has_index ? take(p, end) : std::string_view();
    const std::string_view second = has_second ? take(p, end) : std::string_view();
    const std::string_view first(reinterpret_cast<const char *>(p),
                                 static_cast<std::size_t>(end - p));
    const std::string &dir = fuzz_scratch();
    put(dir + "/a.safetensors", first, true);
    put(dir + "/b.safetensors", second, has_second);
    put(dir + "/model.safetensors.index.json", index, has_index);
    const std::string target = file_target ? dir + "/a.safetensors" : dir;

    err_file(); // made once, before the count
    const int fds = open_fds();
    const run_result table = run({"st_inspect", target});
    const run_result json = run({"st_inspect", "--json", target});
    const run_result check = run({"st_inspect", "--check", target});
    const run_result check_json = run({"st_inspect", "--check", "--json", target});
    FUZZ_CHECK(open_fds() == fds);
    for (const run_result *r : {&table, &json, &check, &check_json}) check_status(*r);

    // The listing fails as a whole, in the same line whatever its form.
    FUZZ_CHECK(table.status == json.status && table.err == json.err);
    FUZZ_CHECK(check.status == check_json.status && check.err == check_json.err);
    // What the listing refuses, --check reports.
    if (table.status != 0) FUZZ_CHECK(check.status == 1);

    if (json.status == 0) {
        j_arena arena;
        const j_val *doc = parse_output(json.out, arena);
        const j_val *tensors = member(doc, "tensors");
        const j_val *summary = member(doc, "summary");
        FUZZ_CHECK(tensors != nullptr && tensors->kind == J_ARR);
        FUZZ_CHECK(number(summary, "tensors") == tensors->n);
        FUZZ_CHECK(table.out.find("\ntensors: " + std::to_string(tensors->n) + "\n") !=
                   std::string::npos);
        // Every mark of the listing but '*' is something --check reports: a
        // dtype that only the default open refuses is no problem of the file.
        if (number(summary, "span_mismatches") + number(summary, "overlapping") +
                number(summary, "index_problems") >
            0)
            FUZZ_CHECK(check.status == 1);
    }

    if (check.err.empty()) {
        // One line per problem, and as many problems in the JSON list.
        j_arena arena;
        const j_val *list = parse_output(check_json.out, arena);
        FUZZ_CHECK(list->kind == J_ARR);
        if (check.status == 0) {
            FUZZ_CHECK(list->n == 0 && lines(check.out) == 1 &&
                       check.out.rfind("no problems: ", 0) == 0);
        } else {
            FUZZ_CHECK(list->n > 0 && lines(check.out) == static_cast<std::size_t>(list->n));
            for (std::size_t at = 0; at < check.out.size(); at = check.out.find('\n', at) + 1)
                FUZZ_CHECK(check.out.compare(at, 12, "st_inspect: ") == 0);
        }
    }
    return 0;
}
