#include "ui/CardStatusLine.h"

#include <gtest/gtest.h>

namespace veltrin::ui {
namespace {

ChannelStats connected(double fps, double frameRate = 0, int64_t width = 0, int64_t height = 0) {
    ChannelStats stats;
    stats.connected = true;
    stats.fps = fps;
    stats.activeFormat.frameRate = frameRate;
    stats.activeFormat.width = width;
    stats.activeFormat.height = height;
    return stats;
}

struct Case {
    const char* name;
    ChannelStats stats;
    CardTimings timings;
    const char* line;
};

TEST(CardStatusLine, FollowsItsRulesPartByPart) {
    ChannelStats full = connected(59.9, 60, 1920, 1080);
    full.workers = 2;
    full.sharedWith = 1;
    const CardTimings fullTimings{.modelFPS = 30, .latencyMs = 45, .inferenceMs = 9, .gpuMs = 3, .dropped = 3};

    const Case cases[] = {
        {"disconnected", ChannelStats{}, {}, "mất kết nối"},
        {"every part", full, fullTimings,
         "out 60 fps · model 30 · trễ 45 ms · 2 luồng · 12 ms · 1920×1080 @ 60 Hz · rớt 3 · chung 2"},
        {"bare", connected(24.6), {.inferenceMs = 8}, "out 24.6 fps · 8 ms"},
        {"on the format's rate", connected(59.8, 60), {}, "out 60 fps · 0 ms"},
        {"off the format's rate", connected(57.0, 60), {}, "out 57.0 fps · 0 ms"},
        {"no format rate keeps a decimal", connected(60.0), {}, "out 60.0 fps · 0 ms"},
        {"picture size without a format drops fractions", connected(30),
         {.resolutionWidth = 1280.7, .resolutionHeight = 720.2}, "out 30.0 fps · 0 ms · 1280×720"},
        {"non-finite size is not a number", connected(30),
         {.resolutionWidth = std::numeric_limits<double>::infinity(), .resolutionHeight = 720},
         "out 30.0 fps · 0 ms · 0×720"},
    };
    for (const Case& c : cases) EXPECT_EQ(cardStatusLine(c.stats, c.timings), c.line) << c.name;
}

}  // namespace
}  // namespace veltrin::ui
