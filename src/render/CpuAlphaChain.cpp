// The fast backend's alpha passes that read rows around their own (upsampling, levels,
// solidify, grow/shrink, blur, edge refinement, the solver guide's matte), run as chains:
// a run of such passes where each reads what the one before wrote goes through memory
// once. Each band pulls its output rows through the chain; every stage keeps only the few
// rows of its output the next stage still reads, so the intermediate frames never leave
// the core's cache. A pass's output texture is written only when something after the
// chain reads it (or nothing overwrites it first).
//
// Bands do not depend on each other: a band computes every row its own rows need (the
// stages' reach each side), so the bytes do not depend on the band count.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "render/CpuAlphaRows.h"
#include "render/CpuGuidedPlanes.h"
#include "render/CpuKernels.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"

namespace veltrin::cpu {

using namespace kernelmath;
using pixelmath::toWord;

namespace {

using namespace alpharows;

// ---- Stages ----

// One grow (max) or shrink (min) step of whole texels n, then the fraction of one more.
struct MorphologyStep {
    int n = -1;            ///< whole texels; -1: a copy
    float fraction = 0.0f;  ///< of one more texel
    bool grow = false;

    MorphologyStep() = default;
    explicit MorphologyStep(const Pass& pass) {
        const float radius = pass.floatAt(0);
        const float R = std::min(std::fabs(radius), maximumMorphologyRadius);
        grow = radius > 0.0f;
        n = R >= 0.01f ? int(std::floor(R)) : -1;
        fraction = n >= 0 ? R - float(n) : 0.0f;
    }
    /// Taps read each side.
    int reach() const { return n < 0 ? 0 : fraction > 0.0f ? n + 1 : n; }

    /// One output row from tap(-reach()) ... tap(reach()); `inner` is a row of scratch.
    template <class Tap> void row(const Tap& tap, uint16_t* o, uint16_t* inner, int width) const {
        const uint16_t* centre = tap(0);
        if (n < 0 || (n == 0 && fraction <= 0.0f)) {
            std::memcpy(o, centre, size_t(width) * 2);
            return;
        }
        // The whole texels' extreme (the centre itself when there are none), then the
        // fraction of one more blended over it.
        const uint16_t* whole = centre;
        if (n > 0) {
            uint16_t* acc = fraction > 0.0f ? inner : o;
            extremeTripleLoop(acc, centre, tap(-1), tap(1), width, grow);
            for (int i = 2; i <= n; ++i) extremePairLoop(acc, tap(-i), tap(i), width, grow);
            whole = acc;
        }
        if (fraction > 0.0f) {
            extremeTripleLoop(o, whole, tap(-(n + 1)), tap(n + 1), width, grow);
            blendLoop(whole, o, width, int(std::lround(fraction * 65536.0f)));
        }
    }

