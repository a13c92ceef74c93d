/*
 * Runs a real Asterisk and pjsua phones as child processes on the loopback address. The RealPbx
 * constructor copies a configuration into a directory of its own, moves ports and paths, adds the
 * caller's files and boots the PBX. After that the PBX is questioned through cli(), which starts a
 * second asterisk process as a remote console; start(), stop(), waitForCli() and a phone's
 * waitRegistered() rest on it. A SipPhone is steered by menu lines written to pjsua's standard
 * input. It refers to its RealPbx, which must therefore outlive it.
 */
#include "tests/support/real_pbx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ports of one PBX's RTP range, and of each phone's media.
constexpr int rtpRangeSize = 100;
constexpr int phoneMediaPorts = 20;

// An unset variable and an empty one look the same to callers.
std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A file that cannot be opened reads as empty text without an error. log() may therefore be called
// before a log exists, while setOption() throws on such text because it finds no setting.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces an existing file, and makes the parent folders first, so a name such as "digits/1.ulaw"
// needs no preparation.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
}

// The search goes on after the inserted text, so a replacement that itself contains the searched
// text is not replaced again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Replaces the value of the first "name = value" / "name=value" line.
std::string setOption(std::string text, const std::string& name, const std::string& value) {
    std::istringstream in(text);
    std::string line, out;
    bool done = false;
    while (std::getline(in, line)) {
        // Spaces are removed from a copy used just for the comparison, so "port = 5038" matches
        // "port=". A line commented out with ";" does not match, nor does "bindaddr=" when the
        // name is "bind". The matching line is rewritten whole, so a trailing comment on it is
        // lost; later settings of the same name stay as they are.
        std::string bare = line;
        std::erase(bare, ' ');
        if (!done && bare.starts_with(name + "=")) {
            line = name + "=" + value;
            done = true;
        }
        out += line + "\n";
    }
    // Without this the PBX would come up on a port the test does not know.
    if (!done) throw std::runtime_error("no " + name + " setting to move");
    return out;
}

// Tests a port by binding it on the loopback address. The socket is closed again at once, so the
// PBX or phone can bind the port itself later.
bool udpBindable(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port free for TCP and UDP alike (the manager port is TCP, SIP is UDP).
int freeTcpUdpPort() {
    for (int attempt = 0; attempt < 100; ++attempt)
        if (int port = freePort(); udpBindable(port)) return port;
    throw std::runtime_error("no free port for the PBX");
}

// The first of `count` UDP ports that are all free, below the kernel's ephemeral range.
int freeUdpBlock(int count) {
    // The generator is shared by all callers in the process and is not thread-safe by itself,
    // hence the lock.
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}());
    std::lock_guard lock(mutex);
    // Half the port number is drawn, and doubling it makes the base even. For a count of 100 the
    // draw runs from 5000 to 15950, so the base lies between 10000 and 31900 and the last block
    // ends at 31999.
    std::uniform_int_distribution<int> pick(10000 / 2, (32000 - count) / 2);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = pick(random) * 2;  // RTP ports are even
        bool free = true;
        for (int port = base; free && port < base + count; ++port) free = udpBindable(port);
        if (free) return base;
    }
    throw std::runtime_error("no free block of UDP ports");
}

// This build reads its XML documentation at start and refuses to register a
// configuration type the documentation does not describe (Stasis, features and
// res_pjsip then fail to load); the tarball carries none. A skeleton that names each
// type is enough: options without documentation are only logged.
constexpr std::pair<const char*, const char*> documentedTypes[] = {
    {"cdr", "general"},
    {"cel", "general"},
    {"features", "applicationmap"},
    {"features", "featuregroup"},
    {"features", "featuremap"},
    {"features", "globals"},
    {"named_acl", "named_acl"},
    {"res_geolocation", "location"},
    {"res_geolocation", "profile"},
    {"res_parking", "globals"},
    {"res_parking", "parking_lot"},
    {"res_pjproject", "log_mappings"},
    {"res_pjsip", "acl"},
    {"res_pjsip", "aor"},
    {"res_pjsip", "asterisk-publication"},
    {"res_pjsip", "auth"},
    {"res_pjsip", "contact"},
    {"res_pjsip", "domain_alias"},
    {"res_pjsip", "endpoint"},
    {"res_pjsip", "global"},
    {"res_pjsip", "identify"},
    {"res_pjsip", "inbound-publication"},
    {"res_pjsip", "outbound-publish"},
    {"res_pjsip", "phoneprov"},
    {"res_pjsip", "registration"},
    {"res_pjsip", "resource_list"},
    {"res_pjsip", "system"},
    {"res_pjsip", "transport"},
    {"res_pjsip_acl", "acl"},
    {"res_pjsip_endpoint_identifier_ip", "identify"},
    {"res_pjsip_notify", "notify"},
    {"res_pjsip_outbound_publish", "outbound-publish"},
    {"res_pjsip_outbound_registration", "registration"},
    {"res_pjsip_publish_asterisk", "asterisk-publication"},
    {"res_pjsip_pubsub", "inbound-publication"},
    {"res_pjsip_pubsub", "resource_list"},
    {"res_pjsip_pubsub", "subscription_persistence"},
    {"stasis", "declined_message_types"},
    {"stasis", "taskpool"},
    {"stasis", "threadpool"},
    {"udptl", "global"},
};

