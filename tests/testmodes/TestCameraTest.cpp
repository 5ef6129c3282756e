#include "testmodes/TestCamera.h"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(TestCamera, ChoosesTheFirstMatchThenTheFirstUsbCameraThenTheFirstCamera) {
    const V4l2CaptureNode builtIn{"/dev/video0", "platform-0", "Integrated Camera", "platform-0"};
    const V4l2CaptureNode builtInToo{"/dev/video1", "platform-1", "Integrated Camera Rear", "platform-1"};
    const V4l2CaptureNode usb{"/dev/video2", "usb-2", "USB Camera", "usb-0000:00:14.0-2"};
    const V4l2CaptureNode usbToo{"/dev/video4", "usb-4", "USB Camera Two", "usb-0000:00:14.0-4"};
    struct Row {
        std::vector<V4l2CaptureNode> cameras;
        std::string query;  // lower-cased, as the arguments give it
        std::optional<std::string> chosen;
    };
    const Row rows[] = {
        {{}, "", std::nullopt},
        {{}, "usb", std::nullopt},
        // Several cameras fit: the earliest wins each tie.
        {{builtIn, usb, usbToo}, "", "/dev/video2"},
        {{builtIn, usbToo, usb}, "", "/dev/video4"},
        {{builtIn, builtInToo}, "", "/dev/video0"},
        {{builtInToo, builtIn}, "", "/dev/video1"},
        {{builtIn, usb, usbToo}, "usb camera", "/dev/video2"},
        {{builtIn, usbToo, usb}, "usb camera", "/dev/video4"},
        // The name beats being external; any part of it matches.
        {{usb, builtIn, builtInToo}, "integrated", "/dev/video0"},
        {{usb, builtIn, builtInToo}, "rear", "/dev/video1"},
        // A name that matches nothing falls back as if none was given.
        {{builtIn, usb}, "nothing like it", "/dev/video2"},
        {{builtInToo, builtIn}, "nothing like it", "/dev/video1"},
    };
    for (const Row& row : rows) {
        const std::optional<V4l2CaptureNode> chosen = TestCamera::chooseCamera(row.cameras, row.query);
        const std::string rowName = TestCamera::cameraLine(row.cameras) + " / \"" + row.query + "\"";
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->path) : std::nullopt, row.chosen) << rowName;
    }
}