    /// row() along a row whose ends repeat: the texels whose taps stay inside read the
    /// row in place; the reach() texels at each end take their clamped taps one by one.
    void alongRow(const uint16_t* in, uint16_t* o, uint16_t* inner, int width) const {
        const int r = reach();
        if (width > 2 * r) row([&](int offset) { return in + r + offset; }, o + r, inner, width - 2 * r);
        const auto at = [&](int x) { return in[std::clamp(x, 0, width - 1)]; };
        const auto extreme = [&](uint16_t a, uint16_t b) { return grow ? std::max(a, b) : std::min(a, b); };
        const int fraction16 = int(std::lround(fraction * 65536.0f));
        const auto edge = [&](int x) {
            uint16_t whole = at(x);
            for (int i = 1; i <= n; ++i) whole = extreme(whole, extreme(at(x - i), at(x + i)));
            if (n < 0 || fraction <= 0.0f) {
                o[x] = whole;
                return;
            }
            const int outer = extreme(whole, extreme(at(x - n - 1), at(x + n + 1)));
            o[x] = uint16_t(whole + ((fraction16 * (outer - int(whole)) + 32768) >> 16));
        };
        for (int x = 0; x < std::min(r, width); ++x) edge(x);
        for (int x = std::max(width - r, r); x < width; ++x) edge(x);
    }
};

enum class StageKind { source, guided, bilinear, table, morphology, blur, refine, proMatte, pointwise };

constexpr int maxStages = 24;
constexpr int maxBlurRadius = 64;

struct Stage {
    StageKind kind = StageKind::source;
    bool alongRows = true;
    int reach = 0;                  ///< rows of the stage before read each side
    const Texture* input = nullptr;  ///< source: its rows; guided: full luma; refine: picture or its luma; proMatte: guide
    bool inputIsLuma = false;        ///< refine: `input` already holds the picture's luma
    Texture* sink = nullptr;         ///< also written, for the band's own rows
    MorphologyStep morphology;
    int radius = 0;  ///< blur
    std::array<uint32_t, maxBlurRadius + 1> weights{};  ///< blur, in 1/32768
    const uint16_t* table = nullptr;
    RefineValues refine{};
    float low = 0, high = 1;  ///< proMatte
    bool lowEqualsHigh = false;
    const Pass* pass = nullptr;  ///< pointwise: the pass whose rows it computes
    bool stateful = false;       ///< pointwise: keeps state at its own rows
    std::array<const Texture*, 3> reads{};  ///< other textures it reads from memory
    int ringRows = 1;  ///< output rows kept
};

struct Chain {
    std::array<Stage, maxStages> stages;
    int count = 0;
    size_t passes = 0;  ///< passes the stages run, and the ones run ahead of them
    std::array<const Pass*, 8> hoisted{};  ///< passes among them run ahead of the chain
    int hoistedCount = 0;
    int width = 0, height = 0;
    // Guided head: coefficient planes at the low size and the output rows' sampling.
    const float* meanA = nullptr;
    const float* meanB = nullptr;
    int lowWidth = 0, lowHeight = 0;
    float lowScaleY = 0;
    // proMatte: the guide's sampling.
    float guideScaleY = 0;
};

// Where a bilinear sample at output texel centre i reads along one axis of `inSize`
// texels: the two texels (edges clamped) and the weight of the second.
struct AxisSample {
    int i0, i1;
    float t;
};
AxisSample axisSample(int i, int inSize, float scale) {
    const float s = (i + 0.5f) * scale - 0.5f;
    const float floor = std::floor(s);
    const int i0 = int(floor);
    return {std::clamp(i0, 0, inSize - 1), std::clamp(i0 + 1, 0, inSize - 1), s - floor};
}

// Per-column source index and weight of a bilinear sample at texel centres.
void columnTable(std::vector<int>& index, std::vector<float>& weight, int outWidth, int inWidth, float scale) {
    index.resize(size_t(outWidth) * 2);
    weight.resize(size_t(outWidth));
    for (int x = 0; x < outWidth; ++x) {
        const AxisSample c = axisSample(x, inWidth, scale);
        index[size_t(x) * 2] = c.i0;
        index[size_t(x) * 2 + 1] = c.i1;
        weight[size_t(x)] = c.t;
    }
}

// A row with `pad` clamped (or mirrored) texels on each side, into `buffer`.
const uint16_t* paddedRow(uint16_t* buffer, const uint16_t* row, int n, int pad, bool mirrored) {
    for (int i = 0; i < pad; ++i) {
        buffer[i] = mirrored ? row[mirror(i - pad, n)] : row[0];
        buffer[pad + n + i] = mirrored ? row[mirror(n + i, n)] : row[n - 1];
    }
    std::memcpy(buffer + pad, row, size_t(n) * 2);
    return buffer + pad;
}

// One band's pull through the chain: row(k, y) is stage k's output row y, computed on
// first request; each stage keeps its last ringRows rows.
class BandRun {
public:
    BandRun(const Chain& chain, Scratch& s, int first, int end) : m_chain(chain), m_scratch(s), m_first(first), m_end(end) {
        const int w = chain.width;
        size_t words = 0;
        for (int k = 0; k < chain.count; ++k) words += size_t(chain.stages[size_t(k)].ringRows) * w;
        // Scratch rows: a padded row, an inner row, three luma rows, the refinement's
        // and the guide's two rows' chunk flags.
        const int pad = maxBlurRadius + int(maximumMorphologyRadius) + 2;
        words += size_t(w + 2 * pad) + size_t(w) * 4 + 3 * size_t(w / flagChunk + 1);
        t_words.resize(words);
        t_floats.resize(size_t(w) * 9);
        t_sums.resize(size_t(w));
        uint16_t* next = t_words.data();
        // Stage k computes from max(0, first - reach of every later stage) on.
        int later = 0;
        for (int k = chain.count - 1; k >= 0; --k) {
            Ring& r = m_rings[size_t(k)];
            r.rows = chain.stages[size_t(k)].ringRows;
            r.base = next;
            r.next = std::max(0, first - later);
            next += size_t(r.rows) * w;
            later += chain.stages[size_t(k)].reach;
        }
        m_padded = next;
        m_inner = m_padded + size_t(w + 2 * pad);
        m_luma = m_inner + w;
        m_partial = m_luma + size_t(w) * 3;
        m_guidePlain[0] = m_partial + (w / flagChunk + 1);
        m_guidePlain[1] = m_guidePlain[0] + (w / flagChunk + 1);
        m_acc = t_sums.data();
        m_spread = t_floats.data() + w;
    }

