/*
 * Checks UTF-8 and cuts or counts it by characters. validUtf8 walks the text by the lengths that
 * utf8SequenceLength reports, while the cutting and counting functions look only at which bytes
 * are continuation bytes, so they do no validation and also accept malformed text. The prefixes
 * are views into the caller's text and must not outlive it.
 */
#include "core/utf8.h"

namespace {
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    // The lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of
    // ASCII characters.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                                        : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if (!continuationByte(text[i + k])) return 0;
    // The second byte's range rules out overlong forms, surrogates and code points
    // past U+10FFFF.
    unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;
    if (lead == 0xED && second > 0x9F) return 0;
    if (lead == 0xF0 && second < 0x90) return 0;
    if (lead == 0xF4 && second > 0x8F) return 0;
    return length;
}

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte dropped. If it is a continuation byte, its character began
    // earlier and has to go too: "aéb" cut to 2 bytes steps back to 1 and gives "a".
    std::size_t cut = maxBytes;
    while (cut > 0 && continuationByte(text[cut])) --cut;
    return text.substr(0, cut);
}

std::size_t utf8CharacterCount(std::string_view text) {
    std::size_t characters = 0;
    for (char c : text)
        if (!continuationByte(c)) ++characters;
    return characters;
}

std::string_view utf8CharacterPrefix(std::string_view text, std::size_t maxCharacters) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continuationByte(text[i])) continue;
        // The cut waits for the start of the first character too many, so the last one kept
        // retains all its bytes: "aéb" with a limit of 2 stops at the b and returns 3 bytes.
        if (++characters > maxCharacters) return text.substr(0, i);
    }
    return text;
}
