/*
 * Gives a fuzz target one scratch folder per process, remembered in a static string so that later
 * calls return the same path, with helpers to write inputs and cut off lines.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

std::string scratch;

void removeScratch() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

const std::string& enterScratchFolder() {
    if (!scratch.empty()) return scratch;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern then holds
    // the real path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tandrel-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()) || ::chdir(pattern.c_str()) != 0) {
        std::perror("fuzz: scratch folder");
        std::abort();
    }
    scratch = pattern;
    std::atexit(removeScratch);
    return scratch;
}

void writeScratchFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, so that a failed flush is noticed too.
    out.close();
    if (!out) {
        std::perror(("fuzz: write " + path).c_str());
        std::abort();
    }
}

std::string_view takeLine(std::string_view& text) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // "a\nb" gives "a" and leaves "b"; without a line feed the whole text is taken.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}
