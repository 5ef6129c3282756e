#pragma once
// Damaged copies of a model file, numbered: mutation n of a file is always the same bytes,
// so that a case that fails in the long sweep (bench/ModelMutationSweepBench.cpp) can be
// replayed by its number, and the short sweep of the tests is a fixed sample of the same.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace veltrin::test {

class ModelMutations {
public:
    explicit ModelMutations(std::string valid, uint64_t seed = 0x5eed) : m_valid(std::move(valid)), m_seed(seed) {}

    /// The bytes of mutation `n`: one or a few bytes set (often to 0 or a small number,
    /// which turns sizes and dimensions into zeros and ones), a bit flipped, a byte
    /// inserted or dropped, or the file cut short.
    std::string operator()(uint64_t n) const {
        uint64_t state = m_seed ^ (n * 0x9e3779b97f4a7c15ull);
        auto next = [&state] {
            uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            return z ^ (z >> 31);
        };
        std::string bytes = m_valid;
        if (bytes.empty()) return bytes;
        auto at = [&] { return size_t(next() % bytes.size()); };
        switch (next() % 8) {
        case 0: bytes[at()] = char(next()); break;
        case 1: bytes[at()] = 0; break;
        case 2: bytes[at()] = char(next() % 4); break;
        case 3: bytes[at()] ^= char(1u << (next() % 8)); break;
        case 4:
            for (uint64_t k = 2 + next() % 3; k > 0; --k) bytes[at()] = char(next());
            break;
        case 5: bytes.insert(bytes.begin() + std::ptrdiff_t(at()), char(next())); break;
        case 6: bytes.erase(at(), 1); break;
        default: bytes.resize(at()); break;
        }
        return bytes;
    }

private:
    std::string m_valid;
    uint64_t m_seed;
};

/// Damaged values of a model's operator attributes and resize scales, numbered: mutation n
/// sets one integer of a window or group attribute (a one-byte value after the attribute's
/// name) or one 2.0 float of the file (the resize scales) to a value damaged or hostile
/// files hold, keeping every length, so the file stays well-formed.
class AttributeMutations {
public:
    explicit AttributeMutations(std::string valid) : m_valid(std::move(valid)) {
        for (const std::string name : {"dilations", "group", "kernel_shape", "pads", "strides"}) {
            const std::string key = std::string(1, '\x0a') + char(name.size()) + name;
            for (size_t at = m_valid.find(key); at != std::string::npos; at = m_valid.find(key, at + 1)) {
                // "i" (field 3) or "ints" (field 8) with one-byte values follow the name.
                for (size_t value = at + key.size(); value + 1 < m_valid.size(); value += 2) {
                    const char tag = m_valid[value];
                    if ((tag != '\x18' && tag != '\x40') || (m_valid[value + 1] & 0x80)) break;
                    m_integers.push_back(value + 1);
                }
            }
        }
        const std::string two("\x00\x00\x00\x40", 4);
        for (size_t at = m_valid.find(two); at != std::string::npos; at = m_valid.find(two, at + 1)) m_floats.push_back(at);
    }

    size_t count() const { return m_integers.size() * integers.size() + m_floats.size() * floats.size(); }

    std::string operator()(size_t n) const {
        std::string bytes = m_valid;
        const size_t integerCases = m_integers.size() * integers.size();
        if (n < integerCases) {
            bytes[m_integers[n / integers.size()]] = char(integers[n % integers.size()]);
        } else {
            n -= integerCases;
            const float value = floats[n % floats.size()];
            std::memcpy(bytes.data() + m_floats[n / floats.size()], &value, 4);
        }
        return bytes;
    }

private:
    static constexpr std::array<uint8_t, 6> integers{0, 1, 2, 5, 100, 127};
    static constexpr std::array<float, 9> floats{0.0f, -1.0f, 0.5f, 17.0f, 400.0f, 1e9f,
                                                 std::numeric_limits<float>::quiet_NaN(),
                                                 std::numeric_limits<float>::infinity(), 1e-30f};

    std::string m_valid;
    std::vector<size_t> m_integers;
    std::vector<size_t> m_floats;
};

}  // namespace veltrin::test