    const uint16_t* row(int k, int y) {
        const Stage& stage = m_chain.stages[size_t(k)];
        if (stage.kind == StageKind::source) return stage.input->rowAs<uint16_t>(y);
        Ring& r = m_rings[size_t(k)];
        // The last stage computes the band's own rows only and nothing reads them after it:
        // they go straight into its output.
        Texture* direct = k == m_chain.count - 1 ? stage.sink : nullptr;
        while (r.next <= y) {
            uint16_t* out = direct ? direct->rowAs<uint16_t>(r.next) : r.slot(r.next, m_chain.width);
            compute(k, r.next, out);
            if (!direct && stage.sink && r.next >= m_first && r.next < m_end)
                std::memcpy(stage.sink->row(r.next), out, size_t(m_chain.width) * 2);
            ++r.next;
        }
        return direct ? direct->rowAs<uint16_t>(y) : r.slot(y, m_chain.width);
    }

private:
    struct Ring {
        int next = 0, rows = 1;
        uint16_t* base = nullptr;
        uint16_t* slot(int y, int width) const { return base + size_t(y & (rows - 1)) * width; }
    };

    void compute(int k, int y, uint16_t* out) {
        const Stage& stage = m_chain.stages[size_t(k)];
        const int w = m_chain.width, h = m_chain.height;
        switch (stage.kind) {
        case StageKind::source: break;
        case StageKind::guided: {
            const AxisSample r = axisSample(y, m_chain.lowHeight, m_chain.lowScaleY);
            const float* top = spread(r.i0, m_chain.meanA, m_chain.meanB, m_scratch.columnIndex, m_scratch.columnWeight);
            const float* bottom = spread(r.i1, m_chain.meanA, m_chain.meanB, m_scratch.columnIndex, m_scratch.columnWeight);
            guidedLoop(top, top + w, bottom, bottom + w, r.t, stage.input->rowAs<uint16_t>(y), out, w);
            break;
        }
        case StageKind::bilinear: {
            const Texture& mask = *stage.input;
            const AxisSample r = axisSample(y, mask.height(), m_chain.lowScaleY);
            bilinearLoop(mask.row(r.i0), mask.row(r.i1), r.t, m_scratch.columnIndex.data(),
                         m_scratch.columnWeight.data(), out, w);
            break;
        }
        case StageKind::table: {
            const uint16_t* in = row(k - 1, y);
            for (int x = 0; x < w; ++x) out[x] = stage.table[in[x]];
            break;
        }
        case StageKind::morphology:
            if (stage.alongRows) {
                stage.morphology.alongRow(row(k - 1, y), out, m_inner, w);
            } else {
                const uint16_t** taps = gather(k, y, [h](int j) { return std::clamp(j, 0, h - 1); });
                stage.morphology.row([&](int offset) { return taps[offset]; }, out, m_inner, w);
            }
            break;
        case StageKind::blur: {
            const uint16_t* padded = nullptr;
            const uint16_t** taps = nullptr;
            if (stage.alongRows) padded = paddedRow(m_padded, row(k - 1, y), w, stage.radius, true);
            else taps = gather(k, y, [h](int j) { return mirror(j, h); });
            auto tap = [&](int i) { return padded ? padded + i : taps[i]; };
            blurStartLoop(m_acc, tap(0), stage.weights[0], w);
            for (int i = 1; i <= stage.radius; ++i) blurAddLoop(m_acc, tap(-i), tap(i), stage.weights[size_t(i)], w);
            toWordsLoop(m_acc, out, w);
            break;
        }
        case StageKind::refine: {
            const uint16_t* a = row(k - 1, y);
            const uint16_t* above = lumaRow(stage, y - 1);
            const uint16_t* here = lumaRow(stage, y);
            const uint16_t* below = lumaRow(stage, y + 1);
            // Only partial alpha changes, so the row is copied and then the chunks with
            // partial texels refined; the first and last texels repeat at the edges, the
            // rest vectorise.
            std::memcpy(out, a, size_t(w) * 2);
            partialChunksLoop(a, m_partial, w);
            for (int x0 = 0; x0 < w; x0 += flagChunk) {
                if (!m_partial[x0 / flagChunk]) continue;
                const int x1 = std::min(w, x0 + flagChunk);
                const int first = std::max(x0, 1), end = std::min(x1, w - 1);
                if (first < end) refineLoop(a, above, here, below, out, first, end, stage.refine);
                for (int x : {x0, x1 - 1}) {
                    if (x != 0 && x != w - 1) continue;
                    const uint16_t around[3] = {here[std::max(x - 1, 0)], here[x], here[std::min(x + 1, w - 1)]};
                    refineRow(a + x, above + x, around + 1, below + x, out + x, 0, 1, stage.refine);
                }
            }
            break;
        }
        case StageKind::pointwise: pointwiseRow(*stage.pass, y, row(k - 1, y), out); break;
        case StageKind::proMatte: {
            const Texture& guide = *stage.input;
            const AxisSample r = axisSample(y, guide.height(), m_chain.guideScaleY);
            const float* top = guideSpread(guide, r.i0);
            const float* bottom = guideSpread(guide, r.i1);
            const uint16_t* in = row(k - 1, y);
            if (stage.lowEqualsHigh) {
                for (int x = 0; x < w; ++x) {
                    const float keep = top[x] * (1 - r.t) + bottom[x] * r.t;
                    const float solidDensity = top[w + x] * (1 - r.t) + bottom[w + x] * r.t;
                    const float base = ramp(in[x] * wordUnit, stage.low, stage.high);
                    out[x] = toWord(std::min(std::max(base, solidDensity), std::max(keep, solidDensity)));
                }
                break;
            }
            // Runs of chunks where both guide rows keep everything and make nothing solid
            // take the ramp alone.
            const float scale = 1.0f / (stage.high - stage.low);
            const uint16_t* plainTop = m_guidePlain[r.i0 & 1];
            const uint16_t* plainBottom = m_guidePlain[r.i1 & 1];
            for (int c = 0, chunks = (w + flagChunk - 1) / flagChunk; c < chunks;) {
                const bool plain = plainTop[c] && plainBottom[c];
                int end = c + 1;
                while (end < chunks && (plainTop[end] && plainBottom[end]) == plain) ++end;
                const int x0 = c * flagChunk, n = std::min(w, end * flagChunk) - x0;
                if (plain) rampLoop(in + x0, out + x0, n, stage.low, scale);
                else
                    guideMatteLoop(top + x0, top + w + x0, bottom + x0, bottom + w + x0, r.t, in + x0, out + x0, n,
                                   stage.low, scale);
                c = end;
            }
            break;
        }
        }
    }

