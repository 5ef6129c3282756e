#include "matte/OnnxModelReader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
constexpr uint32_t attributeName = 1;
constexpr uint32_t attributeFloat = 2;
constexpr uint32_t attributeInt = 3;
constexpr uint32_t attributeTensor = 5;
constexpr uint32_t attributeGraph = 6;
constexpr uint32_t attributeFloats = 7;
constexpr uint32_t attributeInts = 8;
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

/// Every occurrence of a message field that protobuf reads as one (a graph, a node's tensor
/// or graph attribute), joined: a parser merges repeated occurrences of such a field, which
/// is what parsing their bytes one after the other gives. A check of only the last one would
/// miss what the backend sees. Nothing when the field is absent.
std::optional<std::string> joinedField(std::string_view bytes, uint32_t number, bool& failed) {
    std::optional<std::string> joined;
    Message message(bytes);
    while (message.next()) {
        if (message.field() != number || !message.isBytes()) continue;
        if (!joined) joined.emplace();
        joined->append(message.bytes());
    }
    failed = message.failed();
    return joined;
}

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
            if (f == field::attributeTensors && !checkTensor(attribute.bytes(), reason)) return false;
            if (f == field::attributeGraphs && !checkGraph(attribute.bytes(), depth + 1, reason)) return false;
        }
        if (attribute.failed()) return (reason = "a node attribute is truncated or corrupt", false);
        // The single tensor and graph are read as one however often they occur.
        bool failed = false;
        if (const auto tensor = joinedField(node.bytes(), field::attributeTensor, failed);
            tensor && !checkTensor(*tensor, reason)) {
            return false;
        }
        if (const auto graph = joinedField(node.bytes(), field::attributeGraph, failed);
            graph && !checkGraph(*graph, depth + 1, reason)) {
            return false;
        }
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

// --- operator attributes ------------------------------------------------------------------
//
// The backend's importer divides by a convolution's group, strides and kernel sizes, and a
// resize multiplies sizes by its scales without a bound: a damaged or hostile value stops
// the process (a division by zero) or asks for gigabytes on the first frame. Values outside
// what any matting model uses are refused here.

constexpr int64_t maxGroup = 65536;
constexpr int64_t maxWindow = 4096;   // kernel sizes, strides, dilations, pads
constexpr double maxResizeScale = 16.0;

/// The values of a small constant tensor (at most 64 elements, float or int64), else nothing.
std::optional<std::vector<double>> smallTensorValues(std::string_view bytes) {
    uint64_t dataType = 0;
    std::string_view raw;
    std::vector<double> typed;
    bool hasTyped = false;
    Message message(bytes);
    while (message.next()) {
        const uint32_t f = message.field();
        if (f == field::tensorDataType && message.isVarint()) {
            dataType = message.value();
        } else if (f == field::tensorRaw && message.isBytes()) {
            raw = message.bytes();
        } else if (f == field::tensorFloats) {
            hasTyped = true;
            if (!message.isBytes()) return std::nullopt;  // unpacked floats: not written by exporters
            for (size_t at = 0; at + 4 <= message.bytes().size(); at += 4) {
                float value;
                std::memcpy(&value, message.bytes().data() + at, 4);
                typed.push_back(value);
            }
        } else if (f == field::tensorInt64s) {
            hasTyped = true;
            if (message.isVarint()) {
                typed.push_back(double(int64_t(message.value())));
            } else if (auto values = packedVarints(message.bytes())) {
                for (uint64_t value : *values) typed.push_back(double(int64_t(value)));
            } else {
                return std::nullopt;
            }
        }
    }
    if (message.failed()) return std::nullopt;
    if (hasTyped) return typed.size() <= 64 ? std::optional(typed) : std::nullopt;
    std::vector<double> values;
    if (dataType == 1 && raw.size() % 4 == 0 && raw.size() <= 64 * 4) {
        for (size_t at = 0; at < raw.size(); at += 4) {
            float value;
            std::memcpy(&value, raw.data() + at, 4);
            values.push_back(value);
        }
        return values;
    }
    if (dataType == 7 && raw.size() % 8 == 0 && raw.size() <= 64 * 8) {
        for (size_t at = 0; at < raw.size(); at += 8) {
            int64_t value;
            std::memcpy(&value, raw.data() + at, 8);
            values.push_back(double(value));
        }
        return values;
    }
    return std::nullopt;
}

