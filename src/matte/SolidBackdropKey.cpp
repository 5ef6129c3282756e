/*
 * Decides whether a frame's border shows a red, green or blue backdrop, and turns frames into
 * masks for such a key. Samples go from borderSamples() through pickKey() to a key colour, and
 * table() turns that colour and two tolerances into alpha bytes. apply() then needs only a channel
 * subtraction and a lookup per pixel. The pixel loops are templates over the channel order, with a
 * plain and an AVX2 body that must keep producing identical bytes.
 */
#include "matte/SolidBackdropKey.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Parallel.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRIN_KEY_AVX2 1
#endif

namespace veltrin {

namespace {

// Null and empty buffers are ruled out too, so that borderSamples() and apply() can address rows
// after this one test.
bool isBGRA(const PixelBuffer& buffer) {
    return buffer.format() == PixelFormat::bgra && buffer.data() != nullptr && buffer.width() > 0 &&
           buffer.height() > 0;
}

KeyColor sampleAt(const PixelBuffer& frame, int x, int y) {
    const uint8_t* pixel = frame.row(y) + 4 * size_t(x);
    return {float(pixel[2]) / 255.0f, float(pixel[1]) / 255.0f, float(pixel[0]) / 255.0f};
}

enum class SampleClass { red, green, blue, none };

// Ties between channels do no harm: a tied leader has a margin of 0 and ends as none. For (0.2,
// 0.7, 0.3) green leads by 0.4 and passes; for (0.5, 0.7, 0.4) it leads by only 0.2, so the sample
// has no class.
SampleClass classify(const KeyColor& c) {
    const float d = SolidBackdropKey::dominance;
    if (c.green >= c.red && c.green >= c.blue) {
        return c.green - std::max(c.red, c.blue) >= d ? SampleClass::green : SampleClass::none;
    }
    if (c.blue >= c.red) return c.blue - std::max(c.red, c.green) >= d ? SampleClass::blue : SampleClass::none;
    return c.red - std::max(c.green, c.blue) >= d ? SampleClass::red : SampleClass::none;
}

struct ClassSum {
    size_t count = 0;
    float red = 0.0f, green = 0.0f, blue = 0.0f;

    void add(const KeyColor& c) {
        ++count;
        red += c.red;
        green += c.green;
        blue += c.blue;
    }
    // Needs at least one sample, or it divides by zero; pickKey() calls it only after the winner
    // has passed the share test.
    KeyColor mean() const { return {red / float(count), green / float(count), blue / float(count)}; }
};

// The alpha pointer must point at entry 255 of the table, not its start, because the index runs
// from -255 to 255. Green 200 against red 90 and blue 60 reads alpha[110], which is entry 365.
template <int Primary, int Other1, int Other2>
void keyPixels(const uint8_t* alpha, const uint8_t* pixel, uint8_t* out, int count) {
    for (int x = 0; x < count; ++x, pixel += 4) {
        out[x] = alpha[int(pixel[Primary]) - std::max<int>(pixel[Other1], pixel[Other2])];
    }
}

#if defined(VELTRIN_KEY_AVX2)
/// Eight pixels at a time: the channel bytes as 32-bit lanes, their difference as the index
/// of a gather from the table widened to 32 bits. Same table, so the same bytes as above.
template <int Primary, int Other1, int Other2>
__attribute__((target("avx2"))) void keyPixelsAvx2(const int32_t* alpha, const uint8_t* pixel, uint8_t* out,
                                                   int count) {
    const __m256i low = _mm256_set1_epi32(0xFF);
    // The low byte of each 32-bit lane to the first four bytes of its 128-bit half.
    const __m256i gatherBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= count; x += 8, pixel += 32) {
        const __m256i bgra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixel));
        // The shift leaves the higher channels above the wanted byte, so they are masked off
        // before comparing and subtracting.
        const __m256i primary = _mm256_and_si256(_mm256_srli_epi32(bgra, 8 * Primary), low);
        const __m256i other = _mm256_max_epi32(_mm256_and_si256(_mm256_srli_epi32(bgra, 8 * Other1), low),
                                               _mm256_and_si256(_mm256_srli_epi32(bgra, 8 * Other2), low));
        // The gather takes signed indices, so negative differences work as in the plain loop. It
        // loads four bytes per index, hence the int32_t table: on a byte table the last entries
        // would be read past the end.
        const __m256i values = _mm256_i32gather_epi32(alpha, _mm256_sub_epi32(primary, other), 4);
        const __m256i bytes = _mm256_shuffle_epi8(values, gatherBytes);
        const uint32_t first = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
        const uint32_t second = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
        std::memcpy(out + x, &first, 4);
        std::memcpy(out + x + 4, &second, 4);
    }
    _mm256_zeroupper();
    // The last count % 8 pixels go one by one, since a 32-byte load would run past the row's
    // pixels.
    for (; x < count; ++x, pixel += 4) {
        out[x] = uint8_t(alpha[int(pixel[Primary]) - std::max<int>(pixel[Other1], pixel[Other2])]);
    }
}
#endif

