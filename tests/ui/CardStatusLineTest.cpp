/*
 * Checks the one-line status text of a channel card against hand-built statistics. Parts without a
 * figure drop out of the line, while the output rate and the milliseconds stay for a connected
 * channel, even at 0 ms. The language test switches the process-wide localization, so it has to
 * put Vietnamese back for the tests that expect Vietnamese words.
 */
#include "ui/CardStatusLine.h"

#include <gtest/gtest.h>

#include "i18n/Localization.h"

namespace veltrin::ui {
namespace {

// With the defaults there is no active format, so the rate has nothing to snap to and keeps its
// decimal.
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
    const char* line;
};

TEST(CardStatusLine, FollowsItsRulesPartByPart) {
    // The expected line combines some of these: 9 ms inference and 3 ms GPU give "12 ms", one
    // other sharer gives "chung 2" because the channel counts itself, and 59.9 reads "60" for
    // being within 0.3 of the format's 60.
    ChannelStats full = connected(59.9, 60, 1920, 1080);
    full.workers = 2;
    full.sharedWith = 1;
    full.modelFPS = 30;
    full.latencyMs = 45;
    full.inferenceMs = 9;
    full.gpuMs = 3;
    full.dropped = 3;
    ChannelStats bare = connected(24.6);
    bare.inferenceMs = 8;
    // Sets the picture's own size and not the active format's, so the line ends in "1280×720" with
    // no "@ … Hz" after it.
    ChannelStats sized = connected(30);
    sized.width = 1280;
    sized.height = 720;

    const Case cases[] = {
        {"disconnected", ChannelStats{}, "mất kết nối"},
        {"every part", full,
         "out 60 fps · model 30 · trễ 45 ms · 2 luồng · 12 ms · 1920×1080 @ 60 Hz · rớt 3 · chung 2"},
        {"bare", bare, "out 24.6 fps · 8 ms"},
        {"on the format's rate", connected(59.8, 60), "out 60 fps · 0 ms"},
        {"off the format's rate", connected(57.0, 60), "out 57.0 fps · 0 ms"},
        // Half a percent of 60 Hz is 0.3 fps, on either side.
        {"just within half a percent", connected(59.71, 60), "out 60 fps · 0 ms"},
        {"just within half a percent above", connected(60.29, 60), "out 60 fps · 0 ms"},
        {"just past half a percent", connected(59.68, 60), "out 59.7 fps · 0 ms"},
        {"no format rate keeps a decimal", connected(60.0), "out 60.0 fps · 0 ms"},
        {"picture size without a format", sized, "out 30.0 fps · 0 ms · 1280×720"},
    };
    for (const Case& c : cases) EXPECT_EQ(cardStatusLine(c.stats), c.line) << c.name;
}

// Only the words between the figures follow the language; the line's frame, the model rate
// and the sharing count stay as they are, so no language reads "out" as "off".
TEST(CardStatusLine, KeepsItsFrameInEveryLanguage) {
    ChannelStats full = connected(59.9);
    full.modelFPS = 30;
    full.inferenceMs = 12;
    full.sharedWith = 1;
    // The checks inside are EXPECTs, which do not leave the test on a failure, so the language is
    // restored below either way.
    for (AppLanguage language : AppLanguage::allCases()) {
        Localization::shared().setLanguage(language);
        EXPECT_EQ(cardStatusLine(full), "out 59.9 fps · model 30 · 12 ms · chung 2")
            << language.rawValue();
    }
    Localization::shared().setLanguage(AppLanguage::vietnamese);
}

}  // namespace
}  // namespace veltrin::ui
