#include "matte/FastConvolutions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
    // Far past the bends and the ends of the float exponent, and NaN.
    std::vector<float> values = {0.0f, -0.0f, 3.0f, -3.0f, 88.37f, 88.4f, -87.33f, -87.4f, 100.0f, -100.0f, 1e30f,
                                 -1e30f, std::nanf("")};
    for (int i = 0; i <= 4000; ++i) values.push_back(-20.0f + 0.01f * float(i));
    const int shape[] = {1, 1, 1, int(values.size())};
    const cv::Mat alone(4, shape, CV_32F, values.data());
    std::mt19937 rng(11);
    for (const char* type : {"HardSwish", "Sigmoid"}) {
        cv::dnn::LayerParams fresh;
        const auto ownLayer = cv::dnn::LayerFactory::createLayerInstance(type, fresh);  // outside every scope
        ASSERT_FALSE(ownLayer.empty()) << type;
        const auto runAlone = [&](bool scoped, bool* fast) {
            std::optional<FastConvolutions::Scope> scope;
            if (scoped) scope.emplace();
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
        const cv::Mat reference = runAlone(false, &fast);
        EXPECT_FALSE(fast) << type;
        const cv::Mat result = runAlone(true, &fast);
        EXPECT_TRUE(fast) << type;
        expectAlike(result, reference, std::string(type) + " alone");

        // Fused into a convolution OpenCV keeps (a 1×1 one, with four lanes), on planes of one
        // value too: OpenCV then hands the activation empty and negative lengths.
        for (const int side : {1, 24}) {
            const Conv c{"1x1", 16, 16, 1, 1, 1, 0, 0, 0, 0, 1, side, side, true, type};
            const cv::dnn::LayerParams params = convolutionParams(c, rng);
            const cv::Mat input = randomBlob({1, 16, side, side}, rng) * 4.0;
            expectAlike(runConvolution(c, params, input, Lanes::four),
                        runConvolution(c, params, input, std::nullopt),
                        std::string(type) + " fused, side " + std::to_string(side));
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
        constexpr int threads = 8;
        std::vector<double> differences(threads, -1.0);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                const FastConvolutions::Scope scope;
                cv::dnn::Net net = convolutionNet(c, params, input);
                double largest = 0.0;
                for (int pass = 0; pass < 10; ++pass) largest = std::max(largest, cv::norm(net.forward(), alone, cv::NORM_INF));
                differences[size_t(t)] = largest;
            });
        }
        for (std::thread& thread : running) thread.join();
        for (int t = 0; t < threads; ++t) EXPECT_EQ(differences[size_t(t)], 0.0) << c.what << ", thread " << t;
    }
}

/// messi5.jpg at the square model's size as its [1, 3, 256, 256] RGB input in 0 … 1.
cv::Mat photographInput() {
    cv::Mat bgr = PictureCodecs::read(test::samplePhoto("messi5.jpg"), cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    return cv::dnn::blobFromImage(bgr, 1.0 / 255.0, cv::Size(256, 256), cv::Scalar(), true, false, CV_32F);
}

TEST(FastConvolutions, theSquarePersonModelGivesOpenCVsMaskOnAPhotograph) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    if (!FastConvolutions::available()) GTEST_SKIP() << "this OpenCV keeps its own convolutions";
    const std::string model = (test::builtModelFolder() / ModelPersonSegmenter::squareFileName).string();
    const cv::Mat input = photographInput();
    ASSERT_FALSE(input.empty());
    const auto run = [&](std::optional<Lanes> lanes, int* fastLayers, int* pointwiseLayers = nullptr) {
        std::optional<FastConvolutions::Scope> scope;
        if (lanes) scope.emplace(*lanes);
        cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        net.setInput(input);
        cv::Mat mask = net.forward().clone();
        *fastLayers = 0;
        for (const std::string& name : net.getLayerNames()) {
            const auto layer = net.getLayer(name);
            if (layer->type != "Convolution") continue;
            if (!isOpenCVsOwn(layer)) ++*fastLayers;
            if (pointwiseLayers && layer->blobs.at(0).size[2] == 1 && layer->blobs.at(0).size[3] == 1) ++*pointwiseLayers;
        }
        return mask;
    };
    int fastLayers = 0;
    int pointwiseLayers = 0;
    const cv::Mat reference = run(std::nullopt, &fastLayers, &pointwiseLayers);
    EXPECT_EQ(fastLayers, 0);
    EXPECT_GE(pointwiseLayers, 40);
    for (Lanes lanes : runnableLanes()) {
        const cv::Mat mask = run(lanes, &fastLayers);
        // The first convolution, the five 5×5 depthwise ones and, eight lanes at a time, every 1×1.
        EXPECT_EQ(fastLayers, 6 + (computedWith(lanes, 1) ? pointwiseLayers : 0)) << nameOf(lanes);
        ASSERT_EQ(mask.size, reference.size);
        EXPECT_LT(cv::norm(mask, reference, cv::NORM_INF), 1e-4) << nameOf(lanes);
        // Not a trivially saturated mask: the footballer is in it, and not everywhere.
        const cv::Mat person = mask.reshape(1, 256 * 256) > 0.5f;
        const double share = double(cv::countNonZero(person)) / (256.0 * 256.0);
        EXPECT_GT(share, 0.02) << nameOf(lanes);
        EXPECT_LT(share, 0.5) << nameOf(lanes);
    }
}

}  // namespace
}  // namespace veltrin
