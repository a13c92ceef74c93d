// Delete: the helper written once to a private temporary file, one PHP run per
// extension on a few worker threads, then the reload.
//
// The extension number reaches the helper as an argument, never inside its text, so
// no number can become PHP code; the one value placed in the text, the framework's
// configuration path, is written as a quoted PHP literal.
#include "pkg/delexts/delexts.h"

#include "core/files.h"
#include "core/text.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace delexts {

namespace {

using Clock = std::chrono::steady_clock;

// The path placeholder already stands inside single quotes, so its replacement must be escaped for
// them but bring no quotes of its own. An extension with neither device nor user prints "NF: not
// found" and still exits 0, so it counts as a success and only the output tells the difference.
// Status 2 is kept for a missing argument.
constexpr std::string_view helperText = R"PHP(#!/usr/bin/env php
<?php
// Deletes one extension through the PBX framework: its device and its user.
if ($argc < 2) {
    fwrite(STDERR, "Usage: extdel.php <ext>\n");
    exit(2);
}
$ext = $argv[1];
require_once '%FREEPBX_CONF%';
$core = FreePBX::Create()->Core;
$device = $core->getDevice($ext);
$user = $core->getUser($ext);
if (!empty($device) && !empty($device['user'])) {
    $core->delDevice($ext);
    $core->delUser($device['user']);
    echo "OK: device+user deleted\n";
} elseif (!empty($user)) {
    $core->delUser($ext);
    echo "OK: user deleted\n";
} else {
    echo "NF: not found\n";
}
exit(0);
)PHP";

// Text inside a single-quoted PHP literal: only the backslash and the quote are special.
std::string phpSingleQuoted(std::string_view text) {
    // Adds only the backslashes, not the surrounding quotes: /etc/it's.conf becomes
    // /etc/it\'s.conf.
    std::string quoted;
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// The helper file, removed when this goes out of scope.
class HelperFile {
public:
    // The path stays empty until a file has been created, so a failed creation leaves nothing to
    // remove.
    ~HelperFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

    ::Result<> write(const std::string& dir, const std::string& text) {
        // mkstemps needs exactly six X before the suffix, is told the suffix length (4 for ".php")
        // and writes the chosen name back into this string.
        std::string pattern = dir + "/" + std::string(helperPrefix) + "XXXXXX" + std::string(helperSuffix);
        int fd = ::mkstemps(pattern.data(), static_cast<int>(helperSuffix.size()));  // mode 0600
        if (fd < 0) return fail(fileOpError("open", pattern, errno));
        // Stored before the write, so the destructor removes the file even when only part of the
        // text got into it.
        path_ = pattern;
        auto written = writeAll(fd, text, path_);
        // The close runs whether or not the write worked, but its error is reported only after a
        // good write; otherwise the first error stands.
        if (::close(fd) != 0 && written) written = fail(fileOpError("close", path_, errno));
        return written;
    }

private:
    std::string path_;
};

std::string trimmed(std::string_view text) { return std::string(trimAsciiSpace(text)); }

Options withDefaults(Options options, std::size_t extensions) {
    if (options.PHPPath.empty()) options.PHPPath = std::string(defaultPHP);
    if (options.ConfPath.empty()) options.ConfPath = std::string(defaultConf);
    // With 5 extensions, 0 becomes 1 and 20 becomes first 8, then 5. Delete turns an empty list
    // away before calling this, so the second limit cannot bring the count down to 0.
    options.Parallel = std::clamp(options.Parallel, 1, maxParallel);
    options.Parallel = std::min<int>(options.Parallel, static_cast<int>(extensions));
    if (options.PerCallTimeout <= std::chrono::milliseconds::zero()) options.PerCallTimeout = defaultPerCallTimeout;
    if (options.TempDir.empty()) {
        // With an error code the lookup gives an empty path instead of throwing, and /tmp then
        // takes its place.
        std::error_code ignored;
        options.TempDir = std::filesystem::temp_directory_path(ignored).string();
        if (options.TempDir.empty()) options.TempDir = "/tmp";
    }
    if (options.FwconsolePath.empty()) options.FwconsolePath = std::string(defaultFwconsole);
    return options;
}

Result deleteOne(const RunContext& context, const Options& options, const std::string& helper,
                 const std::string& ext) {
    Result result{ext, {}, {}};
    // Once the context has ended, the extensions still waiting get this error without a PHP
    // process being started, so the workers run through the rest of the list quickly.
    if (context.ended()) {
        result.Err = Error{context.stop.stop_requested() ? "context canceled" : "context deadline exceeded"};
        return result;
    }
    // PHP takes the first argument as the script to run; the extension after it arrives there as
    // $argv[1].
    auto ran = runProgram({.program = options.PHPPath, .args = {helper, ext}, .output = ProgramOutput::Collect,
                           .timeout = options.PerCallTimeout},
                          context);
    // Stays empty when PHP could not be started. After a time-out or a bad exit status it keeps
    // what the run returned, so the caller sees it beside the error.
    std::string output;
    if (!ran) {
        result.Err = Error{"start " + options.PHPPath + ": " + ran.error().message};
    } else {
        output = ran->output;
        if (ran->timedOut()) result.Err = Error{"timed out after " + durationText(options.PerCallTimeout)};
        else if (!ran->succeeded()) result.Err = Error{ran->failureText()};
    }
    if (options.Logger) {
        if (result.Err) options.Logger("ext " + ext + ": ERROR: " + result.Err->message + "\nOutput: " + output);
        else options.Logger("ext " + ext + ": " + output);
    }
    // The logger got the output as it came; the result carries it trimmed.
    result.Output = trimmed(output);
    return result;
}

std::optional<Error> fwconsoleReload(const RunContext& context, const Options& options) {
    // A copy, so the caller's arguments stay in front: the path "sudo" with the argument
    // "fwconsole" runs "sudo fwconsole reload".
    std::vector<std::string> args = options.FwconsoleArgs;
    args.push_back("reload");
    if (options.Logger) options.Logger("→ Running: " + commandLineText(options.FwconsolePath, args));
    Clock::time_point begin = Clock::now();
    auto ran = runProgram({.program = options.FwconsolePath, .args = args, .output = ProgramOutput::Collect,
                           .timeout = std::max(options.ReloadTimeout, std::chrono::milliseconds::zero())},
                          context);
    if (!ran) return Error{"start " + options.FwconsolePath + ": " + ran.error().message};
    std::string output = trimmed(ran->output);
    if (options.Logger && !output.empty()) options.Logger("fwconsole output:\n" + output);
    if (ran->timedOut()) {
        // The run can also time out with no reload limit set, since the context bounds it too.
        // There is no configured figure to quote then, so the message gives the time that passed
        // since the start.
        auto limit = options.ReloadTimeout > std::chrono::milliseconds::zero()
                         ? options.ReloadTimeout
                         : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        return Error{"fwconsole reload timed out after " + durationText(limit)};
    }
    if (!ran->succeeded()) return Error{ran->failureText() + ": " + output};
    return std::nullopt;
}

}  // namespace