// Builds one configInfo block per module, with a configObject for each of its types. This relies
// on documentedTypes keeping the entries of a module together: a block is closed when the next
// owner differs, so a stray entry further down would open a second block for the same module.
std::string documentationSkeleton() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<docs>\n";
    std::string module;
    for (const auto& [owner, type] : documentedTypes) {
        if (module != owner) {
            // There is nothing to close before the first module; the last block is closed by the
            // return below.
            if (!module.empty()) xml += "</configFile></configInfo>\n";
            module = owner;
            xml += "<configInfo name=\"" + module + "\"><configFile name=\"" + module + ".conf\">";
        }
        xml += "<configObject name=\"" + std::string(type) + "\"/>";
    }
    return xml + "</configFile></configInfo>\n</docs>\n";
}

// Prompts that transfers and parking play; without them the PBX refuses the transfer.
// 2400 bytes of 0xff are 0.3 s of u-law silence.
void writeSilentPrompts(const fs::path& sounds) {
    std::vector<std::string> names = {"pbx-transfer", "pbx-invalid", "pbx-invalidpark", "beep",
                                      "pbx-parkingfailed", "ss-noservice"};
    for (int digit = 0; digit <= 9; ++digit) names.push_back("digits/" + std::to_string(digit));
    const std::string silence(2400, '\xff');
    for (const std::string& name : names) writeText(sounds / (name + ".ulaw"), silence);
}

// The variable wins over the default, a folder beside the source tree: a source directory of
// /work/app gives /work/shared/realpbx/etc-asterisk.
std::string realPbxConfSource() {
    std::string conf = envText("TANDREL_TEST_ASTERISK_CONF");
    if (!conf.empty()) return conf;
    return (fs::path(TANDREL_SOURCE_DIR) / ".." / "shared" / "realpbx" / "etc-asterisk").lexically_normal().string();
}

// Keeps the directories of PBXs that run at the same time apart. The 36 below must match the
// number of characters in letters.
std::string randomName() {
    static std::mutex mutex;
    static std::mt19937_64 random(std::random_device{}());
    std::lock_guard lock(mutex);
    const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(letters[random() % 36]);
    return out;
}

}  // namespace

// Gives the first thing that is missing, or an empty string when the tests can run.
// realPbxInstallation() uses it as its gate, so the environment is judged in one place.
std::string realPbxSkipReason() {
    std::string installation = envText("TANDREL_TEST_ASTERISK");
    if (installation.empty())
        return "TANDREL_TEST_ASTERISK is not set: no real PBX to test against (see the README)";
    if (!fs::exists(fs::path(installation) / "sbin" / "asterisk"))
        return "TANDREL_TEST_ASTERISK=" + installation + " holds no sbin/asterisk";
    if (!fs::exists(fs::path(installation) / "bin" / "pjsua"))
        return "TANDREL_TEST_ASTERISK=" + installation + " holds no bin/pjsua";
    if (!fs::exists(fs::path(realPbxConfSource()) / "asterisk.conf.in"))
        return "no PBX configuration at " + realPbxConfSource() + " (TANDREL_TEST_ASTERISK_CONF)";
    return {};
}

std::optional<std::string> realPbxInstallation() {
    if (!realPbxSkipReason().empty()) return std::nullopt;
    // Made absolute because the path is written into asterisk.conf and also names the programs and
    // libraries to load, which must not depend on the working directory.
    return fs::absolute(envText("TANDREL_TEST_ASTERISK")).lexically_normal().string();
}