template <int Primary, int Other1, int Other2>
void keyRows(const SolidBackdropKey::Table& table, const int32_t* wideTable, const PixelBuffer& frame,
             PixelBuffer& mask, int firstRow, int endRow) {
    for (int y = firstRow; y < endRow; ++y) {
#if defined(VELTRIN_KEY_AVX2)
        // A non-null wide table is the sign that the processor has AVX2; apply() passes one only
        // then.
        if (wideTable) {
            keyPixelsAvx2<Primary, Other1, Other2>(wideTable + 255, frame.row(y), mask.row(y), frame.width());
            continue;
        }
#endif
        keyPixels<Primary, Other1, Other2>(table.alpha.data() + 255, frame.row(y), mask.row(y), frame.width());
    }
}

}  // namespace

std::vector<KeyColor> SolidBackdropKey::borderSamples(const PixelBuffer& frame) {
    std::vector<KeyColor> samples;
    if (!isBGRA(frame)) return samples;
    const int width = frame.width();
    const int height = frame.height();
    // At 1920 × 1080 the band is 67 rows, each strip 80 columns and the sampled height 756. That
    // gives 9 × 80 samples on top and 29 × 10 × 2 at the sides, 1300 in all.
    const int band = height >= 64 ? height / 16 : 4;
    int strip = 4;
    if (height >= 64) strip = width >= 96 ? width / 24 : 4;
    else if (width / 24 >= 5) strip = width / 24;
    const int sampledHeight = 7 * height / 10;

    // Rows and columns are fixed offsets, so a frame only a few pixels across would put
    // them outside; such positions are skipped rather than read.
    for (int y = 2; y < band && y < height; y += 8) {
        for (int x = 2; x < width - 2; x += 24) samples.push_back(sampleAt(frame, x, y));
    }
    if (band < sampledHeight) {
        for (int y = band; y < sampledHeight; y += 24) {
            for (int x = 2; x < strip && x < width; x += 8) {
                samples.push_back(sampleAt(frame, x, y));
                // The mirror column cannot be negative because x < width. In a frame five pixels
                // wide it is the same pixel as x = 2, which then counts twice.
                samples.push_back(sampleAt(frame, width - 1 - x, y));
            }
        }
    }
    return samples;
}

std::optional<KeyColor> SolidBackdropKey::pickKey(const std::vector<KeyColor>& samples) {
    // With 21 samples or more, the 40 % test below requires at least nine in the winning class, so
    // its mean is always defined.
    if (samples.size() < minimumSamples) return std::nullopt;
    ClassSum red, green, blue;
    for (const KeyColor& sample : samples) {
        switch (classify(sample)) {
        case SampleClass::red: red.add(sample); break;
        case SampleClass::green: green.add(sample); break;
        case SampleClass::blue: blue.add(sample); break;
        // Unclassed samples still count in the total, and so against the winner's share.
        case SampleClass::none: break;
        }
    }
    // Ties go to red, then green.
    const ClassSum* winner = green.count > red.count ? &green : &red;
    if (blue.count > winner->count) winner = &blue;
    const size_t total = samples.size();
    if (winner->count * 10 < total * 4) return std::nullopt;

    const KeyColor mean = winner->mean();
    size_t close = 0;
    // Closeness is tested over all samples, not just the winner's. A class made of widely
    // differing shades can pass the share test and still fail here, because few samples lie near
    // its mean.
    for (const KeyColor& sample : samples) {
        const float dr = sample.red - mean.red, dg = sample.green - mean.green, db = sample.blue - mean.blue;
        if (std::sqrt(dr * dr + dg * dg + db * db) < closeness) ++close;
    }
    if (close * 10 < total * 4) return std::nullopt;
    return mean;
}

