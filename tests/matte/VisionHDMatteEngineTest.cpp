/*
 * Exercises the engine that turns per-instance masks into one matte, mostly against a scripted
 * segmenter. The first two tests queue a Segmentation in a shared Script, call makeMatte and then
 * read back both the mask and the request the segmenter received. The last one builds engines on
 * different backends and checks which of them reports its subject as unavailable. Log lines are
 * collected through a process-wide sink, which has to be installed before the engine acts and
 * removed before the local vector it writes to goes away.
 */
#include "matte/VisionHDMatteEngine.h"

#include <gtest/gtest.h>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/PersonSegmenters.h"
#include "matte/support/PersonModelSupport.h"
#include "support/AssistTestSupport.h"
#include "support/FakePersonSegmenter.h"

namespace veltrin {
namespace {

using test::FakeInstanceMasks;
using test::FakePersonSegmenter;
using test::makeMask;

// The split is at width / 2 and the two halves never overlap: at width 1280, columns 0 to 639 are
// 255 for the left mask and columns 640 to 1279 for the right one.
PixelBufferRef halfMask(int width, int height, bool left) {
    return makeMask(width, height, [=](int x, int) { return uint8_t((x < width / 2) == left ? 255 : 0); });
}

TEST(VisionHDMatteEngine, unitesEveryInstanceOfItsSubjectAtTheWorkingSize) {
    auto script = std::make_shared<FakePersonSegmenter::Script>();
    VisionHDMatteEngine engine(VisionHDMatteEngine::Subject::people, {FakePersonSegmenter::factory(script), nullptr});
    Segmentation found;
    auto left = halfMask(1280, 720, true);
    auto right = halfMask(1280, 720, false);
    found.instances = std::make_shared<FakeInstanceMasks>(std::map<int, PixelBufferRef>{{1, left}, {2, right}},
                                                          std::map<int, PixelBufferRef>{{1, left}, {2, right}});
    script->push(found);
    auto result = engine.makeMatte(PixelBuffer::create(1920, 1080, PixelFormat::bgra));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->width(), 1280);
    // Column 10 is set only in the left mask and column 1270 only in the right one, so both being
    // 255 shows the two instances were united rather than one being picked.
    EXPECT_EQ(result->mask->row(360)[10], 255);
    EXPECT_EQ(result->mask->row(360)[1270], 255);
    const auto call = script->calls().at(0);
    EXPECT_FALSE(call.request.person);
    EXPECT_EQ(call.request.instances, InstanceSubject::people);

    // No observation: an all-zero mask, not nothing.
    result = engine.makeMatte(PixelBuffer::create(1920, 1080, PixelFormat::bgra));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->row(360)[10], 0);
}

TEST(VisionHDMatteEngine, aFailedRequestLogsAndGivesNothing) {
    std::vector<std::string> log;
    SystemLog::setSinkForTesting([&](const std::string& line) { log.push_back(line); });
    auto script = std::make_shared<FakePersonSegmenter::Script>();
    VisionHDMatteEngine engine(VisionHDMatteEngine::Subject::foreground, {FakePersonSegmenter::factory(script), nullptr});
    Segmentation failed;
    failed.error = "boom";
    script->push(failed);
    EXPECT_FALSE(engine.makeMatte(PixelBuffer::create(640, 360, PixelFormat::bgra)));
    SystemLog::setSinkForTesting({});
    EXPECT_EQ(log, (std::vector<std::string>{"Veltrin: Fake HD lỗi: boom"}));
    EXPECT_EQ(script->calls().at(0).request.instances, InstanceSubject::foreground);
}

TEST(VisionHDMatteEngine, ForegroundObjectsOnThePersonModelSayTheyAreNotAvailable) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    std::vector<std::string> log;
    SystemLog::setSinkForTesting([&](const std::string& line) { log.push_back(line); });
    const auto model = [] { return PersonSegmenters::make(test::builtModelFolder()); };
    VisionHDMatteEngine people(VisionHDMatteEngine::Subject::people, {model, nullptr});
    VisionHDMatteEngine objects(VisionHDMatteEngine::Subject::foreground, {model, nullptr});
    auto script = std::make_shared<FakePersonSegmenter::Script>();
    VisionHDMatteEngine anyObject(VisionHDMatteEngine::Subject::foreground, {FakePersonSegmenter::factory(script), nullptr});
    // All three engines are built while the sink is installed and it is removed before
    // unavailableText() is called, so whatever was logged came from construction.
    SystemLog::setSinkForTesting({});
    EXPECT_FALSE(people.unavailableText());
    EXPECT_FALSE(anyObject.unavailableText());
    ASSERT_TRUE(objects.unavailableText());
    EXPECT_EQ(*objects.unavailableText(),
              formatText(Localization::shared().string(
                             "Tách mọi vật thể tiền cảnh không có với %@ — backend này chỉ tách được người."),
                         {objects.backendName()}));
    // Comparing the whole vector also shows that the other two engines logged nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"Veltrin: " + *objects.unavailableText()}));
}

}  // namespace
}  // namespace veltrin
