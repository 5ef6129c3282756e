// The GL backend's public face and its kernel library: the shader folder, compiling each
// kernel after the shared GLSL, the pass values, and the texel helpers for tests and tools.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Clock.h"
#include "base/Paths.h"
#include "base/SystemLog.h"
#include "render/GlBackendImpl.h"

namespace veltrin {

using namespace gl;

namespace {

// Null means the file could not be opened; an empty file gives an empty string instead.
std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns a linked program, or 0 after logging the reason. Zero is also the initial value in the
// programs table, so hasKernel() treats a failed kernel like one whose file is absent.
GLuint compile(const Functions& g, const std::string& source, const std::string& name) {
    const GLuint shader = g.CreateShader(GL_COMPUTE_SHADER);
    const char* text = source.c_str();
    g.ShaderSource(shader, 1, &text, nullptr);
    g.CompileShader(shader);
    GLint ok = 0;
    g.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048] = {};
        g.GetShaderInfoLog(shader, sizeof log, nullptr, log);
        SystemLog::write("GL renderer: kernel '" + name + "' does not compile: " + log);
        g.DeleteShader(shader);
        return 0;
    }
    const GLuint program = g.CreateProgram();
    g.AttachShader(program, shader);
    g.LinkProgram(program);
    // The shader is still attached, so GL only flags it here and frees it together with the
    // program.
    g.DeleteShader(shader);
    g.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048] = {};
        g.GetProgramInfoLog(program, sizeof log, nullptr, log);
        SystemLog::write("GL renderer: kernel '" + name + "' does not link: " + log);
        g.DeleteProgram(program);
        return 0;
    }
    return program;
}

}  // namespace

// Slots are 16 bytes wide, and a block may run on into later ones but not past slot 15. A 48-byte
// block at index 14 has (16 - 14) * 16 = 32 bytes of room, so its first 32 bytes fill slots 14 and
// 15 and the rest is dropped.
PassUniforms uniformsOf(const Pass& pass) {
    PassUniforms u;
    for (const auto& binding : pass.bytes) {
        if (binding.index < 0 || binding.index >= 16) continue;
        const size_t room = (16 - size_t(binding.index)) * 16;
        std::memcpy(u.p[binding.index], binding.bytes.data(), std::min(binding.bytes.size(), room));
        // Only the starting slot is marked: 64 bytes at index 2 set bit 2 in both masks, but not
        // bits 3 to 5. A 12-byte value sets present4 alone.
        if (binding.bytes.size() >= 4) u.present4 |= 1u << binding.index;
        if (binding.bytes.size() >= 16) u.present16 |= 1u << binding.index;
    }
    // The mask has 32 bits, and shifting by 32 or more would be undefined.
    for (const auto& binding : pass.textures)
        if (binding.texture && binding.index >= 0 && binding.index < 32) u.bound |= 1u << binding.index;
    u.grid[0] = pass.gridWidth;
    u.grid[1] = pass.gridHeight;
    return u;
}

// Runs on the GL thread, through loadLibrary(). Without the shared source nothing can compile, so
// the whole load fails; a single missing or broken kernel only leaves its own program at 0.
void GlBackend::Impl::loadPrograms() {
    const auto folder = options.shaderFolder.empty() ? Paths::resourcesFolder() / "shaders" : options.shaderFolder;
    std::error_code error;
    const auto common = readText(folder / "common.glsl");
    if (!std::filesystem::is_directory(folder, error) || !common) {
        SystemLog::write("GL renderer: no shader folder at " + folder.string());
        return;
    }
    for (Kernel kernel : allKernels) {
        const std::string name(kernelName(kernel));
        const auto body = readText(folder / (name + ".comp"));
        if (!body) {
            SystemLog::write("GL renderer: kernel file '" + name + ".comp' is missing");
            continue;
        }
        // The #line directive restarts the count as source string 1, so compiler messages about
        // the body carry the line numbers of the .comp file, while those about the shared part
        // stay under string 0. The kernel's enum value is the index, so it must stay below the
        // table's size.
        programs[size_t(kernel)] = compile(context->gl(), *common + "\n#line 1 1\n" + *body, name);
    }
    // Set after the table is filled: hasKernel() tests this atomic flag first and so reads
    // finished entries from the caller's thread.
    libraryLoaded = true;
}

GlBackend::GlBackend() : GlBackend(Options{}) {}

