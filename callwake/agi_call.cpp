// The AGI session of one call. Everything runs on the connection's strand: reads of the
// PBX's lines, our commands (one at a time, as the PBX answers them), the timers, and
// the news posted by the call screens and the contact events. Nothing here blocks:
// table look-ups are in memory, pushes go to the workers.
//
// Steps: environment -> alert (INCOMING_CALL, pushes) -> EXEC Ringing -> wait for a
// contact (each contact event, and once a second, GET FULL VARIABLE of the extension's
// dial contacts) -> EXEC Dial for what is left of the ring time -> DIALSTATUS -> outcome
// variable -> hang-up with its cause (or back to the dialplan) -> close.
#include "callwake/agi_call.h"

#include "callwake/agi_protocol.h"
#include "callwake/call_table.h"
#include "callwake/call_wake_counters.h"
#include "callwake/call_wake_settings.h"
#include "core/log.h"
#include "core/uuid.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The PBX writes its environment block the moment it connects.
constexpr auto environmentTimeout = 5s;
// Every command but Dial is answered within milliseconds by a live PBX; a silent one
// has gone away.
constexpr auto commandTimeout = 10s;
// Looks at the callee's contacts again this often while waiting, should a contact event
// be late or lost.
constexpr auto contactPollInterval = 1s;
// Dial answers only when the bridged call is over: the longest conversation we wait for.
constexpr auto longestConversation = std::chrono::hours(12);
// The shortest ring a dial gets, even when the wake used up the ring time.
constexpr auto shortestRing = 1s;

const std::string outcomeVariable = "TANDREL_CALL_OUTCOME";

std::atomic<int> wakingCalls{0};

const char* reasonFor(CallOutcome outcome) {
    switch (outcome) {
    case CallOutcome::Answered: return endedAnswered;
    case CallOutcome::Declined: return endedDeclined;
    case CallOutcome::Timeout: return endedTimeout;
    case CallOutcome::CallerGone: return endedCallerGone;
    case CallOutcome::NoDevice:
    case CallOutcome::NoAnswer: return endedNoAnswer;
    }
    return endedNoAnswer;
}

// How the caller's leg ends: busy for a decline, no answer for a time-out, unavailable
// (subscriber absent) when nothing could be reached, normal clearing after a conversation.
std::string hangupCommand(CallOutcome outcome) {
    switch (outcome) {
    case CallOutcome::Declined: return "EXEC Hangup 17";
    case CallOutcome::Timeout:
    case CallOutcome::NoAnswer: return "EXEC Hangup 19";
    case CallOutcome::NoDevice: return "EXEC Hangup 20";
    case CallOutcome::Answered:
    case CallOutcome::CallerGone: break;
    }
    return "HANGUP";
}

// The ended call leaves the table when its retention is over, even when no other call
// comes to prune it. The timer outlives this session: it holds itself.
void pruneAfterRetention(const net::any_io_executor& executor) {
    auto timer = std::make_shared<net::steady_timer>(executor, callWakeSettings().endedRetention);
    timer->async_wait([timer](boost::system::error_code ec) {
        if (!ec) pruneEndedCalls();
    });
}

CallOutcome outcomeOfDial(const std::string& dialStatus, bool declined, bool callerGone) {
    if (dialStatus == "ANSWER") return CallOutcome::Answered;
    if (callerGone || dialStatus == "CANCEL") return CallOutcome::CallerGone;
    if (declined || dialStatus == "BUSY") return CallOutcome::Declined;
    if (dialStatus == "NOANSWER") return CallOutcome::NoAnswer;
    return CallOutcome::NoDevice;  // CHANUNAVAIL, CONGESTION: no contact could be reached
}

class AgiCall : public CallWaker, public std::enable_shared_from_this<AgiCall> {
public:
    AgiCall(tcp::socket socket, std::function<void()> released)
        : socket_(std::move(socket)),
          buffer_(agiMaxLineBytes),
          commandTimer_(socket_.get_executor()),
          wakeTimer_(socket_.get_executor()),
          pollTimer_(socket_.get_executor()),
          released_(std::move(released)) {}

    ~AgiCall() override {
        if (waking_) --wakingCalls;
        if (active_) countCallActive(-1);
        if (released_) released_();
    }

    void start() {
        armCommandTimer(environmentTimeout);
        readLine();
    }

    void contactMayBeThere() override {
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            self->hint_ = true;
            self->advance();
        });
    }

    void declined() override {
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            self->declined_ = true;
            self->advance();
        });
    }

