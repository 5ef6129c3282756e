#include "matte/FastModelLayers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/version.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>
#include <opencv2/dnn/shape_utils.hpp>

// The same versions as FastConvolutions.cpp: OpenCV 4.7 rewrote these layers.
#if CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7
#define VELTRIN_FAST_MODEL_LAYERS 1
#endif

#if defined(VELTRIN_FAST_MODEL_LAYERS) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRIN_MODEL_LAYERS_AVX2 1
#endif

namespace veltrin::fastconv {

#if defined(VELTRIN_FAST_MODEL_LAYERS)
namespace {

using Lanes = FastConvolutions::Lanes;
using Lanes4 = float __attribute__((vector_size(16)));
using MatShape = cv::dnn::MatShape;

inline Lanes4 load4(const float* p) {
    Lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); }

/// One input row of a 2×2 stride-2 transposed convolution into one output plane: output
/// rows `top` and `bottom` (2y and 2y + 1) get bias + Σ_c in[c][x / 2] × w[c][row][x % 2],
/// the sum first and the bias last, as OpenCV adds its columns. `weights` holds the four
/// taps of each input plane, `in` the row in plane 0, the others `inPlane` apart.
using TransposedRowKernel = void (*)(const float* in, size_t inPlane, int channels, const float* weights,
                                     float bias, float* top, float* bottom, int width);

/// A row of `width` inputs widened to 2 × `width` as cv::resize's INTER_LINEAR widens it
/// for a 2× upsampling with half-pixel centres.
using WidenRowKernel = void (*)(const float* row, int width, float* out);

/// out = `weight0` × a + `weight1` × b over `count` values, as cv::resize blends two widened
/// rows.
using BlendRowsKernel = void (*)(const float* a, const float* b, float weight0, float weight1, float* out,
                                 size_t count);

/// The sum of `count` values.
using SumKernel = float (*)(const float* values, size_t count);

/// out = a + b over `count` values (out may be a or b).
using AddKernel = void (*)(const float* a, const float* b, float* out, size_t count);

struct Kernels {
    TransposedRowKernel transposedRow;
    WidenRowKernel widenRow;
    BlendRowsKernel blendRows;
    SumKernel sum;
    AddKernel add;
};

void transposedTail(const float* in, size_t inPlane, int channels, const float* weights, float bias, float* top,
                    float* bottom, int from, int width) {
    for (int x = from; x < width; ++x) {
        float sums[4] = {};
        for (int c = 0; c < channels; ++c) {
            const float v = in[size_t(c) * inPlane + size_t(x)];
            for (int tap = 0; tap < 4; ++tap) sums[tap] += v * weights[4 * c + tap];
        }
        top[2 * x] = sums[0] + bias;
        top[2 * x + 1] = sums[1] + bias;
        bottom[2 * x] = sums[2] + bias;
        bottom[2 * x + 1] = sums[3] + bias;
    }
}

void transposedRowPlain(const float* in, size_t inPlane, int channels, const float* weights, float bias, float* top,
                        float* bottom, int width) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        Lanes4 topEven{}, topOdd{}, bottomEven{}, bottomOdd{};
        const float* at = in + x;
        for (int c = 0; c < channels; ++c, at += inPlane) {
            const Lanes4 v = load4(at);
            const float* w = weights + 4 * c;
            topEven += v * w[0];
            topOdd += v * w[1];
            bottomEven += v * w[2];
            bottomOdd += v * w[3];
        }
        topEven += bias;
        topOdd += bias;
        bottomEven += bias;
        bottomOdd += bias;
        store4(top + 2 * x, __builtin_shufflevector(topEven, topOdd, 0, 4, 1, 5));
        store4(top + 2 * x + 4, __builtin_shufflevector(topEven, topOdd, 2, 6, 3, 7));
        store4(bottom + 2 * x, __builtin_shufflevector(bottomEven, bottomOdd, 0, 4, 1, 5));
        store4(bottom + 2 * x + 4, __builtin_shufflevector(bottomEven, bottomOdd, 2, 6, 3, 7));
    }
    transposedTail(in, inPlane, channels, weights, bias, top, bottom, x, width);
}

