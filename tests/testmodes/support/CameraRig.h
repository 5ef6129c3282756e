#pragma once
// A camera for the camera test modes: the fake V4L2 layer with one or more nodes, a manual
// clock, and a sleep that delivers one frame per slice. Each slice pushes a frame into the
// streaming node, waits (on the mode's own after-frame call, never on time) until the mode
// has handled it, then moves the clock to the slice's end, so that frame times and the
// clock are exact.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "support/FakeV4l2Device.h"

namespace veltrin::test {

struct CameraRig {
    std::shared_ptr<FakeV4l2Device> device = std::make_shared<FakeV4l2Device>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::string streamingNode = "/dev/video0";
    std::vector<uint8_t> picture;  ///< bytes of every pushed frame; empty: the buffer as it is
    std::vector<double> sleeps;

    std::mutex lock;
    std::condition_variable changed;
    int64_t handled = 0;

    /// A YUYV camera: solid colour (Y, U, V) frames of its modes.
    static FakeV4l2Device::NodeSpec camera(const std::string& path, const std::string& card, const std::string& bus,
                                           std::vector<FakeV4l2Device::Size> sizes) {
        FakeV4l2Device::NodeSpec spec;
        spec.path = path;
        spec.card = card;
        spec.busInfo = bus;
        spec.formats = {{V4L2_PIX_FMT_YUYV, std::move(sizes)}};
        return spec;
    }

    /// One size at one discrete rate.
    static FakeV4l2Device::Size mode(uint32_t width, uint32_t height, uint32_t rate) {
        return {width, height, FakeV4l2Device::rates({rate}), std::nullopt};
    }

    /// Replaces every camera by one USB camera at "/dev/video0" with these modes.
    void useOneCamera(std::vector<FakeV4l2Device::Size> modes) {
        device = std::make_shared<FakeV4l2Device>();
        device->addNode(camera("/dev/video0", "USB Camera", "usb-1", std::move(modes)));
        streamingNode = "/dev/video0";
    }

    void fill(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
        picture.resize(size_t(width) * height * 2);
        for (size_t i = 0; i + 3 < picture.size(); i += 4) {
            picture[i] = y;
            picture[i + 1] = u;
            picture[i + 2] = y;
            picture[i + 3] = v;
        }
    }

    void afterFrame() {
        {
            std::lock_guard guard(lock);
            handled += 1;
        }
        changed.notify_all();
    }

    void sleepUntil(double due) {
        sleeps.push_back(due);
        int64_t before = 0;
        {
            std::lock_guard guard(lock);
            before = handled;
        }
        // The source turns streaming on from its capture thread, just after start() returned.
        while (!device->observed(streamingNode).streaming) std::this_thread::yield();
        const bool pushed = device->pushFrame(streamingNode, picture.empty() ? nullptr : picture.data(), picture.size());
        if (pushed) {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return handled > before; });
        }
        clock->set(due);
    }
};

}  // namespace veltrin::test
