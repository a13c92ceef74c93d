// Checks of glibc's allocator itself, so this file is built without the sanitizers
// (they bring an allocator of their own).
#include "core/heap_thresholds.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t MiB = 1024 * 1024;

// Allocated and written, so that neither the compiler nor malloc can skip it.
void* touched(size_t size) {
    void* block = std::malloc(size);
    std::memset(block, 1, size);
    return block;
}

// Before each check: a large block freed, which makes glibc raise its thresholds unless
// they are fixed.
void freeOneLargeBlock() { std::free(touched(16 * MiB)); }

TEST(HeapThresholdsTest, LargeBlocksKeepMappingsOfTheirOwnAfterALargerOneWasFreed) {
    fixHeapThresholds();
    freeOneLargeBlock();
    size_t mappedBefore = mallinfo2().hblkhd;
    void* block = touched(4 * MiB);
    size_t mappedWith = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(mappedWith - mappedBefore, 4 * MiB) << "the block came from an arena";
}

TEST(HeapThresholdsTest, AThreadsArenaShrinksAgainWhenItsManySmallBlocksAreFreed) {
    fixHeapThresholds();
    freeOneLargeBlock();
    size_t before = 0, full = 0, after = 0;
    std::thread worker([&] {
        before = mallinfo2().arena;
        std::vector<void*> blocks;
        for (int i = 0; i < 40000; ++i) blocks.push_back(touched(200));  // about 8 MB
        full = mallinfo2().arena;
        for (void* block : blocks) std::free(block);
        after = mallinfo2().arena;
    });
    worker.join();
    ASSERT_GE(full - before, 7 * MiB);
    EXPECT_LT(after, before + 1 * MiB) << "the arena kept " << (after - before) / 1024 << " KiB";
}

}  // namespace