// A 2× upsampling with half-pixel centres reads output d at source (d + 0.5) / 2 - 0.5, which
// cv::resize's INTER_LINEAR clamps at both ends with the weights (1, 0). Across a row of
// `width` inputs s: column 0 is s[0] × 1 + s[1] × 0; each pair 2j, 2j + 1 inside
// (0 < j < width - 1) is (s[j-1] / 4 + 3 s[j] / 4, 3 s[j] / 4 + s[j+1] / 4); column 1 and
// column 2 × width - 2 are the inside formulas' halves; the last column is s[width-1] alone.

/// The two columns at each end of a widened row.
inline void widenEnds(const float* row, int width, float* out) {
    if (width == 1) {
        out[0] = out[1] = row[0] * 1.0f;
        return;
    }
    out[0] = row[0] * 1.0f + row[1] * 0.0f;
    out[1] = row[0] * 0.75f + row[1] * 0.25f;
    out[2 * width - 2] = row[width - 2] * 0.25f + row[width - 1] * 0.75f;
    out[2 * width - 1] = row[width - 1] * 1.0f;
}

/// The pairs inside the row from pair `j` on: four at once where four fit, the last four
/// overlapping the ones before; one at a time in a row too short for four.
void widenInside(const float* row, int width, float* out, int j) {
    const int end = width - 1;  // past the last pair inside
    if (end - j < 4) {
        for (; j < end; ++j) {
            out[2 * j] = row[j - 1] * 0.25f + row[j] * 0.75f;
            out[2 * j + 1] = row[j] * 0.75f + row[j + 1] * 0.25f;
        }
        return;
    }
    const auto pairs = [&](int at) {
        const Lanes4 centre = load4(row + at) * 0.75f;
        const Lanes4 even = load4(row + at - 1) * 0.25f + centre;
        const Lanes4 odd = centre + load4(row + at + 1) * 0.25f;
        store4(out + 2 * at, __builtin_shufflevector(even, odd, 0, 4, 1, 5));
        store4(out + 2 * at + 4, __builtin_shufflevector(even, odd, 2, 6, 3, 7));
    };
    for (; j + 4 <= end; j += 4) pairs(j);
    if (j < end) pairs(end - 4);
}

void widenRowPlain(const float* row, int width, float* out) {
    widenEnds(row, width, out);
    widenInside(row, width, out, 1);
}

void blendRowsPlain(const float* a, const float* b, float weight0, float weight1, float* out, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) store4(out + i, load4(a + i) * weight0 + load4(b + i) * weight1);
    for (; i < count; ++i) out[i] = a[i] * weight0 + b[i] * weight1;
}

float sumPlain(const float* values, size_t count) {
    Lanes4 sums[4] = {};
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        for (int k = 0; k < 4; ++k) sums[k] += load4(values + i + 4 * size_t(k));
    }
    const Lanes4 total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    float sum = (total[0] + total[1]) + (total[2] + total[3]);
    for (; i < count; ++i) sum += values[i];
    return sum;
}

void addPlain(const float* a, const float* b, float* out, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) store4(out + i, load4(a + i) + load4(b + i));
    for (; i < count; ++i) out[i] = a[i] + b[i];
}

constexpr Kernels plainKernels{transposedRowPlain, widenRowPlain, blendRowsPlain, sumPlain, addPlain};

#if defined(VELTRIN_MODEL_LAYERS_AVX2)
// The same eight outputs at a time; the transposed convolution's products are added with one
// rounding (fused multiply-add), as OpenCV's AVX2 matrix product adds them. Each kernel clears
// the upper halves of the vector registers before plain code runs: GCC leaves them set past
// some of these functions, and every SSE instruction after (the sigmoid on the mask, OpenCV's
// own layers) then waited on them, the sigmoid five times slower.

#define VELTRIN_MODEL_LAYERS_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

