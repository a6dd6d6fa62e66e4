// Reading and parsing a model directory's index file (st_index_file.h).
#include "st/st_index_file.h"

#include "st/st_fatal.h"
#include "st_reader/st_header.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace st_internal {

namespace {

// Owns the descriptor, so that each return of st_index_read after the open closes it; the -1 of a
// failed open is left alone.
struct st_index_fd {
    int fd;
    ~st_index_fd() {
        if (fd >= 0) close(fd);
    }
};

} // namespace

st_index_state st_index_read(st_index_file &f, const std::string &dir, std::string &problem) {
    f.path = dir + "/" + ST_INDEX_NAME;
    // O_NONBLOCK: a FIFO under the index's name must not block the open.
    const st_index_fd fd{open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        // Only ENOENT counts as absent, which a missing dir gives too; any other failure, such as
        // EACCES, is a problem to report.
        if (errno == ENOENT) return st_index_state::absent;
        problem = std::string("cannot be opened: ") + std::strerror(errno);
        return st_index_state::problem;
    }
    struct stat sb;
    // Asks the open descriptor, not the path, so that the file examined is the one read even if
    // the name is replaced meanwhile.
    if (fstat(fd.fd, &sb) != 0) {
        problem = std::string("cannot be examined: ") + std::strerror(errno);
        return st_index_state::problem;
    }
    if (!S_ISREG(sb.st_mode)) {
        problem = S_ISDIR(sb.st_mode) ? "is a directory, not an index file"
                                      : "is not a regular file";
        return st_index_state::problem;
    }
    // Checked before the resize below, so that the file's size cannot make the text take more than
    // ST_MAX_HEADER bytes.
    if (static_cast<std::uint64_t>(sb.st_size) > ST_MAX_HEADER) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%lld bytes, more than the %llu that are read of an index",
                      static_cast<long long>(sb.st_size),
                      static_cast<unsigned long long>(ST_MAX_HEADER));
        problem = buf;
        return st_index_state::problem;
    }
    f.text.resize(static_cast<std::size_t>(sb.st_size));
    st_pread_full(fd.fd, f.text.data(), sb.st_size, 0, "pread index");
    return st_index_state::ok;
}

// Needs the text st_index_read left in f. The tree is built in f.arena, so root and map are for
// use only while f lives.
st_index_state st_index_parse(st_index_file &f, std::string &problem) {
    // The tree may take memory in proportion to the text only, as a header's.
    f.arena.set_budget(static_cast<std::size_t>(f.text.size() * ST_HEADER_BUDGET_PER_BYTE +
                                                ST_HEADER_BUDGET_BASE));
    j_ctx ctx;
    ctx.p = f.text.c_str();
    ctx.arena = &f.arena;
    ctx.whole = true; // tensor and file names are never cut
    try {
        // Only a spent budget becomes a problem here; any other exception passes to the caller.
        f.root = j_parse_val(ctx);
    } catch (const j_over_budget &e) {
        problem = "needs more than " + std::to_string(e.budget) +
                  " bytes of memory to parse \u2014 refusing (hostile or corrupt file)";
        return st_index_state::problem;
    }
    f.map = st_index_member(f.root, "weight_map");
    if (f.map == nullptr || f.map->kind != J_OBJ) {
        // A "weight_map" of another kind, say an array, must not stay in f.map, whose users walk
        // it as an object.
        f.map = nullptr;
        problem = "has no \"weight_map\" object";
        return st_index_state::problem;
    }
    return st_index_state::ok;
}

// Searches in document order, so of a key given twice the first value is returned. Keys compare by
// stored length, so one holding a NUL does not match its shorter prefix.
const j_val *st_index_member(const j_val *obj, std::string_view key) {
    if (obj == nullptr || obj->kind != J_OBJ) return nullptr;
    for (int i = 0; i < obj->n; i++)
        if (st_index_text(obj->keys[i]) == key) return obj->vals[i];
    return nullptr;
}

} // namespace st_internal
