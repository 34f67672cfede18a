// The one way tests give a replacement's copy into a shared file a file
// system of their own: one that takes no space reservation, or fills up.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/plugin_io/atomic_file.h"

namespace zendri::plugin_io {

struct AtomicReplacementTestSeam {
    static void set_copy_calls(AtomicReplacement& file, int (*reserve)(int, int, off_t, off_t),
                               ssize_t (*write_at)(int, const void*, std::size_t, off_t)) {
        file.reserve_ = reserve;
        file.write_at_ = write_at;
    }
    // One that reports no holes (lseek without SEEK_HOLE support), say.
    static void set_hole_seek(AtomicReplacement& file, off_t (*seek)(int, off_t, int)) { file.seek_ = seek; }
    // One that overwrites in new blocks (copy-on-write), with so much room left.
    static void set_space_calls(AtomicReplacement& file, bool (*copy_on_write)(int, off_t), off_t (*free_space)(int)) {
        file.copy_on_write_ = copy_on_write;
        file.free_space_ = free_space;
    }
};

}  // namespace zendri::plugin_io