/// Stores a0 b0 a1 b1 … a7 b7 at p.
VELTRIN_MODEL_LAYERS_AVX2_INLINE void storeInterleaved(float* p, __m256 a, __m256 b) {
    const __m256 low = _mm256_unpacklo_ps(a, b);   // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256 high = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

/// Outputs of 8 × `Blocks` input columns from x: the four taps' sums of each block in
/// registers of their own, so that 4 × `Blocks` additions are under way at once.
template <int Blocks>
VELTRIN_MODEL_LAYERS_AVX2_INLINE void transposedColumnsAvx2(const float* in, size_t inPlane, int channels,
                                                           const float* weights, __m256 bias, float* top,
                                                           float* bottom, int x) {
    __m256 sums[Blocks][4];
#pragma GCC unroll 4
    for (int b = 0; b < Blocks; ++b) {
        for (int tap = 0; tap < 4; ++tap) sums[b][tap] = _mm256_setzero_ps();
    }
    const float* at = in + x;
    for (int c = 0; c < channels; ++c, at += inPlane) {
        __m256 w[4];
#pragma GCC unroll 4
        for (int tap = 0; tap < 4; ++tap) w[tap] = _mm256_set1_ps(weights[4 * c + tap]);
#pragma GCC unroll 4
        for (int b = 0; b < Blocks; ++b) {
            const __m256 v = _mm256_loadu_ps(at + 8 * b);
#pragma GCC unroll 4
            for (int tap = 0; tap < 4; ++tap) sums[b][tap] = _mm256_fmadd_ps(v, w[tap], sums[b][tap]);
        }
    }
#pragma GCC unroll 4
    for (int b = 0; b < Blocks; ++b) {
        const int column = 2 * (x + 8 * b);
        storeInterleaved(top + column, _mm256_add_ps(sums[b][0], bias), _mm256_add_ps(sums[b][1], bias));
        storeInterleaved(bottom + column, _mm256_add_ps(sums[b][2], bias), _mm256_add_ps(sums[b][3], bias));
    }
}

__attribute__((target("avx2,fma"))) void transposedRowAvx2(const float* in, size_t inPlane, int channels,
                                                           const float* weights, float bias, float* top,
                                                           float* bottom, int width) {
    const __m256 b = _mm256_set1_ps(bias);
    int x = 0;
    for (; x + 16 <= width; x += 16) transposedColumnsAvx2<2>(in, inPlane, channels, weights, b, top, bottom, x);
    for (; x + 8 <= width; x += 8) transposedColumnsAvx2<1>(in, inPlane, channels, weights, b, top, bottom, x);
    _mm256_zeroupper();
    transposedTail(in, inPlane, channels, weights, bias, top, bottom, x, width);
}

// Multiplies and adds apart, as cv::resize does, so that the result rounds as OpenCV's.
__attribute__((target("avx2,fma"))) void widenRowAvx2(const float* row, int width, float* out) {
    widenEnds(row, width, out);
    const __m256 quarter = _mm256_set1_ps(0.25f), threeQuarters = _mm256_set1_ps(0.75f);
    int j = 1;
    for (; j + 8 <= width - 1; j += 8) {
        const __m256 centre = _mm256_mul_ps(_mm256_loadu_ps(row + j), threeQuarters);
        storeInterleaved(out + 2 * j, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(row + j - 1), quarter), centre),
                         _mm256_add_ps(centre, _mm256_mul_ps(_mm256_loadu_ps(row + j + 1), quarter)));
    }
    _mm256_zeroupper();
    widenInside(row, width, out, j);
}

__attribute__((target("avx2,fma"))) void blendRowsAvx2(const float* a, const float* b, float weight0, float weight1,
                                                       float* out, size_t count) {
    const __m256 w0 = _mm256_set1_ps(weight0), w1 = _mm256_set1_ps(weight1);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a + i), w0),
                                                _mm256_mul_ps(_mm256_loadu_ps(b + i), w1)));
    }
    _mm256_zeroupper();
    blendRowsPlain(a + i, b + i, weight0, weight1, out + i, count - i);
}

