#pragma once
// Damaged copies of a model file, numbered: mutation n of a file is always the same bytes,
// so that a case that fails in the long sweep (bench/ModelMutationSweepBench.cpp) can be
// replayed by its number, and the short sweep of the tests is a fixed sample of the same.

#include <cstdint>
#include <string>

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

}  // namespace veltrin::test
