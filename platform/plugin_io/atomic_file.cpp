#include "platform/plugin_io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zendri::plugin_io {

void sync_folder(const std::filesystem::path& folder, std::string_view log_prefix) noexcept {
    const char* name = folder.empty() ? "." : folder.c_str();
    const int dir = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && ::fsync(dir) == 0) {
        ::close(dir);
        return;
    }
    const int err = errno;
    if (dir >= 0) ::close(dir);
    std::fprintf(stderr, "%.*s: folder sync failed for %s: %s\n", int(log_prefix.size()), log_prefix.data(), name,
                 std::strerror(err));
}

int write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string_view log_prefix) noexcept {
    try {
        if (!path.has_filename()) return EINVAL;
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        std::string temporary = (folder / path.filename()).string() + ".tmp.XXXXXX";
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return errno;
        auto fail = [&](int err, bool close_it) {
            if (close_it) ::close(fd);
            ::unlink(temporary.c_str());
            return err != 0 ? err : EIO;
        };
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? errno : EIO, true);
            done += std::size_t(n);
        }
        if (::fsync(fd) != 0) return fail(errno, true);
        if (::close(fd) != 0) return fail(errno, false);
        if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno, false);
        sync_folder(folder, log_prefix);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

mode_t current_umask() noexcept {
    // /proc reports it without the set-and-restore race of umask().
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mode_t(mask & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace zendri::plugin_io