__attribute__((target("avx2,fma"))) float sumAvx2(const float* values, size_t count) {
    __m256 sums[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) sums[k] = _mm256_add_ps(sums[k], _mm256_loadu_ps(values + i + 8 * size_t(k)));
    }
    const __m256 total8 = _mm256_add_ps(_mm256_add_ps(sums[0], sums[1]), _mm256_add_ps(sums[2], sums[3]));
    const __m128 total4 = _mm_add_ps(_mm256_castps256_ps128(total8), _mm256_extractf128_ps(total8, 1));
    float lanes[4];
    _mm_storeu_ps(lanes, total4);
    _mm256_zeroupper();
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + sumPlain(values + i, count - i);
}

__attribute__((target("avx2,fma"))) void addAvx2(const float* a, const float* b, float* out, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    _mm256_zeroupper();
    addPlain(a + i, b + i, out + i, count - i);
}

constexpr Kernels avx2Kernels{transposedRowAvx2, widenRowAvx2, blendRowsAvx2, sumAvx2, addAvx2};
#endif

const Kernels& kernelsFor(Lanes lanes) {
#if defined(VELTRIN_MODEL_LAYERS_AVX2)
    if (lanes == Lanes::eight) return avx2Kernels;
#endif
    (void)lanes;
    return plainKernels;
}

/// What the layers below share: OpenCV's layer for the same parameters, finalized alongside,
/// which computes whatever they do not (other shapes and types, the OpenCL target); and an
/// activation that OpenCV's layer agreed to take over, applied to each output plane while it
/// is still in the cache.
class ModelLayer : public cv::dnn::Layer {
public:
    ModelLayer(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::Layer> builtIn, Lanes lanes)
        : cv::dnn::Layer(params), m_kernels(kernelsFor(lanes)), m_builtIn(std::move(builtIn)) {}

    bool supportBackend(int backendId) override { return backendId == cv::dnn::DNN_BACKEND_OPENCV; }

    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
        const bool fused = m_builtIn->setActivation(layer);
        if (fused || layer.empty()) m_activation = layer;
        return fused;
    }

    bool getMemoryShapes(const std::vector<MatShape>& inputs, const int requiredOutputs,
                         std::vector<MatShape>& outputs, std::vector<MatShape>& internals) const override {
        return m_builtIn->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
    }

    void finalize(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray) override {
        m_builtIn->preferableTarget = preferableTarget;
        m_builtIn->finalize(inputsArray, outputsArray);
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        const auto floats = [](const cv::Mat& m) { return m.type() == CV_32F && m.isContinuous(); };
        m_delegated = preferableTarget != cv::dnn::DNN_TARGET_CPU || inputs.empty() || outputs.size() != 1 ||
                      !std::all_of(inputs.begin(), inputs.end(), floats) || !floats(outputs[0]) ||
                      !fits(inputs, outputs[0]);
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays internalsArray) override {
        std::vector<cv::Mat> inputs, outputs, internals;
        if (!ownForward(m_delegated, *m_builtIn, inputsArray, outputsArray, internalsArray, inputs, outputs, internals)) return;
        CV_Assert(outputs.size() == 1);
        run(inputs, outputs[0], internals);
    }

protected:
    /// Whether run computes these continuous float arrays (of the shapes OpenCV's layer gave).
    virtual bool fits(const std::vector<cv::Mat>& inputs, const cv::Mat& output) const = 0;
    virtual void run(const std::vector<cv::Mat>& inputs, cv::Mat& output, std::vector<cv::Mat>& internals) const = 0;

    /// The fused activation over output planes [first, end) of `planeSize` values, from `planes`.
    void activate(float* planes, size_t planeSize, int first, int end) const {
        if (m_activation) m_activation->forwardSlice(planes, planes, int(planeSize), planeSize, first, end);
    }

    const Kernels& m_kernels;

private:
    cv::Ptr<cv::dnn::Layer> m_builtIn;
    cv::Ptr<cv::dnn::ActivationLayer> m_activation;  // fused by the network
    bool m_delegated = true;                          // decided by finalize, for the input shapes and target
};

bool isShape(const cv::Mat& m, std::initializer_list<int> sizes) {
    if (m.dims != int(sizes.size())) return false;
    int axis = 0;
    for (int size : sizes) {
        if (m.size[axis++] != size) return false;
    }
    return true;
}

