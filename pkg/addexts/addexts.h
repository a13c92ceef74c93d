// Bulk generation of PBX extensions through the PBX's own import tool: fills a CSV
// template with each new extension's values, writes the import file, runs
// "fwconsole bulkimport" on it and then "fwconsole reload", and returns what it
// generated so that the caller can store it. It knows nothing else of the server.
#pragma once

#include "core/child_run.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace addexts {

// Fills the buffer with random bytes, or fails.
using RandReaderFunc = std::function<Result<>(std::span<unsigned char>)>;
// Takes one log line (without its line feed).
using LoggerFunc = std::function<void(std::string_view)>;

inline constexpr std::string_view defaultFwconsole = "fwconsole";
inline constexpr std::chrono::milliseconds defaultTimeout = std::chrono::minutes(10);
// The import file is built in memory and the tool imports it in one run; a range
// beyond this is a typing error rather than a plan.
inline constexpr long long maxExtensionsPerRun = 1000;
// Templates are a header and a base row; anything this large is not one.
inline constexpr std::size_t maxTemplateBytes = 1 << 20;

struct OptionsRange {
    std::string TemplatePath;     // CSV template; required
    std::string OutPath;          // import file to write; required
    long long Start = 0;          // first extension number
    long long End = 0;            // last, inclusive; not below Start
    std::string NamePattern;      // "{ext}" becomes the number
    std::string EmailPattern;     // "{ext}" becomes the number
    std::string Secret;           // empty: a new random secret per extension
    std::string MediaEncryption;  // passed through
    std::string DirectMedia;      // passed through
    std::string WebRtc;           // passed through
    std::string FwconsolePath;    // empty: "fwconsole"
    bool DoImport = false;        // run the bulk import after writing the file
    bool DoReload = false;        // run the reload after a successful import
    std::chrono::milliseconds Timeout{0};  // each tool run; zero: 10 minutes
    RandReaderFunc RandReader;    // empty: the system's cryptographic source
    LoggerFunc Logger;            // empty: standard output, date and time in front
};

// The same for one extension.
struct Options {
    std::string TemplatePath;
    std::string OutPath;
    std::string Extension;  // required
    std::string NamePattern;
    std::string EmailPattern;
    std::string Secret;
    std::string MediaEncryption;
    std::string DirectMedia;
    std::string WebRtc;
    std::string FwconsolePath;
    bool DoImport = false;
    bool DoReload = false;
    std::chrono::milliseconds Timeout{0};
    RandReaderFunc RandReader;
    LoggerFunc Logger;
};

struct GeneratedExt {
    std::string Extension;
    std::string DisplayName;
    std::string Email;
    std::string Secret;
    std::string MediaEncryption;
    std::string DirectMedia;
    std::string WebRtc;

    bool operator==(const GeneratedExt&) const = default;
};

// Every extension from Start to End, in ascending order. The context bounds the whole
// operation: when it ends, a running tool is killed as for its own time limit.
Result<std::vector<GeneratedExt>> GenerateRange(const RunContext& context, OptionsRange options);
// One extension.
Result<GeneratedExt> Generate(const RunContext& context, Options options);

// The base row's placeholders, replaced in this order, each applied to the result of
// the one before: number, display name, secret, e-mail, media encryption, WebRTC,
// direct media.
inline constexpr std::string_view rowTokens[] = {"x1", "x2", "x3", "x4", "x5", "x6", "x7"};

}  // namespace addexts
