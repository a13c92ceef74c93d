/*
 * Sends short state strings to the service manager through sd_notify; a failed send only leaves a
 * debug log line, so callers get no result and carry on as usual.
 */
#include "core/service_notify.h"

#include "core/log.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace {
void notify(const std::string& state) {
    if (int sent = sd_notify(0, state.c_str()); sent < 0) Log(DEBUG, "sd_notify", state, "failed:", -sent);
}
}  // namespace

void notifyServiceReady() { notify("READY=1"); }
void notifyServiceStopping() { notify("STOPPING=1"); }
void notifyServiceStatus(std::string_view status) {
    // One line: a line feed would start another assignment.
    std::string line(status);
    for (char& c : line)
        if (c == '\n') c = ' ';
    notify("STATUS=" + line);
}