using Constants = std::map<std::string, std::vector<double>, std::less<>>;

/// One node's operator, inputs and numeric attributes.
struct NodeView {
    std::string_view operation;
    std::vector<std::string_view> inputs;
    std::vector<std::string_view> outputs;
    std::map<std::string, std::vector<double>, std::less<>> numbers;
    std::optional<std::string> valueTensor;  ///< a Constant node's "value", its occurrences joined
};

std::optional<NodeView> viewNode(std::string_view bytes) {
    NodeView view;
    Message node(bytes);
    while (node.next()) {
        if (!node.isBytes()) continue;
        if (node.field() == field::nodeOperation) view.operation = node.bytes();
        if (node.field() == field::nodeInput) view.inputs.push_back(node.bytes());
        if (node.field() == field::nodeOutput) view.outputs.push_back(node.bytes());
        if (node.field() != field::nodeAttribute) continue;
        std::string name;
        std::vector<double> numbers;
        Message attribute(node.bytes());
        while (attribute.next()) {
            const uint32_t f = attribute.field();
            if (f == field::attributeName && attribute.isBytes()) {
                name = std::string(attribute.bytes());
            } else if (f == field::attributeInt && attribute.isVarint()) {
                numbers.push_back(double(int64_t(attribute.value())));
            } else if (f == field::attributeInts) {
                if (attribute.isVarint()) {
                    numbers.push_back(double(int64_t(attribute.value())));
                } else if (auto values = attribute.isBytes() ? packedVarints(attribute.bytes()) : std::nullopt) {
                    for (uint64_t value : *values) numbers.push_back(double(int64_t(value)));
                } else {
                    return std::nullopt;
                }
            } else if (f == field::attributeFloats && attribute.isBytes()) {
                for (size_t at = 0; at + 4 <= attribute.bytes().size(); at += 4) {
                    float value;
                    std::memcpy(&value, attribute.bytes().data() + at, 4);
                    numbers.push_back(value);
                }
            }
        }
        if (attribute.failed()) return std::nullopt;
        if (name == "value") {
            bool failed = false;
            if (auto tensor = joinedField(node.bytes(), field::attributeTensor, failed)) view.valueTensor = std::move(tensor);
        }
        view.numbers[name] = std::move(numbers);
    }
    if (node.failed()) return std::nullopt;
    return view;
}

bool outside(const std::vector<double>& values, double low, double high) {
    return std::any_of(values.begin(), values.end(),
                       [&](double v) { return !std::isfinite(v) || v < low || v > high; });
}

bool checkResizeScales(const std::vector<double>& scales, std::string_view operation, std::string& reason) {
    if (!outside(scales, 0.0, maxResizeScale) &&
        std::none_of(scales.begin(), scales.end(), [](double v) { return v <= 0.0; })) {
        return true;
    }
    return (reason = "a " + std::string(operation) + " scales a size by more than " +
                     std::to_string(int(maxResizeScale)) + " or by nothing",
            false);
}