GlBackend::GlBackend(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Must come before m_impl is freed: queued tasks hold raw pointers to the Impl, and destroying a
// std::thread that is still joinable ends the process.
GlBackend::~GlBackend() { m_impl->stop(); }

// Starts at most once. The flag is set before the attempt, so a failure is not retried and later
// calls just report the same state.
bool GlBackend::makeQueue() {
    if (!m_impl->started) {
        m_impl->started = true;
        m_impl->start();
    }
    return m_impl->queueReady;
}

bool GlBackend::loadLibrary() {
    if (!makeQueue()) return false;
    if (!m_impl->libraryTried) {
        m_impl->libraryTried = true;
        // Programs have to be made on the thread that owns the context; waiting for the task makes
        // the result below final.
        m_impl->runSync([this] { m_impl->loadPrograms(); });
    }
    return m_impl->libraryLoaded;
}

bool GlBackend::hasKernel(Kernel kernel) const {
    return m_impl->libraryLoaded && m_impl->programs[size_t(kernel)] != 0;
}

std::string GlBackend::rendererName() const { return m_impl->queueReady ? m_impl->renderer : std::string(); }

bool GlBackend::isSoftwareRenderer(const std::string& renderer) {
    return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
}

// Nothing is sent to the GL thread here; upload() and download() get the GL texture through
// resident_().
TextureRef GlBackend::makeTexture(int width, int height, TextureFormat format, const std::string& label) {
    return Texture::onDevice(width, height, format, workingStorage(format), label);
}

void GlBackend::flushTextureCache() {
    if (!m_impl->queueReady) return;
    // The spare list belongs to the GL thread, so the emptying is queued and may happen after this
    // returns. Names go to retire() rather than being deleted here, since frames in flight may
    // still use them.
    m_impl->post([impl = m_impl.get()] {
        for (const auto& gpu : impl->spare) impl->retire(gpu.name);
        impl->spare.clear();
    });
}

// Without a queue the buffer completes at once with equal start and end times, so nobody waits on
// it forever. Otherwise the start time is taken before queueing, not when the GL thread reaches
// the task.
void GlBackend::commit(const CommandBufferRef& buffer) {
    if (!buffer) return;
    buffer->markCommitted();
    const double start = Clock::system()->now();
    if (!m_impl->queueReady) {
        buffer->complete(start, start);
        return;
    }
    m_impl->post([impl = m_impl.get(), buffer, start] { impl->runFrame(buffer, start); });
}

bool GlBackend::upload(const TextureRef& target, const Texture& source) {
    if (!m_impl->queueReady || !target || !source.hasRows() || target->width() != source.width() ||
        target->height() != source.height())
        return false;
    // Channels in the GL texture's order: a BGRA picture is red, green, blue, alpha there.
    const int channels = target->format() == TextureFormat::rg8Unorm ? 2 : channelCount(target->storage()) == 4 ? 4 : 1;
    const bool bgra = target->format() == TextureFormat::bgra8Unorm;
    // Tightly packed rows: with four channels and a width of 4, channel 3 of texel (1, 2) is at (2
    // * 4 + 1) * 4 + 3 = 39.
    std::vector<float> texels(size_t(source.width()) * size_t(source.height()) * size_t(channels));
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            for (int c = 0; c < channels; ++c)
                texels[(size_t(y) * size_t(source.width()) + size_t(x)) * size_t(channels) + size_t(c)] =
                    source.read(x, y, bgra && c < 3 ? 2 - c : c);
    // The lambda may capture locals by reference only because runSync() waits for it.
    m_impl->runSync([&] {
        Impl::Resident* entry = m_impl->resident_(target);
        const auto& g = m_impl->context->gl();
        // Makes shader image writes from earlier passes finish before the texels are replaced.
        g.MemoryBarrier(GL_ALL_BARRIER_BITS);
        g.TextureSubImage2D(entry->gpu.name, 0, 0, 0, target->width(), target->height(),
                            channels == 4 ? GL_RGBA : channels == 2 ? GL_RG : GL_RED, GL_FLOAT, texels.data());
        // Tells later users, download() among them, that the GPU copy is valid and needs no upload
        // from rows.
        entry->current = true;
    });
    return true;
}

TextureRef GlBackend::download(const TextureRef& source) {
    if (!m_impl->queueReady || !source) return nullptr;
    const int channels = source->format() == TextureFormat::rg8Unorm ? 2 : channelCount(source->storage()) == 4 ? 4 : 1;
    const bool bgra = source->format() == TextureFormat::bgra8Unorm;
    std::vector<float> texels(size_t(source->width()) * size_t(source->height()) * size_t(channels));
    m_impl->runSync([&] {
        Impl::Resident* entry = m_impl->resident_(source);
        const auto& g = m_impl->context->gl();
        // A view that has rows but no valid GPU copy yet is uploaded first, or the read would
        // return undefined texels.
        if (!entry->current && source->hasRows()) {
            std::vector<GLuint> buffers;
            m_impl->uploadView(*entry, *source, buffers);
            // These pixel buffers belong to no pending frame, so no fence covers them; the full
            // wait takes its place before they are deleted.
            g.Finish();
            g.DeleteBuffers(GLsizei(buffers.size()), buffers.data());
        }
        g.MemoryBarrier(GL_ALL_BARRIER_BITS);
        g.GetTextureImage(entry->gpu.name, 0, channels == 4 ? GL_RGBA : channels == 2 ? GL_RG : GL_RED, GL_FLOAT,
                          GLsizei(texels.size() * sizeof(float)), texels.data());
    });
    // Two-channel sources also land in four-channel storage, with only channels 0 and 1 written
    // below.
    auto copy = Texture::create(source->width(), source->height(), channels == 4 ? TextureFormat::rgba16Float
                                                                                   : TextureFormat::r32Float,
                                channels == 1 ? TexelStorage::f32x1 : TexelStorage::f32x4, source->label());
    // Undoes the swap made in upload(): for BGRA, GL channel 2 (blue) goes back to channel 0, so
    // the copy keeps the source's channel order.
    for (int y = 0; y < source->height(); ++y)
        for (int x = 0; x < source->width(); ++x)
            for (int c = 0; c < channels; ++c)
                copy->write(x, y, bgra && c < 3 ? 2 - c : c,
                            texels[(size_t(y) * size_t(source->width()) + size_t(x)) * size_t(channels) + size_t(c)]);
    return copy;
}

}  // namespace veltrin
