// The scratch directory of one fuzzing process, where targets write their
// inputs as files: on a memory file system (/dev/shm) wherever there is one,
// so that an execution never waits for a disk, else in the temporary
// directory. Removed when the process ends, however it ends.
//
// libFuzzer ends its process with _Exit on an interrupt, a timeout or a
// finding, and nearly all of a run's time is spent inside an input, so
// neither a destructor nor a directory per input would remove it: each such
// run left one behind. A watcher removes it instead: a shell started with
// the directory made, whose standard input is a pipe that only this
// process holds open for writing (close-on-exec, so programs it runs do not
// hold it): when the process ends, by any path, the pipe reads end of file
// and the watcher removes the directory and exits. The watcher keeps the
// process's standard output and error open until then, so that a caller
// reading them to their end has seen the directory go.
#pragma once

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

inline void fuzz_scratch_watch(const std::string &path) {
    int p[2];
    FUZZ_CHECK(pipe2(p, O_CLOEXEC) == 0);
    const pid_t pid = fork();
    FUZZ_CHECK(pid >= 0);
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the fuzzer may
        // have threads. dup2 clears close-on-exec on the copy. A session of
        // its own and the ignored signals keep an interrupt meant for the
        // fuzzer (a terminal's, or timeout's, sent to the whole group) from
        // ending the watcher before its work.
        setsid();
        if (dup2(p[0], 0) == 0)
            execl("/bin/sh", "sh", "-c", "trap '' INT TERM HUP QUIT; cat >/dev/null; rm -rf -- \"$0\"",
                  path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[0]); // p[1] stays open, unused, for the rest of the process
}

inline const std::string &fuzz_scratch() {
    struct dir {
        std::string path;
        dir() {
            const bool shm = access("/dev/shm", W_OK | X_OK) == 0;
            const std::filesystem::path base =
                shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
            path = (base / "st_fuzz_XXXXXX").string();
            FUZZ_CHECK(mkdtemp(path.data()) != nullptr);
            fuzz_scratch_watch(path);
        }
        ~dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const dir d;
    return d.path;
}

// Writes the file at path with exactly these bytes.
inline void fuzz_write(const std::string &path, const std::uint8_t *data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = write(fd, data + done, size - done);
        FUZZ_CHECK(w > 0);
        done += static_cast<std::size_t>(w);
    }
    FUZZ_CHECK(close(fd) == 0);
}
