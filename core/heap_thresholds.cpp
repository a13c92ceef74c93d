#include "core/heap_thresholds.h"

#include <malloc.h>

void fixHeapThresholds() {
    // Setting either threshold also stops glibc from moving them.
    constexpr int startingThreshold = 128 * 1024;
    (void)mallopt(M_MMAP_THRESHOLD, startingThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, startingThreshold);
}
