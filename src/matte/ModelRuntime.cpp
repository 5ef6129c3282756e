/*
 * Turns an ONNX file into a network that OpenCV DNN can run, and carries named float tensors in
 * and out of it. A load reads the bytes once, describes them, builds the network from the same
 * bytes, picks CPU or OpenCL and, when every input shape is fixed, runs one trial prediction
 * before handing the model out. Load failures are thrown as ModelRuntimeError with a localized
 * text, while prediction failures come back as false plus an optional error string. Each loaded
 * model guards its network with one lock, so predictions on the same model take turns, and a model
 * that fails on OpenCL moves to the CPU for good.
 */
#include "matte/ModelRuntime.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/dnn.hpp>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/NetworkChecks.h"
#include "matte/OnnxModelReader.h"
#include "matte/OpenCvLoops.h"

namespace veltrin {

namespace fs = std::filesystem;

// --- values -------------------------------------------------------------------------------

std::string_view tensorElementTypeName(TensorElementType type) {
    // There is no default label, so a value outside the listed enumerators leaves the switch and
    // is named "other" too.
    switch (type) {
    case TensorElementType::float32: return "float32";
    case TensorElementType::float16: return "float16";
    case TensorElementType::bfloat16: return "bfloat16";
    case TensorElementType::float64: return "float64";
    case TensorElementType::int8: return "int8";
    case TensorElementType::uint8: return "uint8";
    case TensorElementType::int16: return "int16";
    case TensorElementType::uint16: return "uint16";
    case TensorElementType::int32: return "int32";
    case TensorElementType::uint32: return "uint32";
    case TensorElementType::int64: return "int64";
    case TensorElementType::uint64: return "uint64";
    case TensorElementType::boolean: return "bool";
    case TensorElementType::string: return "string";
    case TensorElementType::other: return "other";
    }
    return "other";
}

namespace {

/// Product of the dimensions; 0 for a negative dimension or when it would overflow.
size_t product(const std::vector<int64_t>& shape) {
    // Starting at 1 makes an empty shape count as one element, a scalar. {1, 3, 256, 256} gives
    // 196608.
    size_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0) return 0;
        // Dividing the limit tests for overflow before the multiplication could wrap. With a
        // 64-bit size_t and two dimensions of 2^32, count is 2^32 and the limit divided by it is
        // 2^32 - 1, so the second dimension is refused. A zero dimension skips the test, which
        // would otherwise divide by zero, and makes the product 0.
        if (dimension != 0 && count > std::numeric_limits<size_t>::max() / size_t(dimension)) return 0;
        count *= size_t(dimension);
    }
    return count;
}

// Used for error texts. An open dimension prints as a question mark, so a shape may read [1, 3, ?,
// ?].
std::string shapeText(const std::vector<int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text << ", ";
        if (shape[i] == openDimension) text << '?';
        else text << shape[i];
    }
    text << ']';
    return text.str();
}

// The first match wins. The pointer leads into the list itself, so it holds only while the
// description lives and its list is not changed.
const TensorDescription* findByName(const std::vector<TensorDescription>& list, std::string_view name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const TensorDescription& d) { return d.name == name; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

// An empty shape counts as static. Loading relies on this answer to decide whether a model can
// have its size checked and be run once on zeros.
bool TensorDescription::isStatic() const {
    return std::none_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
}

// Gives 0 when a dimension is negative, so a caller cannot size a buffer from it unless the shape
// is static.
size_t TensorDescription::elementCount() const { return product(shape); }

const TensorDescription* ModelDescription::input(std::string_view name) const { return findByName(inputs, name); }

const TensorDescription* ModelDescription::output(std::string_view name) const {
    return findByName(outputs, name);
}

// Walks the inputs the model wants, not those supplied, so extra tensors in the map are ignored.
// It stops at the first problem, and `error` may be null.
bool ModelDescription::accepts(const TensorMap& inputs, std::string* error) const {
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        return false;
    };
    for (const auto& wanted : this->inputs) {
        auto it = inputs.find(wanted.name);
        if (it == inputs.end()) return fail("missing input \"" + wanted.name + "\"");
        const Tensor& tensor = it->second;
        // Checked before the shapes are compared because setInputs later wraps the values in a
        // matrix of this shape without copying; too few values would let OpenCV read past their
        // end.
        if (!tensor.isConsistent()) {
            return fail("input \"" + wanted.name + "\" has " + std::to_string(tensor.values.size()) +
                        " values for the shape " + shapeText(tensor.shape));
        }
        // The ranks must agree first, which keeps tensor.shape[i] in range below. An open
        // dimension takes any size: a model shape of [?, 3, 256, 256] accepts [2, 3, 256, 256] but
        // not [3, 256, 256].
        bool fits = tensor.shape.size() == wanted.shape.size();
        for (size_t i = 0; fits && i < wanted.shape.size(); ++i) {
            fits = wanted.shape[i] == openDimension || wanted.shape[i] == tensor.shape[i];
        }
        if (!fits) {
            return fail("input \"" + wanted.name + "\" has the shape " + shapeText(tensor.shape) +
                        ", the model takes " + shapeText(wanted.shape));
        }
    }
    return true;
}

