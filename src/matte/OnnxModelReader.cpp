#include "matte/OnnxModelReader.h"

#include <cstdint>
#include <set>

namespace veltrin {

namespace {

// Field numbers of onnx.proto that lead to the graph's inputs and outputs.
namespace field {
constexpr uint32_t modelGraph = 7;
constexpr uint32_t graphInitializer = 5;
constexpr uint32_t graphInput = 11;
constexpr uint32_t graphOutput = 12;
constexpr uint32_t tensorName = 8;
constexpr uint32_t valueInfoName = 1;
constexpr uint32_t valueInfoType = 2;
constexpr uint32_t typeTensor = 1;
constexpr uint32_t tensorTypeElement = 1;
constexpr uint32_t tensorTypeShape = 2;
constexpr uint32_t shapeDimension = 1;
constexpr uint32_t dimensionValue = 1;
}  // namespace field

enum WireType : uint32_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

/// One protobuf message: walks its fields, never reading past its end.
class Message {
public:
    explicit Message(std::string_view bytes) : m_bytes(bytes) {}

    /// Advances to the next field; false at the end or on malformed bytes (see failed()).
    bool next() {
        if (m_position >= m_bytes.size() || m_failed) return false;
        uint64_t key;
        if (!readVarint(key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) return fail();
        m_field = uint32_t(key >> 3);
        m_wire = uint32_t(key & 7);
        switch (m_wire) {
        case varint:
            return readVarint(m_value) || fail();
        case fixed64:
            return skip(8);
        case fixed32:
            return skip(4);
        case lengthDelimited: {
            uint64_t length;
            if (!readVarint(length) || length > m_bytes.size() - m_position) return fail();
            m_payload = m_bytes.substr(m_position, size_t(length));
            m_position += size_t(length);
            return true;
        }
        default:  // groups are not used by ONNX
            return fail();
        }
    }

    uint32_t field() const { return m_field; }
    bool isVarint() const { return m_wire == varint; }
    bool isBytes() const { return m_wire == lengthDelimited; }
    uint64_t value() const { return m_value; }
    std::string_view bytes() const { return m_payload; }
    bool failed() const { return m_failed; }

private:
    bool readVarint(uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_position >= m_bytes.size()) return false;
            const uint8_t byte = uint8_t(m_bytes[m_position++]);
            out |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }

    bool skip(size_t count) {
        if (count > m_bytes.size() - m_position) return fail();
        m_position += count;
        return true;
    }

    bool fail() {
        m_failed = true;
        return false;
    }

    std::string_view m_bytes;
    size_t m_position = 0;
    uint32_t m_field = 0;
    uint32_t m_wire = 0;
    uint64_t m_value = 0;
    std::string_view m_payload;
    bool m_failed = false;
};

TensorElementType elementTypeFromCode(uint64_t code) {
    switch (code) {
    case 1: return TensorElementType::float32;
    case 2: return TensorElementType::uint8;
    case 3: return TensorElementType::int8;
    case 4: return TensorElementType::uint16;
    case 5: return TensorElementType::int16;
    case 6: return TensorElementType::int32;
    case 7: return TensorElementType::int64;
    case 8: return TensorElementType::string;
    case 9: return TensorElementType::boolean;
    case 10: return TensorElementType::float16;
    case 11: return TensorElementType::float64;
    case 12: return TensorElementType::uint32;
    case 13: return TensorElementType::uint64;
    case 16: return TensorElementType::bfloat16;
    default: return TensorElementType::other;
    }
}

bool readDimension(std::string_view bytes, int64_t& dimension) {
    dimension = openDimension;
    Message message(bytes);
    while (message.next()) {
        if (message.field() == field::dimensionValue && message.isVarint()) {
            const auto value = int64_t(message.value());
            dimension = value >= 0 ? value : openDimension;
        }
    }
    return !message.failed();
}

bool readTensorType(std::string_view bytes, TensorDescription& description) {
    Message message(bytes);
    while (message.next()) {
        if (message.field() == field::tensorTypeElement && message.isVarint()) {
            description.elementType = elementTypeFromCode(message.value());
        } else if (message.field() == field::tensorTypeShape && message.isBytes()) {
            Message shape(message.bytes());
            while (shape.next()) {
                if (shape.field() != field::shapeDimension || !shape.isBytes()) continue;
                int64_t dimension;
                if (!readDimension(shape.bytes(), dimension)) return false;
                description.shape.push_back(dimension);
            }
            if (shape.failed()) return false;
        }
    }
    return !message.failed();
}

bool readValueInfo(std::string_view bytes, TensorDescription& description) {
    // A value without a tensor type (a sequence or a map) reads as "other" with no shape.
    description.elementType = TensorElementType::other;
    Message message(bytes);
    while (message.next()) {
        if (message.field() == field::valueInfoName && message.isBytes()) {
            description.name = std::string(message.bytes());
        } else if (message.field() == field::valueInfoType && message.isBytes()) {
            Message type(message.bytes());
            while (type.next()) {
                if (type.field() == field::typeTensor && type.isBytes()) {
                    description.elementType = TensorElementType::float32;  // the proto's default
                    if (!readTensorType(type.bytes(), description)) return false;
                }
            }
            if (type.failed()) return false;
        }
    }
    return !message.failed();
}

std::optional<std::string> tensorName(std::string_view bytes) {
    Message message(bytes);
    std::string name;
    while (message.next()) {
        if (message.field() == field::tensorName && message.isBytes()) name = std::string(message.bytes());
    }
    if (message.failed()) return std::nullopt;
    return name;
}

std::optional<ModelDescription> fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<ModelDescription> OnnxModelReader::describe(std::string_view bytes, std::string* error) {
    if (bytes.empty()) return fail(error, "the file is empty");
    std::optional<std::string_view> graph;
    Message model(bytes);
    while (model.next()) {
        if (model.field() == field::modelGraph && model.isBytes()) graph = model.bytes();
    }
    if (model.failed()) return fail(error, "the file is not a protobuf message (truncated or corrupt)");
    if (!graph) return fail(error, "the model has no graph");

    ModelDescription description;
    std::set<std::string, std::less<>> weights;
    Message message(*graph);
    while (message.next()) {
        if (!message.isBytes()) continue;
        if (message.field() == field::graphInitializer) {
            auto name = tensorName(message.bytes());
            if (!name) return fail(error, "a weight of the graph is malformed");
            weights.insert(std::move(*name));
        } else if (message.field() == field::graphInput || message.field() == field::graphOutput) {
            TensorDescription value;
            if (!readValueInfo(message.bytes(), value)) return fail(error, "an input or output is malformed");
            if (value.name.empty()) return fail(error, "an input or output has no name");
            (message.field() == field::graphInput ? description.inputs : description.outputs).push_back(std::move(value));
        }
    }
    if (message.failed()) return fail(error, "the graph is truncated or corrupt");

    // Older exporters list every weight among the inputs too; those are not fed by callers.
    std::erase_if(description.inputs, [&](const TensorDescription& input) { return weights.contains(input.name); });
    if (description.inputs.empty()) return fail(error, "the model has no inputs");
    if (description.outputs.empty()) return fail(error, "the model has no outputs");
    return description;
}

}  // namespace veltrin