// The order matters: ports are chosen before the files that name them are written, the caller's
// files come after the edits, and the PBX starts last. A configuration directory given in the
// options is filled but not removed afterwards, unless it lies under root_.
RealPbx::RealPbx(RealPbxOptions options) {
    auto installation = realPbxInstallation();
    if (!installation) throw std::runtime_error(realPbxSkipReason());
    installation_ = *installation;
    root_ = (fs::temp_directory_path() / ("tandrel-pbx-" + randomName())).string();
    stateDir_ = root_ + "/state";
    confDir_ = options.confDir.empty() ? root_ + "/etc" : options.confDir;
    amiPort_ = freeTcpUdpPort();
    sipPort_ = freeTcpUdpPort();
    rtpStart_ = freeUdpBlock(rtpRangeSize);

    const fs::path source = realPbxConfSource();
    fs::create_directories(confDir_);
    for (const auto& entry : fs::directory_iterator(source)) {
        // asterisk.conf.in has the extension ".in", so it is passed over here and filled in below.
        if (entry.path().extension() != ".conf") continue;
        fs::path copy = fs::path(confDir_) / entry.path().filename();
        fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
        // The shared files are read-only; the PBX and the server under test write these.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    }
    for (const char* dir : {"lib/agi-bin", "spool", "run", "log"}) fs::create_directories(fs::path(stateDir_) / dir);

    // The shipped file marks [directories] as a template, which this release does not
    // read as settings: the folders would fall back to the build's own prefix.
    std::string asteriskConf = readText(source / "asterisk.conf.in");
    asteriskConf = replaceAll(asteriskConf, "[directories](!)", "[directories]");
    // "@STATE@/etc" must go before the plain "@STATE@", or the configuration path would end up
    // below stateDir_. With a root of /tmp/p, "@STATE@/etc" becomes /tmp/p/etc and "@STATE@/run"
    // becomes /tmp/p/state/run.
    asteriskConf = replaceAll(asteriskConf, "@STATE@/etc", confDir_);
    asteriskConf = replaceAll(asteriskConf, "@ASTERISK@", installation_);
    asteriskConf = replaceAll(asteriskConf, "@STATE@", stateDir_);
    writeText(fs::path(confDir_) / "asterisk.conf", asteriskConf);

    const fs::path etc = confDir_;
    writeText(etc / "manager.conf", setOption(readText(etc / "manager.conf"), "port", std::to_string(amiPort_)));
    writeText(etc / "pjsip.transports.conf",
              setOption(readText(etc / "pjsip.transports.conf"), "bind", "127.0.0.1:" + std::to_string(sipPort_)));
    std::string rtp = setOption(readText(etc / "rtp.conf"), "rtpstart", std::to_string(rtpStart_));
    // rtpend is the last port in use, hence the minus one: a start of 10000 gives 10099.
    writeText(etc / "rtp.conf", setOption(rtp, "rtpend", std::to_string(rtpStart_ + rtpRangeSize - 1)));
    if (!options.extraDialplan.empty()) {
        std::string custom = readText(etc / "extensions_custom.conf");
        // Keeps the first added line from running into the file's last one. The added text
        // continues the section the file ends in, unless it opens one of its own.
        if (!custom.ends_with("\n")) custom += "\n";
        writeText(etc / "extensions_custom.conf", custom + options.extraDialplan + "\n");
    }
    // Written after the edits above, so a caller's file replaces the prepared one whole, moved
    // ports included.
    for (const auto& [name, content] : options.files) writeText(etc / name, content);

    writeText(fs::path(stateDir_) / "lib" / "documentation" / "core-en_US.xml", documentationSkeleton());
    writeSilentPrompts(fs::path(stateDir_) / "lib" / "sounds" / "en");
    try {
        start();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the directory is removed
        // here. start() has already stopped the process by the time it throws for a failed boot.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

RealPbx::~RealPbx() {
    // An exception leaving a destructor would end the test program, so it is dropped and the
    // directory is still removed.
    try {
        stop();
    } catch (...) {
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string RealPbx::sipUri(const std::string& user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(sipPort_);
}

// Returns once the PBX reports that it has fully booted, and throws with its output and log
// otherwise. "-f" keeps Asterisk in the foreground, so process_ is the PBX itself and not a parent
// that exits after forking.
void RealPbx::start() {
    ChildOptions child;
    child.program = installation_ + "/sbin/asterisk";
    child.args = {"-C", confDir_ + "/asterisk.conf", "-f"};
    child.env = {{"LD_LIBRARY_PATH", installation_ + "/lib"}};
    process_ = std::make_unique<ChildProcess>(child);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_->running()) break;
        // Until the PBX accepts a remote console the answer lacks these words, so the question is
        // repeated.
        if (cli("core waitfullybooted").find("fully booted") != std::string::npos) return;
        std::this_thread::sleep_for(100ms);
    }
    // The output has to be taken before stop(), which destroys process_. Only its last 3000
    // characters go into the message: of 5000, those from 2000 on.
    std::string said = process_->stdoutText() + process_->stderrText();
    stop();
    throw std::runtime_error("the PBX did not boot: " + said.substr(said.size() > 3000 ? said.size() - 3000 : 0) +
                             "\n" + log());
}

// May be called when nothing runs. It first asks for an orderly shutdown and allows 15 seconds for
// it.
void RealPbx::stop() {
    if (!process_) return;
    if (process_->running()) {
        (void)cli("core stop now");
        (void)process_->waitForExit(15s);
    }
    process_.reset();  // kills what is left
}

bool RealPbx::running() const { return process_ && process_->running(); }

// Each call starts a new asterisk process with "-rx", which finds the running PBX through the same
// asterisk.conf. Its exit status is ignored and just its standard output is returned, so callers
// look for the text they expect and take anything else as "not yet".
std::string RealPbx::cli(const std::string& command) const {
    ChildOptions child;
    child.program = installation_ + "/sbin/asterisk";
    child.args = {"-C", confDir_ + "/asterisk.conf", "-rx", command};
    child.env = {{"LD_LIBRARY_PATH", installation_ + "/lib"}};
    ChildProcess remote(child);
    (void)remote.waitForExit(30s);
    return remote.stdoutText();
}

// The command runs at least once, even with a limit of zero. The limit is looked at between
// commands, so a slow one can overrun it.
bool RealPbx::waitForCli(const std::string& command, const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cli(command).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::string RealPbx::log() const { return readText(fs::path(stateDir_) / "log" / "full"); }

// Starts a phone that registers by itself but does not wait for that; waitRegistered() does. The
// null audio device lets it run on a machine without sound hardware.
SipPhone::SipPhone(const RealPbx& pbx, PhoneOptions options) : pbx_(pbx), options_(std::move(options)) {
    port_ = freeTcpUdpPort();
    int media = freeUdpBlock(phoneMediaPorts);
    ChildOptions child;
    child.program = pbx.installation() + "/bin/pjsua";
    child.args = {"--null-audio", "--ip-addr=127.0.0.1", "--bound-addr=127.0.0.1",
                  "--local-port=" + std::to_string(port_), "--rtp-port=" + std::to_string(media), "--no-tcp",
                  "--id=sip:" + options_.user + "@127.0.0.1", "--registrar=sip:127.0.0.1:" + std::to_string(pbx.sipPort()),
                  "--realm=*", "--username=" + options_.user, "--password=" + options_.password,
                  "--add-codec=PCMU", "--add-codec=PCMA", "--no-vad", "--max-calls=4", "--log-level=3",
                  "--app-log-level=3"};
    // 180 at once when calls are left to ring: without it the call stays unanswered
    // without the PBX seeing it ring.
    child.args.push_back(options_.autoAnswer ? "--auto-answer=200" : "--auto-answer=180");
    child.env = {{"LD_LIBRARY_PATH", pbx.installation() + "/lib"}};
    // pjsua takes its menu commands from standard input, so command() depends on this pipe.
    child.stdinPipe = true;
    process_ = std::make_unique<ChildProcess>(child);
}

SipPhone::~SipPhone() {
    // Asks pjsua to quit, which lets it end its calls and registration; a phone still there after
    // 3 seconds is stopped.
    command("q\n");
    if (!process_->waitForExit(3s)) process_->stop();
}

// pjsua reads its menu line by line, so each text has to end in a newline.
void SipPhone::command(const std::string& text) { (void)process_->writeStdin(text); }

// Must equal the contact pjsua registers, character for character, because waitRegistered()
// searches for it. pjsua adds ";ob" itself.
std::string SipPhone::contactUri() const { return "sip:" + options_.user + "@127.0.0.1:" + std::to_string(port_) + ";ob"; }

bool SipPhone::waitRegistered(std::chrono::milliseconds limit) {
    return pbx_.waitForCli("pjsip show contacts", options_.user + "/" + contactUri(), limit);
}

// "m" opens pjsua's prompt for a new call, and the next line is the address it asks for. The call
// goes to the PBX, whose dialplan then handles the number.
void SipPhone::call(const std::string& number) { command("m\n" + pbx_.sipUri(number) + "\n"); }

// "a" asks for a status code on the next line; 200 accepts the call.
void SipPhone::answer() { command("a\n200\n"); }

// "ha" ends all calls of this phone, not just the current one.
void SipPhone::hangup() { command("ha\n"); }

void SipPhone::unregister() { command("ru\n"); }

// "#" asks for the digits on the next line and sends them as telephone events in the RTP stream,
// so the call's media must be up.
void SipPhone::dtmf(const std::string& digits) { command("#\n" + digits + "\n"); }
