#include "matte/matanyone/MemoryBank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "matte/matanyone/MemoryReference.h"

namespace veltrin {
namespace {

using test::MemoryTokens;

/// One memory frame: hw tokens whose keys are drawn from a few shared prototypes (so
/// similarities tie exactly), each with its own value.
struct Frame {
    std::vector<float> key, shrinkage, value;
};

Frame randomFrame(std::mt19937& random, const std::vector<std::vector<float>>& prototypes, int hw, int cv) {
    const int ck = int(prototypes[0].size());
    std::uniform_int_distribution<int> pick(0, int(prototypes.size()) - 1), weight(1, 4);
    Frame frame{std::vector<float>(size_t(ck) * hw), std::vector<float>(size_t(hw)),
                test::gridValues(random, size_t(cv) * hw, 8, 0.125f)};
    for (int p = 0; p < hw; ++p) {
        const auto& prototype = prototypes[size_t(pick(random))];
        for (int c = 0; c < ck; ++c) frame.key[size_t(c) * hw + p] = prototype[size_t(c)];
        frame.shrinkage[size_t(p)] = 0.5f * float(weight(random));
    }
    return frame;
}

/// The bank's tokens as the reference reads them.
MemoryTokens tokens(const MemoryBank& bank) {
    return {bank.keyDim(), bank.valueDim(), bank.key(), bank.shrinkage(), bank.valueT()};
}

/// Frame f's value for token p has value 100·f + p in every channel, its key f in every
/// channel, so a token shows which frame it came from.
Frame labelledFrame(int f, int hw, int ck, int cv) {
    Frame frame{std::vector<float>(size_t(ck) * hw, float(f)), std::vector<float>(size_t(hw), 1.0f), {}};
    for (int c = 0; c < cv; ++c) {
        for (int p = 0; p < hw; ++p) frame.value.push_back(float(100 * f + p));
    }
    return frame;
}

void add(MemoryBank& bank, const Frame& frame, int h, int w, std::vector<float> obj = {1.0f, 2.0f}) {
    const std::vector<int64_t> shape{1, int64_t(obj.size())};
    bank.addMemory(frame.key, frame.shrinkage, frame.value, obj, shape, h, w, true);
}

TEST(MemoryBank, ReadoutMatchesBruteForceReferenceIncludingTies) {
    struct Case {
        int ck, cv, h, w, topK, frames, maxMemFrames;
    };
    const Case cases[] = {
        {64, 5, 13, 1, 30, 6, 4},  // the real key size; rows not a multiple of 8; FIFO active
        {4, 3, 3, 5, 3, 3, 4},     // top-k far below the token count
        {8, 2, 2, 2, 50, 2, 4},    // top-k above the token count: every token
        {4, 2, 5, 2, 1, 4, 1},     // a single token per position, ties at the top
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ck " + std::to_string(c.ck) + " topK " + std::to_string(c.topK));
        std::mt19937 random(uint32_t(c.ck * 1000 + c.topK));
        std::vector<std::vector<float>> prototypes;
        for (int p = 0; p < 4; ++p) prototypes.push_back(test::gridValues(random, size_t(c.ck), 4, 0.25f));
        MemoryBank bank(c.maxMemFrames, c.topK, c.ck, c.cv);
        const int hw = c.h * c.w;
        int mostSelected = 0;
        for (int f = 0; f < c.frames; ++f) {
            add(bank, randomFrame(random, prototypes, hw, c.cv), c.h, c.w);
            // The query: keys on the same grid, selections of 0 … 2 in halves.
            const auto qk = test::gridValues(random, size_t(c.ck) * hw, 4, 0.25f);
            auto qe = test::gridValues(random, size_t(c.ck) * hw, 4, 0.5f);
            for (float& e : qe) e = std::abs(e);

            const std::vector<float> got = bank.readout(qk, qe);
            const auto want = test::referenceReadout(tokens(bank), qk, qe, hw, c.topK);
            ASSERT_EQ(got.size(), want.values.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want.values[i], 1e-4) << "at " << i;
            mostSelected = std::max(mostSelected, want.mostSelected);
        }
        // The data must actually put ties at the k-th place for the case to test them.
        if (c.topK < bank.n()) {
            EXPECT_GT(mostSelected, c.topK);
        }
    }
}

TEST(MemoryBank, OneQueryWithAFarBestTokenReadsThatTokensValue) {
    MemoryBank bank(4, 30, 2, 3);
    // Tokens with keys 0, 1, 5 (both channels); the query sits on key 5.
    bank.addMemory(std::vector<float>{0, 1, 5, 0, 1, 5}, std::vector<float>{1, 1, 1},
                   std::vector<float>{1, 2, 3, 10, 20, 30, 100, 200, 300}, std::vector<float>{0},
                   std::vector<int64_t>{1}, 1, 3, true);
    bank.addMemory(std::vector<float>{0, 0, 0, 0, 0, 0}, std::vector<float>{1, 1, 1},
                   std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<float>{0}, std::vector<int64_t>{1}, 1,
                   3, true);
    const auto out = bank.readout(std::vector<float>{5, 5, 5, 5, 5, 5}, std::vector<float>(6, 1.0f));
    // Every position reads token 2 of the first frame: values 3, 30, 300 per channel.
    const std::vector<float> want{3, 3, 3, 30, 30, 30, 300, 300, 300};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-3f * want[i]) << i;
}

TEST(MemoryBank, FirstFrameStaysWhileOldestTemporaryFramesDropOut) {
    constexpr int h = 2, w = 3, hw = h * w, ck = 2, cv = 2;
    MemoryBank bank(4, 30, ck, cv);
    for (int f = 1; f <= 6; ++f) add(bank, labelledFrame(f, hw, ck, cv), h, w, {float(f), 1.0f});

    EXPECT_EQ(bank.permEnd(), hw);
    ASSERT_EQ(bank.n(), 5 * hw);
    // Frames 1 (permanent), 3, 4, 5, 6 remain, in order, in keys, shrinkage and values.
    const int kept[] = {1, 3, 4, 5, 6};
    for (int t = 0; t < bank.n(); ++t) {
        const int frame = kept[t / hw], p = t % hw;
        for (int c = 0; c < ck; ++c) EXPECT_EQ(bank.key()[size_t(c) * bank.n() + t], frame) << t;
        for (int c = 0; c < cv; ++c) EXPECT_EQ(bank.valueT()[size_t(t) * cv + c], 100 * frame + p) << t;
    }
    EXPECT_EQ(bank.shrinkage().size(), size_t(5 * hw));
    // Dropped frames stay in the object sum.
    EXPECT_EQ(*bank.objV(), (std::vector<float>{21.0f, 6.0f}));
    EXPECT_EQ(*bank.objVShape(), (std::vector<int64_t>{1, 2}));

    // A clear drops the permanent frame and the object value too; the next frame is permanent.
    bank.clearTemp();
    EXPECT_EQ(bank.n(), 0);
    EXPECT_FALSE(bank.objV().has_value());
    EXPECT_EQ(bank.readout(std::vector<float>(ck * hw), std::vector<float>(ck * hw)), std::vector<float>(cv * hw));
    add(bank, labelledFrame(7, hw, ck, cv), h, w, {5.0f});
    add(bank, labelledFrame(8, hw, ck, cv), h, w, {5.0f});
    EXPECT_EQ(bank.permEnd(), hw);
    EXPECT_EQ(bank.n(), 2 * hw);
    EXPECT_EQ(*bank.objV(), std::vector<float>{10.0f});
}

TEST(MemoryBank, RefusesSizesThatWouldReadOutOfBounds) {
    EXPECT_THROW(MemoryBank(4, 0, 64, 8), std::invalid_argument);
    EXPECT_THROW(MemoryBank(-1, 30, 64, 8), std::invalid_argument);
    EXPECT_THROW(MemoryBank(4, 30, 0, 8), std::invalid_argument);
    EXPECT_NO_THROW(MemoryBank(0, 1, 1, 1));

    constexpr int h = 2, w = 2, ck = 3, cv = 2;
    MemoryBank bank(4, 30, ck, cv);
    const Frame good = labelledFrame(1, h * w, ck, cv);
    add(bank, good, h, w);

    const std::vector<float> shortList(3), obj{1.0f, 2.0f}, shortObj{1.0f};
    const std::vector<int64_t> shape{2};
    const auto refused = [&](auto&& call) {
        EXPECT_THROW(call(), std::invalid_argument);
        EXPECT_EQ(bank.n(), h * w);  // nothing was added
        EXPECT_EQ(*bank.objV(), obj);
    };
    refused([&] { bank.addMemory(shortList, good.shrinkage, good.value, obj, shape, h, w, true); });
    refused([&] { bank.addMemory(good.key, shortList, good.value, obj, shape, h, w, true); });
    refused([&] { bank.addMemory(good.key, good.shrinkage, shortList, obj, shape, h, w, true); });
    refused([&] { bank.addMemory(good.key, good.shrinkage, good.value, shortObj, shape, h, w, true); });
    refused([&] { bank.addMemory(good.key, good.shrinkage, good.value, obj, shape, 0, w, true); });
    refused([&] { bank.addMemory(good.key, good.shrinkage, good.value, obj, shape, h, 3, true); });
    refused([&] { bank.readout(shortList, good.key); });
    refused([&] { bank.readout(good.key, shortList); });
}

}  // namespace
}  // namespace veltrin
