#pragma once
// The seam between the model engines and the machine-learning runtime.
//
// An engine loads a model file through a ModelRuntime, reads the model's description
// (inputs and outputs by name, element type and shape) and runs predictions: named float
// tensors in, named float tensors out. The production runtime is OpenCV DNN on ONNX files
// (ModelRuntime::openCV()); tests hand engines a scripted fake, so no engine logic depends
// on the backend.
//
// Threading and lifecycle
// - load() may take long and runs on the caller's thread; it throws ModelRuntimeError with a
//   user-facing description for a missing, unreadable, malformed or unsupported file.
// - A LoadedModel is used by one engine; predict() is serialised by the model's own lock, so
//   a stray call from another queue waits instead of corrupting the backend's state.
// - predict() never throws: a failed prediction returns false with a reason.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

/// Element types that model files declare. The runtime itself feeds and returns float32.
enum class TensorElementType { float32, float16, bfloat16, float64, int8, uint8, int16, uint16, int32,
                               uint32, int64, uint64, boolean, string, other };

std::string_view tensorElementTypeName(TensorElementType type);

/// A dimension the model leaves open (a symbolic or missing size).
constexpr int64_t openDimension = -1;

struct TensorDescription {
    std::string name;
    TensorElementType elementType = TensorElementType::float32;
    std::vector<int64_t> shape;  ///< openDimension where the model leaves a size open

    bool isStatic() const;
    /// Product of the dimensions; 0 when a dimension is open or the product overflows.
    size_t elementCount() const;
    friend bool operator==(const TensorDescription&, const TensorDescription&) = default;
};

/// A dense float32 tensor, packed row-major.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;

    /// A zero-filled tensor; dimensions below 1 become 1.
    static Tensor zeros(std::vector<int64_t> shape);
    /// Product of the dimensions (0 for a negative dimension or an overflow).
    size_t elementCount() const;
    /// Every dimension is at least 1 and `values` holds exactly elementCount() numbers.
    bool isConsistent() const;
};

using TensorMap = std::map<std::string, Tensor, std::less<>>;

struct ModelDescription {
    std::vector<TensorDescription> inputs;   ///< in the model's order, weights excluded
    std::vector<TensorDescription> outputs;  ///< in the model's order

    const TensorDescription* input(std::string_view name) const;
    const TensorDescription* output(std::string_view name) const;

    /// True when `inputs` holds every described input, consistent and of its declared shape
    /// (open dimensions match any size); otherwise false with the reason in `error`.
    /// Inputs the model does not list are ignored.
    bool accepts(const TensorMap& inputs, std::string* error) const;
};

/// Which processors a model may run on, stored and compared by these raw values.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

/// Where a model actually runs.
enum class ComputeTarget { cpu, openCL };

std::string_view computeTargetName(ComputeTarget target);  ///< "CPU", "OpenCL"

struct ComputePlan {
    ComputeTarget target = ComputeTarget::cpu;
    bool fellBack = false;  ///< the units asked for something this machine lacks
};

/// CPU for cpuOnly; OpenCL for cpuAndGPU and all when the machine has it; everything else
/// (no OpenCL, or a Neural Engine) runs on the CPU and is marked as a fallback.
ComputePlan planCompute(ComputeUnits units, bool openCLAvailable);

class ModelRuntimeError : public std::exception {
public:
    enum class Kind {
        missingFile,  ///< nothing at the path
        unreadable,   ///< exists but cannot be read (a folder, no permission, I/O error)
        badFormat,    ///< not a well-formed ONNX model
        unsupported,  ///< well-formed, but the runtime cannot build or run it
    };

    ModelRuntimeError(Kind kind, std::filesystem::path file, std::string detail);

    Kind kind() const { return m_kind; }
    const std::filesystem::path& file() const { return m_file; }
    /// Technical reason, untranslated (for logs).
    const std::string& detail() const { return m_detail; }
    /// The translated text for the user, naming the file and the reason.
    const std::string& description() const { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    Kind m_kind;
    std::filesystem::path m_file;
    std::string m_detail;
    std::string m_description;
};

class LoadedModel {
public:
    virtual ~LoadedModel() = default;

    virtual const ModelDescription& description() const = 0;
    virtual ComputeUnits requestedUnits() const = 0;
    /// Where predictions run now (a backend that fails on its accelerator moves to the CPU).
    virtual ComputeTarget target() const = 0;

    /// Runs one prediction. Every described input must be present with its declared shape
    /// (open dimensions match any size); inputs the model does not list are ignored.
    /// `outputs` receives every described output, reusing the storage of tensors already
    /// there. Never throws; false (with `error`, when given) when the inputs do not fit or
    /// the backend fails.
    virtual bool predict(const TensorMap& inputs, TensorMap& outputs, std::string* error = nullptr) = 0;
};

class ModelRuntime {
public:
    virtual ~ModelRuntime() = default;

    /// Loads a model file for the given compute units. Throws ModelRuntimeError.
    virtual std::shared_ptr<LoadedModel> load(const std::filesystem::path& file, ComputeUnits units) = 0;

    /// The OpenCV DNN runtime for ONNX files. [[thread_safe]]
    static std::shared_ptr<ModelRuntime> openCV();

    /// Reads only the inputs and outputs of an ONNX file, without building the model.
    /// Throws ModelRuntimeError (missingFile, unreadable, badFormat).
    static ModelDescription describeOnnx(const std::filesystem::path& file);
};

}  // namespace veltrin
