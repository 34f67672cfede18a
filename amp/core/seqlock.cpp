/*
 * Defines the process-wide counter that makes seqlock reads answer torn.
 */
#include "amp/core/seqlock.h"

namespace zendri::amp::seqlock_detail {

std::atomic<std::uint32_t> torn_reads{0};

}  // namespace zendri::amp::seqlock_detail
