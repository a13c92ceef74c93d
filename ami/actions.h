// What every AMI action of this server shares: the PBX's verdict on a reply and the
// "Command" action.
#pragma once

#include "ami/session.h"

#include <string>

// The error test: a reply passes when the text "Error" occurs nowhere in it, neither
// in its response status nor in any header name or value.
bool amiReplyPasses(const AmiReply& reply);

// Sends the action on the session, waits for its reply (with the client's time limit)
// and applies the error test. A missing session or a failed send or wait is false.
// `what` names the operation in traces.
bool amiActionAccepted(const AmiSession& session, const char* what, std::string_view action,
                       const AmiHeaders& headers = {}, AmiActionOptions options = {});

// "Command" with the command text; true when the reply passes the error test.
bool amiCommand(const AmiSession& session, const std::string& command);
