// GenerateRange and Generate share one path: read the template, build every row in
// memory, write the import file whole, then run the tool.
//
// The import file holds every SIP secret in the clear, so it is written readable by
// the server's user only (the tool runs as that user), and it is written through a
// temporary beside it and a rename: a failure part-way leaves no half-written file
// that a later import could pick up.
#include "pkg/addexts/addexts.h"

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "pkg/addexts/csv.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace addexts {

namespace {

constexpr mode_t importFileMode = 0600;
// Asked for on each directory that has to be created; the umask may narrow it, and directories
// already there keep the mode they have.
constexpr mode_t importDirMode = 0755;

// What both entry points hand to the common path, defaults filled.
struct Plan {
    std::string templatePath;
    std::string outPath;
    std::string namePattern;
    std::string emailPattern;
    std::string secret;
    std::string mediaEncryption;
    std::string directMedia;
    std::string webRtc;
    std::string fwconsole;
    bool doImport = false;
    bool doReload = false;
    std::chrono::milliseconds timeout{0};
    RandReaderFunc rand;
    LoggerFunc log;
};

// getrandom may hand back fewer bytes than asked for or be interrupted by a signal, so the loop
// goes on from `filled` until the whole buffer is covered. On an error the buffer may be partly
// filled and must not be used.
Result<> systemRandom(std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errnoText(errno));
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

void standardLogger(std::string_view line) { writeStdoutLine(localTimestampPrefix() + std::string(line)); }

// A template because Options and OptionsRange share field names but no base type. The fields are
// copied, so the caller can still read its options afterwards. The initialiser is positional: its
// order must follow Plan's members, and swapping two neighbouring strings would compile without
// complaint.
template <class Opts>
Plan planOf(Opts& options) {
    Plan plan{options.TemplatePath, options.OutPath, options.NamePattern, options.EmailPattern, options.Secret,
              options.MediaEncryption, options.DirectMedia, options.WebRtc, options.FwconsolePath, options.DoImport,
              options.DoReload, options.Timeout, options.RandReader, options.Logger};
    if (plan.fwconsole.empty()) plan.fwconsole = std::string(defaultFwconsole);
    // A negative timeout counts as unset too, just like zero.
    if (plan.timeout <= std::chrono::milliseconds::zero()) plan.timeout = defaultTimeout;
    if (!plan.rand) plan.rand = systemRandom;
    if (!plan.log) plan.log = standardLogger;
    return plan;
}

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty one matches at every
// position and the loop would never finish.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Sixteen random bytes become 32 lowercase hex digits, high half first: the byte 0x3a gives "3a".
// A failed read yields the reader's error and no secret.
Result<std::string> newSecret(const RandReaderFunc& rand) {
    unsigned char bytes[16];
    if (auto read = rand(bytes); !read) return std::unexpected(read.error());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// The whole template, refusing one too large to be a template.
Result<std::string> readTemplate(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open template: " + fileOpError("open", path, errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before the close, which may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail("read header: " + fileOpError("read", path, error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory use stays within one buffer of the limit however
        // large the file is. A file of exactly the limit still passes.
        if (text.size() > maxTemplateBytes) {
            ::close(fd);
            return fail("read header: " + path + " is larger than " + std::to_string(maxTemplateBytes) + " bytes");
        }
    }
    ::close(fd);
    return text;
}

struct Template {
    CsvRow header;
    CsvRow base;  // fitted to the header's length
};

Result<Template> loadTemplate(const std::string& path) {
    auto text = readTemplate(path);
    if (!text) return std::unexpected(text.error());
    CsvReader reader(*text);
    auto header = reader.next();
    if (!header) return fail("read header: " + header.error().message);
    // No row at all means an empty file or one of blank lines only.
    if (!*header || (*header)->empty()) return fail("template header is empty");
    auto base = reader.next();
    if (!base) return fail("read base row: " + base.error().message);
    if (!*base) return fail("template must include base row (row 2)");
    Template result{std::move(**header), std::move(**base)};
    // Every row written is as wide as the header: with five header cells and three base cells, two
    // empty cells are added; base cells beyond the header are dropped.
    result.base.resize(result.header.size());
    return result;
}

// Creates each leading part in turn, for "a/b" first "a" and then "a/b". EEXIST is accepted on the
// way, but it is also what mkdir reports for an ordinary file of that name, so the stat at the end
// makes sure the result is a directory. A symbolic link to a directory passes.
Result<> makeDirectories(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), importDirMode) != 0 && errno != EEXIST)
            return fail("mkdir " + dir.string() + ": " + errnoText(errno));
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("mkdir " + dir.string() + ": " + errnoText(ENOTDIR));
    return {};
}