    // Stage k-1's rows y - reach ... y + reach (placed by `place`), indexed by offset. The
    // highest is requested first, so that no later request computes (and so reuses the
    // scratch rows) while the taps are in use.
    template <class Place> const uint16_t** gather(int k, int y, const Place& place) {
        const int reach = m_chain.stages[size_t(k)].reach;
        int highest = 0;
        for (int i = -reach; i <= reach; ++i) highest = std::max(highest, place(y + i));
        row(k - 1, highest);
        for (int i = -reach; i <= reach; ++i) m_taps[size_t(i + reach)] = row(k - 1, place(y + i));
        return m_taps.data() + reach;
    }

    // The guided coefficients of a low row spread along the output row (A then B), kept
    // by row parity: an output row mixes two neighbouring low rows.
    const float* spread(int lowRow, const float* a, const float* b, const std::vector<int>& index,
                        const std::vector<float>& weight) {
        const int slot = lowRow & 1;
        float* rows = m_spread + size_t(slot) * 2 * m_chain.width;
        if (m_spreadHeld[slot] != lowRow) {
            spreadPlaneRow(m_scratch, a + size_t(lowRow) * m_chain.lowWidth, index.data(), weight.data(), rows,
                           m_chain.width);
            spreadPlaneRow(m_scratch, b + size_t(lowRow) * m_chain.lowWidth, index.data(), weight.data(),
                           rows + m_chain.width, m_chain.width);
            m_spreadHeld[slot] = lowRow;
        }
        return rows;
    }

    // The guide's keep and solid values of a guide row spread along the output row, and
    // which chunks of it read only texels that keep everything (255) and make nothing
    // solid (0).
    const float* guideSpread(const Texture& guide, int guideRow) {
        const int slot = guideRow & 1;
        const int w = m_chain.width;
        float* rows = m_spread + size_t(4 + 2 * slot) * w;
        if (m_guideHeld[slot] != guideRow) {
            const uint8_t* g = guide.row(guideRow);
            uint16_t* plain = m_guidePlain[slot];
            for (int x = 0; x < w; ++x) {
                const int i0 = m_scratch.guideColumnIndex[size_t(x) * 2], i1 = m_scratch.guideColumnIndex[size_t(x) * 2 + 1];
                const float tx = m_scratch.guideColumnWeight[size_t(x)];
                rows[x] = g[2 * i0] * byteUnit * (1 - tx) + g[2 * i1] * byteUnit * tx;
                rows[w + x] = g[2 * i0 + 1] * byteUnit * (1 - tx) + g[2 * i1 + 1] * byteUnit * tx;
                const bool keepsAll = (g[2 * i0] & g[2 * i1]) == 255 && (g[2 * i0 + 1] | g[2 * i1 + 1]) == 0;
                if (x % flagChunk == 0) plain[x / flagChunk] = 1;
                if (!keepsAll) plain[x / flagChunk] = 0;
            }
            m_guideHeld[slot] = guideRow;
        }
        return rows;
    }

