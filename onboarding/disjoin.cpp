/*
 * Deletes the named user through deleteUser and answers statusCode 200; a failed deletion is
 * logged and does not change the reply.
 */
#include "onboarding/disjoin.h"

#include "core/log.h"
#include "store/users.h"

OrderedJson httpDisJoinResponse(const std::string& username) {
    if (auto removed = deleteUser(username); !removed)
        Log(DEBUG, "httpDisJoinResponse: deleteUser:", removed.error().message);
    OrderedJson reply = OrderedJson::object();
    reply["statusCode"] = 200;
    return reply;
}