// One tool run: its output goes to the server's own; success is exit status 0.
Result<> runWithTimeout(const RunContext& context, const Plan& plan, const std::vector<std::string>& args,
                        const std::string& workDir) {
    // The arguments are logged in full, here and in the errors below. Secrets therefore have to
    // travel in the import file and never as an argument.
    plan.log("→ Running: " + commandLineText(plan.fwconsole, args));
    auto ran = runProgram({.program = plan.fwconsole, .args = args, .workDir = workDir,
                           .output = ProgramOutput::Inherit, .timeout = plan.timeout},
                          context);
    if (!ran) return fail("start " + plan.fwconsole + " " + argumentListText(args) + ": " + ran.error().message);
    // Asked before the exit status, so that a run over its limit is reported as a timeout with its
    // duration and not as an ordinary failure.
    if (ran->timedOut())
        return fail("timed out after " + durationText(plan.timeout) + " running " + plan.fwconsole + " " +
                    argumentListText(args));
    if (!ran->succeeded()) return fail(ran->failureText());
    return {};
}

// The template, the directory and all rows come before the write, so a bad template or a failed
// random read leaves an existing import file untouched. Later steps undo nothing: when the import
// or the reload fails, the caller gets an error instead of the list, while the written file stays
// in place.
Result<std::vector<GeneratedExt>> generate(const RunContext& context, const Plan& plan,
                                           const std::vector<std::string>& numbers, const std::string& wroteLine) {
    auto tpl = loadTemplate(plan.templatePath);
    if (!tpl) return std::unexpected(tpl.error());

    std::filesystem::path outPath(plan.outPath);
    std::filesystem::path outDir = outPath.parent_path();
    // A bare file name has no parent path and goes to the current directory, where there is
    // nothing to create.
    if (!outDir.empty() && outDir != ".") {
        if (auto made = makeDirectories(outDir); !made) return std::unexpected(made.error());
    }

    std::string content = csvRowText(tpl->header);
    std::vector<GeneratedExt> generated;
    generated.reserve(numbers.size());
    for (const std::string& number : numbers) {
        // Positional as well, in the order of GeneratedExt's members.
        GeneratedExt ext{number, replaceAll(plan.namePattern, "{ext}", number),
                         replaceAll(plan.emailPattern, "{ext}", number), plan.secret, plan.mediaEncryption,
                         plan.directMedia, plan.webRtc};
        // A given secret is shared by all extensions of the run; only an empty one draws a new
        // random value for each number.
        if (ext.Secret.empty()) {
            auto secret = newSecret(plan.rand);
            if (!secret) return fail("generate secret for " + number + ": " + secret.error().message);
            ext.Secret = std::move(*secret);
        }
        // Ordered as rowTokens, which differs from GeneratedExt: the secret comes before the
        // e-mail and WebRTC before direct media. A new token needs its value at the same index
        // here.
        const std::string* values[] = {&ext.Extension, &ext.DisplayName,     &ext.Secret, &ext.Email,
                                       &ext.MediaEncryption, &ext.WebRtc, &ext.DirectMedia};
        CsvRow row = tpl->base;
        // Tokens match anywhere in a cell: for 101, "PJSIP/x1" becomes "PJSIP/101" and "x10"
        // becomes "1010". An inserted value is searched for the later tokens too, so a display
        // name holding "x4" would receive the e-mail. Random secrets are not affected, as hex
        // digits contain no "x". Quoting happens afterwards, so values may contain commas or
        // quotes.
        for (std::string& cell : row)
            for (std::size_t i = 0; i < std::size(rowTokens); ++i) cell = replaceAll(std::move(cell), rowTokens[i], *values[i]);
        content += csvRowText(row);
        generated.push_back(std::move(ext));
    }
    if (auto written = replaceFile(plan.outPath, content, importFileMode); !written)
        return fail("create out: " + written.error().message);
    plan.log(wroteLine);

    // Returning here also skips the reload: DoReload has no effect without DoImport.
    if (!plan.doImport) {
        plan.log("Skipping fwconsole bulkimport (DoImport=false).");
        return generated;
    }
    // The tool runs in the file's directory; it gets the file by its full name so that a
    // relative OutPath still names the file written.
    std::error_code ignored;
    std::string importPath = std::filesystem::absolute(outPath, ignored).string();
    // On failure `absolute` gives an empty path, and the name is then passed as the caller wrote
    // it.
    if (importPath.empty()) importPath = plan.outPath;
    std::string workDir = outDir.empty() ? "." : outDir.string();
    if (auto imported = runWithTimeout(context, plan, {"bulkimport", "--type=extensions", importPath}, workDir);
        !imported)
        return fail("fwconsole bulkimport: " + imported.error().message);
    plan.log("fwconsole bulkimport completed successfully.");
    if (plan.doReload) {
        if (auto reloaded = runWithTimeout(context, plan, {"reload"}, workDir); !reloaded)
            return fail("fwconsole reload: " + reloaded.error().message);
        plan.log("fwconsole reload completed successfully.");
    }
    return generated;
}

