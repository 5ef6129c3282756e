/*
 * Checks how cameraError turns an errno from a camera call into either a SourceError or a
 * SourceFailure that keeps the number. The step counts as well as the number: ENODEV is
 * deviceNotFound while configuring but disconnected while streaming. Each row is run through
 * cameraError and read back with sourceError.
 */
#include "video/V4l2Error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "video/SourceError.h"

using namespace veltrin;

TEST(V4l2Error, MapsErrnosToTheWordsOfTheInputLayer) {
    using Kind = SourceError::Kind;
    const struct {
        int errorNumber;
        CameraStep step;
        std::optional<SourceError> expected;  // nothing: passed on as a SourceFailure
    } rows[] = {
        {ENOENT, CameraStep::configuring, SourceError(Kind::deviceNotFound, "Cam")},
        {ENOENT, CameraStep::streaming, SourceError(Kind::deviceNotFound, "Cam")},
        {EACCES, CameraStep::configuring, SourceError(Kind::cameraNotAuthorized, "Cam")},
        {EPERM, CameraStep::configuring, SourceError(Kind::cameraNotAuthorized, "Cam")},
        {EBUSY, CameraStep::configuring, SourceError(Kind::inUseByAnotherApp, "Cam")},
        {EBUSY, CameraStep::streaming, SourceError(Kind::inUseByAnotherApp, "Cam")},
        {ENODEV, CameraStep::configuring, SourceError(Kind::deviceNotFound, "Cam")},
        {ENODEV, CameraStep::streaming, SourceError(Kind::disconnected)},
        {EIO, CameraStep::streaming, SourceError(Kind::disconnected)},
        {EIO, CameraStep::configuring, std::nullopt},
        {EINVAL, CameraStep::configuring, std::nullopt},
        {ENOMEM, CameraStep::streaming, std::nullopt},
    };
    for (const auto& row : rows) {
        // Names the errno in a failure message; rows that differ only in their step look alike
        // there.
        SCOPED_TRACE(row.errorNumber);
        const std::exception_ptr error = cameraError(row.errorNumber, row.step, "Cam", "VIDIOC_S_FMT");
        // sourceError yields nothing for a SourceFailure, which is what the nullopt rows compare
        // with.
        EXPECT_EQ(sourceError(error), row.expected);
        if (!row.expected) {
            try {
                std::rethrow_exception(error);
            } catch (const SourceFailure& failure) {
                EXPECT_EQ(failure.library(), "V4L2");
                EXPECT_EQ(failure.code(), row.errorNumber);
                // rfind from position 0 can match only at the start, so the text must begin with
                // the call's name. The size check then asks for some explanation after it.
                EXPECT_EQ(failure.text().rfind("VIDIOC_S_FMT: ", 0), 0u) << failure.text();
                EXPECT_GT(failure.text().size(), std::string("VIDIOC_S_FMT: ").size());
            } catch (...) {
                ADD_FAILURE() << "not a SourceFailure";
            }
        }
    }
}
