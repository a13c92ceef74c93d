// Notices to the service manager (systemd's sd_notify: READY=1, STOPPING=1, STATUS=).
// Outside systemd (no NOTIFY_SOCKET) they do nothing.
#pragma once

#include <string_view>

void notifyServiceReady();
void notifyServiceStopping();
void notifyServiceStatus(std::string_view status);
