/*
 * Makes room in a folder for an incoming file of known size. Files past the age limit go first,
 * then the oldest of the rest until count and bytes, the incoming file included, fit the limits.
 * Only regular files directly in the folder are considered, and failures to list or remove are
 * logged, not returned.
 */
#include "console/scratch_folder.h"

#include "core/log.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ScratchFile {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type modified;
};

// Two uploads at once would otherwise both count the folder before either removed anything.
std::mutex pruning;

void removeFile(const ScratchFile& file) {
    std::error_code ec;
    // A file already gone gives false without an error code, so it is not logged.
    if (!fs::remove(file.path, ec) && ec) Log(ERROR, "scratch folder: remove", file.path.string() + ":", ec.message());
}

}  // namespace

void makeRoomInScratchFolder(const std::string& folder, std::uintmax_t incomingBytes, const ScratchFolderLimits& limits) {
    std::lock_guard lock(pruning);
    const auto oldestKept = fs::file_time_type::clock::now() - limits.maxAge;
    std::vector<ScratchFile> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        // is_regular_file follows links, so a link to a file needs the second test.
        if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
        ScratchFile file{it->path(), it->file_size(entryError), it->last_write_time(entryError)};
        if (entryError) continue;
        if (file.modified < oldestKept) removeFile(file);
        else files.push_back(std::move(file));
    }
    if (ec) Log(ERROR, "scratch folder:", folder + ":", ec.message());

    std::sort(files.begin(), files.end(), [](const ScratchFile& a, const ScratchFile& b) { return a.modified < b.modified; });
    std::uintmax_t total = incomingBytes;
    for (const ScratchFile& file : files) total += file.size;
    // The extra one is the incoming file: with maxFiles 10, ten kept files make 11 and the oldest
    // goes.
    std::size_t count = files.size() + 1;
    for (const ScratchFile& file : files) {
        if (count <= limits.maxFiles && total <= limits.maxBytes) break;
        removeFile(file);
        total -= file.size;
        --count;
    }
}
