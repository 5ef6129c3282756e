// The GL backend's queue: the GL thread, texture residency, uploads, passes, barriers,
// fences, read-back and timing. Kernel programs are loaded in GlPrograms.cpp.
#include "render/GlBackend.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Clock.h"
#include "base/SystemLog.h"
#include "render/GlBackendImpl.h"

namespace veltrin {

using namespace gl;

namespace {

// Shader image stores are not ordered against later reads by themselves. This mask makes them
// visible to later image access, sampler fetches and texture update calls; without it a dependent
// pass could read texels from before the write.
constexpr GLbitfield dependencyBarrier =
    GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT;

// The texture slots a kernel cannot run without (the others are optional).
unsigned requiredSlots(Kernel kernel) {
    // Bit n stands for texture slot n. For example compositeMatte gives 0b1011, so slots 0, 1 and
    // 3 must be bound while slot 2 may stay empty. Kernels not listed need slots 0 and 1.
    switch (kernel) {
    case Kernel::jointBilateralUpsample: return 0b1111;
    case Kernel::temporalStabilise:
    case Kernel::temporalPersistence:
    case Kernel::frameMotion:
    case Kernel::motionHarden:
    case Kernel::blockMotion:
    case Kernel::crossfadeOutput:
    case Kernel::proMatte:
    case Kernel::refineMatteEdges: return 0b111;
    case Kernel::temporalMedian: return 0b1111;
    case Kernel::compositeMatte: return 0b1011;
    default: return 0b11;
    }
}

}  // namespace

// ---- texel transfer formats ----------------------------------------------------------

GLenum GlBackend::Impl::internalFormat(const Texture& texture) {
    switch (texture.format()) {
    case TextureFormat::bgra8Unorm: return GL_RGBA8;
    case TextureFormat::r8Unorm: return GL_R8;
    case TextureFormat::rg8Unorm: return GL_RG8;
    // The GL format follows how the pixels are held in memory: half floats get GL_R16F, any other
    // storage gets a full 32-bit channel.
    case TextureFormat::r16Float: return texture.storage() == TexelStorage::f16x1 ? GL_R16F : GL_R32F;
    case TextureFormat::r32Float: return GL_R32F;
    case TextureFormat::rgba16Float: return GL_RGBA32F;
    }
    return GL_R32F;
}

// Describes the layout of the pixels in memory, not of the GL texture; GL converts between the
// two. On false both outputs are left unset, and callers then skip the upload or read-back.
bool GlBackend::Impl::transferFormat(TexelStorage storage, GLenum& format, GLenum& type) {
    switch (storage) {
    case TexelStorage::u8x4: format = GL_BGRA, type = GL_UNSIGNED_BYTE; return true;
    case TexelStorage::u8x1: format = GL_RED, type = GL_UNSIGNED_BYTE; return true;
    case TexelStorage::u8x2: format = GL_RG, type = GL_UNSIGNED_BYTE; return true;
    case TexelStorage::f16x1: format = GL_RED, type = GL_HALF_FLOAT; return true;
    case TexelStorage::f32x1: format = GL_RED, type = GL_FLOAT; return true;
    case TexelStorage::f32x4: format = GL_RGBA, type = GL_FLOAT; return true;
    default: return false;
    }
}

// ---- the GL thread ------------------------------------------------------------------------

void GlBackend::Impl::start() {
    std::promise<void> ready;
    auto started = ready.get_future();
    // The context is created, used and destroyed on this one thread, because a GL context is
    // current to a thread. The promise is captured by reference, so start() has to stay in its
    // wait until the thread has reported.
    thread = std::thread([this, &ready] {
        std::string error;
        context = Context::create(options.eglLibrary, error);
        if (!context) {
            SystemLog::write("GL renderer unavailable: " + error);
        } else if (isSoftwareRenderer(context->renderer()) && !options.allowSoftware) {
            SystemLog::write("GL renderer '" + context->renderer() + "' is software; not used");
            context.reset();
        } else {
            renderer = context->renderer();
            GLint alignment = 256;
            context->gl().GetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
            // Rounds the uniform block up to a multiple of the offset alignment, since
            // BindBufferRange rejects other offsets. With an alignment of 256, a 300-byte block
            // would take a stride of 512.
            uniformStride = (sizeof(PassUniforms) + size_t(alignment) - 1) / size_t(alignment) * size_t(alignment);
            // Transfers here use tightly packed rows. With the default alignment of 4, a
            // one-byte-per-texel row 5 texels wide would be taken as 8 bytes and every later row
            // would shift.
            context->gl().PixelStorei(GL_PACK_ALIGNMENT, 1);
            context->gl().PixelStorei(GL_UNPACK_ALIGNMENT, 1);
        }
        // Set before the promise is fulfilled, so a caller returning from start() already sees
        // whether the queue is usable. Without a context the thread skips run() and ends.
        queueReady = context != nullptr;
        ready.set_value();
        if (context) run();
        context.reset();
    });
    started.wait();
}

// Each turn first completes frames whose fences have signalled, then runs at most one task. The
// loop ends only when stopping is set and both the tasks and the pending frames are used up, so
// work queued before stop() still runs.
void GlBackend::Impl::run() {
    for (;;) {
        finishFrames(false);
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            if (tasks.empty() && pending.empty()) {
                if (stopping) break;
                wake.wait(lock, [&] { return !tasks.empty() || stopping; });
                // Goes round again after waking, so the queue and the stop flag are judged afresh
                // under the lock.
                continue;
            }
            if (!tasks.empty()) {
                task = std::move(tasks.front());
                tasks.pop_front();
            } else if (stopping) {
                // Released before the blocking wait; otherwise post() would be held up until every
                // outstanding fence had signalled.
                lock.unlock();
                finishFrames(true);
                continue;
            }
        }
        // The task runs outside the lock, so it may itself call post(). An empty task means that
        // frames are in flight but nothing is queued.
        if (task) task();
        else waitOldest();
    }
    releaseEverything();
}