// Dimensions below 1 are raised to 1, so {0, 3} becomes {1, 3} with three zeros. If the product
// overflows, the values stay empty and isConsistent() is false.
Tensor Tensor::zeros(std::vector<int64_t> shape) {
    for (auto& dimension : shape) dimension = std::max<int64_t>(1, dimension);
    Tensor tensor;
    tensor.values.assign(product(shape), 0.0f);
    tensor.shape = std::move(shape);
    return tensor;
}

size_t Tensor::elementCount() const { return product(shape); }

bool Tensor::isConsistent() const {
    if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; })) return false;
    const size_t count = product(shape);
    // The test for 0 catches an overflowing shape, whose product is reported as 0 and would
    // otherwise match an empty value list. An empty shape needs exactly one value.
    return count != 0 && values.size() == count;
}

std::string_view computeTargetName(ComputeTarget target) {
    return target == ComputeTarget::openCL ? "OpenCL" : "CPU";
}

// The second field, fellBack, is true when the caller asked for more than the CPU and gets only
// the CPU. A request for the neural engine always ends that way, whether or not OpenCL is
// available.
ComputePlan planCompute(ComputeUnits units, bool openCLAvailable) {
    switch (units) {
    case ComputeUnits::cpuOnly:
        return {ComputeTarget::cpu, false};
    case ComputeUnits::cpuAndGPU:
    case ComputeUnits::all:
        if (openCLAvailable) return {ComputeTarget::openCL, false};
        return {ComputeTarget::cpu, true};
    case ComputeUnits::cpuAndNeuralEngine:
        break;
    }
    return {ComputeTarget::cpu, true};
}

// --- errors -------------------------------------------------------------------------------

namespace {
// The texts are localization keys with %@ placeholders: the file name fills the first and the
// detail the second. The text for a missing file has a place for the name only.
std::string_view errorKey(ModelRuntimeError::Kind kind) {
    switch (kind) {
    case ModelRuntimeError::Kind::missingFile: return "Không tìm thấy tệp model %@.";
    case ModelRuntimeError::Kind::unreadable: return "Không đọc được tệp model %@: %@";
    case ModelRuntimeError::Kind::badFormat: return "Tệp model %@ không đúng dạng ONNX: %@";
    case ModelRuntimeError::Kind::unsupported: return "Không nạp được model %@: %@";
    }
    return "Không nạp được model %@: %@";
}
}  // namespace

ModelRuntimeError::ModelRuntimeError(Kind kind, fs::path file, std::string detail)
    : m_kind(kind), m_file(std::move(file)), m_detail(std::move(detail)) {
    // Built from the members because the parameters have been moved from by now. The text is
    // looked up once, here, so a later language change does not alter an existing error.
    m_description = formatText(Localization::shared().string(errorKey(kind)), {m_file.filename().string(), m_detail});
}

// --- ONNX files ---------------------------------------------------------------------------

namespace {

/// The whole file, or a typed error. Models are read once and handed to the backend from
/// memory, so the description and the network come from the same bytes.
std::string readModelFile(const fs::path& file) {
    // The error_code form keeps filesystem failures from throwing their own exception type. Any
    // failure to get the status is reported as a missing file, not just an absent one.
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
        throw ModelRuntimeError(ModelRuntimeError::Kind::missingFile, file, "no such file");
    }
    // Turns away directories and devices before an attempt to read them as a model.
    if (!fs::is_regular_file(status)) {
        throw ModelRuntimeError(ModelRuntimeError::Kind::unreadable, file, "not a regular file");
    }
    std::string error;
    auto bytes = readFile(file, &error);
    if (!bytes) throw ModelRuntimeError(ModelRuntimeError::Kind::unreadable, file, error);
    return std::move(*bytes);
}

ModelDescription describeBytes(const fs::path& file, std::string_view bytes) {
    std::string error;
    auto description = OnnxModelReader::describe(bytes, &error);
    if (!description) throw ModelRuntimeError(ModelRuntimeError::Kind::badFormat, file, error);
    return std::move(*description);
}

