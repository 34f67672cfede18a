/*
 * Reads or opens files while refusing whatever is not a regular file. The check is made with fstat
 * on the open descriptor, not on the path, so the file examined is the file read. Reading by path
 * opens, delegates to the descriptor version and closes; that one sizes a buffer from fstat and
 * lets read_exact fill it and prove the end.
 */
#include "platform/plugin_io/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zendri::plugin_io {

int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out) noexcept {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = read_regular_descriptor(fd, limit, out);
    ::close(fd);
    return result;
}

int open_regular_file(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // Holds the first failure, since close() may overwrite errno. O_NONBLOCK served only the open,
    // so it is cleared for the caller.
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = EINVAL;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Reading starts at the descriptor's current offset, which must be 0: the full st_size is expected
// from there, and a later offset ends in EIO.
int read_regular_descriptor(int fd, std::size_t limit, std::vector<std::uint8_t>& out) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (st.st_size < 0 || std::uintmax_t(st.st_size) > limit) return EFBIG;
    try {
        // Exactly the size fstat saw: a file rewritten meanwhile is
        // refused, never torn.
        std::vector<std::uint8_t> bytes(std::size_t(st.st_size));
        if (const int result = read_exact(fd, bytes); result != 0) return result;
        out.swap(bytes);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int read_exact(int fd, std::span<std::uint8_t> into) noexcept {
    // An empty span skips this loop and goes straight to the probe for an extra byte.
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        got += std::size_t(n);
    }
    std::uint8_t extra;
    ssize_t n;
    do {
        n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    return n == 0 ? 0 : ESTALE;
}

}  // namespace zendri::plugin_io