/// A 2×2 stride-2 transposed convolution without padding (the model's last layer, from 16
/// planes into the mask): OpenCV multiplies into a column buffer four times the output's size
/// and then adds it into place value by value.
class FastTransposedConvolution final : public ModelLayer {
public:
    FastTransposedConvolution(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::Layer> builtIn, Lanes lanes)
        : ModelLayer(params, std::move(builtIn), lanes) {
        const cv::Mat& w = params.blobs[0];  // [in][out][2][2]
        m_inChannels = w.size[0];
        m_outChannels = w.size[1];
        // Per output plane, the four taps of each input plane together.
        m_weights.resize(size_t(m_outChannels) * size_t(m_inChannels) * 4);
        for (int c = 0; c < m_inChannels; ++c) {
            for (int o = 0; o < m_outChannels; ++o) {
                const float* taps = w.ptr<float>(c, o);
                std::copy(taps, taps + 4, m_weights.begin() + (ptrdiff_t(o) * m_inChannels + c) * 4);
            }
        }
        m_bias.assign(size_t(m_outChannels), 0.0f);
        if (params.blobs.size() > 1) std::copy_n(params.blobs[1].ptr<float>(), m_outChannels, m_bias.begin());
    }

    /// The parameters computed here, from OpenCV's reading of them.
    static bool computes(const cv::dnn::BaseConvolutionLayer& layer, const cv::dnn::LayerParams& params) {
        const std::vector<size_t> two{2, 2}, one{1, 1}, zero{0, 0};
        if (layer.kernel_size != two || layer.strides != two || layer.dilations != one || layer.pads_begin != zero ||
            layer.pads_end != zero || layer.adjust_pads != zero || !layer.padMode.empty()) {
            return false;
        }
        if (params.blobs.empty() || params.blobs.size() > 2) return false;
        const cv::Mat& w = params.blobs[0];
        if (w.type() != CV_32F || w.dims != 4 || !w.isContinuous() || w.size[1] != layer.numOutput ||
            w.size[2] != 2 || w.size[3] != 2) {
            return false;  // also every grouped one: its weights have fewer outputs per input
        }
        return params.blobs.size() == 1 ||
               (params.blobs[1].type() == CV_32F && params.blobs[1].isContinuous() &&
                params.blobs[1].total() == size_t(layer.numOutput));
    }

protected:
    bool fits(const std::vector<cv::Mat>& inputs, const cv::Mat& output) const override {
        if (inputs.size() != 1 || inputs[0].dims != 4 || inputs[0].size[1] != m_inChannels) return false;
        const cv::Mat& in = inputs[0];
        return isShape(output, {in.size[0], m_outChannels, 2 * in.size[2], 2 * in.size[3]});
    }

    void run(const std::vector<cv::Mat>& inputs, cv::Mat& output, std::vector<cv::Mat>&) const override {
        const cv::Mat& input = inputs[0];
        const int height = input.size[2], width = input.size[3];
        const size_t inPlane = size_t(height) * size_t(width);
        const size_t outPlane = 4 * inPlane;
        for (int n = 0; n < input.size[0]; ++n) {
            for (int o = 0; o < m_outChannels; ++o) {
                float* plane = output.ptr<float>(n, o);
                const float* weights = m_weights.data() + size_t(o) * size_t(m_inChannels) * 4;
                for (int y = 0; y < height; ++y) {
                    float* top = plane + size_t(2 * y) * size_t(2 * width);
                    m_kernels.transposedRow(input.ptr<float>(n, 0, y), inPlane, m_inChannels, weights,
                                            m_bias[size_t(o)], top, top + 2 * width, width);
                }
                activate(plane, outPlane, o, o + 1);
            }
        }
    }

private:
    int m_inChannels = 0, m_outChannels = 0;
    std::vector<float> m_weights;  // see the constructor
    std::vector<float> m_bias;
};

/// Average pooling over each whole plane. OpenCV sums a plane value by value, each addition
/// waiting for the one before.
class FastGlobalAverage final : public ModelLayer {
public:
    using ModelLayer::ModelLayer;

