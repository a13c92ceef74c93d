// Whole-file reads and writes on descriptors, with errors that name the step and
// the file ("write /etc/tandrel/config.json: no space left on device").
#pragma once

#include "core/error.h"

#include <sys/types.h>

#include <string>
#include <string_view>

// The system's text for an errno value, starting in lower case.
std::string errnoText(int error);
// "<op> <path>: <errno text>".
std::string fileOpError(const char* op, const std::string& path, int error);

Result<std::string> readWholeFile(const std::string& path);
// Writes all of `text`, going on after short writes and interruptions.
Result<> writeAll(int fd, std::string_view text, const std::string& path);
// Writes a whole file through a unique temporary beside it and a rename, so readers
// never see a half-written file and a failed write leaves the old one in place.
Result<> replaceFile(const std::string& path, std::string_view content, mode_t mode);
// Writes a file in place at exactly this name with this mode, refusing to follow a
// link planted there.
Result<> writeFileExact(const std::string& path, std::string_view content, mode_t mode);
