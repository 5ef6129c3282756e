/*
 * Finds the capture nodes and reads what one of them can deliver, with every system call going
 * through V4l2Device. Listing first maps link targets to their links, then opens, queries and
 * closes each node in turn, so it leaves no descriptor behind. Reading modes instead works on a
 * descriptor the caller has opened and keeps. Both pass over what fails or does not fit and return
 * what remains, possibly nothing.
 */
#include "video/V4l2Modes.h"

#include <cstring>
#include <fcntl.h>
#include <map>

#include "video/CameraFrameConverter.h"
#include "video/V4l2Device.h"

namespace veltrin {

namespace {

// A text that fills its array may lack a terminating NUL, so the length is bounded by the array
// size.
std::string fixedText(const uint8_t* bytes, size_t size) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, size));
}

}  // namespace

std::vector<V4l2CaptureNode> listCaptureNodes(V4l2Device& device, bool* accessDenied) {
    // Cleared first, so a value left from an earlier listing cannot pass for a refusal in this
    // one.
    if (accessDenied) *accessDenied = false;
    // Which by-id link leads to which node; the first link in name order wins.
    std::map<std::string, std::string> linkOfNode;
    for (const std::string& link : device.listDirectory("/dev/v4l/by-id", "")) {
        const std::string target = device.resolveLink(link);
        if (!target.empty()) linkOfNode.emplace(target, link);
    }

    std::vector<V4l2CaptureNode> nodes;
    // Counts each key before any suffix is added: three nodes sharing "usb-1" become "usb-1",
    // "usb-1#2" and "usb-1#3".
    std::map<std::string, int> keysSeen;
    for (const std::string& path : device.listDirectory("/dev", "video")) {
        const int fd = device.open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            // The device returns the errno negated as its result. Other failures skip the node
            // without telling the caller.
            if (accessDenied && (fd == -EACCES || fd == -EPERM)) *accessDenied = true;
            continue;
        }
        v4l2_capability capability{};
        const int queried = device.ioctl(fd, VIDIOC_QUERYCAP, &capability);
        // Closed before the result is checked, so no later continue can leak the descriptor.
        device.close(fd);
        if (queried < 0) continue;
        // With V4L2_CAP_DEVICE_CAPS set, capabilities covers the whole physical device and
        // device_caps this node alone; the wider set would let a camera's metadata node pass as a
        // capture node.
        const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                                : capability.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;

        V4l2CaptureNode node;
        node.path = path;
        node.card = fixedText(capability.card, sizeof capability.card);
        node.busInfo = fixedText(capability.bus_info, sizeof capability.bus_info);
        // The map is keyed by resolved targets, so the node path is resolved the same way before
        // the lookup.
        const std::string resolved = device.resolveLink(path);
        if (auto link = linkOfNode.find(resolved.empty() ? path : resolved); link != linkOfNode.end())
            node.key = link->second;
        else
            node.key = node.busInfo.empty() ? path : node.busInfo;
        // A device with two capture nodes and no links (a depth or infrared camera beside the
        // colour one) shares one bus: the later nodes are told apart by their order.
        if (const int seen = keysSeen[node.key]++; seen > 0) node.key += "#" + std::to_string(seen + 1);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::vector<V4l2Mode> enumerateModes(V4l2Device& device, int fd) {
    std::vector<V4l2Mode> modes;
    auto addMode = [&](uint32_t pixelFormat, uint32_t width, uint32_t height) {
        V4l2Mode mode{pixelFormat, width, height, {}};
        // The driver ends the list by failing the call; the bound stops one that never does.
        for (uint32_t index = 0; index < 256; ++index) {
            v4l2_frmivalenum interval{};
            interval.index = index;
            interval.pixel_format = pixelFormat;
            interval.width = width;
            interval.height = height;
            if (device.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0) break;
            if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                mode.intervals.push_back({interval.discrete, interval.discrete});
            } else {
                // A stepwise or continuous answer describes the whole range at index 0, so there
                // is nothing further to ask. The smallest interval is the highest rate.
                mode.intervals.push_back({interval.stepwise.min, interval.stepwise.max});
                break;
            }
        }
        // Added even when no interval was listed, so callers must expect an empty list.
        modes.push_back(std::move(mode));
    };

    for (uint32_t formatIndex = 0; formatIndex < 64; ++formatIndex) {
        v4l2_fmtdesc description{};
        description.index = formatIndex;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (device.ioctl(fd, VIDIOC_ENUM_FMT, &description) < 0) break;
        if (!CameraFrameConverter::supports(description.pixelformat)) continue;
        for (uint32_t sizeIndex = 0; sizeIndex < 256; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = description.pixelformat;
            if (device.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                addMode(description.pixelformat, size.discrete.width, size.discrete.height);
            } else {
                addMode(description.pixelformat, size.stepwise.min_width, size.stepwise.min_height);
                // A range from 640x480 to 1920x1080 gives two modes; one whose ends are equal
                // gives a single mode, not a duplicate.
                if (size.stepwise.max_width != size.stepwise.min_width ||
                    size.stepwise.max_height != size.stepwise.min_height)
                    addMode(description.pixelformat, size.stepwise.max_width, size.stepwise.max_height);
                break;
            }
        }
    }
    return modes;
}

// An interval is seconds per frame, so the fraction is inverted: 1/30 gives 30, and 1001/30000
// about 29.97. A zero in either part gives 0 and avoids a division by zero.
double rateOf(v4l2_fract interval) {
    return interval.numerator > 0 && interval.denominator > 0 ? double(interval.denominator) / interval.numerator
                                                               : 0.0;
}

}  // namespace veltrin