    // The picture's luma of row y (clamped), kept for the next rows.
    const uint16_t* lumaRow(const Stage& stage, int y) {
        y = std::clamp(y, 0, m_chain.height - 1);
        if (stage.inputIsLuma) return stage.input->rowAs<uint16_t>(y);
        const int slot = y % 3;
        uint16_t* row = m_luma + size_t(slot) * m_chain.width;
        if (m_lumaHeld[slot] != y) {
            pictureLumaRow(stage.input->row(y), row, m_chain.width);
            m_lumaHeld[slot] = y;
        }
        return row;
    }

    static thread_local std::vector<uint16_t> t_words;
    static thread_local std::vector<float> t_floats;
    static thread_local std::vector<uint32_t> t_sums;

    const Chain& m_chain;
    Scratch& m_scratch;
    const int m_first, m_end;
    std::array<Ring, maxStages> m_rings;
    std::array<const uint16_t*, 2 * maxBlurRadius + 1> m_taps{};
    uint16_t *m_padded = nullptr, *m_inner = nullptr, *m_luma = nullptr, *m_partial = nullptr;
    uint32_t* m_acc = nullptr;
    float* m_spread = nullptr;
    int m_spreadHeld[2] = {-1, -1};
    int m_guideHeld[2] = {-1, -1};
    uint16_t* m_guidePlain[2] = {nullptr, nullptr};  ///< per chunk, by guide row parity
    int m_lumaHeld[3] = {-1, -1, -1};
};

thread_local std::vector<uint16_t> BandRun::t_words;
thread_local std::vector<float> BandRun::t_floats;
thread_local std::vector<uint32_t> BandRun::t_sums;


// ---- Tables of the pointwise passes ----

const uint16_t* levelsTable(const Pass& pass, Scratch& s) {
    const Float4 key{pass.floatAt(0), pass.floatAt(1), pass.floatAt(2, 1.0f), 0};
    if (s.levelsTable.empty() || !(key == s.levelsKey)) {
        s.levelsTable.resize(65536);
        for (int i = 0; i < 65536; ++i) s.levelsTable[size_t(i)] = toWord(levels(i * wordUnit, key.x, key.y, key.z));
        s.levelsKey = key;
    }
    return s.levelsTable.data();
}

const uint16_t* solidTable(Scratch& s) {
    if (s.solidTable.empty()) {
        s.solidTable.resize(65536);
        for (int i = 0; i < 65536; ++i) s.solidTable[size_t(i)] = toWord(solid(i * wordUnit));
    }
    return s.solidTable.data();
}

// The table of `first` then `second`, kept while neither changes (the levels table
// changes with its values only).
const uint16_t* fusedTable(const uint16_t* first, const uint16_t* second, Scratch& s) {
    if (s.fusedTable.empty() || s.fusedFirst != first || s.fusedSecond != second || !(s.fusedLevelsKey == s.levelsKey)) {
        s.fusedTable.resize(65536);
        for (int i = 0; i < 65536; ++i) s.fusedTable[size_t(i)] = second[first[i]];
        s.fusedFirst = first;
        s.fusedSecond = second;
        s.fusedLevelsKey = s.levelsKey;
    }
    return s.fusedTable.data();
}

// ---- Planning ----

bool sameResource(const TextureRef& a, const TextureRef& b) {
    if (!a || !b) return false;
    return a == b || (a->buffer() && a->buffer() == b->buffer());
}

bool coversGrid(const Pass& pass, const TextureRef& out) {
    return out && pass.gridWidth == out->width() && pass.gridHeight == out->height();
}

// Whether a pass in [next, end) reads `texture` before one overwrites all of it; a texture
// nothing overwrites is kept past the frame, so it counts as read.
bool readLater(const TextureRef& texture, const Pass* next, const Pass* end) {
    for (const Pass* p = next; p != end; ++p) {
        bool writes = false;
        for (const auto& binding : p->textures) {
            if (!sameResource(binding.texture, texture)) continue;
            if (binding.access != Access::write) return true;
            writes = true;
        }
        if (writes && coversGrid(*p, texture)) return false;
    }
    return true;
}

bool writtenBetween(const TextureRef& texture, const Pass* first, const Pass* end) {
    for (const Pass* p = first; p != end; ++p)
        for (const auto& binding : p->textures)
            if (binding.access != Access::read && sameResource(binding.texture, texture)) return true;
    return false;
}

// The luma of `picture` an earlier extractLuma of this frame wrote and nothing changed
// since, or null.
const Texture* lumaOf(const TextureRef& picture, const Pass* begin, const Pass* at) {
    for (const Pass* p = at; p != begin;) {
        --p;
        if (!isCompute(*p, Kernel::extractLuma)) continue;
        const auto& luma = p->texture(1);
        if (!sameResource(p->texture(0), picture) || !isWord(luma) || !sameSize(luma, picture) || !coversGrid(*p, luma))
            continue;
        if (writtenBetween(luma, p + 1, at) || writtenBetween(picture, p + 1, at)) return nullptr;
        return luma.get();
    }
    return nullptr;
}

struct Planned {
    TextureRef input;   ///< the alpha the stage reads
    TextureRef output;  ///< the alpha it writes
};

// The stage that runs `pass`, or false when the pass has no chain stage. `at` is the
// pass's place in [begin, ...), for what earlier passes left.
bool stageOf(const Pass* begin, const Pass* at, Scratch& s, Stage& stage, Planned& planned) {
    const Pass& pass = *at;
    if (pass.type != Pass::Type::compute) return false;
    stage = Stage{};
    auto wordPair = [&](int in, int out) {
        planned = {pass.texture(in), pass.texture(out)};
        return isWord(planned.input) && isWord(planned.output) && sameSize(planned.input, planned.output) &&
               coversGrid(pass, planned.output);
    };
    switch (pass.kernel) {
    case Kernel::matteLevels:
    case Kernel::solidify:
        stage.kind = StageKind::table;
        stage.table = pass.kernel == Kernel::solidify ? solidTable(s) : levelsTable(pass, s);
        return wordPair(0, 1);
    case Kernel::morphologyStep:
        // A radius that changes with motion is the reference's.
        if (pass.floatAt(2) != 0.0f && pass.texture(2)) return false;
        stage.kind = StageKind::morphology;
        stage.morphology = MorphologyStep(pass);
        stage.alongRows = pass.intAt(1) == 1;
        stage.reach = stage.alongRows ? 0 : stage.morphology.reach();
        return wordPair(0, 1);
    case Kernel::separableBlur: {
        const float sigma = pass.floatAt(0);
        stage.alongRows = pass.intAt(1) == 1;
        if (!(sigma > minimumBlurSigma)) {
            stage.kind = StageKind::morphology;  // a copy
            return wordPair(0, 1);
        }
        stage.kind = StageKind::blur;
        stage.radius = blurRadius(sigma);
        if (stage.radius > maxBlurRadius) return false;
        std::array<float, maxBlurRadius + 1> weights;
        blurWeights(sigma, stage.radius, weights.data());
        fixedBlurWeights(weights.data(), stage.radius, stage.weights.data());
        stage.reach = stage.alongRows ? 0 : stage.radius;
        return wordPair(0, 1);
    }
    case Kernel::refineMatteEdges: {
        const auto& picture = pass.texture(0);
        if (!isPicture(picture) || !wordPair(1, 2) || !sameSize(picture, planned.output)) return false;
        const Float4 v = pass.float4At(0, {0, 1, 0, 0});
        // The row loop clamps with min and max, which keep a NaN that clamp01 would not.
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.w)) return false;
        stage.kind = StageKind::refine;
        stage.refine = {v.y, (v.z - 0.5f) * 0.2f, clamp01(v.x), v.w};
        const Texture* luma = lumaOf(picture, begin, at);
        stage.input = luma ? luma : picture.get();
        stage.inputIsLuma = luma != nullptr;
        return true;
    }
    case Kernel::proMatte: {
        const auto& guide = pass.texture(1);
        if (!guide || guide->storage() != TexelStorage::u8x2 || !wordPair(0, 2)) return false;
        stage.kind = StageKind::proMatte;
        stage.input = guide.get();
        stage.low = pass.floatAt(0);
        stage.high = pass.floatAt(1, 1.0f);
        stage.lowEqualsHigh = stage.high - stage.low < 1e-4f;
        return true;
    }
    case Kernel::motionHarden:
    case Kernel::temporalStabilise:
    case Kernel::temporalMedian:
    case Kernel::temporalPersistence: {
        if (!pointwiseFits(pass)) return false;
        const int outSlot = pass.kernel == Kernel::temporalMedian ? 3 : 2;
        stage.kind = StageKind::pointwise;
        stage.pass = &pass;
        stage.stateful = pass.kernel != Kernel::motionHarden;
        planned = {pass.texture(0), pass.texture(outSlot)};
        size_t reads = 0;
        for (const auto& binding : pass.textures)
            if (binding.index != 0 && binding.index != outSlot && binding.texture && reads < stage.reads.size())
                stage.reads[reads++] = binding.texture.get();
        return true;
    }
    default: return false;
    }
}

