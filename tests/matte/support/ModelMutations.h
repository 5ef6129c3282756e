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


/// The fields of one protobuf message, as they stand: enough to take a model apart and put it
/// back with names changed, items repeated or left out.
struct WireField {
    uint32_t number = 0;
    uint32_t wire = 0;   ///< 0 varint, 1 eight bytes, 2 length-delimited, 5 four bytes
    uint64_t value = 0;  ///< varint
    std::string bytes;   ///< length-delimited payload, or the fixed bytes

    static std::vector<WireField> parse(const std::string& message) {
        std::vector<WireField> fields;
        size_t at = 0;
        auto varint = [&](uint64_t& out) {
            out = 0;
            for (int shift = 0; shift < 64 && at < message.size(); shift += 7) {
                const auto byte = uint8_t(message[at++]);
                out |= uint64_t(byte & 0x7f) << shift;
                if (!(byte & 0x80)) return true;
            }
            return false;
        };
        while (at < message.size()) {
            uint64_t key = 0;
            if (!varint(key)) return {};
            WireField field;
            field.number = uint32_t(key >> 3);
            field.wire = uint32_t(key & 7);
            uint64_t length = 0;
            switch (field.wire) {
            case 0:
                if (!varint(field.value)) return {};
                break;
            case 1: length = 8; break;
            case 5: length = 4; break;
            case 2:
                if (!varint(length)) return {};
                break;
            default: return {};
            }
            if (field.wire != 0) {
                if (length > message.size() - at) return {};
                field.bytes = message.substr(at, size_t(length));
                at += size_t(length);
            }
            fields.push_back(std::move(field));
        }
        return fields;
    }

    static std::string encode(const std::vector<WireField>& fields) {
        std::string out;
        auto varint = [&](uint64_t value) {
            do {
                out.push_back(char((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
                value >>= 7;
            } while (value);
        };
        for (const WireField& field : fields) {
            varint(uint64_t(field.number) << 3 | field.wire);
            if (field.wire == 0) {
                varint(field.value);
            } else {
                if (field.wire == 2) varint(field.bytes.size());
                out += field.bytes;
            }
        }
        return out;
    }
};

/// The model's graph (field 7) as stored, or empty.
inline std::string graphOf(const std::string& model) {
    for (const WireField& field : WireField::parse(model)) {
        if (field.number == 7 && field.wire == 2) return field.bytes;
    }
    return {};
}

/// `model` with a second graph field holding `graph` after its own: protobuf reads the two
/// as one graph, so whatever either declares is in the model.
inline std::string withSecondGraph(const std::string& model, const std::string& graph) {
    return model + WireField::encode({WireField{7, 2, 0, graph}});
}

/// Copies of a model whose graph names are damaged, numbered: a name emptied, a name set to
/// another name of the graph, an item of the graph (node, weight, input, output) given twice
/// or left out, the whole graph given twice. Every copy is well-formed protobuf, so it reaches
/// the name checks and, past them, the backend.
class NameMutations {
public:
    explicit NameMutations(std::string valid) : m_valid(std::move(valid)) {
        const auto model = WireField::parse(m_valid);
        for (size_t m = 0; m < model.size(); ++m) {
            if (model[m].number != 7 || model[m].wire != 2) continue;
            m_graphField = m;
            const auto graph = WireField::parse(model[m].bytes);
            for (size_t g = 0; g < graph.size(); ++g) {
                const uint32_t n = graph[g].number;
                if (graph[g].wire != 2 || (n != 1 && n != 5 && n != 11 && n != 12)) continue;
                m_items.push_back(g);
                // Names: node inputs (1) and outputs (2); a weight's name (8); a value's name (1).
                const auto inner = WireField::parse(graph[g].bytes);
                for (size_t i = 0; i < inner.size(); ++i) {
                    const bool name = inner[i].wire == 2 && ((n == 1 && (inner[i].number == 1 || inner[i].number == 2)) ||
                                                             (n == 5 && inner[i].number == 8) ||
                                                             ((n == 11 || n == 12) && inner[i].number == 1));
                    if (name) m_names.push_back({g, i, inner[i].bytes});
                }
            }
        }
    }

    size_t count() const {
        const size_t names = m_names.size();
        return names + names * names + 2 * m_items.size() + 1;
    }

    std::string operator()(size_t n) const {
        auto model = WireField::parse(m_valid);
        auto graph = WireField::parse(model[m_graphField].bytes);
        const size_t names = m_names.size();
        if (n < names + names * names) {
            const Name& target = m_names[n % names];
            const std::string text = n < names ? std::string() : m_names[(n - names) / names].text;
            auto inner = WireField::parse(graph[target.item].bytes);
            inner[target.field].bytes = text;
            graph[target.item].bytes = WireField::encode(inner);
        } else if (n -= names + names * names; n < m_items.size()) {
            graph.push_back(graph[m_items[n]]);
        } else if (n -= m_items.size(); n < m_items.size()) {
            graph.erase(graph.begin() + std::ptrdiff_t(m_items[n]));
        } else {
            return withSecondGraph(m_valid, model[m_graphField].bytes);
        }
        model[m_graphField].bytes = WireField::encode(graph);
        return WireField::encode(model);
    }

private:
    struct Name {
        size_t item;
        size_t field;
        std::string text;
    };
    std::string m_valid;
    size_t m_graphField = 0;
    std::vector<size_t> m_items;
    std::vector<Name> m_names;
};

}  // namespace veltrin::test