bool checkOperator(const NodeView& node, const Constants& constants, std::string& reason) {
    const auto numbers = [&](std::string_view name) -> const std::vector<double>* {
        auto it = node.numbers.find(name);
        return it == node.numbers.end() ? nullptr : &it->second;
    };
    const std::string operation(node.operation);
    const bool convolution = operation == "Conv" || operation == "ConvTranspose";
    const bool pooling = operation == "MaxPool" || operation == "AveragePool";
    if (convolution) {
        // A group attribute without a value reads as 0 in the backend.
        if (const auto* group = numbers("group"); group && (group->empty() || outside(*group, 1, double(maxGroup)))) {
            return (reason = "a " + operation + " has the group " + (group->empty() ? "?" : std::to_string(int64_t((*group)[0]))),
                    false);
        }
    }
    if (convolution || pooling) {
        for (const char* name : {"kernel_shape", "strides", "dilations"}) {
            if (const auto* values = numbers(name); values && outside(*values, 1, double(maxWindow))) {
                return (reason = "a " + operation + " has an impossible " + name, false);
            }
        }
        for (const char* name : {"pads", "output_padding"}) {
            if (const auto* values = numbers(name); values && outside(*values, 0, double(maxWindow))) {
                return (reason = "a " + operation + " has impossible " + name, false);
            }
        }
    }
    if (operation == "Resize" || operation == "Upsample") {
        if (const auto* scales = numbers("scales"); scales && !checkResizeScales(*scales, operation, reason)) {
            return false;
        }
        // Scales are the second input up to opset 10, the third (then sizes) after it.
        const size_t scalesAt = node.inputs.size() <= 2 ? 1 : 2;
        const auto constant = [&](size_t at) -> const std::vector<double>* {
            if (at >= node.inputs.size()) return nullptr;
            auto it = constants.find(node.inputs[at]);
            return it == constants.end() ? nullptr : &it->second;
        };
        if (const auto* scales = constant(scalesAt); scales && !checkResizeScales(*scales, operation, reason)) {
            return false;
        }
        if (const auto* sizes = constant(3); sizes && outside(*sizes, 0, double(OnnxModelReader::maxDimension))) {
            return (reason = "a " + operation + " makes a size above " + std::to_string(OnnxModelReader::maxDimension),
                    false);
        }
    }
    return true;
}

