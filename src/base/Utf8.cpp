#include "base/Utf8.h"

#include <algorithm>
#include <cstdint>

namespace veltrin {

namespace {

/// The length of the well-formed character at the start of `text` and its code point, or 0
/// when it is malformed. `truncated` tells a sequence that is right so far but runs past the
/// end of `text`.
int characterAt(std::string_view text, uint32_t& codePoint, bool& truncated) {
    truncated = false;
    const uint8_t lead = uint8_t(text[0]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    int length = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (size_t(k) >= text.size()) {
            truncated = true;
            return 0;
        }
        const uint8_t next = uint8_t(text[size_t(k)]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF) return 0;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        uint32_t codePoint = 0;
        bool truncated = false;
        const int length = characterAt(text.substr(i), codePoint, truncated);
        if (length == 0) return false;
        i += size_t(length);
    }
    return true;
}

size_t utf8PrefixLength(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t cut = maxBytes;
    // Back over continuation bytes to the lead of the character the limit falls in.
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string cleanName(std::string_view text, size_t maxBytes) {
    std::string clean;
    clean.reserve(std::min(text.size(), maxBytes));
    size_t i = 0;
    while (i < text.size() && clean.size() < maxBytes) {
        uint32_t codePoint = 0;
        bool truncated = false;
        const int length = characterAt(text.substr(i), codePoint, truncated);
        if (length == 0) {
            if (truncated) break;  // the last character was cut short: nothing of it is left
            clean += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (codePoint == '\t' || codePoint == '\n' || codePoint == '\r' || codePoint == '\v' || codePoint == '\f') {
            clean += ' ';
        } else if (codePoint >= 0x20 && codePoint != 0x7F && !(codePoint >= 0x80 && codePoint <= 0x9F)) {
            clean.append(text.substr(i, size_t(length)));
        }
        i += size_t(length);
    }
    clean.resize(utf8PrefixLength(clean, maxBytes));
    return clean;
}

}  // namespace veltrin