    static bool computes(const cv::dnn::PoolingLayer& layer, const cv::dnn::LayerParams& params) {
        const std::vector<bool>& global = layer.isGlobalPooling;
        return cv::toLowerCase(params.get<std::string>("pool", "max")) == "ave" && !params.has("pooled_w") &&
               !params.has("pooled_h") && !params.has("group_size") && global.size() == 3 && global[1] && global[2];
    }

protected:
    bool fits(const std::vector<cv::Mat>& inputs, const cv::Mat& output) const override {
        if (inputs.size() != 1 || inputs[0].dims != 4 || inputs[0].total() == 0) return false;
        return isShape(output, {inputs[0].size[0], inputs[0].size[1], 1, 1});
    }

    void run(const std::vector<cv::Mat>& inputs, cv::Mat& output, std::vector<cv::Mat>&) const override {
        const cv::Mat& input = inputs[0];
        const int planes = input.size[0] * input.size[1];
        const size_t area = size_t(input.size[2]) * size_t(input.size[3]);
        // OpenCV's factor: one over the area, rounded to float.
        const float scale = 1.0f / float(area);
        const float* in = input.ptr<float>();
        float* out = output.ptr<float>();
        for (int p = 0; p < planes; ++p) out[p] = m_kernels.sum(in + size_t(p) * area, area) * scale;
        for (int n = 0; n < input.size[0]; ++n) activate(output.ptr<float>(n), 1, 0, input.size[1]);
    }
};

/// A 2× bilinear upsampling with half-pixel centres, which OpenCV hands to cv::resize plane by
/// plane, each call building its tables and buffers for a few thousand outputs. The same
/// weights here: each input row widened once, then each output row blended from two.
class FastUpsampling final : public ModelLayer {
public:
    using ModelLayer::ModelLayer;

    /// OpenCV computes these with cv::resize's INTER_LINEAR (the ONNX importer's
    /// "opencv_linear" is half-pixel bilinear). Corner-aligned ones it computes itself.
    static bool computes(const cv::dnn::LayerParams& params) {
        const std::string interpolation = params.get<std::string>("interpolation", "");
        return !params.get<bool>("align_corners", false) &&
               (interpolation == "opencv_linear" ||
                (interpolation == "bilinear" && params.get<bool>("half_pixel_centers", false)));
    }

    bool getMemoryShapes(const std::vector<MatShape>& inputs, const int requiredOutputs,
                         std::vector<MatShape>& outputs, std::vector<MatShape>& internals) const override {
        const bool inPlace = ModelLayer::getMemoryShapes(inputs, requiredOutputs, outputs, internals);
        // One plane's widened rows, which OpenCV's layer does not use when it computes instead.
        if (inputs.size() == 1 && inputs[0].size() == 4) internals.push_back(MatShape{1, 2 * inputs[0][2] * inputs[0][3]});
        return inPlace;
    }

protected:
    bool fits(const std::vector<cv::Mat>& inputs, const cv::Mat& output) const override {
        if (inputs.size() != 1 || inputs[0].dims != 4 || inputs[0].total() == 0) return false;
        const cv::Mat& in = inputs[0];
        return isShape(output, {in.size[0], in.size[1], 2 * in.size[2], 2 * in.size[3]});
    }

