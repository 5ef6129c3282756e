/*
 * Makes, reads and prints 16-byte identifiers, held as raw bytes in the order the text shows them.
 * parse() and string() are inverse up to letter case, and the hash depends on the bytes alone, so
 * equal ids share a hash.
 */
#include "base/Uuid.h"

#include <random>
#include <sys/random.h>

namespace veltrin {

Uuid Uuid::random() {
    Uuid id;
    size_t filled = 0;
    while (filled < id.m_bytes.size()) {
        // getrandom may return fewer bytes than asked, hence the loop; after an error the fallback
        // refills all 16 bytes.
        const ssize_t n = getrandom(id.m_bytes.data() + filled, id.m_bytes.size() - filled, 0);
        if (n <= 0) break;
        filled += size_t(n);
    }
    if (filled < id.m_bytes.size()) {  // no kernel entropy call: fall back to the library's device
        std::random_device device;
        for (auto& byte : id.m_bytes) byte = uint8_t(device());
    }
    // Must follow the filling. The masks keep the random low bits: here 0xE7 becomes 0x47, and in
    // byte 8 0xFF becomes 0xBF.
    id.m_bytes[6] = uint8_t((id.m_bytes[6] & 0x0f) | 0x40);  // version 4
    id.m_bytes[8] = uint8_t((id.m_bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The fixed length keeps text[i + 1] in range: the groups of 8, 4, 4, 4 and 12 digits are
    // even, so pairs never straddle a dash and exactly 16 bytes are filled.
    if (text.size() != 36) return std::nullopt;
    Uuid id;
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.m_bytes[byte++] = uint8_t(hi * 16 + lo);
        i += 2;
    }
    return id;
}

std::string Uuid::string() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[m_bytes[i] >> 4]);
        s.push_back(digits[m_bytes[i] & 0x0f]);
    }
    return s;
}

bool Uuid::isNull() const {
    for (auto b : m_bytes) if (b) return false;
    return true;
}

}  // namespace veltrin

size_t std::hash<veltrin::Uuid>::operator()(const veltrin::Uuid& id) const noexcept {
    size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}
