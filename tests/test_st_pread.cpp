// test_st_pread: proves the reader's chunked positional read and its honest
// failure on a truncated file.
//
// It writes a one-tensor model into a fresh scratch directory under the
// current directory, opens it, reads the tensor back and compares every
// byte. It then cuts the last 40 bytes off the shard and shows, in a child
// process whose standard error comes back through a pipe, that reading the
// tensor again ends that process with exit status 1 and a message that says
// "short read" and not "Success". On success it removes the scratch
// directory and prints one line; a failed check prints its source location
// and expression, leaves the directory in place and exits with status 1.
#include "st_reader/st.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#define CHECK(expr)                                                                                \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #expr);          \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

namespace {

// The fixture's header; the shard is its 8-byte length, this text and the
// 96 data bytes, 159 bytes in all.
constexpr char header[] = "{\"t\":{\"dtype\":\"U8\",\"shape\":[96],\"data_offsets\":[0,96]}}";
constexpr std::size_t header_len = sizeof header - 1;
static_assert(header_len == 55);
constexpr int n_data = 96;

} // namespace

int main() {
    char dir_template[] = "test_st_pread_XXXXXX";
    static_assert(sizeof dir_template == 21);
    char shard[512];
    unsigned char out[n_data];
    char err[512];
    struct stat sb;
    int pipefd[2];
    pid_t pid;
    int status;
    st_model model;

    const char *dir = mkdtemp(dir_template);
    if (dir == NULL) {
        std::perror("mkdtemp");
        return 1;
    }
    std::snprintf(shard, sizeof shard, "%s/model.safetensors", dir);

    unsigned char len_le[8];
    for (int i = 0; i < 8; i++) len_le[i] = (unsigned char)(header_len >> (8 * i));
    unsigned char data[n_data];
    for (int i = 0; i < n_data; i++) data[i] = (unsigned char)(i * 7 + 3);
    FILE *f = std::fopen(shard, "wb");
    CHECK(f != NULL);
    CHECK(std::fwrite(len_le, 1, sizeof len_le, f) == sizeof len_le);
    CHECK(std::fwrite(header, 1, header_len, f) == header_len);
    CHECK(std::fwrite(data, 1, sizeof data, f) == sizeof data);
    CHECK(std::fclose(f) == 0);

    st_open_dir(model, dir);

    std::memset(out, 0, sizeof out);
    st_read_raw(model, "t", out);
    for (int i = 0; i < n_data; i++) CHECK(out[i] == (unsigned char)(i * 7 + 3));

    std::snprintf(shard, sizeof shard, "%s/model.safetensors", dir);
    CHECK(stat(shard, &sb) == 0);
    CHECK(truncate(shard, sb.st_size - 40) == 0);

    CHECK(pipe(pipefd) == 0);
    pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        // The child reads through the descriptors opened before the cut; the
        // reader must end it with status 1 after its short-read message.
        unsigned char scratch[n_data];
        if (dup2(pipefd[1], STDERR_FILENO) < 0) _exit(43);
        close(pipefd[0]);
        close(pipefd[1]);
        st_read_raw(model, "t", scratch);
        _exit(42);
    }
    close(pipefd[1]);
    std::memset(err, 0, sizeof err);
    if (read(pipefd[0], err, sizeof err - 1) < 0) err[0] = '\0';
    close(pipefd[0]);
    status = 0;
    waitpid(pid, &status, 0);

    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    CHECK(strstr(err, "short read") != NULL);
    CHECK(strstr(err, "Success") == NULL);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("test_st_pread: chunk loop + honest truncation error: ok\n");
    return 0;
}
