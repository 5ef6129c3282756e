#include "matte/FastConvolutions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/imgproc.hpp>

#include "support/PersonModelSupport.h"

namespace veltrin {
namespace {

using Lanes = FastConvolutions::Lanes;

/// The lanes this processor runs: the plain code always, and the wide one where it can.
std::vector<Lanes> runnableLanes() {
    std::vector<Lanes> lanes{Lanes::four};
    if (FastConvolutions::widestLanes() == Lanes::eight) lanes.push_back(Lanes::eight);
    return lanes;
}

const char* nameOf(Lanes lanes) { return lanes == Lanes::four ? "four lanes" : "eight lanes"; }

bool isOpenCVsOwn(const cv::Ptr<cv::dnn::Layer>& layer) { return !layer.dynamicCast<cv::dnn::ConvolutionLayer>().empty(); }

/// Whether `lanes` compute a convolution of this kernel size: 1×1 ones only eight at a time
/// (four were no faster than OpenCV's layer).
bool computedWith(Lanes lanes, int kernel) { return kernel != 1 || lanes == Lanes::eight; }

struct Conv {
    const char* what;
    int inChannels, outChannels, group, kernel, stride;
    int padTop, padLeft, padBottom, padRight;
    int batch, height, width;
    bool bias;
    const char* activation;  // a layer the network fuses into the convolution, or nullptr
};

cv::Mat randomBlob(const std::vector<int>& shape, std::mt19937& rng) {
    cv::Mat blob(int(shape.size()), shape.data(), CV_32F);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::generate(blob.begin<float>(), blob.end<float>(), [&] { return value(rng); });
    return blob;
}

cv::dnn::LayerParams convolutionParams(const Conv& c, std::mt19937& rng) {
    cv::dnn::LayerParams params;
    params.name = "conv";
    params.type = "Convolution";
    params.set("num_output", c.outChannels);
    params.set("group", c.group);
    params.set("kernel_h", c.kernel);
    params.set("kernel_w", c.kernel);
    params.set("stride_h", c.stride);
    params.set("stride_w", c.stride);
    params.set("pad_t", c.padTop);
    params.set("pad_l", c.padLeft);
    params.set("pad_b", c.padBottom);
    params.set("pad_r", c.padRight);
    params.set("bias_term", c.bias);
    params.blobs.push_back(randomBlob({c.outChannels, c.inChannels / c.group, c.kernel, c.kernel}, rng));
    if (c.bias) params.blobs.push_back(randomBlob({c.outChannels}, rng));
    return params;
}

/// The convolution (and its activation) as a network of its own, fed `input`. Its layers
/// are made when it first runs: under whatever scope is open then.
cv::dnn::Net convolutionNet(const Conv& c, cv::dnn::LayerParams params, const cv::Mat& input) {
    cv::dnn::Net net;
    net.addLayerToPrev("conv", "Convolution", params);
    if (c.activation) {
        cv::dnn::LayerParams activation;
        net.addLayerToPrev("activation", c.activation, activation);
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net.setInput(input);
    return net;
}

/// The convolution's network run once on `input`; `lanes` makes its layers inside a scope,
/// nothing outside every scope. The layer's own class in `fast` (not OpenCV's).
cv::Mat runConvolution(const Conv& c, const cv::dnn::LayerParams& params, const cv::Mat& input,
                       std::optional<Lanes> lanes, bool* fast = nullptr) {
    std::optional<FastConvolutions::Scope> scope;
    if (lanes) scope.emplace(*lanes);
    cv::dnn::Net net = convolutionNet(c, params, input);
    cv::Mat output = net.forward().clone();
    if (fast) *fast = !isOpenCVsOwn(net.getLayer("conv"));
    return output;
}

/// Largest difference, against the reference's largest magnitude.
double relativeDifference(const cv::Mat& result, const cv::Mat& reference) {
    return cv::norm(result, reference, cv::NORM_INF) / std::max(1.0, cv::norm(reference, cv::NORM_INF));
}

/// Same values, or both NaN, up to a few units in the last place of the reference.
void expectAlike(const cv::Mat& result, const cv::Mat& reference, const std::string& what) {
    ASSERT_EQ(result.total(), reference.total()) << what;
    int wrong = 0;
    for (size_t i = 0; i < reference.total(); ++i) {
        const float a = result.ptr<float>()[i], b = reference.ptr<float>()[i];
        if (std::isnan(b) ? !std::isnan(a) : !(std::fabs(a - b) <= 1e-7f + 1e-6f * std::fabs(b))) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << what;
}

TEST(FastConvolutions, activationsComputeWhatOpenCVComputesAloneAndFused) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own activations";
    // Far past the bends and the ends of the float exponent, and NaN; then a range that
    // leaves six values past the last vector of eight, which the plain code finishes.
    std::vector<float> values = {0.0f, -0.0f, 3.0f, -3.0f, 88.37f, 88.4f, -87.33f, -87.4f, 100.0f, -100.0f, 1e30f,
                                 -1e30f, std::nanf("")};
    for (int i = 0; i <= 4000; ++i) values.push_back(-20.0f + 0.01f * float(i));
    values.push_back(std::nanf(""));  // in the plain code's part
    const int shape[] = {1, 1, 1, int(values.size())};
    const cv::Mat alone(4, shape, CV_32F, values.data());
    std::mt19937 rng(11);
    for (const char* type : {"HardSwish", "Sigmoid"}) {
        cv::dnn::LayerParams fresh;
        const auto ownLayer = cv::dnn::LayerFactory::createLayerInstance(type, fresh);  // outside every scope
        ASSERT_FALSE(ownLayer.empty()) << type;
        const auto runAlone = [&](std::optional<Lanes> lanes, bool* fast) {
            std::optional<FastConvolutions::Scope> scope;
            if (lanes) scope.emplace(*lanes);
            cv::dnn::Net net;
            cv::dnn::LayerParams params;
            net.addLayerToPrev("activation", type, params);
            net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            net.setInput(alone);
            cv::Mat output = net.forward().clone();
            *fast = typeid(*net.getLayer("activation")) != typeid(*ownLayer);
            return output;
        };
        bool fast = false;
        const cv::Mat reference = runAlone(std::nullopt, &fast);
        EXPECT_FALSE(fast) << type;
        for (Lanes lanes : runnableLanes()) {
            const cv::Mat result = runAlone(lanes, &fast);
            EXPECT_TRUE(fast) << type << ", " << nameOf(lanes);
            expectAlike(result, reference, std::string(type) + " alone, " + nameOf(lanes));
        }

        // Fused into a 1×1 convolution (OpenCV's with four lanes, ours with eight), on planes
        // of one value too: OpenCV then hands the activation empty and negative lengths. Rows
        // of 13 leave part of a vector to the plain code.
        for (const int side : {1, 13, 24}) {
            const Conv c{"1x1", 16, 16, 1, 1, 1, 0, 0, 0, 0, 1, side, side, true, type};
            const cv::dnn::LayerParams params = convolutionParams(c, rng);
            const cv::Mat input = randomBlob({1, 16, side, side}, rng) * 4.0;
            const cv::Mat fusedReference = runConvolution(c, params, input, std::nullopt);
            for (Lanes lanes : runnableLanes()) {
                const std::string what = std::string(type) + " fused, side " + std::to_string(side) + ", " + nameOf(lanes);
                if (computedWith(lanes, c.kernel)) {
                    // Our convolution sums in another order: alike up to the sums' rounding.
                    EXPECT_LT(relativeDifference(runConvolution(c, params, input, lanes), fusedReference), 1e-5) << what;
                } else {
                    expectAlike(runConvolution(c, params, input, lanes), fusedReference, what);
                }
            }
        }
    }
}

// OpenCV 4.6 refuses uneven padding in a convolution (its importers put a padding layer in
// front), so every case pads both sides of an axis alike.
TEST(FastConvolutions, computeWhatOpenCVComputesForEveryPaddingSizeAndBias) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    const Conv cases[] = {
        // what, in, out, group, kernel, stride, pads t l b r, batch, h, w, bias, activation
        {"depthwise 5x5 stride 1, pads 2", 8, 8, 8, 5, 1, 2, 2, 2, 2, 1, 16, 16, true, nullptr},
        {"depthwise 5x5 stride 1, odd size, no bias", 5, 5, 5, 5, 1, 2, 2, 2, 2, 1, 13, 11, false, nullptr},
        {"depthwise 5x5 stride 1, input smaller than the kernel", 3, 3, 3, 5, 1, 2, 2, 2, 2, 1, 3, 2, true, nullptr},
        {"depthwise 5x5 stride 2, pad 0, odd size", 6, 6, 6, 5, 2, 0, 0, 0, 0, 1, 35, 35, true, nullptr},
        {"depthwise 5x5 stride 2, pads differ by axis", 4, 4, 4, 5, 2, 1, 2, 1, 2, 1, 32, 29, false, nullptr},
        {"depthwise 5x5 stride 2, wide pads, batch of 2", 3, 3, 3, 5, 2, 3, 4, 3, 4, 2, 9, 17, true, nullptr},
        {"depthwise 5x5 with hard swish", 8, 8, 8, 5, 1, 2, 2, 2, 2, 1, 16, 16, true, "HardSwish"},
        {"depthwise 5x5 with ReLU", 8, 8, 8, 5, 2, 0, 0, 0, 0, 1, 16, 16, true, "ReLU"},
        {"stem 3x3 stride 2, pad 0, odd size", 3, 16, 1, 3, 2, 0, 0, 0, 0, 1, 33, 31, true, nullptr},
        {"stem 3x3 stride 2, pads 1, ten outputs, no bias", 3, 10, 1, 3, 2, 1, 1, 1, 1, 1, 20, 18, false, nullptr},
        {"stem 3x3 stride 2, pads differ by axis", 3, 16, 1, 3, 2, 0, 1, 0, 1, 1, 16, 16, true, nullptr},
        {"stem 3x3 stride 2, batch of 2, three outputs", 3, 3, 1, 3, 2, 1, 0, 1, 0, 2, 11, 12, true, nullptr},
        {"stem with hard swish", 3, 16, 1, 3, 2, 1, 1, 1, 1, 1, 34, 30, true, "HardSwish"},
        // 1×1: planes of whole tiles (24 pixels), then part of a tile, a vector of 8, part of
        // a vector, one pixel.
        {"1x1 16 to 16", 16, 16, 1, 1, 1, 0, 0, 0, 0, 1, 24, 32, true, nullptr},
        {"1x1 24 to 88 with hard swish, 13x11", 24, 88, 1, 1, 1, 0, 0, 0, 0, 1, 13, 11, true, "HardSwish"},
        {"1x1 88 to 24 with ReLU, 16 pixels after whole tiles", 88, 24, 1, 1, 1, 0, 0, 0, 0, 1, 8, 11, true, "ReLU"},
        {"1x1 ten outputs, no bias, 7x5", 16, 10, 1, 1, 1, 0, 0, 0, 0, 1, 7, 5, false, nullptr},
        {"1x1 one input, three outputs, 8 pixels after a tile, batch of 2", 1, 3, 1, 1, 1, 0, 0, 0, 0, 2, 4, 8, true,
         nullptr},
        {"1x1 96 to 24 on one pixel, with ReLU", 96, 24, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, true, "ReLU"},
        {"1x1 hard swish over many stripes", 16, 72, 1, 1, 1, 0, 0, 0, 0, 1, 40, 37, true, "HardSwish"},
        {"1x1 at the channel limit", 256, 256, 1, 1, 1, 0, 0, 0, 0, 1, 5, 6, true, "ReLU"},
    };
    std::mt19937 rng(7);
    for (const Conv& c : cases) {
        const cv::dnn::LayerParams params = convolutionParams(c, rng);
        // Values around the hard swish's bends as well as far past them.
        cv::Mat input = randomBlob({c.batch, c.inChannels, c.height, c.width}, rng) * 4.0;
        const cv::Mat reference = runConvolution(c, params, input, std::nullopt);
        for (Lanes lanes : runnableLanes()) {
            bool fast = false;
            const cv::Mat result = runConvolution(c, params, input, lanes, &fast);
            EXPECT_EQ(fast, computedWith(lanes, c.kernel)) << c.what << ", " << nameOf(lanes);
            ASSERT_EQ(result.size, reference.size) << c.what;
            EXPECT_LT(relativeDifference(result, reference), 1e-5) << c.what << ", " << nameOf(lanes);
        }
    }
}

TEST(FastConvolutions, leaveEveryOtherConvolutionAndOtherThreadsToOpenCV) {
    const Conv fitting{"depthwise 5x5", 8, 8, 8, 5, 1, 2, 2, 2, 2, 1, 16, 16, true, nullptr};
    const Conv others[] = {
        {"depthwise 3x3", 8, 8, 8, 3, 1, 1, 1, 1, 1, 1, 16, 16, true, nullptr},
        {"dense 5x5", 8, 8, 1, 5, 1, 2, 2, 2, 2, 1, 16, 16, true, nullptr},
        {"depthwise 5x5 stride 3", 8, 8, 8, 5, 3, 2, 2, 2, 2, 1, 16, 16, true, nullptr},
        {"depthwise 5x5, two outputs per plane", 8, 16, 8, 5, 1, 2, 2, 2, 2, 1, 16, 16, true, nullptr},
        {"3x3 stride 2 on four planes", 4, 16, 1, 3, 2, 1, 1, 1, 1, 1, 16, 16, true, nullptr},
        {"3x3 stride 1 on three planes", 3, 16, 1, 3, 1, 1, 1, 1, 1, 1, 16, 16, true, nullptr},
        {"5x5 stride 2 on three planes", 3, 16, 1, 5, 2, 1, 1, 1, 1, 1, 16, 16, true, nullptr},
        {"1x1 padded", 8, 8, 1, 1, 1, 1, 1, 1, 1, 1, 16, 16, true, nullptr},
        {"1x1 stride 2", 8, 8, 1, 1, 2, 0, 0, 0, 0, 1, 16, 16, true, nullptr},
        {"1x1 in two groups", 8, 8, 2, 1, 1, 0, 0, 0, 0, 1, 16, 16, true, nullptr},
        {"1x1 depthwise", 8, 8, 8, 1, 1, 0, 0, 0, 0, 1, 16, 16, true, nullptr},
        {"1x1 from more planes than the limit", 257, 8, 1, 1, 1, 0, 0, 0, 0, 1, 4, 4, true, nullptr},
        {"1x1 to more planes than the limit", 8, 257, 1, 1, 1, 0, 0, 0, 0, 1, 4, 4, true, nullptr},
    };
    std::mt19937 rng(11);
    const auto create = [](cv::dnn::LayerParams params) {
        return cv::dnn::LayerFactory::createLayerInstance("Convolution", params);
    };
    {
        const FastConvolutions::Scope scope;
        for (const Conv& c : others) EXPECT_TRUE(isOpenCVsOwn(create(convolutionParams(c, rng)))) << c.what;
        cv::dnn::LayerParams dilated = convolutionParams(fitting, rng);
        dilated.set("dilation", 2);
        EXPECT_TRUE(isOpenCVsOwn(create(dilated))) << "dilated";
        cv::dnn::LayerParams same = convolutionParams(fitting, rng);
        same.set("pad_mode", "SAME");
        EXPECT_TRUE(isOpenCVsOwn(create(same))) << "padding chosen by OpenCV";

        // The scope is this thread's: a network made on another thread meanwhile keeps
        // OpenCV's layer.
        bool elsewhere = false;
        std::thread other([&] { elsewhere = isOpenCVsOwn(create(convolutionParams(fitting, rng))); });
        other.join();
        EXPECT_TRUE(elsewhere);
        if (FastConvolutions::available()) {
            EXPECT_FALSE(isOpenCVsOwn(create(convolutionParams(fitting, rng))));
        }
    }
    EXPECT_TRUE(isOpenCVsOwn(create(convolutionParams(fitting, rng)))) << "after the scope";

    // A 1×1 convolution only where the lanes compute it.
    const Conv pointwise{"1x1", 16, 24, 1, 1, 1, 0, 0, 0, 0, 1, 16, 16, true, nullptr};
    for (Lanes lanes : runnableLanes()) {
        const FastConvolutions::Scope scope(lanes);
        const bool fast = FastConvolutions::available() && computedWith(lanes, 1);
        EXPECT_EQ(!isOpenCVsOwn(create(convolutionParams(pointwise, rng))), fast) << nameOf(lanes);
    }
}

/// A layer after the convolution that OpenCV's own convolution would take into itself.
struct Follower {
    const char* what;
    const char* type;
    std::vector<cv::Mat> blobs;
    cv::dnn::LayerParams params;
};

std::vector<Follower> followersOf(int channels, std::mt19937& rng) {
    std::vector<Follower> followers;
    // Values in centre ± spread, one per channel.
    const auto row = [&](double centre, double spread) {
        cv::Mat blob = randomBlob({1, channels}, rng) * spread + centre;
        return blob;
    };
    // Mean, variance, weight, bias.
    Follower batchNorm{"batch norm", "BatchNorm", {row(0, 1), row(1.25, 0.75), row(1.25, 0.75), row(0, 1)}, {}};
    batchNorm.params.set("has_weight", true);
    batchNorm.params.set("has_bias", true);
    followers.push_back(batchNorm);
    Follower scale{"scale", "Scale", {row(0, 2), row(0, 1)}, {}};
    scale.params.set("bias_term", true);
    followers.push_back(scale);
    followers.push_back({"identity", "Identity", {}, {}});
    followers.push_back({"sum with the input", "Eltwise", {}, {}});
    return followers;
}

TEST(FastConvolutions, computeWhatOpenCVComputesWhenItWouldFuseTheNextLayer) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    // OpenCV's convolution folds a following scale, batch norm or identity into its weights
    // (and fuses a sum on the OpenCL target only); ours refuses, and those layers then run on
    // their own, a batch norm as an activation. The network's result must not change.
    const Conv convolutions[] = {
        {"1x1", 16, 16, 1, 1, 1, 0, 0, 0, 0, 1, 13, 29, true, nullptr},
        {"depthwise 5x5", 8, 8, 8, 5, 1, 2, 2, 2, 2, 1, 16, 16, true, nullptr},
    };
    std::mt19937 rng(13);
    for (const Conv& c : convolutions) {
        const cv::dnn::LayerParams params = convolutionParams(c, rng);
        const cv::Mat input = randomBlob({c.batch, c.inChannels, c.height, c.width}, rng);
        for (const Follower& follower : followersOf(c.outChannels, rng)) {
            const auto run = [&](std::optional<Lanes> lanes, bool* fast) {
                std::optional<FastConvolutions::Scope> scope;
                if (lanes) scope.emplace(*lanes);
                cv::dnn::Net net;
                cv::dnn::LayerParams convolution = params;
                const int conv = net.addLayerToPrev("conv", "Convolution", convolution);
                cv::dnn::LayerParams next = follower.params;
                next.blobs = follower.blobs;
                const int after = net.addLayer("next", follower.type, next);
                net.connect(conv, 0, after, 0);
                if (std::string(follower.type) == "Eltwise") net.connect(0, 0, after, 1);
                net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
                net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
                net.setInput(input);
                cv::Mat output = net.forward("next").clone();
                *fast = !isOpenCVsOwn(net.getLayer("conv"));
                return output;
            };
            const std::string what = std::string(c.what) + " then " + follower.what;
            bool fast = false;
            const cv::Mat reference = run(std::nullopt, &fast);
            for (Lanes lanes : runnableLanes()) {
                const cv::Mat result = run(lanes, &fast);
                EXPECT_EQ(fast, computedWith(lanes, c.kernel)) << what << ", " << nameOf(lanes);
                ASSERT_EQ(result.size, reference.size) << what;
                EXPECT_LT(relativeDifference(result, reference), 1e-5) << what << ", " << nameOf(lanes);
            }
        }
    }
}

TEST(FastConvolutions, failLikeOpenCVOnAnInputTheyCannotCompute) {
    // Smaller than the kernel with no padding: no output pixel. The fast layer hands such an
    // input to OpenCV's, which refuses it.
    const Conv c{"depthwise 5x5 on 3x3", 4, 4, 4, 5, 1, 0, 0, 0, 0, 1, 3, 3, true, nullptr};
    std::mt19937 rng(5);
    const cv::dnn::LayerParams params = convolutionParams(c, rng);
    const cv::Mat input = randomBlob({1, 4, 3, 3}, rng);
    EXPECT_THROW(runConvolution(c, params, input, std::nullopt), cv::Exception);
    EXPECT_THROW(runConvolution(c, params, input, FastConvolutions::widestLanes()), cv::Exception);
}

/// Copies of a network made by `makeNet` inside scopes on eight threads at once (as eight
/// channels run them) each give `alone` pass after pass.
void expectAlikeOnManyThreads(const std::function<cv::dnn::Net()>& makeNet, const cv::Mat& alone,
                              const std::string& what) {
    constexpr int threads = 8;
    std::vector<double> differences(threads, -1.0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const FastConvolutions::Scope scope;
            cv::dnn::Net net = makeNet();
            double largest = 0.0;
            for (int pass = 0; pass < 10; ++pass) largest = std::max(largest, cv::norm(net.forward(), alone, cv::NORM_INF));
            differences[size_t(t)] = largest;
        });
    }
    for (std::thread& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(differences[size_t(t)], 0.0) << what << ", thread " << t;
}