// Shows whether a secret was given but never its text. The tool and the timeout are taken from the
// plan, so the line shows the defaults really used, for example ten minutes for a zero Timeout.
std::string optionsText(const OptionsRange& o, const Plan& plan) {
    return "GenerateRange options: TemplatePath=" + o.TemplatePath + " OutPath=" + o.OutPath +
           " Start=" + std::to_string(o.Start) + " End=" + std::to_string(o.End) + " NamePattern=" + o.NamePattern +
           " EmailPattern=" + o.EmailPattern + " Secret=" + (o.Secret.empty() ? "(random)" : "********") +
           " MediaEncryption=" + o.MediaEncryption + " DirectMedia=" + o.DirectMedia + " WebRtc=" + o.WebRtc +
           " FwconsolePath=" + plan.fwconsole + " DoImport=" + (o.DoImport ? "true" : "false") +
           " DoReload=" + (o.DoReload ? "true" : "false") + " Timeout=" + durationText(plan.timeout);
}

}  // namespace

Result<std::vector<GeneratedExt>> GenerateRange(const RunContext& context, OptionsRange options) {
    Plan plan = planOf(options);
    // Logged ahead of the checks, so a refused request leaves its options in the log too.
    plan.log(optionsText(options, plan));
    if (options.End < options.Start)
        return fail("invalid range: end < start (" + std::to_string(options.End) + " < " +
                    std::to_string(options.Start) + ")");
    // Unsigned, so that the widest range cannot overflow.
    unsigned long long span =
        static_cast<unsigned long long>(options.End) - static_cast<unsigned long long>(options.Start);
    // `span` is one less than the number of extensions: 1 to 1000 has span 999 and passes, 1 to
    // 1001 has span 1000 and is refused.
    if (span >= static_cast<unsigned long long>(maxExtensionsPerRun))
        return fail("invalid range: more than " + std::to_string(maxExtensionsPerRun) + " extensions at a time");
    if (options.TemplatePath.empty()) return fail("TemplatePath is required");
    if (options.OutPath.empty()) return fail("OutPath is required");

    std::vector<std::string> numbers;
    // Counts offsets instead of comparing with End, which could overflow when End is the largest
    // long long. The numbers carry no leading zeros.
    for (unsigned long long i = 0; i <= span; ++i) numbers.push_back(std::to_string(options.Start + static_cast<long long>(i)));
    return generate(context, plan, numbers,
                    "Wrote " + options.OutPath + " for extensions " + std::to_string(options.Start) + ".." +
                        std::to_string(options.End) + " using " + options.TemplatePath);
}

// The extension is text here, so "007" keeps its zeros; surrounding space is cut off. The paths
// are trimmed only for the check that they are not blank and are then used as given.
Result<GeneratedExt> Generate(const RunContext& context, Options options) {
    Plan plan = planOf(options);
    if (trimAsciiSpace(options.TemplatePath).empty()) return fail("TemplatePath is required");
    if (trimAsciiSpace(options.OutPath).empty()) return fail("OutPath is required");
    std::string number(trimAsciiSpace(options.Extension));
    if (number.empty()) return fail("Extension is required");
    auto generated = generate(context, plan, {number},
                              "Wrote " + options.OutPath + " for extension " + number + " using " + options.TemplatePath);
    if (!generated) return std::unexpected(generated.error());
    // A successful generate returns one entry per number, so there is exactly one to take.
    return std::move(generated->front());
}

}  // namespace addexts
