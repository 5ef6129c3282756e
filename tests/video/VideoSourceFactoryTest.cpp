/*
 * Checks that makeVideoSource picks the source class from the descriptor's kind. Each test builds
 * a descriptor, asks for a source and looks at its concrete type, the descriptor it gives back and
 * its running state. No test starts a source, so the paths need not exist.
 */
#include "video/VideoSourceFactory.h"

#include <gtest/gtest.h>

#include "video/AVFoundationSource.h"
#include "video/MediaFileSource.h"
#include "video/NDISource.h"

using namespace veltrin;

TEST(VideoSourceFactory, AnNDISenderIsServedByAStoppedNDISource) {
    const SourceDescriptor sender{SourceKind::ndi, "STUDIO (Cam 1)", "Cam 1"};
    const auto source = makeVideoSource(sender, {});
    // The cast gives null for a source of another class, and the assertion then ends the test.
    ASSERT_NE(dynamic_cast<NDISource*>(source.get()), nullptr);
    EXPECT_EQ(source->descriptor(), sender);
    EXPECT_FALSE(source->isRunning());
}

TEST(VideoSourceFactory, AMediaFileIsServedByAStoppedMediaFileSource) {
    const SourceDescriptor clip{SourceKind::media, "/shows/intro.mp4", "intro.mp4"};
    const auto source = makeVideoSource(clip, {});
    ASSERT_NE(dynamic_cast<MediaFileSource*>(source.get()), nullptr);
    EXPECT_EQ(source->descriptor(), clip);
    EXPECT_FALSE(source->isRunning());
}

TEST(VideoSourceFactory, ACameraIsServedByAStoppedCameraSource) {
    const SourceDescriptor camera{SourceKind::avfoundation, "/dev/v4l/by-id/usb-Cam-video-index0", "Cam"};
    const auto source = makeVideoSource(camera, {FormatPreference{1280, 720, std::nullopt, 30.0}, 1920 * 1080});
    ASSERT_NE(dynamic_cast<AVFoundationSource*>(source.get()), nullptr);
    EXPECT_EQ(source->descriptor(), camera);
    EXPECT_FALSE(source->isRunning());
    // Asking for 1280 by 720 at 30 does not by itself make a format active.
    EXPECT_FALSE(source->activeFormat());
}
