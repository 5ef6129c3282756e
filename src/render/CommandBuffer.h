#pragma once
// One frame's recorded GPU work: the pass graph. Each pass names its kernel (or is a whole-
// texture copy), its grid, the textures bound by slot index, its small parameter values
// (bytes by slot index, as a shader receives them) and the earlier passes it depends on,
// so that a backend needing explicit barriers can place them. A backend runs the passes in
// order once the buffer is committed, then marks it completed.
//
// A buffer may be recorded again once it has completed (reset()): its pass records and
// their binding lists are kept, so recording the same frame graph again allocates nothing.
//
// Threads: the renderer's owning thread records and commits. After commit the buffer is
// the backend's until it completes; completion handlers then run once, on the thread that
// completed it. waitUntilCompleted() and status() are [[thread_safe]].

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "render/Kernel.h"
#include "render/Texture.h"

namespace veltrin {

struct Float4 {
    float x = 0, y = 0, z = 0, w = 0;
    bool operator==(const Float4&) const = default;
};

struct TextureBinding {
    int index = 0;
    TextureRef texture;
    Access access = Access::read;
};

/// A small parameter value as a shader receives it, held inline (at most 96 bytes, the
/// grade block), so recording a frame does not allocate per parameter.
struct ParameterBytes {
    static constexpr size_t capacity = 96;
    std::array<uint8_t, capacity> storage{};
    uint8_t count = 0;
    const uint8_t* data() const { return storage.data(); }
    size_t size() const { return count; }
};

struct BytesBinding {
    int index = 0;
    ParameterBytes bytes;
};

struct Pass {
    enum class Type { compute, copy };
    Type type = Type::compute;
    Kernel kernel = Kernel::extractLuma;  ///< compute passes only
    int gridWidth = 0;
    int gridHeight = 0;
    std::vector<TextureBinding> textures;  ///< copy passes: slot 0 source, slot 1 destination
    std::vector<BytesBinding> bytes;
    std::vector<int> dependencies;         ///< indices of earlier passes, ascending

    /// The texture bound at `index`, or null.
    const TextureRef& texture(int index) const;
    /// The bytes at `index` read as a value; the value's default when the slot is absent or
    /// shorter than the value.
    float floatAt(int index, float fallback = 0.0f) const;
    int32_t intAt(int index, int32_t fallback = 0) const;
    Float4 float4At(int index, Float4 fallback = {}) const;
    const ParameterBytes* bytesAt(int index) const;
};

class CommandBuffer {
public:
    enum class Status { recording, committed, completed };

    explicit CommandBuffer(std::string label = {}) : m_label(std::move(label)) { m_passes.reserve(32); }
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    const std::string& label() const { return m_label; }
    void setLabel(std::string label) { m_label = std::move(label); }

    /// Records a compute pass; each binding's access comes from the kernel's slot table.
    /// Returns the pass index.
    int addCompute(Kernel kernel, int width, int height, std::initializer_list<std::pair<int, TextureRef>> textures,
                   std::initializer_list<BytesBinding> bytes = {});
    int addCompute(Kernel kernel, int width, int height, const std::vector<std::pair<int, TextureRef>>& textures,
                   const std::vector<BytesBinding>& bytes = {});
    /// Records a copy of the whole of `source` into `destination` (same size).
    int addCopy(TextureRef source, TextureRef destination);

    const std::vector<Pass>& passes() const { return m_passes; }

    /// Handlers run once, after the last pass, on the completing thread.
    void addCompletedHandler(std::function<void(CommandBuffer&)> handler);
    /// A handler that runs at every completion, also after reset() (first, before the
    /// once-only handlers). Add it while recording.
    void addLastingCompletedHandler(std::function<void(CommandBuffer&)> handler);

    /// Makes a completed (or never committed) buffer record again: no passes, no once-only
    /// handlers, nothing bound. False, changing nothing, while it is committed and not
    /// completed.
    bool reset();

    Status status() const;
    void markCommitted();
    /// Stores the run's start and end (seconds) and runs the handlers. Called by backends.
    void complete(double gpuStartTime, double gpuEndTime);
    void waitUntilCompleted() const;

    double gpuStartTime() const { return m_gpuStart; }
    double gpuEndTime() const { return m_gpuEnd; }

private:
    /// A cleared pass record at the end of the list, reusing a kept one when it can.
    Pass& appendPass();
    /// Dependencies of the last pass on the ones before it.
    void addDependencies(Pass& pass) const;

    std::string m_label;
    std::vector<Pass> m_passes;
    std::vector<Pass> m_spare;  ///< records of passes dropped by reset(), last first
    std::vector<std::function<void(CommandBuffer&)>> m_handlers;
    std::vector<std::function<void(CommandBuffer&)>> m_lastingHandlers;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_done;
    Status m_status = Status::recording;
    double m_gpuStart = 0;
    double m_gpuEnd = 0;
};

using CommandBufferRef = std::shared_ptr<CommandBuffer>;

template <class T> BytesBinding bytesOf(int index, const T& value) {
    static_assert(sizeof(T) <= ParameterBytes::capacity, "parameter too large to pass as bytes");
    BytesBinding binding{index, {}};
    std::memcpy(binding.bytes.storage.data(), &value, sizeof(T));
    binding.bytes.count = uint8_t(sizeof(T));
    return binding;
}

}  // namespace veltrin
