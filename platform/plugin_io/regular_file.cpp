#include "platform/plugin_io/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zendri::plugin_io {

int read_regular_file(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& out) noexcept {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    auto done = [fd](int result) {
        ::close(fd);
        return result;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return done(errno);
    if (!S_ISREG(st.st_mode)) return done(EINVAL);
    if (st.st_size < 0 || std::uintmax_t(st.st_size) > limit) return done(EFBIG);
    try {
        // Room for one byte more than fstat saw, so that a file that grew
        // since is still caught at the limit.
        std::vector<std::uint8_t> bytes(std::size_t(st.st_size) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == bytes.size()) {
                if (got > limit) return done(EFBIG);
                bytes.resize(std::min(limit + 1, got * 2));
            }
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return done(errno);
            if (n == 0) break;
            got += std::size_t(n);
        }
        if (got > limit) return done(EFBIG);
        bytes.resize(got);
        out.swap(bytes);
        return done(0);
    } catch (...) {
        return done(ENOMEM);
    }
}

}  // namespace zendri::plugin_io