// Textures the chain's bands read from memory (not from the stages' rows).
bool readFromMemory(const Chain& chain, const Pass& head, const TextureRef& texture) {
    for (int k = 0; k < chain.count; ++k) {
        const Stage& stage = chain.stages[size_t(k)];
        auto same = [&](const Texture* t) { return t && (t == texture.get() || (t->buffer() && t->buffer() == texture->buffer())); };
        if (same(stage.input)) return true;
        for (const Texture* t : stage.reads)
            if (same(t)) return true;
    }
    if (chain.stages[0].kind == StageKind::guided)
        return sameResource(head.texture(0), texture) || sameResource(head.texture(1), texture);
    return false;
}

// Plans the longest chain from `first` that stops before `limit` passes; returns how many
// passes it runs (0: none).
size_t plan(const Pass* begin, const Pass* first, const Pass* end, size_t limit, Scratch& s, Chain& chain) {
    chain.count = 0;
    chain.passes = 0;
    std::array<TextureRef, maxStages> outputs;
    TextureRef current;
    size_t used = 0;
    // The upsamplers start a chain: they read the mask (and luma), not an alpha.
    if (isCompute(*first, Kernel::jointBilateralUpsample)) {
        if (!guidedFits(*first)) return 0;
        Stage& head = chain.stages[0];
        head = Stage{};
        head.kind = StageKind::guided;
        head.input = first->texture(2).get();
        current = outputs[0] = first->texture(3);
        chain.count = 1;
        used = 1;
    } else if (isCompute(*first, Kernel::bilinearUpsample)) {
        const auto& mask = first->texture(0);
        const auto& out = first->texture(1);
        if (!mask || mask->storage() != TexelStorage::u8x1 || !isWord(out) || !coversGrid(*first, out)) return 0;
        Stage& head = chain.stages[0];
        head = Stage{};
        head.kind = StageKind::bilinear;
        head.input = mask.get();
        current = outputs[0] = out;
        chain.count = 1;
        used = 1;
    }
    int refines = 0, guides = 0, levels = 0;
    bool stateful = false;
    std::array<int, maxStages> members{};  // the chain's passes, by index in the frame
    int memberCount = 0;
    if (used) members[size_t(memberCount++)] = int(first - begin);
    chain.hoistedCount = 0;
    size_t hoisted = 0;  // passes before the next stage that can run ahead of the chain
    auto independent = [&](const Pass& pass) {
        for (int dependency : pass.dependencies)
            for (int m = 0; m < memberCount; ++m)
                if (members[size_t(m)] == dependency) return false;
        return true;
    };
    for (const Pass* p = first + used + hoisted; p != end && used + hoisted < limit && chain.count + 1 < maxStages; ++p) {
        Stage stage;
        Planned planned;
        bool joins = stageOf(begin, p, s, stage, planned);
        if (joins) {
            refines += stage.kind == StageKind::refine;
            guides += stage.kind == StageKind::proMatte;
            levels += stage.kind == StageKind::table && p->kernel == Kernel::matteLevels;
            // Scratch rows and tables are single; kept state is written at a band's own
            // rows only, so nothing after it may read rows around its own.
            joins = refines <= 1 && guides <= 1 && levels <= 1 && !(stateful && stage.reach > 0) &&
                    (chain.count == 0 || planned.input == current);
        }
        if (!joins) {
            // A pass of other textures can run ahead of the chain, once the chain has begun.
            if (memberCount == 0 || size_t(chain.hoistedCount) + hoisted >= chain.hoisted.size() || !independent(*p)) break;
            ++hoisted;
            continue;
        }
        for (size_t h = 0; h < hoisted; ++h) chain.hoisted[size_t(chain.hoistedCount++)] = p - hoisted + h;
        used += hoisted;
        hoisted = 0;
        if (chain.count == 0) {
            Stage& source = chain.stages[0];
            source = Stage{};
            source.input = planned.input.get();
            current = planned.input;
            chain.count = 1;
        }
        stateful = stateful || stage.stateful;
        members[size_t(memberCount++)] = int(p - begin);
        outputs[size_t(chain.count)] = planned.output;
        chain.stages[size_t(chain.count++)] = stage;
        current = planned.output;
        ++used;
    }
    chain.passes = used;
    if (used == 0) return 0;
    chain.width = current->width();
    chain.height = current->height();
    // A texture several stages write ends with the last one's rows; the others' are never
    // seen. The band sweep may not write what a band reads from memory around its rows.
    // The source stage stands for a texture the chain only reads; an upsampler head's
    // output is a stage's like any other.
    const int firstWriter = chain.stages[0].kind == StageKind::source ? 1 : 0;
    for (int k = chain.count - 1; k >= firstWriter; --k) {
        Stage& stage = chain.stages[size_t(k)];
        bool later = false;
        for (int m = k + 1; m < chain.count; ++m) later = later || sameResource(outputs[size_t(m)], outputs[size_t(k)]);
        const bool last = k == chain.count - 1;
        stage.sink = !later && (last || readLater(outputs[size_t(k)], first + used, end)) ? outputs[size_t(k)].get() : nullptr;
        if (stage.sink && readFromMemory(chain, *first, outputs[size_t(k)])) return 0;
    }
    // Two tables in a row whose first output nobody sees are one lookup (once a chain: the
    // fused table is single).
    for (int k = 1; k + 1 < chain.count; ++k) {
        Stage& stage = chain.stages[size_t(k)];
        const Stage& next = chain.stages[size_t(k + 1)];
        if (stage.kind != StageKind::table || next.kind != StageKind::table || stage.sink) continue;
        stage.table = fusedTable(stage.table, next.table, s);
        stage.sink = next.sink;
        std::move(chain.stages.begin() + k + 2, chain.stages.begin() + chain.count, chain.stages.begin() + k + 1);
        --chain.count;
        break;
    }
    // Rings hold a power of two of rows, so that a row's place is a mask of its number.
    for (int k = 0; k < chain.count; ++k) {
        const int rows = k + 1 < chain.count ? 2 * chain.stages[size_t(k + 1)].reach + 1 : 1;
        int& ring = chain.stages[size_t(k)].ringRows;
        for (ring = 1; ring < rows;) ring *= 2;
    }
    return used;
}

