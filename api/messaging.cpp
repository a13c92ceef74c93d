#include "api/messaging.h"

// Not built yet.
ApiReply httpInboxResponse(const std::string&) { return apiStatus(500); }
ApiReply httpInboxMessagesResponse(const std::string&, const std::string&, const Json&) { return apiStatus(500); }
ApiReply httpAddNewMessageResponse(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
    return apiStatus(500);
}
bool sqlAddNewMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&) {
    return false;
}
