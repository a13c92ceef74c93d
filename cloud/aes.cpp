/*
 * Encrypts and decrypts with AES-128-CBC, with Base64 as the outer form of the ciphertext.
 * AesEncrypt pads the text, runs the cipher and encodes the result; AesDecrypt takes the same
 * steps backwards. Both check the key and IV first and share runCipher, which leaves the padding
 * to them. Failures come back as error results.
 */
#include "cloud/aes.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace {
constexpr size_t blockSize = 16;
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a Base64 character, such as 27 for 'b', and -1 for anything else. That
// includes '=', which decodeBase64 handles before it calls this.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// OpenSSL reads 16 bytes from each pointer without knowing the length, so shorter values must be
// turned away here. Longer ones pass, and the callers use their first 16 bytes.
Result<> checkKeyMaterial(std::string_view key, std::string_view iv) {
    if (key.size() < blockSize) return fail("crypto/aes: key must be at least 16 bytes");
    if (iv.size() < blockSize) return fail("crypto/aes: IV must be at least 16 bytes");
    return {};
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-128-CBC over the whole buffer with OpenSSL's own padding switched off.
Result<std::string> runCipher(std::string_view input, std::string_view key, std::string_view iv, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return fail("crypto/aes: cannot create cipher context");
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keyBytes, ivBytes, encrypt ? 1 : 0) != 1)
        return fail("crypto/aes: cannot initialise cipher");
    // With padding off, the input has to be whole blocks, or EVP_CipherFinal_ex fails.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The spare block is the room OpenSSL asks for beyond the input length; the resize below cuts
    // the output to what was written.
    std::string output(input.size() + blockSize, '\0');
    int written = 0;
    int finalWritten = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + written, &finalWritten) != 1)
        return fail("crypto/aes: cipher failed");
    output.resize(static_cast<size_t>(written + finalWritten));
    return output;
}
}  // namespace

// Line breaks are dropped before the length check, so wrapped text is accepted; other blanks are
// errors. Empty text gives an empty result.
Result<std::string> decodeBase64(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') clean.push_back(c);
    if (clean.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = clean[i + j];
            // Padding may stand only in the last two places of the final group. Elsewhere '='
            // falls through to sextet() and is refused, and a character after padding is refused
            // below.
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            if (padding > 0) return fail("illegal base64 data at input byte " + std::to_string(i + j));
            v[j] = sextet(c);
            if (v[j] < 0) return fail("illegal base64 data at input byte " + std::to_string(i + j));
        }
        // Four 6-bit values make three bytes, less one for each '='. "QUI=" gives 16, 20, 8 and 0,
        // which is 0x414200; with one padding character the first two bytes are kept, "AB".
        unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        unsigned triple = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1) triple |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2) triple |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(alphabet[(triple >> 18) & 63]);
        out.push_back(alphabet[(triple >> 12) & 63]);
        // Missing input bytes count as zero bits and show as '='. The single byte "A" (0x41) gives
        // 16 and 16, so "QQ==".
        out.push_back(n > 1 ? alphabet[(triple >> 6) & 63] : '=');
        out.push_back(n > 2 ? alphabet[triple & 63] : '=');
    }
    return out;
}

Result<std::string> AesDecrypt(std::string_view ciphertext, std::string_view key, std::string_view iv) {
    if (auto ok = checkKeyMaterial(key, iv); !ok) return std::unexpected(ok.error());
    auto decoded = decodeBase64(ciphertext);
    if (!decoded) return std::unexpected(decoded.error());
    // Empty text decodes without an error, so it is stopped here; reading the last byte of an
    // empty plaintext below would be undefined.
    if (decoded->empty()) return fail("ciphertext is empty");
    if (decoded->size() % blockSize != 0) return fail("ciphertext is not a multiple of the block size");
    auto plain = runCipher(*decoded, key.substr(0, blockSize), iv.substr(0, blockSize), false);
    if (!plain) return std::unexpected(plain.error());
    size_t padding = static_cast<unsigned char>(plain->back());
    if (padding > plain->size()) return fail("invalid padding");
    plain->resize(plain->size() - padding);
    return plain;
}

Result<std::string> AesEncrypt(std::string_view plaintext, std::string_view key, std::string_view iv) {
    if (auto ok = checkKeyMaterial(key, iv); !ok) return std::unexpected(ok.error());
    std::string padded(plaintext);
    // Between 1 and 16 bytes are added, each holding the number added: 5 bytes of text get 11
    // bytes of value 11. Text of exactly 16 bytes gets a whole extra block, so the last byte is a
    // padding count at every length.
    size_t padding = blockSize - padded.size() % blockSize;
    padded.append(padding, static_cast<char>(padding));
    auto cipher = runCipher(padded, key.substr(0, blockSize), iv.substr(0, blockSize), true);
    if (!cipher) return std::unexpected(cipher.error());
    return encodeBase64(*cipher);
}