size_t runChain(const Pass* begin, const Pass* first, const Pass* end, Scratch& s,
                const std::function<void(const Pass&)>* runAlone) {
    Chain chain;
    size_t limit = size_t(end - first), used = 0;
    // Where a whole chain cannot be swept (it would write what it reads), a shorter one may.
    while ((used = plan(begin, first, end, limit, s, chain)) == 0) {
        if (chain.passes <= 1) return 0;
        limit = chain.passes - 1;
    }
    if (chain.hoistedCount > 0 && !runAlone) return 0;
    for (int h = 0; h < chain.hoistedCount; ++h) (*runAlone)(*chain.hoisted[size_t(h)]);
    if (chain.stages[0].kind == StageKind::guided) {
        const GuidedPlanes planes = guidedPlanes(*first, s);
        columnTable(s.columnIndex, s.columnWeight, chain.width, planes.width, float(planes.width) / chain.width);
        prepareSpread(s, s.columnIndex, chain.width);
        chain.meanA = planes.meanA;
        chain.meanB = planes.meanB;
        chain.lowWidth = planes.width;
        chain.lowHeight = planes.height;
        chain.lowScaleY = float(planes.height) / chain.height;
    } else if (chain.stages[0].kind == StageKind::bilinear) {
        const Texture& mask = *chain.stages[0].input;
        columnTable(s.columnIndex, s.columnWeight, chain.width, mask.width(), float(mask.width()) / chain.width);
        chain.lowScaleY = float(mask.height()) / chain.height;
    }
    for (int k = 0; k < chain.count; ++k) {
        const Stage& stage = chain.stages[size_t(k)];
        if (stage.kind != StageKind::proMatte) continue;
        columnTable(s.guideColumnIndex, s.guideColumnWeight, chain.width, stage.input->width(),
                    float(stage.input->width()) / chain.width);
        chain.guideScaleY = float(stage.input->height()) / chain.height;
    }
    bands(s, chain.height, [&](int top, int bottom) {
        BandRun run(chain, s, top, bottom);
        for (int y = top; y < bottom; ++y) run.row(chain.count - 1, y);
    });
    return used;
}

bool runOne(const Pass& pass, Scratch& s) { return runChain(&pass, &pass, &pass + 1, s, nullptr) == 1; }

}  // namespace

size_t alphaChain(const std::vector<Pass>& passes, size_t index, Scratch& s,
                  const std::function<void(const Pass&)>& runAlone) {
    return runChain(passes.data(), passes.data() + index, passes.data() + passes.size(), s, &runAlone);
}

bool guidedUpsample(const Pass& pass, Scratch& s) { return runOne(pass, s); }
bool bilinearUpsample(const Pass& pass, Scratch& s) { return runOne(pass, s); }
bool matteLevels(const Pass& pass, Scratch& s) { return runOne(pass, s); }
bool solidify(const Pass& pass, Scratch& s) { return runOne(pass, s); }
bool morphologyStep(const Pass& pass, Scratch& s) { return runOne(pass, s); }
bool proMatte(const Pass& pass, Scratch& s) { return runOne(pass, s); }
bool refineMatteEdges(const Pass& pass, Scratch& s) { return runOne(pass, s); }

bool separableBlur(const Pass& pass, Scratch& s) {
    if (isPicture(pass.texture(0))) return pictureBlur(pass, s);
    return runOne(pass, s);
}

}  // namespace veltrin::cpu
