// The one line reader of the PBX's configuration files (PJSIP files, manager.conf,
// pjsip.transports.conf).
#pragma once

#include "core/error.h"

#include <functional>
#include <string>

// Longest line a PBX file may hold; a longer one is a read error, so a file with no
// line ends is never held whole.
inline constexpr size_t maxConfLineBytes = 64 * 1024;

// Calls onLine with each line of the file in order, without its line end (a CR before
// the LF is dropped), until it returns false; the rest of the file is then not read.
// A file that cannot be opened or read, or a line over maxConfLineBytes, is an error
// with exit status 1 and the text "open|read <path>: <reason>".
Result<> forEachConfLine(const std::string& path, const std::function<bool(std::string& line)>& onLine);
