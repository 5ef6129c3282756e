#pragma once
// The thin runner below the MatAnyone 2 inference core: reads a model folder's manifest,
// loads every model it lists through the ModelRuntime seam with the compute units chosen
// for it, and runs one model by name on named float tensors.
//
// Model folder ("Models/MatAnyone2"):
// - "manifest.json", a JSON object: "working_h" and "working_w" (integers, the working
//   size of every image-sized tensor; 512 and 288 when absent or not integers) and "models"
//   (array of objects, each naming a model under "name"; objects without a text name are
//   skipped). Working sizes outside 16 … 2048 and names holding "/" or ".." are refused.
// - one "<name>.onnx" per listed name, float32 throughout.
//
// Tensor names of the six models the inference core runs (MatAnyoneCoreMLEngine); h × w is
// the encoder's feature size, S the sensory dimension, every tensor float32:
//   "encoder"      in  "image" [1, 3, H, W] (R, G, B planes in 0 … 1)
//                  out "pix_feat" [1, C, h, w], "key" [.., 64, h, w], "shrinkage" [.., h, w],
//                      "selection" [.., 64, h, w], "f16", "f8", "f4", "f2", "f1"
//   "maskencoder"  in  "image", "pix_feat", "sensory" [1, 1, S, h, w], "masks" [1, 1, H, W]
//                  out "mask_value" (S × h × w values), "new_sensory" (the sensory's shape)
//   "objsummary"   in  "masks", "mask_value"
//                  out "obj_summaries" [1, 1, 1, 16, S + 1]
//   "uncert"       in  "last_pix_feat" (the previous frame's "pix_feat"), "pix_feat",
//                      "last_mask" [1, 1, H, W], "mem_val_diff" [1, S, h, w]
//                  out "prob" (at least h × w values)
//   "readout"      in  "pix_feat", "pixel" [1, 1, S, h, w], "sensory", "last_mask",
//                      "obj_memory" [1, 1, 1, 16, S + 1]
//                  out "memory_readout"
//   "decoder"      in  "f16", "f8", "f4", "f2", "f1", "memory_readout", "sensory"
//                  out "logits" (H × W values), "new_sensory"
// The runner itself requires no particular name: a name the manifest does not list fails
// when it is run.
//
// Threads: one instance is used from one thread at a time (the inference core's); the
// static conversions keep no state and may run anywhere.
// Errors: loading throws LoadError (manifest or model missing, manifest refused) or the
// runtime's ModelRuntimeError unchanged; running throws LoadError for a name that was not
// loaded and Error (domain "MatAnyoneCoreML") with code −6 for a failed prediction and
// −10 for a tensor whose values do not fill its shape.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "matte/ModelRuntime.h"

namespace veltrin {

class MatAnyoneCoreML {
public:
    /// A dense tensor in packed row-major order (last index fastest).
    struct Tensor {
        std::vector<float> data;
        std::vector<int64_t> shape;
        /// Product of `shape` (1 for an empty shape); nothing checks that `data` holds it.
        size_t count() const;
    };

    class LoadError : public std::exception {
    public:
        enum class Kind {
            manifestMissing,  ///< payload: the manifest's path (unreadable, not JSON, not an object)
            modelMissing,     ///< payload: the folder, a model file's path, or a model name
            manifestRefused,  ///< payload: the manifest's path and why its contents were refused
        };
        LoadError(Kind kind, std::string payload);
        Kind kind() const { return m_kind; }
        const std::string& payload() const { return m_payload; }
        const char* what() const noexcept override { return m_text.c_str(); }

    private:
        Kind m_kind;
        std::string m_payload;
        std::string m_text;
    };

    /// An error of the domain "MatAnyoneCoreML" with its code and description.
    class Error : public std::exception {
    public:
        static constexpr int predictionFailed = -6;
        static constexpr int dataCountMismatch = -10;
        static constexpr std::string_view domain = "MatAnyoneCoreML";

        Error(int code, std::string description) : m_code(code), m_description(std::move(description)) {}
        int code() const { return m_code; }
        const std::string& description() const { return m_description; }
        const char* what() const noexcept override { return m_description.c_str(); }

    private:
        int m_code;
        std::string m_description;
    };

    static constexpr int defaultWorkingH = 512;
    static constexpr int defaultWorkingW = 288;
    static constexpr int minWorkingSize = 16;
    static constexpr int maxWorkingSize = 2048;

    /// Loads the folder's models: each with unitOverrides[name] when listed, else
    /// computeUnits. A null runtime means ModelRuntime::openCV().
    MatAnyoneCoreML(const std::filesystem::path& modelsDir, ComputeUnits computeUnits,
                    const std::map<std::string, ComputeUnits, std::less<>>& unitOverrides,
                    std::shared_ptr<ModelRuntime> runtime = nullptr);

    /// Runs one model synchronously; every output it describes comes back.
    veltrin::TensorMap run(std::string_view name, const veltrin::TensorMap& inputs);

    /// The runtime's tensor for `tensor`; throws Error −10 when its data does not fill the shape.
    static veltrin::Tensor makeMultiArray(const Tensor& tensor);
    /// The values of a runtime tensor; throws Error −10 when they do not fill its shape.
    static Tensor readMultiArray(const veltrin::Tensor& array);

    const std::map<std::string, std::shared_ptr<LoadedModel>, std::less<>>& models() const { return m_models; }
    const std::map<std::string, std::filesystem::path, std::less<>>& modelURLs() const { return m_modelURLs; }
    int workingH() const { return m_workingH; }
    int workingW() const { return m_workingW; }

private:
    std::map<std::string, std::shared_ptr<LoadedModel>, std::less<>> m_models;
    std::map<std::string, std::filesystem::path, std::less<>> m_modelURLs;
    int m_workingH = defaultWorkingH;
    int m_workingW = defaultWorkingW;
};

}  // namespace veltrin
