// Decryption of client request bodies: base64 text holding AES-128-CBC ciphertext,
// keyed with the first 16 bytes of the key and IV texts handed out at registration.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

// Decodes base64 (standard alphabet, "=" padding); CR and LF inside the text are skipped.
Result<std::string> decodeBase64(std::string_view text);
// Encodes with the standard alphabet and "=" padding, no line breaks.
std::string encodeBase64(std::string_view bytes);

// Decrypts a client request. Pad bytes are not compared: the last byte counts how many
// bytes to drop (0 drops none); a count larger than the buffer is an error.
Result<std::string> AesDecrypt(std::string_view ciphertext, std::string_view key, std::string_view iv);

// The client side of AesDecrypt, with PKCS#7 padding, for tests and stand-ins.
Result<std::string> AesEncrypt(std::string_view plaintext, std::string_view key, std::string_view iv);