std::optional<KeyColor> SolidBackdropKey::detect(const PixelBuffer& frame) {
    return pickKey(borderSamples(frame));
}

SolidBackdropKey::Table SolidBackdropKey::table(KeyColor key, float personTolerance, float backgroundTolerance) {
    Table table;
    float primary = key.green, other1 = key.red, other2 = key.blue;
    if (key.green >= key.red && key.green >= key.blue) {
        table.primary = green, table.other1 = red, table.other2 = blue;
    } else if (key.blue >= key.red) {
        table.primary = blue, table.other1 = red, table.other2 = green;
        primary = key.blue, other1 = key.red, other2 = key.green;
    } else {
        table.primary = red, table.other1 = green, table.other2 = blue;
        primary = key.red, other1 = key.green, other2 = key.blue;
    }
    // The floor keeps the ramp usable for a weak or grey key, whose spread would be near 0. For
    // key (0.1, 0.8, 0.2) with tolerances 0.1 and 0.2, spread is 0.6, lo 0.06 and width 0.42, so
    // alpha reaches 0 at d = 0.48.
    const float spread = std::max(primary - std::max(other1, other2), 0.2f);
    const float lo = personTolerance * spread;
    // Tolerances adding up to 1 or more would make the width zero or negative; the floor prevents
    // that division and an inverted ramp.
    const float width = std::max(spread - lo - backgroundTolerance * spread, 0.05f);
    for (int j = 0; j < int(table.alpha.size()); ++j) {
        const float d = float(j - 255) / 255.0f;
        const float m = 1.0f - (d - lo) / width;
        // Negative values are caught before the cast, as converting an out-of-range float to
        // uint8_t is undefined. Adding 0.5 rounds to nearest: m = 0.5 gives 128.
        table.alpha[size_t(j)] = m < 0.0f ? 0 : uint8_t(std::min(m, 1.0f) * 255.0f + 0.5f);
    }
    return table;
}

SolidBackdropKey::Lanes SolidBackdropKey::widestLanes() {
#if defined(VELTRIN_KEY_AVX2)
    static const Lanes widest = __builtin_cpu_supports("avx2") ? Lanes::eight : Lanes::one;
    return widest;
#else
    return Lanes::one;
#endif
}

bool SolidBackdropKey::apply(const Table& table, const PixelBuffer& frame, PixelBuffer& mask, Lanes lanes) {
    if (!isBGRA(frame) || mask.format() != PixelFormat::oneComponent8 || mask.data() == nullptr ||
        mask.width() != frame.width() || mask.height() != frame.height()) {
        return false;
    }
    std::array<int32_t, 511> wide{};
    std::copy(table.alpha.begin(), table.alpha.end(), wide.begin());
    // Asking for eight lanes on a processor without AVX2 falls back to the plain body.
    const int32_t* wideTable = std::min(lanes, widestLanes()) == Lanes::eight ? wide.data() : nullptr;
    // One instantiation per key channel keeps the byte offsets constant inside the pixel loops.
    auto rows = &keyRows<green, red, blue>;
    if (table.primary == blue) rows = &keyRows<blue, red, green>;
    else if (table.primary == red) rows = &keyRows<red, green, blue>;
    const int height = frame.height();
    // Never more chunks than rows, so no chunk is empty.
    const int chunks = std::min(height, rowChunks);
    parallelFor(chunks, [&](int chunk) {
        // Each chunk ends where the next begins, so no two write the same row: 1080 rows in 48
        // chunks start 0–22, 22–45. The lambda borrows the local tables by reference, so all
        // chunks must finish before apply() returns.
        rows(table, wideTable, frame, mask, chunk * height / chunks, (chunk + 1) * height / chunks);
    });
    return true;
}

}  // namespace veltrin
