#include "matte/SolidBackdropKey.h"

#include <algorithm>
#include <cmath>

#include "base/Parallel.h"

namespace veltrin {

namespace {

bool isBGRA(const PixelBuffer& buffer) {
    return buffer.format() == PixelFormat::bgra && buffer.data() != nullptr && buffer.width() > 0 &&
           buffer.height() > 0;
}

KeyColor sampleAt(const PixelBuffer& frame, int x, int y) {
    const uint8_t* pixel = frame.row(y) + 4 * size_t(x);
    return {float(pixel[2]) / 255.0f, float(pixel[1]) / 255.0f, float(pixel[0]) / 255.0f};
}

enum class SampleClass { red, green, blue, none };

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
    KeyColor mean() const { return {red / float(count), green / float(count), blue / float(count)}; }
};

template <int Primary, int Other1, int Other2>
void keyRows(const SolidBackdropKey::Table& table, const PixelBuffer& frame, PixelBuffer& mask, int firstRow,
             int endRow) {
    const int width = frame.width();
    const uint8_t* alpha = table.alpha.data() + 255;
    for (int y = firstRow; y < endRow; ++y) {
        const uint8_t* pixel = frame.row(y);
        uint8_t* out = mask.row(y);
        for (int x = 0; x < width; ++x, pixel += 4) {
            out[x] = alpha[int(pixel[Primary]) - std::max<int>(pixel[Other1], pixel[Other2])];
        }
    }
}

}  // namespace

std::vector<KeyColor> SolidBackdropKey::borderSamples(const PixelBuffer& frame) {
    std::vector<KeyColor> samples;
    if (!isBGRA(frame)) return samples;
    const int width = frame.width();
    const int height = frame.height();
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
                samples.push_back(sampleAt(frame, width - 1 - x, y));
            }
        }
    }
    return samples;
}

std::optional<KeyColor> SolidBackdropKey::pickKey(const std::vector<KeyColor>& samples) {
    if (samples.size() < minimumSamples) return std::nullopt;
    ClassSum red, green, blue;
    for (const KeyColor& sample : samples) {
        switch (classify(sample)) {
        case SampleClass::red: red.add(sample); break;
        case SampleClass::green: green.add(sample); break;
        case SampleClass::blue: blue.add(sample); break;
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
    const float spread = std::max(primary - std::max(other1, other2), 0.2f);
    const float lo = personTolerance * spread;
    const float width = std::max(spread - lo - backgroundTolerance * spread, 0.05f);
    for (int j = 0; j < int(table.alpha.size()); ++j) {
        const float d = float(j - 255) / 255.0f;
        const float m = 1.0f - (d - lo) / width;
        table.alpha[size_t(j)] = m < 0.0f ? 0 : uint8_t(std::min(m, 1.0f) * 255.0f + 0.5f);
    }
    return table;
}

bool SolidBackdropKey::apply(const Table& table, const PixelBuffer& frame, PixelBuffer& mask) {
    if (!isBGRA(frame) || mask.format() != PixelFormat::oneComponent8 || mask.data() == nullptr ||
        mask.width() != frame.width() || mask.height() != frame.height()) {
        return false;
    }
    auto rows = &keyRows<green, red, blue>;
    if (table.primary == blue) rows = &keyRows<blue, red, green>;
    else if (table.primary == red) rows = &keyRows<red, green, blue>;
    forEachBand(frame.height(), bandCount,
                [&](int firstRow, int endRow) { rows(table, frame, mask, firstRow, endRow); });
    return true;
}

}  // namespace veltrin