std::string helperProgram(std::string_view confPath) {
    std::string text(helperText);
    static constexpr std::string_view placeholder = "%FREEPBX_CONF%";
    // The template must contain the placeholder: if find came back with npos, replace would throw.
    // A single replacement is made, so the same mark inside the path itself would be left as it
    // is.
    text.replace(text.find(placeholder), placeholder.size(), phpSingleQuoted(confPath));
    return text;
}

Outcome Delete(const RunContext& context, const std::vector<std::string>& extensions, Options options) {
    if (extensions.empty()) return {{}, Error{"no extensions provided"}};
    options = withDefaults(std::move(options), extensions.size());
    // The workers report one line at a time, so a logger needs no lock of its own.
    if (options.Logger) {
        // The mutex sits behind a shared pointer because a std::function must be copyable and a
        // mutex is not; copies of the options then share one lock. It is held while the caller's
        // logger runs, so that logger must not call back into this one.
        options.Logger = [lock = std::make_shared<std::mutex>(), logger = std::move(options.Logger)](std::string_view line) {
            std::lock_guard guard(*lock);
            logger(line);
        };
    }

    // Declared before the workers, so it is destroyed after them and the file exists for as long
    // as a run may need it.
    HelperFile helper;
    if (auto written = helper.write(options.TempDir, helperProgram(options.ConfPath)); !written)
        return {{}, Error{"write helper: " + written.error().message}};

    // Each worker takes the next extension and files its result at the extension's own
    // position, so the results keep the order the caller gave.
    std::vector<Result> results(extensions.size());
    std::mutex resultsLock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic step hands out each index once. With 3 extensions and 2 workers, 0, 1 and 2
        // are taken, then the workers draw 3 and 4 and stop.
        for (std::size_t i = next++; i < extensions.size(); i = next++) {
            Result result = deleteOne(context, options, helper.path(), extensions[i]);
            // Taken only after the deletion has finished, so a slow helper run does not hold up
            // the other workers.
            std::lock_guard lock(resultsLock);
            results[i] = std::move(result);
        }
    };
    std::vector<std::jthread> workers;
    // Counts from 1 because the calling thread works too: Parallel 4 starts three threads, and
    // Parallel 1 starts none.
    for (int i = 1; i < options.Parallel; ++i) workers.emplace_back(work);
    work();
    // From here on no worker touches the results, so the code below reads them without the lock.
    workers.clear();  // joins

    std::size_t failed = std::count_if(results.begin(), results.end(), [](const Result& r) { return r.Err.has_value(); });
    if (failed > 0) {
        // The text is built before the results are moved out, while their size can still be read,
        // as in "2/5 deletions failed". One failure is enough to skip the reload, though the other
        // extensions may already be deleted.
        Error error{std::to_string(failed) + "/" + std::to_string(results.size()) + " deletions failed"};
        return {std::move(results), std::move(error)};
    }
    if (options.Reload) {
        if (auto reloadError = fwconsoleReload(context, options))
            return {std::move(results), Error{"fwconsole reload: " + reloadError->message}};
    }
    return {std::move(results), std::nullopt};
}

}  // namespace delexts
