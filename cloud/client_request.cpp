/*
 * Decrypts with local copies of key and IV, read under one lock so a concurrent registerTdServer
 * cannot split the pair.
 */
#include "cloud/client_request.h"

#include "cloud/aes.h"
#include "core/state.h"

Result<std::string> decryptClientRequest(std::string_view ciphertext) {
    std::string key, iv;
    {
        auto lock = lockStateShared();
        key = coreState().kiv_key;
        iv = coreState().kiv_iv;
    }
    return AesDecrypt(ciphertext, key, iv);
}