TEST(FastConvolutions, handOpenCVAnInputOfMorePlanesThanTheWeights) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    // OpenCV reads a 1×1 convolution fed twice the planes its weights take as one of two
    // groups; the fast layer made for the weights hands such an input to OpenCV's layer.
    const Conv c{"1x1 16 to 8 fed 32 planes", 16, 8, 1, 1, 1, 0, 0, 0, 0, 1, 9, 10, true, "ReLU"};
    std::mt19937 rng(17);
    const cv::dnn::LayerParams params = convolutionParams(c, rng);
    const cv::Mat input = randomBlob({1, 32, c.height, c.width}, rng);
    const cv::Mat reference = runConvolution(c, params, input, std::nullopt);
    for (Lanes lanes : runnableLanes()) {
        bool fast = false;
        const cv::Mat result = runConvolution(c, params, input, lanes, &fast);
        EXPECT_EQ(fast, computedWith(lanes, c.kernel)) << nameOf(lanes);
        ASSERT_EQ(result.size, reference.size) << nameOf(lanes);
        EXPECT_EQ(cv::norm(result, reference, cv::NORM_INF), 0.0) << nameOf(lanes);
    }
}

TEST(FastConvolutions, networkCopiesRunAtOnceOnManyThreadsAlike) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    // Each copy keeps its scratch rows in its own network: copies running at once on eight
    // threads (as eight channels do) give the result one copy gives alone.
    const Conv convolutions[] = {
        {"stem", 3, 16, 1, 3, 2, 1, 1, 1, 1, 1, 66, 62, true, "HardSwish"},
        {"depthwise 5x5", 24, 24, 24, 5, 2, 2, 2, 2, 2, 1, 33, 35, true, "HardSwish"},
    };
    std::mt19937 rng(3);
    for (const Conv& c : convolutions) {
        const cv::dnn::LayerParams params = convolutionParams(c, rng);
        const cv::Mat input = randomBlob({c.batch, c.inChannels, c.height, c.width}, rng) * 4.0;
        const cv::Mat alone = runConvolution(c, params, input, FastConvolutions::widestLanes());
        expectAlikeOnManyThreads([&] { return convolutionNet(c, params, input); }, alone, c.what);
    }
}

