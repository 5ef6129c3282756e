/*
 * Records passes, links each to the earlier ones it must follow, and takes the buffer from
 * recording through committed to completed and back. Each add call works in the same order:
 * appendPass() supplies a record, its textures are filled in, and addDependencies() compares them
 * with the passes before. Recording touches m_passes without m_lock, which guards the status and
 * the changes to the handler lists.
 */
#include "render/CommandBuffer.h"

#include <algorithm>

namespace veltrin {

// The result is a reference, so an absent slot needs a static null to refer to. If a slot is bound
// twice, the first binding wins.
const TextureRef& Pass::texture(int index) const {
    static const TextureRef none;
    for (const auto& binding : textures)
        if (binding.index == index) return binding.texture;
    return none;
}

// The pointer leads into this pass and is good only until its bytes list changes.
const ParameterBytes* Pass::bytesAt(int index) const {
    for (const auto& binding : bytes)
        if (binding.index == index) return &binding.bytes;
    return nullptr;
}

namespace {
// T follows from the fallback's type. A slot holding more bytes than T is accepted, and its
// leading bytes are read.
template <class T> T valueAt(const Pass& pass, int index, T fallback) {
    const auto* bytes = pass.bytesAt(index);
    if (!bytes || bytes->size() < sizeof(T)) return fallback;
    T value;
    // Copied rather than cast, because the byte array promises no alignment for T.
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
}
}  // namespace

float Pass::floatAt(int index, float fallback) const { return valueAt(*this, index, fallback); }
int32_t Pass::intAt(int index, int32_t fallback) const { return valueAt(*this, index, fallback); }
Float4 Pass::float4At(int index, Float4 fallback) const { return valueAt(*this, index, fallback); }

// The reference points into m_passes, so appending another pass may invalidate it.
Pass& CommandBuffer::appendPass() {
    if (m_spare.empty()) {
        m_passes.emplace_back();
    } else {
        // After a frame of passes 0, 1, 2 the spares lie as 2, 1, 0, so the back is pass 0's
        // record. Moving it keeps the capacity of its vectors.
        m_passes.push_back(std::move(m_spare.back()));
        m_spare.pop_back();
    }
    Pass& pass = m_passes.back();
    // Clearing keeps the capacity too. The plain fields still hold their former values until the
    // caller sets them.
    pass.textures.clear();
    pass.bytes.clear();
    pass.dependencies.clear();
    return pass;
}

namespace {
template <class Textures, class Bytes>
void describe(Pass& pass, Kernel kernel, int width, int height, const Textures& textures, const Bytes& bytes) {
    pass.type = Pass::Type::compute;
    pass.kernel = kernel;
    pass.gridWidth = width;
    pass.gridHeight = height;
    for (const auto& [index, texture] : textures) pass.textures.push_back({index, texture, slotAccess(kernel, index)});
    pass.bytes.assign(bytes.begin(), bytes.end());
}
}  // namespace

int CommandBuffer::addCompute(Kernel kernel, int width, int height,
                              std::initializer_list<std::pair<int, TextureRef>> textures,
                              std::initializer_list<BytesBinding> bytes) {
    Pass& pass = appendPass();
    describe(pass, kernel, width, height, textures, bytes);
    // Must come after describe(), since it reads the textures and access just filled in.
    addDependencies(pass);
    return int(m_passes.size()) - 1;
}

int CommandBuffer::addCompute(Kernel kernel, int width, int height,
                              const std::vector<std::pair<int, TextureRef>>& textures,
                              const std::vector<BytesBinding>& bytes) {
    Pass& pass = appendPass();
    describe(pass, kernel, width, height, textures, bytes);
    addDependencies(pass);
    return int(m_passes.size()) - 1;
}

int CommandBuffer::addCopy(TextureRef source, TextureRef destination) {
    Pass& pass = appendPass();
    pass.type = Pass::Type::copy;
    // The grid is read from the source before the source is moved into its binding below; a null
    // source gives an empty grid.
    pass.gridWidth = source ? source->width() : 0;
    pass.gridHeight = source ? source->height() : 0;
    pass.textures.push_back({0, std::move(source), Access::read});
    pass.textures.push_back({1, std::move(destination), Access::write});
    addDependencies(pass);
    return int(m_passes.size()) - 1;
}

// A pass depends on every earlier pass that wrote a texture it touches (read after write,
// write after write) and on every earlier pass that read a texture it writes (write after
// read). Views of the same pixel buffer count as the same texture.
void CommandBuffer::addDependencies(Pass& pass) const {
    // Null textures match nothing, so empty slots create no dependency.
    auto sameResource = [](const TextureRef& a, const TextureRef& b) {
        if (!a || !b) return false;
        if (a == b) return true;
        return a->buffer() && a->buffer() == b->buffer();
    };
    // Stops before the last entry, which is the pass itself and must already be in the list: with
    // three passes recorded, 0 and 1 are checked. Each is added at most once, in ascending order.
    for (int earlier = 0; earlier + 1 < int(m_passes.size()); ++earlier) {
        bool depends = false;
        for (const auto& mine : pass.textures) {
            const bool iWrite = mine.access != Access::read;
            for (const auto& theirs : m_passes[size_t(earlier)].textures) {
                if (!sameResource(mine.texture, theirs.texture)) continue;
                const bool theyWrite = theirs.access != Access::read;
                // Two reads need no order: if pass 0 writes a texture and passes 1 and 2 read it,
                // both depend on 0 but not on each other.
                if (theyWrite || iWrite) depends = true;
            }
        }
        if (depends) pass.dependencies.push_back(earlier);
    }
}

void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
    std::lock_guard lock(m_lock);
    m_handlers.push_back(std::move(handler));
}

