// Decryption of client requests: known vectors made with the openssl command-line tool,
// the padding rule and every refused input.
#include "cloud/aes.h"

#include <gtest/gtest.h>

namespace {
const std::string key = "0123456789abcdef";
const std::string iv = "fedcba9876543210";

// The ciphertext of the first block only of `plaintext` (exactly 16 bytes): CBC lets a
// test cut the padding block off and so choose the last decrypted byte freely.
std::string firstBlockCiphertext(const std::string& plaintext) {
    auto whole = AesEncrypt(plaintext, key, iv);
    EXPECT_TRUE(whole.has_value());
    auto raw = decodeBase64(*whole);
    EXPECT_TRUE(raw.has_value());
    return encodeBase64(raw->substr(0, 16));
}

TEST(AesDecryptTest, DecryptsVectorsMadeByOpenssl) {
    EXPECT_EQ(AesDecrypt("EjCqBOVHpEbXXDjOe20Q1g==", key, iv).value(), "hello world");
    EXPECT_EQ(AesDecrypt("qoFPgol8h/+0MyoJqe89muXRvPNVw9+H1r4YF6WnBuIOgrv6vZ6vWoAeMnIlp/P0", key, iv).value(),
              R"({"type":"LOGIN","username":"alice@example.com"})");
    // Line breaks inside the base64 text are skipped.
    EXPECT_EQ(AesDecrypt("qoFPgol8h/+0MyoJqe89muXRvPNVw9+H\r\n1r4YF6WnBuIOgrv6vZ6vWoAeMnIlp/P0\n", key, iv).value(),
              R"({"type":"LOGIN","username":"alice@example.com"})");
}

TEST(AesDecryptTest, EncryptIsTheClientSideOfDecrypt) {
    EXPECT_EQ(AesEncrypt("hello world", key, iv).value(), "EjCqBOVHpEbXXDjOe20Q1g==");
    for (std::string plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string(33, '\0')})
        EXPECT_EQ(AesDecrypt(AesEncrypt(plain, key, iv).value(), key, iv).value(), plain) << plain.size();
}

TEST(AesDecryptTest, OnlyTheFirst16BytesOfKeyAndIvCount) {
    std::string cipher = AesEncrypt("twenty-byte key", key, iv).value();
    EXPECT_EQ(AesDecrypt(cipher, key + "WXYZ", iv + "1234").value(), "twenty-byte key");
}

TEST(AesDecryptTest, PadCountIsReadNotCompared) {
    // Last byte 0: nothing is removed.
    std::string zeroPad = std::string("fifteen bytes..") + '\0';
    EXPECT_EQ(AesDecrypt(firstBlockCiphertext(zeroPad), key, iv).value(), zeroPad);
    // Last byte 2 after a byte that is not 2: two bytes go all the same.
    EXPECT_EQ(AesDecrypt(firstBlockCiphertext("fourteen bytes\x01\x02"), key, iv).value(), "fourteen bytes");
    // Last byte 16: the whole block goes.
    EXPECT_EQ(AesDecrypt(firstBlockCiphertext(std::string(15, 'p') + '\x10'), key, iv).value(), "");
}

TEST(AesDecryptTest, RefusesUnusableInput) {
    struct Case {
        const char* name;
        std::string ciphertext;
        std::string key;
        std::string iv;
    };
    const Case cases[] = {
        {"not base64", "EjCqBOVHpEbXXDjOe20Q1g=$", key, iv},
        {"base64 without its padding", "EjCqBOVHpEbXXDjOe20Q1g", key, iv},
        {"padding in the middle", "Ej=qBOVHpEbXXDjOe20Q1g==", key, iv},
        {"empty", "", key, iv},
        {"only line breaks", "\r\n", key, iv},
        {"15 bytes", encodeBase64(std::string(15, 'x')), key, iv},
        {"17 bytes", encodeBase64(std::string(17, 'x')), key, iv},
        {"pad count larger than the buffer", firstBlockCiphertext(std::string(15, 'p') + '\x11'), key, iv},
        {"pad count 255", firstBlockCiphertext(std::string(15, 'p') + '\xff'), key, iv},
        {"key of 15 bytes", "EjCqBOVHpEbXXDjOe20Q1g==", key.substr(0, 15), iv},
        {"empty key", "EjCqBOVHpEbXXDjOe20Q1g==", "", iv},
        {"IV of 15 bytes", "EjCqBOVHpEbXXDjOe20Q1g==", key, iv.substr(0, 15)},
    };
    for (const auto& c : cases) {
        auto plain = AesDecrypt(c.ciphertext, c.key, c.iv);
        EXPECT_FALSE(plain.has_value()) << c.name;
        if (!plain) {
            EXPECT_FALSE(plain.error().message.empty()) << c.name;
        }
    }
}

TEST(AesDecryptTest, Base64RoundTrip) {
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\xff\x00\x80", 3)})
        EXPECT_EQ(decodeBase64(encodeBase64(bytes)).value(), bytes);
    EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
    EXPECT_EQ(decodeBase64("Zm9vYmFy").value(), "foobar");
}
}  // namespace
