/*
 * Pins down the text a person reads when a source or an output fails. The source cases build a
 * SourceError from a kind and a payload and compare its description with the catalogue text,
 * looked up and filled in by the same helpers. Because both sides go through the current language,
 * the comparisons do not depend on which one is active. Another case wraps errors in exception
 * pointers, the form in which a failure can be carried about before it is described, and the last
 * does the same text check for OutputError.
 */
#include "video/SourceError.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "video/OutputSink.h"

using namespace veltrin;

namespace {

// Expected texts are looked up at the moment of the check, so a changed translation needs no edit
// here; a changed key does.
std::string errorTr(std::string_view key) { return Localization::shared().string(key); }

}  // namespace

TEST(SourceError, DescriptionsFillTheNameIntoTheirLookedUpTexts) {
    using Kind = SourceError::Kind;
    // A payload with a bar in it has to come through unaltered. Kinds without a placeholder ignore
    // it, while explained is the payload itself, with no lookup around it.
    const struct {
        Kind kind;
        std::string expected;
    } rows[] = {
        {Kind::deviceNotFound, formatText(errorTr("Không tìm thấy thiết bị \"%@\"."), {"Cam | 1"})},
        {Kind::serverNotFound, formatText(errorTr("Không tìm thấy nguồn \"%@\"."), {"Cam | 1"})},
        {Kind::formatNotSupported,
         formatText(errorTr("Nguồn \"%@\" gửi hình theo định dạng không hỗ trợ — Veltrin chỉ đọc được BGRA hoặc BGRx."),
                    {"Cam | 1"})},
        {Kind::cameraNotAuthorized, errorTr("Chưa có quyền camera")},
        {Kind::explained, "Cam | 1"},
        {Kind::disconnected, errorTr("Thiết bị đã bị ngắt kết nối.")},
        {Kind::ndiUnavailable, errorTr("Máy này chưa có NDI — cài NDI Tools tại https://ndi.video/tools/.")},
    };
    for (const auto& row : rows) {
        const SourceError error(row.kind, "Cam | 1");
        EXPECT_EQ(error.description(), row.expected);
        // what() has to carry the same finished text, so code that catches a plain std::exception
        // reports it too.
        EXPECT_STREQ(error.what(), row.expected.c_str());
    }
}

TEST(SourceError, CompositeTextsJoinTheirPiecesAndAnEmptyExplanationStaysEmpty) {
    const std::string held = SourceError(SourceError::Kind::portHeld, "Capture 4K").description();
    // rfind with position 0 can match at the start alone, so a result of 0 means the text begins
    // with this piece. The catalogue holds the pieces as separate keys, so beginning and end are
    // checked apart.
    EXPECT_EQ(held.rfind(formatText(errorTr("%@ không ra hình: cổng đang do app bật trước giữ (vd Resolume), hoặc chưa "
                                       "có tín hiệu vào. "),
                                    {"Capture 4K"}),
                         0),
              0u);
    EXPECT_TRUE(held.ends_with(errorTr("Veltrin không giành cổng — mở thử mỗi 2 giây và tự nhận ngay khi cổng rảnh.")));

    const std::string inUse = SourceError(SourceError::Kind::inUseByAnotherApp, "Capture 4K").description();
    EXPECT_TRUE(inUse.ends_with(errorTr("để Veltrin giữ cổng rồi đưa hình cho chương trình kia qua chia sẻ khung hình (PipeWire) hoặc NDI.")));

    EXPECT_EQ(SourceError(SourceError::Kind::explained, "").description(), "");
}

TEST(SourceError, FailuresCarriedAsExceptionPointersAreRecognisedAndDescribed) {
    const auto portHeld = std::make_exception_ptr(SourceError(SourceError::Kind::portHeld, "Cam"));
    const auto platform = std::make_exception_ptr(SourceFailure("v4l2", 5, "Input/output error"));
    const auto other = std::make_exception_ptr(std::runtime_error("boom"));

    // An assertion rather than an expectation, as the next line dereferences the result.
    ASSERT_TRUE(sourceError(portHeld));
    EXPECT_EQ(sourceError(portHeld)->kind(), SourceError::Kind::portHeld);
    // Other exception types and a null pointer both give an empty result, so a caller needs no
    // null check of its own before asking.
    EXPECT_FALSE(sourceError(platform));
    EXPECT_FALSE(sourceError(nullptr));

    // A platform failure is described by its message alone; its "v4l2" and 5 stay out of the text.
    EXPECT_EQ(describeSourceFailure(platform), "Input/output error");
    EXPECT_EQ(describeSourceFailure(other), "boom");
    EXPECT_EQ(describeSourceFailure(nullptr), "");
}

TEST(OutputError, DescriptionsPutThePayloadIntoTheirTexts) {
    EXPECT_EQ(OutputError(OutputError::Kind::ndiUnavailable, "no libndi").description(),
              formatText(errorTr("NDI không dùng được: %@"), {"no libndi"}));
    // The payload holds a placeholder of its own. One formatting pass leaves it as it is, and a
    // second pass over the finished text could alter it.
    EXPECT_EQ(OutputError(OutputError::Kind::createFailed, "NDI sender 'A %@'").description(),
              formatText(errorTr("Không tạo được %@."), {"NDI sender 'A %@'"}));
}
