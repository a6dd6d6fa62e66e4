#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A model of 512 shards holds two descriptors per shard; many systems start
// processes with a soft limit of 1024. Raise it for the tests, as a program
// that opens such models has to.
const bool raised_fd_limit = [] {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    const rlim_t want = r.rlim_max == RLIM_INFINITY || r.rlim_max > 4096 ? 4096 : r.rlim_max;
    if (r.rlim_cur >= want) return true;
    r.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}();
} // namespace

scratch_dir::scratch_dir() : scratch_dir(std::filesystem::temp_directory_path().string()) {}

scratch_dir::scratch_dir(const std::string &parent) {
    std::string tmpl = (std::filesystem::path(parent) / "st_unit_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string shard_bytes(std::uint64_t hlen, std::string_view header, std::string_view data) {
    std::string out;
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(hlen >> (8 * i)));
    out.append(header);
    out.append(data);
    return out;
}

void write_file(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

std::string pattern(std::size_t n, unsigned mul, unsigned add) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * mul + add) & 0xFF);
    return s;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

run_result run(const std::vector<std::string> &argv, const std::string &cwd, bool remove_cwd) {
    scratch_dir io;
    const std::string out = io.file("out"), err = io.file("err");
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(97);
        if (remove_cwd && rmdir(cwd.c_str()) != 0) _exit(98);
        execv(args[0], args.data());
        _exit(99);
    }
    run_result r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::string at_dir(const std::string &text, const std::string &dir) {
    std::string out;
    for (char c : text) out += c == '@' ? dir : std::string(1, c);
    return out;
}

int cached_pages(const std::string &path, std::int64_t off, std::int64_t len) {
    const int fd = open(path.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return -1;
    std::vector<unsigned char> vec(static_cast<std::size_t>(size) / 4096 + 1);
    mincore(map, static_cast<std::size_t>(size), vec.data());
    munmap(map, static_cast<std::size_t>(size));
    int n = 0;
    for (std::int64_t p = off / 4096; p <= (off + len - 1) / 4096; p++) n += vec[p] & 1;
    return n;
}

void drop_cache(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

void PrintTo(const load_case &c, std::ostream *os) {
    *os << c.threads << " threads, piece " << c.piece << (c.direct ? ", direct" : ", buffered");
}

const std::string &direct_parent() {
    static const std::string found = [] {
        std::vector<std::string> tries = {".", "/var/tmp"};
        if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
            tries.push_back(home);
        for (const std::string &parent : tries) {
            try {
                scratch_dir probe(parent);
                const std::string path = probe.file("probe");
                write_file(path, std::string(4096, 'x'));
                const int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
                if (fd < 0) continue;
                close(fd);
                return parent;
            } catch (const std::exception &) {
                // Not writable here: the next one.
            }
        }
        return std::string();
    }();
    return found;
}
