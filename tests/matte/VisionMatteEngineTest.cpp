/*
 * Checks the engine that passes on the segmenter's single person mask, using a scripted segmenter
 * and a manual clock. Rig holds the script, the clock and the captured log that the tests share.
 * Results are queued with push or set as a fallback, makeMatte runs the segmenter, and the
 * recorded calls show what reached it.
 */
#include "matte/VisionMatteEngine.h"

#include <gtest/gtest.h>

#include "base/SystemLog.h"
#include "support/AssistTestSupport.h"
#include "support/FakePersonSegmenter.h"

namespace veltrin {
namespace {

using test::FakePersonSegmenter;

// The sink captures this, so a Rig must stay where it was built. Clearing the sink in the
// destructor also covers a test that an ASSERT ends early.
struct Rig {
    std::shared_ptr<FakePersonSegmenter::Script> script = std::make_shared<FakePersonSegmenter::Script>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::string> log;
    Rig() { SystemLog::setSinkForTesting([this](const std::string& line) { log.push_back(line); }); }
    ~Rig() { SystemLog::setSinkForTesting({}); }
};

TEST(VisionMatteEngine, returnsTheSegmentersOwnMaskAtItsOwnSize) {
    Rig rig;
    VisionMatteEngine engine(SegmentationQuality::fast, 512, {FakePersonSegmenter::factory(rig.script), rig.clock});
    EXPECT_EQ(engine.displayName(), "Fake nhanh");
    EXPECT_EQ(engine.inputSize(), 512);
    Segmentation found;
    found.personMask = test::uniformMask(256, 144, 200);
    rig.script->setFallback(found);
    // Time moves only while the segmenter runs, so the 0.007 s step must come out as exactly 7 ms
    // of inference.
    rig.script->setOnSegment([clock = rig.clock] { clock->advance(0.007); });
    engine.reset();
    auto result = engine.makeMatte(PixelBuffer::create(1920, 1080, PixelFormat::bgra));
    ASSERT_TRUE(result);
    // This compares buffers, not pixels: a byte mask is handed on without a copy or a resize.
    EXPECT_EQ(result->mask, found.personMask);
    EXPECT_DOUBLE_EQ(result->inferenceMilliseconds, 7.0);
    const auto call = rig.script->calls().at(0);
    EXPECT_EQ(call.width, 1920);  // the whole frame
    EXPECT_EQ(call.quality, SegmentationQuality::fast);
    EXPECT_FALSE(call.request.instances);

    // A float mask comes back as bytes at the same size.
    found.personMask = test::makeMask(256, 144, [](int, int) { return uint8_t(0); }, PixelFormat::oneComponent32Float);
    rig.script->setFallback(found);
    result = engine.makeMatte(PixelBuffer::create(1920, 1080, PixelFormat::bgra));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->format(), PixelFormat::oneComponent8);
    EXPECT_EQ(result->mask->width(), 256);
}

TEST(VisionMatteEngine, failuresGiveNothingWithALogLine) {
    Rig rig;
    VisionMatteEngine engine(SegmentationQuality::balanced, 0, {FakePersonSegmenter::factory(rig.script), rig.clock});
    auto frame = PixelBuffer::create(640, 360, PixelFormat::bgra);
    EXPECT_FALSE(engine.makeMatte(frame));  // no mask: nothing, silently
    EXPECT_TRUE(rig.log.empty());
    Segmentation failed;
    failed.error = "boom";
    rig.script->push(failed);
    EXPECT_FALSE(engine.makeMatte(frame));
    EXPECT_EQ(rig.log, (std::vector<std::string>{"Veltrin: Fake lỗi: boom"}));
    Segmentation odd;
    // The sides have a ratio of 1 against 640 / 360 = 1.78, so the mask is refused and adds a
    // second log line.
    odd.personMask = test::uniformMask(100, 100, 255);  // square from a 16:9 frame
    rig.script->push(odd);
    EXPECT_FALSE(engine.makeMatte(frame));
    EXPECT_EQ(rig.log.size(), 2u);
    EXPECT_FALSE(engine.makeMatte(nullptr));
    // Four makeMatte calls but three segmenter runs: the null frame is turned away before it gets
    // there.
    EXPECT_EQ(rig.script->calls().size(), 3u);
}

}  // namespace
}  // namespace veltrin