// `err` holds the bare message, while what() wraps it with source position and function name, so
// what() serves only when `err` is empty.
std::string openCVMessage(const cv::Exception& error) { return error.err.empty() ? error.what() : error.err; }

// An OpenCL runtime alone is not enough: the DNN module must also list it as a target for its own
// backend. An exception while probing counts as not available, so loading goes on with the CPU.
bool openCLAvailable() {
    try {
        if (!cv::ocl::haveOpenCL()) return false;
        const auto targets = cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_OPENCV);
        return std::find(targets.begin(), targets.end(), cv::dnn::DNN_TARGET_OPENCL) != targets.end();
    } catch (const cv::Exception&) {
        return false;
    }
}

std::string_view unitsWord(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

int openCVTarget(ComputeTarget target) {
    return target == ComputeTarget::openCL ? cv::dnn::DNN_TARGET_OPENCL : cv::dnn::DNN_TARGET_CPU;
}

// One network with its description and the target it runs on. The network keeps its inputs and
// results between calls, so setting the inputs, running and copying out must happen under one hold
// of m_lock.
class OpenCVModel final : public LoadedModel {
public:
    OpenCVModel(fs::path file, cv::dnn::Net net, ModelDescription description, ComputeUnits units,
                ComputeTarget target)
        : m_file(std::move(file)), m_net(std::move(net)), m_description(std::move(description)),
          m_units(units), m_target(target) {
        // The names keep the description's order, and forward() pairs them with the results by
        // index.
        for (const auto& output : m_description.outputs) m_outputNames.push_back(output.name);
    }

    const ModelDescription& description() const override { return m_description; }
    ComputeUnits requestedUnits() const override { return m_units; }
    ComputeTarget target() const override {
        // predict() can change the target, so reading it takes the lock too and may wait for a
        // running prediction to end.
        std::lock_guard guard(m_lock);
        return m_target;
    }

    // Fills `outputs` by output name; entries under other names are left as they were. OpenCV and
    // standard exceptions end here as false with a text, so callers test the result instead of
    // catching.
    bool predict(const TensorMap& inputs, TensorMap& outputs, std::string* error) override {
        std::lock_guard guard(m_lock);
        try {
            if (!setInputs(inputs, error)) return false;
            // Only the forward pass gets a second try. An exception from setting the inputs goes
            // straight to the outer handlers.
            try {
                forward(outputs);
            } catch (const cv::Exception& failure) {
                // On the CPU there is nothing left to fall back to, so the exception passes on to
                // the outer handler, which turns it into the error text.
                if (m_target == ComputeTarget::cpu) throw;
                // An accelerator that fails at run time (driver, kernel build) is not retried.
                SystemLog::write("model " + m_file.filename().string() + ": OpenCL failed (" +
                                 openCVMessage(failure) + "), running on CPU");
                // The change lasts as long as the model: the next predict() starts on the CPU. The
                // inputs are set again after the switch, before the second pass.
                m_target = ComputeTarget::cpu;
                m_net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
                if (!setInputs(inputs, error)) return false;
                forward(outputs);
            }
            return true;
        } catch (const cv::Exception& failure) {
            return fail(error, "prediction failed: " + openCVMessage(failure));
        } catch (const std::exception& failure) {
            return fail(error, std::string("prediction failed: ") + failure.what());
        }
    }

private:
    static bool fail(std::string* error, std::string reason) {
        if (error) *error = std::move(reason);
        return false;
    }

    bool setInputs(const TensorMap& inputs, std::string* error) {
        if (!m_description.accepts(inputs, error)) return false;
        for (const auto& wanted : m_description.inputs) {
            // accepts() has just found every wanted name in the map, so the lookup cannot miss and
            // needs no test.
            const Tensor& tensor = inputs.find(wanted.name)->second;
            std::vector<int> sizes;
            for (int64_t dimension : tensor.shape) {
                // OpenCV takes matrix sizes as int, so a dimension above 2147483647 would be cut
                // to a wrong size by the cast below.
                if (dimension > std::numeric_limits<int>::max()) return fail(error, "input too large");
                sizes.push_back(int(dimension));
            }
            // The network copies the blob; the caller's values are only read.
            const cv::Mat blob(int(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(tensor.values.data()));
            m_net.setInput(blob, wanted.name);
        }
        return true;
    }

    void forward(TensorMap& outputs) {
        m_net.forward(m_results, m_outputNames);
        for (size_t i = 0; i < m_outputNames.size() && i < m_results.size(); ++i) {
            cv::Mat result = m_results[i];
            // Networks may give other depths, such as half floats or integers, while a Tensor
            // holds floats only.
            if (result.depth() != CV_32F) result.convertTo(result, CV_32F);
            // The values are copied below as a single run from the first pointer, which needs a
            // matrix without gaps between its rows.
            if (!result.isContinuous()) result = result.clone();
            Tensor& tensor = outputs[m_outputNames[i]];
            tensor.shape.assign(result.size.p, result.size.p + result.dims);
            const float* values = result.ptr<float>();
            // total() counts elements without their channels, hence the factor. The values are
            // copied, so the caller's tensors stay intact when the next pass writes m_results.
            tensor.values.assign(values, values + result.total() * size_t(result.channels()));
        }
    }

    const fs::path m_file;
    // Guards m_net, m_target and m_results; the constant members and the output names, fixed at
    // construction, are read without it. It is mutable so that the const target() can lock it.
    mutable std::mutex m_lock;
    cv::dnn::Net m_net;
    const ModelDescription m_description;
    const ComputeUnits m_units;
    ComputeTarget m_target;
    std::vector<cv::String> m_outputNames;
    std::vector<cv::Mat> m_results;
};

// Holds no state of its own: what a load produces lives in the returned model, and each call
// builds a new network even for the same file.
class OpenCVRuntime final : public ModelRuntime {
public:
    std::shared_ptr<LoadedModel> load(const fs::path& file, ComputeUnits units) override {
        OpenCvLoops::install();
        const std::string bytes = readModelFile(file);
        // Described before OpenCV parses the bytes, so a file that cannot be read as ONNX is
        // reported as badFormat and one that OpenCV cannot build as unsupported.
        ModelDescription description = describeBytes(file, bytes);
        cv::dnn::Net net;
        try {
            net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        } catch (const cv::Exception& error) {
            throw ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file, openCVMessage(error));
        } catch (const std::exception& error) {
            throw ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file, error.what());
        }
        if (net.empty()) throw ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file, "empty network");
        for (const auto& output : description.outputs) {
            // getLayerId() gives -1 for an unknown name. Predictions ask for outputs by these
            // names, so a missing one is reported at load rather than at the first frame.
            if (net.getLayerId(output.name) < 0) {
                throw ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file,
                                        "output \"" + output.name + "\" is not produced by any layer");
            }
        }

        // A model must fit in working memory for the input it will be fed, and run once:
        // one that fails its trial frame would fail every frame after it.
        const bool staticInputs = std::all_of(description.inputs.begin(), description.inputs.end(),
                                              [](const TensorDescription& input) { return input.isStatic(); });
        // With an open dimension there is no definite size to check, so such a model skips this
        // check and the trial run below, and a problem shows only in its first prediction.
        if (staticInputs) {
            std::vector<std::vector<int>> shapes;
            for (const auto& input : description.inputs) shapes.emplace_back(input.shape.begin(), input.shape.end());
            if (auto problem = NetworkChecks::workingSizeProblem(net, shapes)) {
                throw ModelRuntimeError(ModelRuntimeError::Kind::badFormat, file, *problem);
            }
        }

        const ComputePlan plan = planCompute(units, openCLAvailable());
        // Falling back is logged but is no error: the model still loads, and its target() tells
        // where it runs.
        if (plan.fellBack) {
            SystemLog::write("model " + file.filename().string() + ": compute units " +
                             std::string(unitsWord(units)) + " are not available here, running on CPU");
        }
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(openCVTarget(plan.target));
        auto model = std::make_shared<OpenCVModel>(file, std::move(net), std::move(description), units, plan.target);
        // The trial goes through predict(), so a model that fails only on OpenCL switches to the
        // CPU here and still loads. It is refused only if the CPU pass fails as well.
        if (staticInputs) {
            TensorMap inputs;
            // Reads the model's own description because the local one was moved into it above.
            for (const auto& input : model->description().inputs) inputs[input.name] = Tensor::zeros(input.shape);
            TensorMap outputs;
            if (std::string error; !model->predict(inputs, outputs, &error)) {
                throw ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file, "a trial frame failed: " + error);
            }
        }
        return model;
    }
};

}  // namespace

std::shared_ptr<ModelRuntime> ModelRuntime::openCV() {
    // Created on the first call and shared by all callers; the language makes that first creation
    // thread-safe.
    static const auto runtime = std::make_shared<OpenCVRuntime>();
    return runtime;
}

// Reads only the description and builds no network, so it can succeed for a model that load()
// refuses. It throws the same errors as load() for missing, unreadable or malformed files.
ModelDescription ModelRuntime::describeOnnx(const fs::path& file) {
    const std::string bytes = readModelFile(file);
    return describeBytes(file, bytes);
}

}  // namespace veltrin