    void run(const std::vector<cv::Mat>& inputs, cv::Mat& output, std::vector<cv::Mat>& internals) const override {
        const cv::Mat& input = inputs[0];
        const int height = input.size[2], width = input.size[3];
        const int planes = input.size[0] * input.size[1];
        const size_t inPlane = size_t(height) * size_t(width);
        const size_t outPlane = 4 * inPlane;
        const size_t outWidth = 2 * size_t(width);
        CV_Assert(internals.size() == 1 && internals[0].total() >= 2 * inPlane);
        float* wide = internals[0].ptr<float>();
        for (int p = 0; p < planes; ++p) {
            const float* in = input.ptr<float>() + size_t(p) * inPlane;
            float* out = output.ptr<float>() + size_t(p) * outPlane;
            for (int y = 0; y < height; ++y) m_kernels.widenRow(in + size_t(y) * size_t(width), width, wide + size_t(y) * outWidth);
            // Row by row as the columns (see widenEnds), cv::resize blending the last row
            // with itself.
            const auto blend = [&](int y, int first, int second, float weight0, float weight1) {
                m_kernels.blendRows(wide + size_t(first) * outWidth, wide + size_t(second) * outWidth, weight0,
                                    weight1, out + size_t(y) * outWidth, outWidth);
            };
            blend(0, 0, std::min(1, height - 1), 1.0f, 0.0f);
            for (int k = 1; k < height; ++k) {
                blend(2 * k - 1, k - 1, k, 0.75f, 0.25f);
                blend(2 * k, k - 1, k, 0.25f, 0.75f);
            }
            blend(2 * height - 1, height - 1, height - 1, 1.0f, 0.0f);
            activate(out, outPlane, p % input.size[1], p % input.size[1] + 1);
        }
    }
};

/// Constant padding of the rows and columns of each plane. OpenCV fills the whole output and
/// then copies the input over it; here each output row is written once.
class FastPadding final : public ModelLayer {
public:
    FastPadding(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::Layer> builtIn, Lanes lanes)
        : ModelLayer(params, std::move(builtIn), lanes), m_value(params.get<float>("value", 0.0f)) {
        const cv::dnn::DictValue& paddings = params.get("paddings");
        for (int i = 0; i + 1 < paddings.size(); i += 2) {
            m_paddings.emplace_back(paddings.get<int>(i), paddings.get<int>(i + 1));
        }
    }

    /// Constant padding whose pairs apply to the input's axes from the first. OpenCV reads
    /// "input_dims" as a shift of the pairs by one axis, which is left to it.
    static bool computes(const cv::dnn::LayerParams& params) {
        return params.get<std::string>("type", "constant") == "constant" && params.has("paddings") &&
               params.get<int>("input_dims", -1) == -1;
    }

protected:
    bool fits(const std::vector<cv::Mat>& inputs, const cv::Mat& output) const override {
        if (inputs.size() != 1 || inputs[0].dims != 4 || m_paddings.size() > 4) return false;
        const cv::Mat& in = inputs[0];
        if (pad(0) != Pad{} || pad(1) != Pad{}) return false;
        return isShape(output, {in.size[0], in.size[1], in.size[2] + pad(2).first + pad(2).second,
                                in.size[3] + pad(3).first + pad(3).second});
    }

    void run(const std::vector<cv::Mat>& inputs, cv::Mat& output, std::vector<cv::Mat>&) const override {
        const cv::Mat& input = inputs[0];
        const int height = input.size[2], width = input.size[3];
        const int outWidth = output.size[3];
        const size_t outPlane = size_t(output.size[2]) * size_t(outWidth);
        const int planes = input.size[0] * input.size[1];
        const Pad rows = pad(2), columns = pad(3);
        const float* in = input.ptr<float>();
        float* out = output.ptr<float>();
        for (int p = 0; p < planes; ++p) {
            float* plane = out + size_t(p) * outPlane;
            float* at = plane;
            at = std::fill_n(at, size_t(rows.first) * size_t(outWidth), m_value);
            for (int y = 0; y < height; ++y, in += width) {
                at = std::fill_n(at, columns.first, m_value);
                at = std::copy_n(in, width, at);
                at = std::fill_n(at, columns.second, m_value);
            }
            std::fill_n(at, size_t(rows.second) * size_t(outWidth), m_value);
            activate(plane, outPlane, p % input.size[1], p % input.size[1] + 1);
        }
    }

private:
    using Pad = std::pair<int, int>;  // before, after

    Pad pad(size_t axis) const { return axis < m_paddings.size() ? m_paddings[axis] : Pad{}; }

    std::vector<Pad> m_paddings;  // per axis from the first
    float m_value;
};

/// A sum of inputs of one shape, which OpenCV adds value by value (its loop may write where it
/// reads, so the compiler leaves it unvectorised at -O2).
class FastSum final : public ModelLayer {
public:
    using ModelLayer::ModelLayer;

