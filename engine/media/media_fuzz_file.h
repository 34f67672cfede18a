#pragma once
// Fuzz support: the decoders open paths, so each input is placed in one
// in-memory file per process and reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zendri::fuzz {

inline std::string input_file(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("zendri-media-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0) return {};
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) return {};
        done += size_t(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace zendri::fuzz
