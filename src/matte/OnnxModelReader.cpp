#include "matte/OnnxModelReader.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace veltrin {

namespace {

// Field numbers of onnx.proto that lead to the graph's inputs and outputs.
namespace field {
constexpr uint32_t modelGraph = 7;
constexpr uint32_t graphNode = 1;
constexpr uint32_t graphInitializer = 5;
constexpr uint32_t graphInput = 11;
constexpr uint32_t graphOutput = 12;
constexpr uint32_t tensorDims = 1;
constexpr uint32_t tensorDataType = 2;
constexpr uint32_t tensorFloats = 4;
constexpr uint32_t tensorInt32s = 5;
constexpr uint32_t tensorStrings = 6;
constexpr uint32_t tensorInt64s = 7;
constexpr uint32_t tensorName = 8;
constexpr uint32_t tensorRaw = 9;
constexpr uint32_t tensorDoubles = 10;
constexpr uint32_t tensorUInt64s = 11;
constexpr uint32_t tensorExternalData = 13;
constexpr uint32_t tensorDataLocation = 14;
constexpr uint32_t nodeInput = 1;
constexpr uint32_t nodeOutput = 2;
constexpr uint32_t nodeOperation = 4;
constexpr uint32_t nodeAttribute = 5;
constexpr uint32_t attributeTensor = 5;
constexpr uint32_t attributeGraph = 6;
constexpr uint32_t attributeTensors = 10;
constexpr uint32_t attributeGraphs = 11;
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
    uint32_t wire() const { return m_wire; }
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

// --- weights ------------------------------------------------------------------------------
//
// A backend sizes its copy of a weight by the tensor's dimensions, not by the data the file
// holds, so a damaged file whose data is shorter than its dimensions would be read past its
// end. Every tensor in the graph (weights and constants in node attributes, nested graphs
// included) must hold exactly as much data as its dimensions say.

constexpr int maxGraphDepth = 16;

/// The values of a packed varint field; nothing when one is cut off or too long.
std::optional<std::vector<uint64_t>> packedVarints(std::string_view packed) {
    std::vector<uint64_t> values;
    uint64_t value = 0;
    int shift = 0;
    for (char c : packed) {
        const auto byte = uint8_t(c);
        if (shift >= 64) return std::nullopt;
        value |= uint64_t(byte & 0x7f) << shift;
        shift += 7;
        if (!(byte & 0x80)) {
            values.push_back(value);
            value = 0;
            shift = 0;
        }
    }
    if (shift != 0) return std::nullopt;
    return values;
}

/// Adds the values of a repeated numeric field, packed or not; false when malformed.
bool countValues(const Message& message, uint32_t wire, uint64_t width, uint64_t& count) {
    if (message.wire() == wire) {
        ++count;
        return true;
    }
    if (!message.isBytes()) return false;
    if (wire == varint) {
        auto values = packedVarints(message.bytes());
        if (!values) return false;
        count += values->size();
        return true;
    }
    if (message.bytes().size() % width != 0) return false;
    count += message.bytes().size() / width;
    return true;
}

/// Bytes per element of an ONNX data type in raw form (0: none), and how many values of
/// which typed field hold one element otherwise.
struct Storage {
    uint64_t rawWidth;
    uint32_t field;
    uint64_t valuesPerElement;
};

std::optional<Storage> storageOf(uint64_t dataType) {
    switch (dataType) {
    case 1: return Storage{4, field::tensorFloats, 1};   // float
    case 2: case 3: case 9: return Storage{1, field::tensorInt32s, 1};  // uint8, int8, bool
    case 4: case 5: case 10: case 16: return Storage{2, field::tensorInt32s, 1};  // 16-bit types
    case 6: return Storage{4, field::tensorInt32s, 1};   // int32
    case 7: return Storage{8, field::tensorInt64s, 1};   // int64
    case 8: return Storage{0, field::tensorStrings, 1};  // string
    case 11: return Storage{8, field::tensorDoubles, 1};  // double
    case 12: return Storage{4, field::tensorUInt64s, 1};  // uint32
    case 13: return Storage{8, field::tensorUInt64s, 1};  // uint64
    case 14: return Storage{8, field::tensorFloats, 2};   // complex64
    case 15: return Storage{16, field::tensorDoubles, 2};  // complex128
    default: return std::nullopt;
    }
}

bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
    if (a != 0 && b > UINT64_MAX / a) return false;
    out = a * b;
    return true;
}

/// Checks one tensor; `elementCount` (when given) receives its number of elements.
bool checkTensor(std::string_view bytes, std::string& reason, uint64_t* elementCount = nullptr) {
    uint64_t elements = 1;
    uint64_t dataType = 0;
    bool hasRaw = false;
    uint64_t rawBytes = 0;
    bool external = false;
    std::map<uint32_t, uint64_t> typedCounts;
    Message message(bytes);
    while (message.next()) {
        const uint32_t f = message.field();
        if (f == field::tensorDims) {
            auto dims = message.isBytes() ? packedVarints(message.bytes())
                                          : std::optional(std::vector<uint64_t>{message.value()});
            if (!dims) return (reason = "a weight is malformed", false);
            for (uint64_t dim : *dims) {
                if (int64_t(dim) < 0 || !multiply(elements, dim, elements)) {
                    return (reason = "a weight has an impossible size", false);
                }
            }
        } else if (f == field::tensorDataType && message.isVarint()) {
            dataType = message.value();
        } else if (f == field::tensorRaw && message.isBytes()) {
            hasRaw = true;
            rawBytes = message.bytes().size();
        } else if (f == field::tensorDataLocation && message.isVarint()) {
            external = external || message.value() == 1;
        } else if (f == field::tensorExternalData) {
            external = true;
        } else if (f == field::tensorStrings && message.isBytes()) {
            ++typedCounts[f];
        } else if (f == field::tensorFloats || f == field::tensorDoubles) {
            const uint32_t wire = f == field::tensorFloats ? fixed32 : fixed64;
            if (!countValues(message, wire, f == field::tensorFloats ? 4 : 8, typedCounts[f])) {
                return (reason = "a weight is malformed", false);
            }
        } else if (f == field::tensorInt32s || f == field::tensorInt64s || f == field::tensorUInt64s) {
            if (!countValues(message, varint, 1, typedCounts[f])) return (reason = "a weight is malformed", false);
        }
    }
    if (message.failed()) return (reason = "a weight is truncated or corrupt", false);
    if (external) return (reason = "weights stored outside the model file are not supported", false);
    if (elementCount) *elementCount = elements;
    if (elements == 0) {
        // No element, so no data either; a backend that trusts the data divides by the
        // dimensions' zero.
        uint64_t values = rawBytes;
        for (const auto& [typedField, count] : typedCounts) values += count;
        if (values != 0) return (reason = "a weight holds less or more data than its size", false);
        return true;
    }
    const auto storage = storageOf(dataType);
    if (!storage) return (reason = "a weight has an unknown element type", false);
    uint64_t expected = 0;
    if (hasRaw) {
        if (storage->rawWidth == 0 || !multiply(elements, storage->rawWidth, expected) || rawBytes != expected) {
            return (reason = "a weight holds less or more data than its size", false);
        }
        return true;
    }
    if (!multiply(elements, storage->valuesPerElement, expected) || typedCounts[storage->field] != expected) {
        return (reason = "a weight holds less or more data than its size", false);
    }
    return true;
}

bool checkGraph(std::string_view bytes, int depth, std::string& reason);

bool checkNode(std::string_view bytes, int depth, std::string& reason) {
    Message node(bytes);
    while (node.next()) {
        if (node.field() != field::nodeAttribute || !node.isBytes()) continue;
        Message attribute(node.bytes());
        while (attribute.next()) {
            if (!attribute.isBytes()) continue;
            const uint32_t f = attribute.field();
            if ((f == field::attributeTensor || f == field::attributeTensors) && !checkTensor(attribute.bytes(), reason)) {
                return false;
            }
            if ((f == field::attributeGraph || f == field::attributeGraphs) &&
                !checkGraph(attribute.bytes(), depth + 1, reason)) {
                return false;
            }
        }
        if (attribute.failed()) return (reason = "a node attribute is truncated or corrupt", false);
    }
    if (node.failed()) return (reason = "a node is truncated or corrupt", false);
    return true;
}

/// A convolution divides by its weight's dimensions: a weight without elements (a damaged
/// size) would stop the backend with a division by zero.
bool checkConvolutionWeights(std::string_view node, const std::set<std::string, std::less<>>& emptyWeights,
                             std::string& reason) {
    Message message(node);
    std::string_view operation;
    std::vector<std::string_view> inputs;
    while (message.next()) {
        if (!message.isBytes()) continue;
        if (message.field() == field::nodeOperation) operation = message.bytes();
        if (message.field() == field::nodeInput) inputs.push_back(message.bytes());
    }
    if (operation != "Conv" && operation != "ConvTranspose") return true;
    if (inputs.size() > 1 && emptyWeights.contains(inputs[1])) {
        return (reason = "a convolution's weight \"" + std::string(inputs[1]) + "\" has no element", false);
    }
    return true;
}

bool checkGraph(std::string_view bytes, int depth, std::string& reason) {
    if (depth > maxGraphDepth) return (reason = "graphs are nested too deeply", false);
    std::set<std::string, std::less<>> emptyWeights;
    Message graph(bytes);
    while (graph.next()) {
        if (!graph.isBytes()) continue;
        if (graph.field() == field::graphInitializer) {
            uint64_t elements = 0;
            if (!checkTensor(graph.bytes(), reason, &elements)) return false;
            if (elements == 0) {
                if (auto name = tensorName(graph.bytes())) emptyWeights.insert(std::move(*name));
            }
        }
        if (graph.field() == field::graphNode && !checkNode(graph.bytes(), depth, reason)) return false;
    }
    if (graph.failed()) return (reason = "the graph is truncated or corrupt", false);
    if (emptyWeights.empty()) return true;
    Message nodes(bytes);
    while (nodes.next()) {
        if (nodes.field() != field::graphNode || !nodes.isBytes()) continue;
        if (!checkConvolutionWeights(nodes.bytes(), emptyWeights, reason)) return false;
    }
    return true;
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
    if (std::string reason; !checkGraph(*graph, 0, reason)) return fail(error, reason);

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

    // Every node must read values that exist by then: a graph input, a weight or an earlier
    // node's output. Backends look names up without checking, so a dangling one (a damaged
    // file) would crash them.
    std::set<std::string, std::less<>> known = weights;
    for (const auto& input : description.inputs) known.insert(input.name);
    Message nodes(*graph);
    while (nodes.next()) {
        if (nodes.field() != field::graphNode || !nodes.isBytes()) continue;
        std::vector<std::string> produced;
        Message node(nodes.bytes());
        while (node.next()) {
            if (!node.isBytes()) continue;
            if (node.field() == field::nodeInput && !node.bytes().empty() && !known.contains(node.bytes())) {
                return fail(error, "a node reads \"" + std::string(node.bytes()) + "\", which nothing produces");
            }
            if (node.field() == field::nodeOutput) produced.emplace_back(node.bytes());
        }
        known.insert(produced.begin(), produced.end());
    }

    // Older exporters list every weight among the inputs too; those are not fed by callers.
    std::erase_if(description.inputs, [&](const TensorDescription& input) { return weights.contains(input.name); });
    if (description.inputs.empty()) return fail(error, "the model has no inputs");
    if (description.outputs.empty()) return fail(error, "the model has no outputs");
    return description;
}

}  // namespace veltrin