    /// A plain sum: no coefficients, every input of the output's channels.
    static bool computes(const cv::dnn::LayerParams& params) {
        return cv::toLowerCase(params.get<std::string>("operation", "sum")) == "sum" && !params.has("coeff") &&
               params.get<std::string>("output_channels_mode", "same") == "same";
    }

protected:
    bool fits(const std::vector<cv::Mat>& inputs, const cv::Mat& output) const override {
        if (inputs.size() < 2 || output.dims < 2) return false;
        return std::all_of(inputs.begin(), inputs.end(), [&](const cv::Mat& in) { return in.size == output.size; });
    }

    // In the order OpenCV adds them: the first two, then each further one.
    void run(const std::vector<cv::Mat>& inputs, cv::Mat& output, std::vector<cv::Mat>&) const override {
        const size_t count = output.total();
        float* out = output.ptr<float>();
        m_kernels.add(inputs[0].ptr<float>(), inputs[1].ptr<float>(), out, count);
        for (size_t k = 2; k < inputs.size(); ++k) m_kernels.add(out, inputs[k].ptr<float>(), out, count);
        const int channels = output.size[1];
        const size_t plane = count / size_t(output.size[0]) / size_t(channels);
        for (int n = 0; n < output.size[0]; ++n) activate(output.ptr<float>(n), plane, 0, channels);
    }
};

/// OpenCV's layer for `params`, or one of ours in its place while a scope is open on this
/// thread and ours computes those parameters.
template <class Fast, class BuiltIn, class Computes>
cv::Ptr<cv::dnn::Layer> substitute(cv::dnn::LayerParams& params, cv::Ptr<BuiltIn> builtIn, Computes computes) {
    const FastConvolutions::Scope* scope = openScope();
    if (!scope || !builtIn || !computes(*builtIn)) return builtIn;
    return cv::makePtr<Fast>(params, builtIn, scope->lanes());
}

cv::Ptr<cv::dnn::Layer> createDeconvolution(cv::dnn::LayerParams& params) {
    return substitute<FastTransposedConvolution>(params, cv::dnn::DeconvolutionLayer::create(params),
                                                 [&](const cv::dnn::BaseConvolutionLayer& layer) {
                                                     return FastTransposedConvolution::computes(layer, params);
                                                 });
}

cv::Ptr<cv::dnn::Layer> createPooling(cv::dnn::LayerParams& params) {
    return substitute<FastGlobalAverage>(params, cv::dnn::PoolingLayer::create(params),
                                         [&](const cv::dnn::PoolingLayer& layer) {
                                             return FastGlobalAverage::computes(layer, params);
                                         });
}

cv::Ptr<cv::dnn::Layer> createResize(cv::dnn::LayerParams& params) {
    return substitute<FastUpsampling>(params, cv::dnn::ResizeLayer::create(params),
                                      [&](const cv::dnn::Layer&) { return FastUpsampling::computes(params); });
}

cv::Ptr<cv::dnn::Layer> createEltwise(cv::dnn::LayerParams& params) {
    return substitute<FastSum>(params, cv::dnn::EltwiseLayer::create(params),
                               [&](const cv::dnn::Layer&) { return FastSum::computes(params); });
}

cv::Ptr<cv::dnn::Layer> createPadding(cv::dnn::LayerParams& params) {
    return substitute<FastPadding>(params, cv::dnn::PaddingLayer::create(params),
                                   [&](const cv::dnn::Layer&) { return FastPadding::computes(params); });
}

}  // namespace

void registerModelLayers() {
    cv::dnn::LayerFactory::registerLayer("Deconvolution", createDeconvolution);
    cv::dnn::LayerFactory::registerLayer("Pooling", createPooling);
    cv::dnn::LayerFactory::registerLayer("Resize", createResize);
    cv::dnn::LayerFactory::registerLayer("Padding", createPadding);
    cv::dnn::LayerFactory::registerLayer("Eltwise", createEltwise);
}

#else

void registerModelLayers() {}

#endif

}  // namespace veltrin::fastconv
