// A camera delivering 1080p frames as BGRA, from the driver's buffer being ready to the frame
// handler holding the converted copy, against a plain copy of a 1080p BGRA frame (R), on frames
// not all in cache (the driver's four buffers, the pool's rotating copies, eight reference
// frames). The camera runs on the scriptable fake device, so the figures are the source's own
// work plus one wake-up of its capture thread.
// Targets, with the row pool on 2 threads (taskset -c 0,1): YUYV ≤ 4 R, Motion-JPEG ≤ 12 R;
// no allocation per frame after warm-up.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/FakeV4l2Device.h"
#include "support/TimeReporter.h"
#include "video/AVFoundationSource.h"

namespace {

using namespace veltrin;
using test::FakeV4l2Device;

constexpr int width = 1920, height = 1080;
constexpr int rotation = 8;
const std::string node = "/dev/video0";

// A 1080p picture with a camera's grain, as a webcam's Motion-JPEG stream carries it.
std::vector<uint8_t> jpegFrame() {
    const auto file = std::filesystem::temp_directory_path() / "veltrin-bench-camera.jpg";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080,noise=alls=10:allf=t' -frames:v 1 "
        "-c:v mjpeg -pix_fmt yuvj422p -q:v 4 -f mjpeg '" + file.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(file);
    return bytes;
}

std::vector<uint8_t> yuyvFrame() {
    std::vector<uint8_t> bytes(size_t(width) * height * 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7 + i / 3840) & 0xff);
    return bytes;
}

void BM_CameraDelivery(benchmark::State& state) {
    const uint32_t pixelFormat = state.range(0) == 0 ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
    const std::vector<uint8_t> content = pixelFormat == V4L2_PIX_FMT_YUYV ? yuyvFrame() : jpegFrame();
    if (content.empty()) return state.SkipWithError("no test frame (ffmpeg missing?)");

    auto device = std::make_shared<FakeV4l2Device>();
    FakeV4l2Device::NodeSpec spec;
    spec.path = node;
    spec.formats = {{pixelFormat, {{width, height, FakeV4l2Device::rates({30}), {}}}}};
    device->addNode(spec);
    AVFoundationSource source({SourceKind::avfoundation, spec.busInfo, "Bench Cam"}, device);

    // Downstream holds each frame a while, so the pool's copies rotate like the reference's.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PixelBufferRef> held(rotation - 1);
    uint64_t delivered = 0;
    source.setOnFrame([&](const PixelBufferRef& frame, double) {
        std::lock_guard guard(lock);
        held[delivered % held.size()] = frame;
        ++delivered;
        changed.notify_one();
    });
    source.start();
    device->waitFor(node, [](const auto& seen) { return seen.streaming && seen.queued == 4; });
    device->fillBuffers(node, content);
    const uint32_t bytesUsed = uint32_t(content.size());

    auto deliverOne = [&] {
        const uint64_t target = delivered + 1;
        device->pushFrame(node, nullptr, 0, bytesUsed);
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return delivered >= target; });
    };
    for (int i = 0; i < 3 * rotation; ++i) deliverOne();
    const long long before = bench::allocationCount.load();
    for (auto _ : state) deliverOne();
    bench::countAllocations(state, before);
    source.stop();
    if (source.drops().total() != 0) state.SkipWithError("frames were dropped");
}
BENCHMARK(BM_CameraDelivery)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// R: one 1080p BGRA frame copied, sources and destinations rotating through 8 frames each.
void BM_BgraCopy(benchmark::State& state) {
    std::vector<PixelBufferRef> sources, destinations;
    for (int i = 0; i < rotation; ++i) {
        sources.push_back(PixelBuffer::create(width, height, PixelFormat::bgra));
        sources.back()->fill(uint8_t(i * 31));
        destinations.push_back(PixelBuffer::create(width, height, PixelFormat::bgra));
        destinations.back()->fill(0);
    }
    const size_t bytes = sources[0]->bytesPerRow() * size_t(height);
    int i = 0;
    for (auto _ : state) {
        std::memcpy(destinations[(i + 3) % rotation]->data(), sources[i]->data(), bytes);
        benchmark::ClobberMemory();
        i = (i + 1) % rotation;
    }
}
BENCHMARK(BM_BgraCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& r) {
        auto ratio = [&](const char* what, const char* subject, double target) {
            const auto s = r.milliseconds(subject), ref = r.milliseconds("BM_BgraCopy");
            if (s && ref && *ref > 0) {
                std::printf("%s: %.3f ms; R %.3f ms; ratio %.2f R (target <= %.0f R)\n", what, *s, *ref, *s / *ref,
                            target);
            }
        };
        ratio("1080p YUYV delivered as BGRA", "BM_CameraDelivery/0", 4);
        ratio("1080p Motion-JPEG delivered as BGRA", "BM_CameraDelivery/1", 12);
    });
}