/// One layer of the person model's other kinds: its type and parameters, an input shape, and
/// whether the fast layer computes it (or hands it to OpenCV's, being of another shape).
struct ModelLayerCase {
    const char* what;
    const char* type;
    cv::dnn::LayerParams params;
    std::vector<int> input;
    bool computed = true;
    int inputs = 1;                    // of that shape
    const char* activation = nullptr;  // a layer after it, which the network may fuse into it
};

/// A transposed convolution of `in` planes into `out`, of `kernel` × `kernel` at `stride`.
cv::dnn::LayerParams deconvolutionParams(int in, int out, int kernel, int stride, bool bias, std::mt19937& rng) {
    cv::dnn::LayerParams params;
    params.set("num_output", out);
    params.set("kernel_size", kernel);
    params.set("stride", stride);
    params.set("bias_term", bias);
    params.blobs.push_back(randomBlob({in, out, kernel, kernel}, rng));
    if (bias) params.blobs.push_back(randomBlob({out}, rng));
    return params;
}

cv::dnn::LayerParams globalAverageParams() {
    cv::dnn::LayerParams params;
    params.set("pool", "AVE");
    params.set("global_pooling", true);
    return params;
}

/// As the ONNX importer reads a linear Resize with half-pixel centres and scales of 2.
cv::dnn::LayerParams upsamplingParams(const char* interpolation = "opencv_linear") {
    cv::dnn::LayerParams params;
    params.set("interpolation", interpolation);
    params.set("zoom_factor_x", 2);
    params.set("zoom_factor_y", 2);
    return params;
}