/// Checks the operators of one graph against the constants it (and its parents) define.
bool checkOperators(std::string_view graphBytes, Constants constants, std::string& reason) {
    Message graph(graphBytes);
    while (graph.next()) {
        if (graph.field() != field::graphInitializer || !graph.isBytes()) continue;
        auto name = tensorName(graph.bytes());
        auto values = smallTensorValues(graph.bytes());
        if (name && values) constants[*name] = std::move(*values);
    }
    Message nodes(graphBytes);
    while (nodes.next()) {
        if (nodes.field() != field::graphNode || !nodes.isBytes()) continue;
        const auto node = viewNode(nodes.bytes());
        if (!node) return (reason = "a node is truncated or corrupt", false);
        if (node->operation == "Constant" && node->valueTensor && node->outputs.size() == 1) {
            if (auto values = smallTensorValues(*node->valueTensor)) constants[std::string(node->outputs[0])] = *values;
        }
        if (!checkOperator(*node, constants, reason)) return false;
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
    if (!checkOperators(bytes, {}, reason)) return false;
    if (emptyWeights.empty()) return true;
    Message nodes(bytes);
    while (nodes.next()) {
        if (nodes.field() != field::graphNode || !nodes.isBytes()) continue;
        if (!checkConvolutionWeights(nodes.bytes(), emptyWeights, reason)) return false;
    }
    return true;
}

/// Whether `operation` may leave out its input at `place` with an empty name: only inputs
/// the operator defines as optional, never the first one.
bool mayLeaveOut(std::string_view operation, size_t place) {
    if (place == 0) return false;
    static const std::set<std::string_view> trailingFromTwo = {"Conv", "ConvTranspose", "Gemm", "QuantizeLinear",
                                                              "DequantizeLinear"};
    static const std::set<std::string_view> anyButFirst = {"Resize", "Upsample", "Clip", "Pad", "Slice", "Split",
                                                           "Dropout", "LSTM", "GRU", "RNN", "ReduceSum", "ReduceMean",
                                                           "ReduceMax", "ReduceMin", "Squeeze", "Unsqueeze"};
    return anyButFirst.contains(operation) || (place >= 2 && trailingFromTwo.contains(operation));
}

std::optional<ModelDescription> fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<ModelDescription> OnnxModelReader::describe(std::string_view bytes, std::string* error) {
    if (bytes.empty()) return fail(error, "the file is empty");
    // A model may hold its graph in several pieces; the backend reads them as one graph.
    bool failed = false;
    const std::optional<std::string> graph = joinedField(bytes, field::modelGraph, failed);
    if (failed) return fail(error, "the file is not a protobuf message (truncated or corrupt)");
    if (!graph) return fail(error, "the model has no graph");
    if (std::string reason; !checkGraph(*graph, 0, reason)) return fail(error, reason);

    ModelDescription description;
    std::set<std::string, std::less<>> weights;
    std::set<std::string, std::less<>> inputNames, outputNames;
    Message message(*graph);
    while (message.next()) {
        if (!message.isBytes()) continue;
        if (message.field() == field::graphInitializer) {
            auto name = tensorName(message.bytes());
            if (!name) return fail(error, "a weight of the graph is malformed");
            if (!weights.insert(*name).second) return fail(error, "two weights are named \"" + *name + "\"");
        } else if (message.field() == field::graphInput || message.field() == field::graphOutput) {
            TensorDescription value;
            if (!readValueInfo(message.bytes(), value)) return fail(error, "an input or output is malformed");
            if (value.name.empty()) return fail(error, "an input or output has no name");
            const bool input = message.field() == field::graphInput;
            // Backends index values by name: two of one name would read one where the
            // checks saw the other.
            if (!(input ? inputNames : outputNames).insert(value.name).second) {
                return fail(error, std::string("two ") + (input ? "inputs" : "outputs") + " are named \"" + value.name + "\"");
            }
            (input ? description.inputs : description.outputs).push_back(std::move(value));
        }
    }
    if (message.failed()) return fail(error, "the graph is truncated or corrupt");

    // Every node must read values that exist by then: a graph input, a weight or an earlier
    // node's output. Backends look names up without checking, so a dangling one (a damaged
    // file) would crash them. Every value is made once: a node output named like an input, a
    // weight or another output would stand for two values.
    std::set<std::string, std::less<>> known = weights;
    for (const auto& input : description.inputs) known.insert(input.name);
    Message nodes(*graph);
    while (nodes.next()) {
        if (nodes.field() != field::graphNode || !nodes.isBytes()) continue;
        std::vector<std::string> produced;
        const auto view = viewNode(nodes.bytes());
        if (!view) return fail(error, "a node is truncated or corrupt");
        for (size_t at = 0; at < view->inputs.size(); ++at) {
            const std::string_view input = view->inputs[at];
            if (input.empty()) {
                // An empty name leaves out an optional input; the backend takes any other
                // input by its place and finds nothing there.
                if (!mayLeaveOut(view->operation, at)) {
                    return fail(error, "a " + std::string(view->operation) + " reads a value without a name");
                }
            } else if (!known.contains(input)) {
                return fail(error, "a node reads \"" + std::string(input) + "\", which nothing produces");
            }
        }
        for (const std::string_view output : view->outputs) {
            if (!output.empty()) produced.emplace_back(output);
        }
        for (const std::string& output : produced) {
            if (!known.insert(output).second) return fail(error, "two values are named \"" + output + "\"");
        }
    }

    // Older exporters list every weight among the inputs too; those are not fed by callers.
    std::erase_if(description.inputs, [&](const TensorDescription& input) { return weights.contains(input.name); });
    if (description.inputs.empty()) return fail(error, "the model has no inputs");
    for (const auto& input : description.inputs) {
        const bool tooLarge = std::any_of(input.shape.begin(), input.shape.end(),
                                          [](int64_t d) { return d > OnnxModelReader::maxDimension; });
        if (tooLarge || (input.isStatic() && input.elementCount() > OnnxModelReader::maxInputElements) ||
            (input.isStatic() && input.elementCount() == 0 && !input.shape.empty())) {
            return fail(error, "the input \"" + input.name + "\" declares an impossible size");
        }
    }
    if (description.outputs.empty()) return fail(error, "the model has no outputs");
    return description;
}

}  // namespace veltrin
