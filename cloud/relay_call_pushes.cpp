// One thread with a libcurl multi handle: it takes queued pushes, runs up to
// callPushesInFlight of them at once on easy handles it reuses (the multi handle keeps
// their connections between pushes, and a handle keeps its options while the cloud's
// address and the CA file stay the same), and sleeps in curl_multi_poll until a
// transfer moves or a new push is queued (curl_multi_wakeup, sent only while it sleeps:
// a burst of calls queues hundreds of pushes, and each wake-up is a system call on the
// thread that queued it).
#include "cloud/relay_call_pushes.h"

#include "core/log.h"
#include "core/settings.h"
#include "net/curl_easy.h"
#include "net/curl_trust.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Pushes on the wire at once, each on a connection of its own: 8 connections carry
// hundreds of pushes a second, and the cloud service gets no more than 8 of ours.
constexpr std::size_t callPushesInFlight = 8;
// A push's reply is a short status object; anything far larger is refused, not buffered.
constexpr std::size_t pushReplyLimitBytes = 1024 * 1024;
// curl_multi_poll's longest sleep; a wake-up or a transfer's progress ends it sooner.
constexpr int pollMs = 1000;

struct QueuedPush {
    std::string username;
    RelayTable data;
};

// One easy handle with what its transfer needs to outlive curl_multi_perform.
struct Transfer {
    CurlEasy curl;
    std::string body;
    BoundedText reply{.limit = pushReplyLimitBytes};
    CurlTrust trust;
    char errorText[CURL_ERROR_SIZE] = {0};
    std::string configuredUrl;  // empty until the handle's options are set for a URL
};

class CallPushSender {
public:
    CallPushSender() {
        initCurlOnce();
        multi_ = curl_multi_init();
        // The connection cache otherwise holds four per transfer added at the moment, so
        // whenever fewer pushes were on the wire it closed kept connections, and the next
        // pushes of a burst paid for new TLS handshakes.
        if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(callPushesInFlight));
        std::thread([this] { run(); }).detach();
    }

    bool queue(QueuedPush push) {
        {
            std::lock_guard lock(mutex_);
            if (!multi_ || queued_.size() + inFlight_ >= callPushQueueLimit) return false;
            queued_.push_back(std::move(push));
        }
        if (polling_.exchange(false)) curl_multi_wakeup(multi_);
        return true;
    }

private:
    void run() {
        if (!multi_) return;  // queue() refuses every push then
        for (;;) {
            startQueued();
            int running = 0;
            curl_multi_perform(multi_, &running);
            // A finished push frees a transfer: start what waits before sleeping.
            if (finishDone()) continue;
            // Announced before the last look at the queue: a push queued after that
            // look sees the flag and wakes the poll (a wake-up sent before the poll
            // begins still ends it).
            polling_.store(true);
            if (canStartQueued()) {
                polling_.store(false);
                continue;
            }
            curl_multi_poll(multi_, nullptr, 0, pollMs, nullptr);
            polling_.store(false);
        }
    }

    bool canStartQueued() {
        std::lock_guard lock(mutex_);
        return !queued_.empty() && active_.size() < callPushesInFlight;
    }

    // Starts queued pushes while a transfer is free. The recipient check and the body
    // are made here, off the thread that queued the push.
    void startQueued() {
        for (;;) {
            QueuedPush push;
            {
                std::lock_guard lock(mutex_);
                if (queued_.empty() || active_.size() >= callPushesInFlight) return;
                push = std::move(queued_.front());
                queued_.pop_front();
                ++inFlight_;
            }
            if (!relaydetail::isPushNotifyDataRecipient(push.username) || !start(push)) release();
        }
    }

    bool start(const QueuedPush& push) {
        std::unique_ptr<Transfer> t;
        if (!idle_.empty()) {
            t = std::move(idle_.back());
            idle_.pop_back();
            t->reply.text.clear();
            t->errorText[0] = 0;
            t->trust.error.clear();
        } else {
            t = std::make_unique<Transfer>();
        }
        if (!t->curl.handle) {
            relaydetail::traceRelayReply("PUSH_NOTIFY_DATA", fail("cannot create an HTTP client handle"));
            return false;
        }
        t->body = relaydetail::pushNotifyDataBody(push.username, push.data);
        std::string url = settings().apiPbxUrl();
        if (url != t->configuredUrl || t->trust.caFile != settings().caFile) {
            if (!configure(t.get(), url)) {
                idle_.push_back(std::move(t));
                return false;
            }
        }
        CURL* h = t->curl.handle;
        // The limits may have changed since the handle was configured (setHttpTimeouts).
        HttpTimeouts limits = httpTimeouts();
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
            relaydetail::traceRelayReply("PUSH_NOTIFY_DATA", fail("cannot start an HTTP transfer"));
            idle_.push_back(std::move(t));
            return false;
        }
        active_.push_back(std::move(t));
        return true;
    }

    // Sets every option of a push but its body and time limits; they stay with the
    // handle for the pushes that follow on it.
    bool configure(Transfer* t, const std::string& url) {
        t->curl.reset();
        t->configuredUrl.clear();
        t->trust = CurlTrust{settings().caFile, {}};
        CURL* h = t->curl.handle;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errorText);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBoundedText);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t->reply);
        if (auto applied = applyCurlTrust(h, t->trust); !applied) {
            relaydetail::traceRelayReply("PUSH_NOTIFY_DATA", std::unexpected(applied.error()));
            return false;
        }
        t->curl.headers = curl_slist_append(t->curl.headers, "Content-Type: application/json");
        // No "Expect: 100-continue" round trip before larger bodies.
        t->curl.headers = curl_slist_append(t->curl.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->curl.headers);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_PRIVATE, t);
        t->configuredUrl = url;
        return true;
    }

    // Whether any push finished.
    bool finishDone() {
        bool finished = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* h = message->easy_handle;
            CURLcode code = message->data.result;
            curl_multi_remove_handle(multi_, h);
            auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t->curl.handle == h; });
            if (it == active_.end()) continue;
            std::unique_ptr<Transfer> t = std::move(*it);
            active_.erase(it);
            if (code != CURLE_OK) {
                std::string message = !t->trust.error.empty() ? t->trust.error
                                      : t->errorText[0]       ? std::string(t->errorText)
                                                              : std::string(curl_easy_strerror(code));
                relaydetail::traceRelayReply("PUSH_NOTIFY_DATA", fail(message));
            } else {
                HttpReply reply;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
                reply.body = std::move(t->reply.text);
                relaydetail::traceRelayReply("PUSH_NOTIFY_DATA", reply);
            }
            idle_.push_back(std::move(t));
            release();
            finished = true;
        }
        return finished;
    }

    void release() {
        std::lock_guard lock(mutex_);
        --inFlight_;
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<QueuedPush> queued_;  // guarded by mutex_
    std::size_t inFlight_ = 0;       // guarded by mutex_: taken from the queue, not yet done
    std::atomic<bool> polling_{false};  // the thread is in (or about to enter) curl_multi_poll
    // The sending thread's own.
    std::vector<std::unique_ptr<Transfer>> active_, idle_;
};

CallPushSender& sender() {
    // Lives as long as the process, like the workers: its thread never ends.
    static auto* instance = new CallPushSender;
    return *instance;
}

}  // namespace

bool queueCallPush(const std::string& username, const RelayTable& data) { return sender().queue({username, data}); }
