// The scratch directory of one fuzzing process, where targets write their
// inputs as files: on a memory file system (/dev/shm) wherever there is one,
// so that an execution never waits for a disk, else in the temporary
// directory. Removed when the process ends.
#pragma once

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::string &fuzz_scratch() {
    struct dir {
        std::string path;
        dir() {
            const bool shm = access("/dev/shm", W_OK | X_OK) == 0;
            const std::filesystem::path base =
                shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
            path = (base / "st_fuzz_XXXXXX").string();
            FUZZ_CHECK(mkdtemp(path.data()) != nullptr);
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
