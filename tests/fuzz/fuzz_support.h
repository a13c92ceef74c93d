// What the fuzz targets share: a private scratch folder to work in and whole-file
// writes of the input. Every target runs without a database or network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The input as text.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Makes a fresh folder below $TMPDIR (or /tmp), makes it the working directory and
// returns its path. Called once per process; the folder goes away at exit.
const std::string& enterScratchFolder();

// Writes the whole file (created or truncated); aborts when it cannot, since the
// target would test nothing.
void writeScratchFile(const std::string& path, std::string_view content);

// Splits off the text before the first line feed; the rest stays in `text`.
std::string_view takeLine(std::string_view& text);
