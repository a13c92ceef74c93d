#include "hub/pbx_waits.h"

#include <cstddef>

namespace {
// Messages that wait for the PBX run on threads of their own, so a slow PBX never
// ties up the shared workers; a burst of them waits in a bounded queue, and what
// does not fit is answered as a PBX that is not there would be (nothing is sent back).
constexpr std::size_t pbxWaitThreads = 16;
constexpr std::size_t pbxWaitQueueLimit = 256;
}  // namespace

JobPool& pbxWaits() {
    static JobPool* pool = new JobPool("ws: PBX wait", pbxWaitThreads, pbxWaitQueueLimit);
    return *pool;
}