private:
    enum class Phase { Environment, Offering, Waiting, Dialing, Ending, Closed };

    // ---- the wire ----

    void readLine() {
        net::async_read_until(socket_, buffer_, '\n',
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                  self->onRead(ec, n);
                              });
    }

    void onRead(boost::system::error_code ec, std::size_t n) {
        if (phase_ == Phase::Closed) return;
        if (ec) {
            Log(DEBUG, "callwake: AGI connection", uuidText(), "ended:", ec.message());
            return pbxGone();
        }
        // Every whole line already read is handled now: the environment block comes in
        // one or two reads, and a wait per line would cost a dispatch each.
        while (n > 0 && phase_ != Phase::Closed) {
            std::string text(agiLineText({static_cast<const char*>(buffer_.data().data()), n}));
            buffer_.consume(n);
            if (phase_ == Phase::Environment) onEnvironmentLine(text);
            else onLine(text);
            std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            auto lf = rest.find('\n');
            n = lf == std::string_view::npos ? 0 : lf + 1;
        }
        if (phase_ != Phase::Closed) readLine();
    }

    void command(std::string text, std::chrono::steady_clock::duration timeout,
                 std::function<void(const AgiReply&)> then) {
        pending_ = std::move(then);
        out_ = std::move(text);
        out_ += '\n';
        armCommandTimer(timeout);
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec && self->phase_ != Phase::Closed) self->pbxGone();
        });
    }

    void armCommandTimer(std::chrono::steady_clock::duration timeout) {
        commandTimer_.expires_after(timeout);
        commandTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->phase_ == Phase::Closed) return;
            Log(DEBUG, "callwake: the PBX went silent on call", self->uuidText());
            self->pbxGone();
        });
    }

    void onLine(const std::string& text) {
        if (isAgiHangupLine(text)) return onCallerGone();
        if (inUsage_) {
            if (text.starts_with("520 ")) {
                inUsage_ = false;
                complete(AgiReply{.code = 520});
            }
            return;
        }
        if (isAgiUsageStart(text)) {
            inUsage_ = true;
            return;
        }
        auto reply = parseAgiReply(text);
        if (!reply) {
            Log(DEBUG, "callwake: line from the PBX that is no reply ignored");
            return;
        }
        complete(*reply);
    }

    void complete(const AgiReply& reply) {
        if (!pending_) return;  // a reply nobody asked for
        commandTimer_.cancel();
        auto then = std::move(pending_);
        pending_ = nullptr;
        then(reply);
    }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        pending_ = nullptr;
        commandTimer_.cancel();
        wakeTimer_.cancel();
        pollTimer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // ---- the call ----

    void onEnvironmentLine(const std::string& text) {
        if (text.empty()) return onEnvironment();
        if (++environmentLines_ > agiMaxEnvironmentLines) {
            Log(DEBUG, "callwake: environment block too long; connection closed");
            countCallRefused();
            return close();
        }
        if (auto entry = parseAgiEnvironmentLine(text)) environment_.insert(std::move(*entry));
    }

    void onEnvironment() {
        commandTimer_.cancel();
        exten_ = environment_["agi_extension"];
        if (!isDialableExtension(exten_)) {
            Log(DEBUG, "callwake: AGI call without a usable agi_extension; back to the dialplan");
            countCallRefused();
            return close();
        }
        countCallHandled();
        countCallActive(1);
        active_ = true;
        start_ = std::chrono::steady_clock::now();
        const CallWakeSettings& config = callWakeSettings();
        if (wakingCalls.load() >= config.maxCalls) {
            countCallOverLimit();
            Log(DEBUG, "callwake: call to", exten_, "rung at once:", config.maxCalls, "calls are waking");
            return ringAtOnce();
        }
        std::vector<CallDevice> devices = devicesToAlert(exten_);
        auto uuid = devices.empty() ? std::nullopt : newUuidV4();
        if (!uuid) {
            Log(DEBUG, "callwake: call to", exten_, "has no device to alert; ringing it");
            return ringAtOnce();
        }
        uuid_ = *uuid;
        ++wakingCalls;
        waking_ = true;
        alerted_ = true;
        alertAt_ = start_;
        OfferedCall call{uuid_, exten_, environment_["agi_callerid"], environment_["agi_calleridname"]};
        int pushes = offerCall(call, devices, weak_from_this());
        Log(DEBUG, "callwake: call", uuid_, "to", exten_, "alerted", devices.size(), "devices,", pushes, "pushes");
        phase_ = Phase::Offering;
        command("EXEC Ringing", commandTimeout, [this](const AgiReply&) {
            phase_ = Phase::Waiting;
            wakeTimer_.expires_at(alertAt_ + callWakeSettings().wakeTimeout);
            wakeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (ec) return;
                self->wakeOver_ = true;
                self->advance();
            });
            hint_ = true;
            advance();
        });
    }

    // No one to wake (or too many waking): the extension is dialled as it stands.
    void ringAtOnce() {
        phase_ = Phase::Dialing;
        lookAtContacts([this] { dial(); });
    }

    // In the waiting phase, whenever no command is out: what happened decides the step.
    void advance() {
        if (phase_ != Phase::Waiting || pending_) return;
        if (callerGone_) return finish(CallOutcome::CallerGone);
        if (declined_) return finish(CallOutcome::Declined);
        if (!dialTarget_.empty()) return dial();
        if (wakeOver_) return finish(CallOutcome::Timeout);
        if (!hint_) return;
        hint_ = false;
        lookAtContacts([this] {
            if (dialTarget_.empty()) schedulePoll();
            advance();
        });
    }

    void schedulePoll() {
        pollTimer_.expires_after(contactPollInterval);
        pollTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            self->hint_ = true;
            self->advance();
        });
    }

    // Sets dialTarget_ when the extension has a contact: the PBX's own dial string for
    // all its contacts, or the endpoint when that string holds what a command must not.
    void lookAtContacts(std::function<void()> then) {
        command("GET FULL VARIABLE ${PJSIP_DIAL_CONTACTS(" + exten_ + ")}", commandTimeout,
                [this, then = std::move(then)](const AgiReply& reply) {
                    if (reply.code == 200 && reply.hasData && !reply.data.empty())
                        dialTarget_ = isAgiSafeWord(reply.data) ? reply.data : "PJSIP/" + exten_;
                    then();
                });
    }

    void dial() {
        phase_ = Phase::Dialing;
        wakeTimer_.cancel();
        pollTimer_.cancel();
        auto now = std::chrono::steady_clock::now();
        if (alerted_ && !dialTarget_.empty()) countWake(now - alertAt_);
        if (waking_) {
            waking_ = false;
            --wakingCalls;
        }
        if (dialTarget_.empty()) dialTarget_ = "PJSIP/" + exten_;
        auto left = callWakeSettings().ringTimeout - (now - start_);
        auto seconds = std::max(std::chrono::duration_cast<std::chrono::seconds>(left), std::chrono::seconds(shortestRing));
        Log(DEBUG, "callwake: call", uuidText(), "dials", exten_, "for", seconds.count(), "s");
        command("EXEC Dial " + dialTarget_ + "," + std::to_string(seconds.count()), seconds + longestConversation,
                [this](const AgiReply&) {
                    command("GET VARIABLE DIALSTATUS", commandTimeout, [this](const AgiReply& status) {
                        finish(outcomeOfDial(status.hasData ? status.data : std::string(), declined_, callerGone_));
                    });
                });
    }

    void onCallerGone() {
        callerGone_ = true;
        switch (phase_) {
        case Phase::Dialing:
            return;  // Dial's reply came first; DIALSTATUS is still read
        case Phase::Ending:
            return close();  // the caller's final answer goes out only once we close
        case Phase::Waiting:
        case Phase::Offering:
            return finish(CallOutcome::CallerGone);
        case Phase::Environment:
        case Phase::Closed:
            return;
        }
    }

    void pbxGone() {
        callerGone_ = true;
        if (phase_ == Phase::Closed) return;
        if (phase_ == Phase::Environment || phase_ == Phase::Ending) return close();
        finish(CallOutcome::CallerGone);
    }

    void finish(CallOutcome outcome) {
        if (phase_ == Phase::Ending || phase_ == Phase::Closed) return;
        phase_ = Phase::Ending;
        pending_ = nullptr;
        wakeTimer_.cancel();
        pollTimer_.cancel();
        if (waking_) {
            waking_ = false;
            --wakingCalls;
        }
        countOutcome(outcome);
        if (alerted_) {
            endOfferedCall(uuid_, reasonFor(outcome));
            pruneAfterRetention(socket_.get_executor());
        }
        Log(DEBUG, "callwake: call", uuidText(), "to", exten_, "ends:", callOutcomeName(outcome));
        if (callerGone_) return close();
        command("SET VARIABLE " + outcomeVariable + " " + callOutcomeName(outcome), commandTimeout,
                [this, outcome](const AgiReply&) {
                    if (callWakeSettings().ending == CallEnding::Dialplan && outcome != CallOutcome::Answered)
                        return close();
                    command(hangupCommand(outcome), commandTimeout, [this](const AgiReply&) { close(); });
                });
    }

    std::string uuidText() const { return uuid_.empty() ? "(not offered)" : uuid_; }

    tcp::socket socket_;
    net::streambuf buffer_;
    net::steady_timer commandTimer_, wakeTimer_, pollTimer_;
    std::function<void()> released_;
    std::string out_;
    std::function<void(const AgiReply&)> pending_;
    bool inUsage_ = false;

    Phase phase_ = Phase::Environment;
    AgiEnvironment environment_;
    std::size_t environmentLines_ = 0;
    std::string exten_, uuid_, dialTarget_;
    std::chrono::steady_clock::time_point start_{}, alertAt_{};
    bool active_ = false, waking_ = false, alerted_ = false;
    bool callerGone_ = false, declined_ = false, hint_ = false, wakeOver_ = false;
};

}  // namespace

void serveAgiCall(tcp::socket socket, std::function<void()> released) {
    std::make_shared<AgiCall>(std::move(socket), std::move(released))->start();
}