void GlBackend::Impl::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    // Notifies after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    wake.notify_one();
}

// Blocks the caller until the GL thread has run the task, which is why capturing locals by
// reference works. It must not be called from the GL thread, which would wait for a task that only
// it can run, and it needs run() to be looping.
void GlBackend::Impl::runSync(const std::function<void()>& task) {
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

void GlBackend::Impl::stop() {
    // Makes a repeated call, or one made without a started thread, do nothing.
    if (!thread.joinable()) return;
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that run() cannot miss it between testing its wait condition and
        // going to sleep.
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

// ---- fences and completion --------------------------------------------------------------

// Idle with frames in flight: waits a little for the oldest, then looks for new work again.
void GlBackend::Impl::waitOldest() {
    if (pending.empty()) return;
    const auto& g = context->gl();
    // The limit is 2 ms, given in nanoseconds. A task posted during this wait is delayed by about
    // that much at most, because the condition variable cannot interrupt a fence wait.
    g.ClientWaitSync(pending.front().fence, GL_SYNC_FLUSH_COMMANDS_BIT, 2'000'000);
}

// Completes frames in the order they were submitted and stops at the first one still running. With
// block false it only polls; with block true it waits in one-second steps until nothing is
// pending.
void GlBackend::Impl::finishFrames(bool block) {
    if (!context) return;
    const auto& g = context->gl();
    while (!pending.empty()) {
        PendingFrame& frame = pending.front();
        const GLuint64 timeout = block ? 1'000'000'000ull : 0;
        const GLenum state = g.ClientWaitSync(frame.fence, GL_SYNC_FLUSH_COMMANDS_BIT, timeout);
        if (state == GL_TIMEOUT_EXPIRED && block) continue;
        // A failed wait counts as finished, so the frame is still completed and its objects freed
        // instead of holding up the queue behind it.
        if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED && state != GL_WAIT_FAILED) return;
        // Moved out first because frame refers to the element that pop_front() destroys.
        PendingFrame done = std::move(frame);
        pending.pop_front();
        complete(done);
    }
}

// Expects the frame's fence to have been waited on. Pixels are copied back before the command
// buffer is told of completion, so anyone reacting to that finds the results in memory.
void GlBackend::Impl::complete(PendingFrame& frame) {
    const auto& g = context->gl();
    for (auto& readback : frame.readbacks) {
        Texture& view = *readback.view;
        const size_t rowBytes = size_t(view.width()) * bytesPerTexel(view.storage());
        const auto* data = static_cast<const uint8_t*>(
            g.MapNamedBufferRange(readback.buffer, 0, GLsizeiptr(rowBytes * size_t(view.height())), GL_MAP_READ_BIT));
        if (data) {
            // Copied row by row because the buffer object is tightly packed, while the view's rows
            // are reached through row() and may lie further apart.
            for (int y = 0; y < view.height(); ++y) std::memcpy(view.row(y), data + rowBytes * size_t(y), rowBytes);
            g.UnmapNamedBuffer(readback.buffer);
        }
        frame.buffers.push_back(readback.buffer);
    }
    // Stays zero without a query, which makes the end time equal to the start time.
    GLuint64 nanoseconds = 0;
    if (frame.query) {
        g.GetQueryObjectui64v(frame.query, GL_QUERY_RESULT, &nanoseconds);
        g.DeleteQueries(1, &frame.query);
    }
    g.DeleteSync(frame.fence);
    if (!frame.buffers.empty()) g.DeleteBuffers(GLsizei(frame.buffers.size()), frame.buffers.data());
    if (!frame.textures.empty()) g.DeleteTextures(GLsizei(frame.textures.size()), frame.textures.data());
    frame.readbacks.clear();
    // The end is the start plus the measured GPU time: 4,000,000 ns gives start + 0.004 s. It is
    // therefore not the moment at which the fence was noticed.
    if (frame.commandBuffer) frame.commandBuffer->complete(frame.start, frame.start + double(nanoseconds) * 1e-9);
}

// Frees a GL texture once the work issued so far is done with it.
void GlBackend::Impl::retire(GLuint texture) {
    // The newest pending frame has the last fence, so a texture attached to it outlives every
    // frame submitted before. It is deleted in complete().
    if (!pending.empty()) pending.back().textures.push_back(texture);
    else context->gl().DeleteTextures(1, &texture);
}

// ---- residency ------------------------------------------------------------------------------

// Expired textures hand their GL texture to the free list: they expire only after every
// command buffer that used them completed, so their last use has signalled.
void GlBackend::Impl::sweep() {
    for (auto it = resident.begin(); it != resident.end();) {
        if (it->second.owner.expired()) {
            spare.push_back(it->second.gpu);
            it = resident.erase(it);
        } else {
            ++it;
        }
    }
    // A long-running show that changes sizes should not hoard old textures.
    while (spare.size() > 64) {
        retire(spare.front().name);
        spare.erase(spare.begin());
    }
}

// Finds or creates the GL texture behind a Texture, returning null only for a null reference. The
// result points into the map and holds until that entry is erased.
GlBackend::Impl::Resident* GlBackend::Impl::resident_(const TextureRef& texture) {
    if (!texture) return nullptr;
    auto it = resident.find(texture.get());
    if (it != resident.end()) {
        // The map is keyed by address, and a new Texture can be allocated where an expired one
        // was. Comparing the owner stops it from inheriting the other's contents; the stale GL
        // texture goes to the spare list instead.
        if (it->second.owner.lock() == texture) return &it->second;
        spare.push_back(it->second.gpu);
        resident.erase(it);
    }
    const auto& g = context->gl();
    const GLenum format = internalFormat(*texture);
    GpuTexture gpu;
    const auto match = std::find_if(spare.begin(), spare.end(), [&](const GpuTexture& t) {
        // Storage made by TextureStorage2D cannot be resized or change format, so only an exact
        // match can be reused.
        return t.width == texture->width() && t.height == texture->height() && t.format == format;
    });
    if (match != spare.end()) {
        gpu = *match;
        spare.erase(match);
    } else {
        gpu.width = texture->width();
        gpu.height = texture->height();
        gpu.format = format;
        g.CreateTextures(GL_TEXTURE_2D, 1, &gpu.name);
        g.TextureStorage2D(gpu.name, 1, format, gpu.width, gpu.height);
        g.TextureParameteri(gpu.name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        g.TextureParameteri(gpu.name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    // Working textures start zero-filled, reused or new.
    if (!texture->buffer()) g.ClearTexImage(gpu.name, 0, format == GL_RGBA8 ? GL_RGBA : GL_RED, GL_FLOAT, nullptr);
    // The last value marks the contents as current. A texture without a pixel buffer has just been
    // cleared and is ready; one with a buffer still has to be uploaded before it is read.
    Resident entry{texture, gpu, !texture->buffer()};
    return &resident.insert_or_assign(texture.get(), entry).first->second;
}

// Copies a view's pixel buffer into its GL texture through a pixel buffer object.
void GlBackend::Impl::uploadView(Resident& entry, const Texture& view, std::vector<GLuint>& buffers) {
    GLenum format, type;
    if (!view.hasRows() || !transferFormat(view.storage(), format, type)) return;
    const auto& g = context->gl();
    const size_t rowBytes = size_t(view.width()) * bytesPerTexel(view.storage());
    const size_t size = rowBytes * size_t(view.height());
    GLuint pbo = 0;
    g.CreateBuffers(1, &pbo);
    g.NamedBufferStorage(pbo, GLsizeiptr(size), nullptr, GL_MAP_WRITE_BIT);
    auto* data = static_cast<uint8_t*>(
        g.MapNamedBufferRange(pbo, 0, GLsizeiptr(size), GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
    if (data) {
        for (int y = 0; y < view.height(); ++y) std::memcpy(data + rowBytes * size_t(y), view.row(y), rowBytes);
        g.UnmapNamedBuffer(pbo);
        // With an unpack buffer bound, the null pointer passed to TextureSubImage2D means offset 0
        // in that buffer. It is unbound afterwards so that later uploads do not take their
        // pointers as offsets.
        g.BindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
        g.TextureSubImage2D(entry.gpu.name, 0, 0, 0, view.width(), view.height(), format, type, nullptr);
        g.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    buffers.push_back(pbo);
    entry.current = true;
}

// ---- a frame ----------------------------------------------------------------------------------

void GlBackend::Impl::runFrame(const CommandBufferRef& buffer, double start) {
    const auto& g = context->gl();
    sweep();
    PendingFrame frame;
    frame.commandBuffer = buffer;
    frame.start = start;
    const auto& passes = buffer->passes();

    // One uniform buffer holds every pass's values.
    std::vector<uint8_t> uniforms(std::max<size_t>(passes.size(), 1) * uniformStride);
    for (size_t i = 0; i < passes.size(); ++i) {
        PassUniforms u = uniformsOf(passes[i]);
        std::memcpy(uniforms.data() + i * uniformStride, &u, sizeof u);
    }
    GLuint ubo = 0;
    g.CreateBuffers(1, &ubo);
    g.NamedBufferStorage(ubo, GLsizeiptr(uniforms.size()), uniforms.data(), 0);
    frame.buffers.push_back(ubo);

    g.CreateQueries(GL_TIME_ELAPSED, 1, &frame.query);
    // Uploads made inside the loop fall within this query and count towards the frame's time,
    // while the read-back transfers come after EndQuery.
    g.BeginQuery(GL_TIME_ELAPSED, frame.query);
    std::vector<TextureRef> written;
    int coveredUpTo = 0;  // passes before this index are visible to later ones
    for (size_t i = 0; i < passes.size(); ++i) {
        const Pass& pass = passes[i];
        for (const auto& binding : pass.textures) {
            Resident* entry = binding.texture ? resident_(binding.texture) : nullptr;
            if (!entry) continue;
            // Uploads happen only on a first use that reads. A write-only binding skips the copy,
            // as its old pixels are not wanted.
            if (!entry->current && binding.access != Access::write) uploadView(*entry, *binding.texture, frame.buffers);
            if (binding.access != Access::read) {
                entry->current = true;
                // Only textures with a pixel buffer are read back, and each is listed once however
                // many passes write it.
                if (binding.texture->buffer() &&
                    std::find(written.begin(), written.end(), binding.texture) == written.end())
                    written.push_back(binding.texture);
            }
        }
        // Tests only the last dependency, so the list must be ascending. If pass 3 depends on pass
        // 1, a barrier is issued and coveredUpTo becomes 3; pass 4 depending on pass 2 then needs
        // none, since 2 is below 3.
        if (!pass.dependencies.empty() && pass.dependencies.back() >= coveredUpTo) {
            g.MemoryBarrier(dependencyBarrier);
            coveredUpTo = int(i);
        }
        // A pass that cannot run (missing kernel or texture) is skipped, as on every backend.
        if (pass.type == Pass::Type::copy) copy(pass);
        else dispatch(pass, ubo, GLintptr(i * uniformStride));
    }
    g.EndQuery(GL_TIME_ELAPSED);
    // Makes the shader writes of all passes visible to the texture reads below.
    g.MemoryBarrier(GL_ALL_BARRIER_BITS);
    for (const auto& view : written) {
        GLenum format, type;
        if (!view->hasRows() || !transferFormat(view->storage(), format, type)) continue;
        const size_t size = size_t(view->width()) * bytesPerTexel(view->storage()) * size_t(view->height());
        GLuint pbo = 0;
        g.CreateBuffers(1, &pbo);
        g.NamedBufferStorage(pbo, GLsizeiptr(size), nullptr, GL_MAP_READ_BIT);
        g.BindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        // With a pack buffer bound, this queues a GPU copy to offset 0 instead of waiting for the
        // pixels. complete() maps the buffer once the fence has signalled.
        g.GetTextureImage(resident_(view)->gpu.name, 0, format, type, GLsizei(size), nullptr);
        g.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        frame.readbacks.push_back({view, pbo});
    }
    // Placed after the read-back commands, so its signal covers them as well as the passes. The
    // flush sends it all to the GPU even if no further GL call follows.
    frame.fence = g.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    g.Flush();
    pending.push_back(std::move(frame));
}

bool GlBackend::Impl::copy(const Pass& pass) {
    const auto& source = pass.texture(0);
    const auto& destination = pass.texture(1);
    if (!source || !destination) return false;
    Resident* from = resident_(source);
    Resident* to = resident_(destination);
    // Requires equal formats, so the copy never reinterprets texels.
    if (from->gpu.format != to->gpu.format) {
        SystemLog::write("GL renderer: copy between different formats skipped");
        return false;
    }
    // Copies the area both textures share, from the origin: 640x360 into 320x400 copies 320x360
    // and leaves the remaining rows alone.
    const int width = std::min(source->width(), destination->width());
    const int height = std::min(source->height(), destination->height());
    context->gl().CopyImageSubData(from->gpu.name, GL_TEXTURE_2D, 0, 0, 0, 0, to->gpu.name, GL_TEXTURE_2D, 0, 0, 0,
                                   0, width, height, 1);
    return true;
}

// All checks come before the first GL call, so a refused pass returns false without changing any
// bindings.
bool GlBackend::Impl::dispatch(const Pass& pass, GLuint ubo, GLintptr offset) {
    const GLuint program = programs[size_t(pass.kernel)];
    if (!program || pass.gridWidth <= 0 || pass.gridHeight <= 0) return false;
    const unsigned required = requiredSlots(pass.kernel);
    for (int slot = 0; slot < 5; ++slot)
        if ((required & (1u << slot)) && !pass.texture(slot)) return false;
    // The grade kernel needs its full 96-byte parameter block, the size of GPUColorGrade.
    if (pass.kernel == Kernel::applyGrade && (!pass.bytesAt(0) || pass.bytesAt(0)->size() < 96)) return false;
    const auto& g = context->gl();
    g.UseProgram(program);
    g.BindBufferRange(GL_UNIFORM_BUFFER, 0, ubo, offset, GLsizeiptr(sizeof(PassUniforms)));
    // Clears all five slots first, so an optional texture this pass leaves out is not replaced by
    // one still bound from an earlier pass.
    for (int slot = 0; slot < 5; ++slot) {
        g.BindTextureUnit(GLuint(slot), 0);
        g.BindImageTexture(GLuint(slot), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    }
    for (const auto& binding : pass.textures) {
        if (!binding.texture || binding.index < 0 || binding.index >= 5) continue;
        const Resident* entry = resident_(binding.texture);
        g.BindTextureUnit(GLuint(binding.index), entry->gpu.name);
        // Read-only textures get just the sampler binding; written ones are also bound as images,
        // in the format their storage was created with.
        if (binding.access != Access::read)
            g.BindImageTexture(GLuint(binding.index), entry->gpu.name, 0, GL_FALSE, 0,
                               binding.access == Access::write ? GL_WRITE_ONLY : GL_READ_WRITE, entry->gpu.format);
    }
    // Rounds up to whole groups of 8, so the edges are covered: a width of 1920 gives 240 groups
    // and 1921 gives 241.
    const GLuint groupsX = GLuint((pass.gridWidth + 7) / 8), groupsY = GLuint((pass.gridHeight + 7) / 8);
    if (pass.kernel == Kernel::jointBilateralUpsample) {
        guidedUpsample(pass, groupsX, groupsY);
        return true;
    }
    g.DispatchCompute(groupsX, groupsY, 1);
    return true;
}

// The guided upsample runs in four stages over two scratch textures at the low-luma size:
// (I, p, I², I p), then (a, b), then their box means, then the full-size alpha.
void GlBackend::Impl::guidedUpsample(const Pass& pass, GLuint groupsX, GLuint groupsY) {
    const auto& g = context->gl();
    const auto& low = pass.texture(1);
    const int w = low->width(), h = low->height();
    // The scratch pair is kept between frames and rebuilt only when the low size changes. The old
    // pair goes through retire(), as pending frames may still use it.
    if (scratchWidth != w || scratchHeight != h) {
        for (GLuint& name : scratch)
            if (name) retire(name), name = 0;
        for (GLuint& name : scratch) {
            g.CreateTextures(GL_TEXTURE_2D, 1, &name);
            g.TextureStorage2D(name, 1, GL_RGBA32F, w, h);
            g.TextureParameteri(name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        }
        scratchWidth = w;
        scratchHeight = h;
    }
    for (int i = 0; i < 2; ++i) {
        // Units 5 and 6 lie above the five pass slots, so the bindings made in dispatch() stay in
        // place.
        g.BindTextureUnit(GLuint(5 + i), scratch[size_t(i)]);
        g.BindImageTexture(GLuint(5 + i), scratch[size_t(i)], 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
    }
    // Built once and then kept: four stage numbers, each at its own uniformStride so that every
    // offset meets the alignment rule.
    if (!stageBuffer) {
        std::vector<uint8_t> stages(4 * uniformStride);
        for (GLint stage = 0; stage < 4; ++stage) std::memcpy(stages.data() + size_t(stage) * uniformStride, &stage, 4);
        g.CreateBuffers(1, &stageBuffer);
        g.NamedBufferStorage(stageBuffer, GLsizeiptr(stages.size()), stages.data(), 0);
    }
    for (int stage = 0; stage < 4; ++stage) {
        // Each stage reads what the previous one wrote, so a barrier separates them. Stage 0
        // relies on the one runFrame() issues for the pass's dependencies.
        if (stage > 0) g.MemoryBarrier(dependencyBarrier);
        g.BindBufferRange(GL_UNIFORM_BUFFER, 1, stageBuffer, GLintptr(size_t(stage) * uniformStride), 16);
        // The first three stages cover the low size, so 256x144 takes 32x18 groups; only the last
        // covers the pass's full grid.
        if (stage < 3) g.DispatchCompute(GLuint((w + 7) / 8), GLuint((h + 7) / 8), 1);
        else g.DispatchCompute(groupsX, groupsY, 1);
    }
}

void GlBackend::Impl::releaseEverything() {
    // Must come first: it delivers outstanding read-backs and completes their command buffers
    // while the context still exists. run() calls this on the GL thread just before the context is
    // reset.
    finishFrames(true);
    const auto& g = context->gl();
    for (auto& [key, entry] : resident) g.DeleteTextures(1, &entry.gpu.name);
    for (auto& gpu : spare) g.DeleteTextures(1, &gpu.name);
    for (GLuint name : scratch)
        if (name) g.DeleteTextures(1, &name);
    for (GLuint program : programs)
        if (program) g.DeleteProgram(program);
    if (stageBuffer) g.DeleteBuffers(1, &stageBuffer);
    resident.clear();
    spare.clear();
}

}  // namespace veltrin
