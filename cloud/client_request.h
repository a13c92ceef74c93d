// Decryption of a client request body with the key material of the cloud registration,
// shared by "/api" and "/join".
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

// Copies kiv_key and kiv_iv under the shared state lock and decrypts after releasing it.
Result<std::string> decryptClientRequest(std::string_view ciphertext);