cv::dnn::LayerParams paddingParams(std::vector<int> pairs, float value = 0.0f) {
    cv::dnn::LayerParams params;
    params.set("paddings", cv::dnn::DictValue::arrayInt(pairs.data(), int(pairs.size())));
    if (value != 0.0f) params.set("value", value);
    return params;
}

template <class Value>
cv::dnn::LayerParams with(cv::dnn::LayerParams params, const char* key, const Value& value) {
    params.set(key, value);
    return params;
}

/// The layer as a network of its own run once on `input`, inside a scope of `lanes` or
/// outside every scope; `own` tells whether the network kept OpenCV's class for it.
/// The case's layer fed `input` as its first input and `input` × (k + 1) - k as its k-th.
cv::dnn::Net modelLayerNet(const ModelLayerCase& c, const cv::Mat& input) {
    cv::dnn::Net net;
    cv::dnn::LayerParams params = c.params;
    std::vector<std::string> names;
    for (int k = 0; k < c.inputs; ++k) names.push_back("input" + std::to_string(k));
    net.setInputsNames(names);
    const int id = net.addLayer("layer", c.type, params);
    for (int k = 0; k < c.inputs; ++k) {
        net.connect(0, k, id, k);
        net.setInput(input * double(k + 1) - double(k), names[size_t(k)]);
    }
    if (c.activation) {
        cv::dnn::LayerParams activation;
        net.addLayerToPrev("activation", c.activation, activation);
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

cv::Mat runModelLayer(const ModelLayerCase& c, const cv::Mat& input, std::optional<Lanes> lanes, bool* own) {
    cv::dnn::LayerParams fresh = c.params;
    const auto openCVs = cv::dnn::LayerFactory::createLayerInstance(c.type, fresh);  // outside every scope
    std::optional<FastConvolutions::Scope> scope;
    if (lanes) scope.emplace(*lanes);
    cv::dnn::Net net = modelLayerNet(c, input);
    cv::Mat output = net.forward().clone();
    *own = typeid(*net.getLayer("layer")) == typeid(*openCVs);
    return output;
}

TEST(FastConvolutions, modelLayersComputeWhatOpenCVComputes) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own layers";
    std::mt19937 rng(17);
    const std::vector<ModelLayerCase> cases = {
        // The model's mask layer, on rows a whole number of vectors wide and not.
        {"transposed 16 to 1", "Deconvolution", deconvolutionParams(16, 1, 2, 2, true, rng), {1, 16, 24, 32}},
        {"transposed 16 to 1, odd size", "Deconvolution", deconvolutionParams(16, 1, 2, 2, true, rng), {1, 16, 13, 19}},
        {"transposed 3 to 2, no bias, batch of 2", "Deconvolution", deconvolutionParams(3, 2, 2, 2, false, rng),
         {2, 3, 5, 3}},
        {"transposed of one pixel", "Deconvolution", deconvolutionParams(4, 1, 2, 2, true, rng), {1, 4, 1, 1}},
        {"global average, a model plane", "Pooling", globalAverageParams(), {1, 16, 128, 128}},
        {"global average, odd size, batch of 2", "Pooling", globalAverageParams(), {2, 5, 7, 9}},
        {"global average of one value", "Pooling", globalAverageParams(), {1, 3, 1, 1}},
        // Widths from one value past the vectors' reach to several vectors and an overlap.
        {"upsampling, one value", "Resize", upsamplingParams(), {1, 2, 1, 1}},
        {"upsampling, 2 by 3", "Resize", upsamplingParams(), {1, 2, 2, 3}},
        {"upsampling, 5 by 7", "Resize", upsamplingParams(), {1, 3, 5, 7}},
        {"upsampling, the landscape model's 9 by 16", "Resize", upsamplingParams(), {1, 4, 9, 16}},
        {"upsampling, 13 by 37, batch of 2", "Resize", upsamplingParams(), {2, 3, 13, 37}},
        {"upsampling, bilinear with half-pixel centres", "Resize",
         with(upsamplingParams("bilinear"), "half_pixel_centers", true), {1, 2, 6, 21}},
        {"padding after rows and columns", "Padding", paddingParams({0, 0, 0, 0, 0, 1, 0, 1}), {1, 3, 17, 19}},
        {"padding on both sides, by axis", "Padding", paddingParams({0, 0, 0, 0, 1, 2, 2, 1}), {2, 4, 5, 6}},
        {"padding with a value", "Padding", paddingParams({0, 0, 0, 0, 3, 0, 0, 2}, 1.5f), {1, 2, 4, 4}},
        {"padding of rows only", "Padding", paddingParams({0, 0, 0, 0, 1, 1}), {1, 2, 3, 5}},
        {"sum of two", "Eltwise", {}, {1, 16, 12, 13}, true, 2},
        {"sum of three, batch of 2", "Eltwise", {}, {2, 3, 5, 7}, true, 3},
        {"sum of planes", "Eltwise", {}, {3, 37}, true, 2},
        {"sum with ReLU", "Eltwise", {}, {1, 4, 6, 7}, true, 2, "ReLU"},
        {"transposed with sigmoid", "Deconvolution", deconvolutionParams(4, 2, 2, 2, true, rng), {1, 4, 3, 5},
         true, 1, "Sigmoid"},
        {"upsampling with ReLU", "Resize", upsamplingParams(), {1, 3, 4, 6}, true, 1, "ReLU"},
        // Parameters the layers take, on inputs they hand to OpenCV's.
        {"upsampling by 3", "Resize", with(with(upsamplingParams(), "zoom_factor_x", 3), "zoom_factor_y", 3),
         {1, 2, 5, 7}, false},
        {"padding of channels", "Padding", paddingParams({0, 0, 1, 2, 0, 1, 0, 1}), {1, 3, 4, 4}, false},
        {"padding of a plane", "Padding", paddingParams({0, 1, 0, 1}), {5, 6}, false},
        {"transposed of too many planes", "Deconvolution", deconvolutionParams(2, 1, 2, 2, true, rng), {1, 3, 4, 4},
         false},
    };
    for (const ModelLayerCase& c : cases) {
        // Values around zero, and a plane's worth of positive ones whose sum rounds.
        const cv::Mat input = randomBlob(c.input, rng) * 4.0 + 1.0;
        bool own = false;
        const auto reference = [&] {
            try {
                return runModelLayer(c, input, std::nullopt, &own);
            } catch (const cv::Exception&) {
                return cv::Mat();
            }
        }();
        EXPECT_TRUE(own || reference.empty()) << c.what;
        for (Lanes lanes : runnableLanes()) {
            if (reference.empty()) {
                // OpenCV refuses it, and so does ours by handing it over.
                EXPECT_THROW(runModelLayer(c, input, lanes, &own), cv::Exception) << c.what;
                continue;
            }
            const cv::Mat result = runModelLayer(c, input, lanes, &own);
            EXPECT_FALSE(own) << c.what;
            ASSERT_EQ(result.size, reference.size) << c.what;
            if (c.computed) {
                EXPECT_LT(relativeDifference(result, reference), 1e-5) << c.what << ", " << nameOf(lanes);
            } else {
                EXPECT_EQ(cv::norm(result, reference, cv::NORM_INF), 0.0) << c.what << ", " << nameOf(lanes);
            }
        }
    }
}

TEST(FastConvolutions, modelLayersLeaveOtherParametersToOpenCV) {
    std::mt19937 rng(19);
    cv::dnn::LayerParams grouped = deconvolutionParams(4, 1, 2, 2, true, rng);  // two groups of 2 to 1
    grouped.set("num_output", 2);
    grouped.set("group", 2);
    grouped.blobs[1] = randomBlob({2}, rng);
    const std::vector<ModelLayerCase> cases = {
        {"transposed 3x3", "Deconvolution", deconvolutionParams(4, 2, 3, 2, true, rng), {}},
        {"transposed 2x2 stride 1", "Deconvolution", deconvolutionParams(4, 2, 2, 1, true, rng), {}},
        {"transposed with padding", "Deconvolution", with(deconvolutionParams(4, 2, 2, 2, true, rng), "pad", 1), {}},
        {"transposed with an output adjustment", "Deconvolution",
         with(with(deconvolutionParams(4, 2, 2, 2, true, rng), "adj_w", 1), "adj_h", 1), {}},
        {"transposed, dilated", "Deconvolution", with(deconvolutionParams(4, 2, 2, 2, true, rng), "dilation", 2), {}},
        {"transposed in groups", "Deconvolution", grouped, {}},
        {"global maximum", "Pooling", with(globalAverageParams(), "pool", "MAX"), {}},
        {"2x2 average", "Pooling", with(with(cv::dnn::LayerParams(), "pool", "AVE"), "kernel_size", 2), {}},
        {"average over rows only", "Pooling",
         with(with(with(cv::dnn::LayerParams(), "pool", "AVE"), "global_pooling_h", true), "kernel_w", 1), {}},
        {"nearest upsampling", "Resize", upsamplingParams("nearest"), {}},
        {"bilinear on corner pixels", "Resize", upsamplingParams("bilinear"), {}},
        {"corner-aligned upsampling", "Resize", with(upsamplingParams(), "align_corners", true), {}},
        {"product", "Eltwise", with(cv::dnn::LayerParams(), "operation", "prod"), {}},
        {"weighted sum", "Eltwise", with(cv::dnn::LayerParams(), "coeff", cv::dnn::DictValue::arrayReal(std::vector<double>{1.0, 2.0}.data(), 2)), {}},
        {"sum into the first input's channels", "Eltwise",
         with(cv::dnn::LayerParams(), "output_channels_mode", "input_0"), {}},
        {"reflecting padding", "Padding", with(paddingParams({0, 0, 0, 0, 0, 1, 0, 1}), "type", "reflect"), {}},
        {"padding of shifted axes", "Padding", with(paddingParams({0, 0, 0, 1, 0, 1}), "input_dims", 3), {}},
    };
    const FastConvolutions::Scope scope;
    for (const ModelLayerCase& c : cases) {
        cv::dnn::LayerParams params = c.params;
        cv::dnn::LayerParams same = c.params;
        const auto inScope = cv::dnn::LayerFactory::createLayerInstance(c.type, params);
        std::optional<cv::Ptr<cv::dnn::Layer>> elsewhere;
        std::thread other([&] { elsewhere = cv::dnn::LayerFactory::createLayerInstance(c.type, same); });
        other.join();
        ASSERT_TRUE(elsewhere && !elsewhere->empty()) << c.what;
        EXPECT_EQ(typeid(*inScope), typeid(**elsewhere)) << c.what;
    }
}

TEST(FastConvolutions, modelLayerCopiesRunAtOnceOnManyThreadsAlike) {
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own layers";
    // The upsampling widens rows into its network's scratch: copies running at once on eight
    // threads give the result one copy gives alone.
    std::mt19937 rng(23);
    const ModelLayerCase c{"upsampling", "Resize", upsamplingParams(), {1, 24, 32, 32}};
    const cv::Mat input = randomBlob(c.input, rng);
    bool own = true;
    const cv::Mat alone = runModelLayer(c, input, FastConvolutions::widestLanes(), &own);
    ASSERT_FALSE(own);
    expectAlikeOnManyThreads([&] { return modelLayerNet(c, input); }, alone, c.what);
}

/// messi5.jpg at a model's size as its [1, 3, height, width] RGB input in 0 … 1.
cv::Mat photographInput(int height, int width) {
    cv::Mat bgr = PictureCodecs::read(test::samplePhoto("messi5.jpg"), cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    return cv::dnn::blobFromImage(bgr, 1.0 / 255.0, cv::Size(width, height), cv::Scalar(), true, false, CV_32F);
}

/// Layers of a network that are ours: its fast convolutions, and its layers of the kinds other
/// than convolutions and activations.
struct FastLayers {
    int convolutions = 0;
    int others = 0;
    int pointwise = 0;  ///< 1×1 convolutions, ours or OpenCV's
};

/// The person model's mask for `input`, its network made inside a scope of `lanes` or outside
/// every scope.
cv::Mat personMask(const char* fileName, const cv::Mat& input, std::optional<Lanes> lanes, FastLayers* fast) {
    std::optional<FastConvolutions::Scope> scope;
    if (lanes) scope.emplace(*lanes);
    cv::dnn::Net net = cv::dnn::readNetFromONNX((test::builtModelFolder() / fileName).string());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net.setInput(input);
    cv::Mat mask = net.forward().clone();
    *fast = {};
    for (const std::string& name : net.getLayerNames()) {
        const auto layer = net.getLayer(name);
        if (layer->type == "Convolution") {
            if (!isOpenCVsOwn(layer)) ++fast->convolutions;
            if (layer->blobs.at(0).size[2] == 1 && layer->blobs.at(0).size[3] == 1) ++fast->pointwise;
        } else if (layer->type != "HardSwish" && layer->type != "Sigmoid" &&
                   std::string(typeid(*layer).name()).find("veltrin") != std::string::npos) {
            ++fast->others;
        }
    }
    return mask;
}

/// The model's mask inside a scope is OpenCV's, and a person's mask.
void expectOpenCVsMask(const char* fileName, int height, int width, int otherLayers) {
    const cv::Mat input = photographInput(height, width);
    ASSERT_FALSE(input.empty());
    FastLayers fast;
    const cv::Mat reference = personMask(fileName, input, std::nullopt, &fast);
    EXPECT_EQ(fast.convolutions, 0);
    EXPECT_EQ(fast.others, 0);
    const int pointwise = fast.pointwise;
    EXPECT_GE(pointwise, 40);
    for (Lanes lanes : runnableLanes()) {
        const cv::Mat mask = personMask(fileName, input, lanes, &fast);
        // The first convolution, the five 5×5 depthwise ones and, eight lanes at a time, every 1×1.
        EXPECT_EQ(fast.convolutions, 6 + (computedWith(lanes, 1) ? pointwise : 0)) << nameOf(lanes);
        EXPECT_EQ(fast.others, otherLayers) << nameOf(lanes);
        ASSERT_EQ(mask.size, reference.size);
        EXPECT_LT(cv::norm(mask, reference, cv::NORM_INF), 1e-4) << nameOf(lanes);
        // Not a trivially saturated mask: the footballer is in it, and not everywhere.
        const cv::Mat person = mask.reshape(1, height * width) > 0.5f;
        const double share = double(cv::countNonZero(person)) / (double(height) * double(width));
        EXPECT_GT(share, 0.02) << nameOf(lanes);
        EXPECT_LT(share, 0.5) << nameOf(lanes);
    }
}

TEST(FastConvolutions, theSquarePersonModelGivesOpenCVsMaskOnAPhotograph) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    // Its mask layer, 10 global averages, 3 upsamplings, 4 paddings and 14 sums.
    expectOpenCVsMask(ModelPersonSegmenter::squareFileName, 256, 256, 32);
}

TEST(FastConvolutions, theLandscapePersonModelGivesOpenCVsMaskOnAPhotograph) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    expectOpenCVsMask(ModelPersonSegmenter::landscapeFileName, 144, 256, 32);
}

}  // namespace
}  // namespace veltrin
