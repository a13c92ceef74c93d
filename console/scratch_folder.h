// Bounds of temp-images, where /upload keeps every image it is sent. The route needs no
// login, so without bounds one client fills the disk (1.5 GB in ten seconds was seen);
// before each new file the folder drops what is too old, then its oldest files until
// the new one fits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct ScratchFolderLimits {
    // Far above what the apps' pictures need, far below what fills a PBX's disk.
    std::uintmax_t maxBytes = 256ull * 1024 * 1024;
    // Keeps each look through the folder short, however small the files.
    std::size_t maxFiles = 1000;
    // Nothing reads a scratch file later than this; the extension pictures are moved
    // out of the folder at once.
    std::chrono::seconds maxAge = std::chrono::hours(24);
};

// Removes the folder's files older than maxAge, then the oldest ones until one more file
// of `incomingBytes` stays within maxFiles and maxBytes. Calls are serialised; failures
// to remove are logged and skipped.
void makeRoomInScratchFolder(const std::string& folder, std::uintmax_t incomingBytes,
                             const ScratchFolderLimits& limits = {});
