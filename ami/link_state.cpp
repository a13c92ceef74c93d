/*
 * Keeps one mutex-guarded link record, restamped only when the state changes or none has been
 * noted yet.
 */
#include "ami/link_state.h"

#include <mutex>

namespace {
std::mutex linkMutex;
AmiLinkState link;
}  // namespace

void noteAmiLink(bool up) {
    std::lock_guard lock(linkMutex);
    if (link.up == up && link.since != std::chrono::system_clock::time_point{}) return;
    link = {up, std::chrono::system_clock::now()};
}

AmiLinkState amiLinkState() {
    std::lock_guard lock(linkMutex);
    return link;
}
