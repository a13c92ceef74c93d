// The one-time tokens of the home page address (`aiatokens`): issued to a user at an
// address, redeemed once from that address.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>

// Deletes the tokens issued to the user at that address.
Result<> dbDeleteAiaTokens(const std::string& username, const std::string& ipaddress);
Result<> dbInsertAiaToken(const std::string& token, const std::string& username, const std::string& ipaddress);
// The user the token was issued to at that address; nothing when there is none. A row
// that cannot be read is an error.
Result<std::optional<std::string>> dbFindAiaTokenUser(const std::string& token, const std::string& ipaddress);
// Deletes the token; gives the number of rows deleted.
Result<uint64_t> dbDeleteAiaToken(const std::string& token);