void CommandBuffer::addLastingCompletedHandler(std::function<void(CommandBuffer&)> handler) {
    std::lock_guard lock(m_lock);
    m_lastingHandlers.push_back(std::move(handler));
}

bool CommandBuffer::reset() {
    std::lock_guard lock(m_lock);
    if (m_status == Status::committed) return false;
    // Last first, so that the next frame's first pass takes the first pass's record.
    while (!m_passes.empty()) {
        Pass& pass = m_passes.back();
        pass.textures.clear();  // nothing stays alive for a finished frame
        m_spare.push_back(std::move(pass));
        m_passes.pop_back();
    }
    // The lasting handlers are left in place for the next run.
    m_handlers.clear();
    m_status = Status::recording;
    m_gpuStart = m_gpuEnd = 0;
    return true;
}

CommandBuffer::Status CommandBuffer::status() const {
    std::lock_guard lock(m_lock);
    return m_status;
}

void CommandBuffer::markCommitted() {
    std::lock_guard lock(m_lock);
    // A buffer that has already completed stays completed until reset().
    if (m_status == Status::recording) m_status = Status::committed;
}

// The status changes only after the handlers have returned, so waiters wake when their work is
// done too. A handler must therefore not call waitUntilCompleted() on this buffer: it would wait
// for itself.
void CommandBuffer::complete(double gpuStartTime, double gpuEndTime) {
    std::vector<std::function<void(CommandBuffer&)>> handlers;
    {
        std::lock_guard lock(m_lock);
        if (m_status == Status::completed) return;
        m_gpuStart = gpuStartTime;
        m_gpuEnd = gpuEndTime;
        // Taking the list out makes each handler run once, and lets handlers run without the lock,
        // so they can call status() themselves.
        handlers.swap(m_handlers);
    }
    // Only recording (before commit) adds lasting handlers, so they are read without the lock.
    for (auto& handler : m_lastingHandlers) handler(*this);
    for (auto& handler : handlers) handler(*this);
    {
        std::lock_guard lock(m_lock);
        m_status = Status::completed;
    }
    m_done.notify_all();
}

void CommandBuffer::waitUntilCompleted() const {
    std::unique_lock lock(m_lock);
    // The condition covers spurious wake-ups and returns at once if the buffer has already
    // completed. On a buffer that nobody completes, this blocks forever.
    m_done.wait(lock, [&] { return m_status == Status::completed; });
}

}  // namespace veltrin
