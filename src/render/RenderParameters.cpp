/*
 * Turns channel settings and environment variables into checked numbers for rendering.
 * RenderParameters::from builds its value through assign, which copies the settings first and then
 * mends the copy, so the caller's settings stay as they were. The capture colour correction is
 * separate: it composes 3x3 matrices in double and narrows them to float rows at the end. Both
 * edge-refinement vectors come from one environment reader, whose results edgeRefine and
 * proEdgeRefine each keep after their first call.
 */
#include "render/RenderParameters.h"

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "base/Environment.h"

namespace veltrin {

namespace {

// Infinities are replaced as well as NaN. A finite value passes unchanged however large it is,
// because no range is applied here.
void mend(float& value, float fallback) {
    if (!std::isfinite(value)) value = fallback;
}

// One shared instance, built on the first call, so assign does not construct a whole
// ChannelSettings each time just to read its defaults.
const ChannelSettings& defaults() {
    static const ChannelSettings value;
    return value;
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

// The sums accumulate into r, so it must start zeroed. Applied to a column vector, the product
// performs b first and then a.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

// Adjugate divided by determinant, so m must not be singular. The callers pass only m601 and m709,
// whose determinants are about 4.23 and 4.09.
Matrix3 inverse(const Matrix3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix3 r;
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Y'CbCr to R'G'B' by columns Y, Cb, Cr.
const Matrix3 m601{{{1, 0, 1.402}, {1, -0.344136, -0.714136}, {1, 1.772, 0}}};
const Matrix3 m709{{{1, 0, 1.5748}, {1, -0.187324, -0.468124}, {1, 1.8556, 0}}};

// Narrows to float only here, after the double products, and gives all three rows the same offset.
ColorMatrixRows rows(const Matrix3& m, float offset) {
    ColorMatrixRows r;
    for (int i = 0; i < 3; ++i) r[size_t(i)] = {float(m[i][0]), float(m[i][1]), float(m[i][2]), offset};
    return r;
}

// C-locale float parse of the whole text.
std::optional<float> parseFloat(const std::string& text) {
    std::istringstream stream(text);
    // Keeps the dot as decimal separator whatever the global locale is.
    stream.imbue(std::locale::classic());
    float value;
    stream >> value;
    // Requiring end of input rejects trailing text: "1.5" is accepted, while "1.5x", "1,5" and
    // even "1.5 " give nothing.
    if (stream.fail() || !stream.eof() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

RenderParameters RenderParameters::from(const ChannelSettings& input, float matteMix) {
    RenderParameters result;
    result.assign(input, matteMix);
    return result;
}

void RenderParameters::assign(const ChannelSettings& input, float mix) {
    settings = input;
    ChannelSettings& s = settings;
    const ChannelSettings& d = defaults();
    // Only the floats named in this list are checked, so a new float setting must be added here to
    // be mended.
    for (auto member : {&ChannelSettings::threshold, &ChannelSettings::transitionWidth, &ChannelSettings::alphaGamma,
                        &ChannelSettings::erodeRadius, &ChannelSettings::motionErode, &ChannelSettings::motionHarden,
                        &ChannelSettings::keyTolerance, &ChannelSettings::keySoftness, &ChannelSettings::keySpill,
                        &ChannelSettings::featherSigma, &ChannelSettings::guidedSigmaRange,
                        &ChannelSettings::flickerHold, &ChannelSettings::temporalStrength, &ChannelSettings::motionBreak,
                        &ChannelSettings::deflickerStrength, &ChannelSettings::spillStrength,
                        &ChannelSettings::spillRadius, &ChannelSettings::defringe, &ChannelSettings::defringeRadius,
                        &ChannelSettings::blurSigma, &ChannelSettings::sourceFadeSeconds})
        mend(s.*member, d.*member);
    const ColorGrade neutral;
    for (auto member : {&ColorGrade::exposure, &ColorGrade::contrast, &ColorGrade::saturation,
                        &ColorGrade::temperature, &ColorGrade::tint, &ColorGrade::highlights, &ColorGrade::shadows,
                        &ColorGrade::sharpness, &ColorGrade::blackPoint, &ColorGrade::whitePoint})
        mend(s.colorGrade.*member, neutral.*member);
    // A list that does not have exactly four components is passed on unmended. In a list of four,
    // a bad fourth component becomes 1 and a bad one before it becomes 0.
    if (s.backgroundColor.size() == 4) {
        const float fallback[4] = {0, 0, 0, 1};
        for (size_t i = 0; i < 4; ++i) mend(s.backgroundColor[i], fallback[i]);
    }
    // NaN is tested first because std::clamp would return it unchanged. Infinities need no test:
    // they clamp to 0 or 1.
    matteMix = std::isnan(mix) ? 0.0f : std::clamp(mix, 0.0f, 1.0f);
}

std::optional<ColorMatrixRows> captureColorMatrix(const std::string& captureColor, int height) {
    const bool hd = height >= 720;
    // Goes back to Y'CbCr, shrinks luma by 219/255 and chroma by 224/255, then decodes again with
    // the same matrix. With the offset added, white 1.0 becomes 235/255 and black 0 becomes
    // 16/255.
    if (captureColor == "full") {
        const Matrix3& a = hd ? m709 : m601;
        const Matrix3 scale{{{219.0 / 255, 0, 0}, {0, 224.0 / 255, 0}, {0, 0, 224.0 / 255}}};
        return rows(multiply(multiply(a, scale), inverse(a)), 16.0f / 255.0f);
    }
    // The inverse undoes the decoding assumed for this height and the other matrix decodes afresh.
    // "bt601" at 1080 lines yields a matrix, but at 480 lines it already matches and yields
    // nothing, as does an unknown word.
    if (captureColor == "bt601" && hd) return rows(multiply(m601, inverse(m709)), 0.0f);
    if (captureColor == "bt709" && !hd) return rows(multiply(m709, inverse(m601)), 0.0f);
    return std::nullopt;
}

Float4 edgeRefineFromEnvironment(const char* refine, const char* range, const char* bias, const char* ring) {
    // Each variable falls back on its own, so one bad value does not discard the other three.
    auto read = [](const char* name, float fallback) {
        const auto text = Environment::value(name);
        if (!text) return fallback;
        return parseFloat(*text).value_or(fallback);
    };
    return {read(refine, 1.0f), read(range, 1.5f), read(bias, 0.75f), read(ring, 3.0f)};
}

const Float4& edgeRefine() {
    static const Float4 value = edgeRefineFromEnvironment("VELTRIN_EDGEREFINE", "VELTRIN_REFINE_RANGE",
                                                          "VELTRIN_REFINE_BIAS", "VELTRIN_REFINE_RING");
    return value;
}

const Float4& proEdgeRefine() {
    static const Float4 value = edgeRefineFromEnvironment("VELTRIN_PRO_REFINE", "VELTRIN_PRO_RANGE",
                                                          "VELTRIN_PRO_BIAS", "VELTRIN_PRO_RING");
    return value;
}

}  // namespace veltrin
