#include "startup/clean_stop.h"

#include "ami/contact_status.h"
#include "callwake/agi_listener.h"
#include "core/log.h"
#include "core/service_notify.h"
#include "hub/going_away.h"
#include "net/server.h"
#include "store/registered.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

std::atomic<bool> serving{false};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The steps, in order. Each waits a bounded time; the watchdog bounds the whole.
void cleanStop(int signal) {
    notifyServiceStopping();
    writeStdoutLine(std::string("Stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    std::thread([] {
        std::this_thread::sleep_for(cleanStopLimit);
        writeStderrLine("Stop did not finish within " + std::to_string(cleanStopLimit.count()) + " s");
        std::_Exit(1);
    }).detach();

    stopAcceptingConnections();
    stopCallWake();
    if (size_t left = closeAllClientsGoingAway(goingAwayWait))
        Log(DEBUG, "stop:", left, "app connections had not closed in time");
    // Waits for the save under way and then saves what changed since.
    if (auto saved = dbSaveRegistered(); !saved) {
        writeStderrLine("Stop: saving the registrations failed: " + saved.error().message);
        std::_Exit(1);
    }
    // The contact-status file of the last events may still wait for its write.
    (void)settleContactStatusFile();
    writeStdoutLine("Stopped");
    std::_Exit(0);
}

}  // namespace

void installStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (!serving) std::_Exit(0);
            cleanStop(signal);  // never returns; a second signal stays pending meanwhile
        }
    }).detach();
}

void markServing() { serving = true; }
