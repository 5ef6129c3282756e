/*
 * Exercises the cache of picture formats per source with a lookup function in place of real
 * devices. A refresh takes the current source list, asks the lookup about the cameras in it and
 * stores the answers; formats() then reads what was stored. Hence a source has to be in the latest
 * refresh, with a lookup set, before its formats show up.
 */
#include "video/SourceFormatCache.h"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(SourceFormatCache, RefreshReplacesTheWholeMapAndAsksOnlyForCameras) {
    std::vector<std::string> asked;
    // Recording each identifier lets the test count device queries as well as see their results.
    // An unknown camera answers with an empty list, as an unplugged one would.
    SourceFormatCache cache([&](const std::string& identifier) {
        asked.push_back(identifier);
        if (identifier != "usb-cam") return std::vector<DeviceFormat>{};
        return std::vector<DeviceFormat>{{SourceCapabilities::fourCCCode("yuvs"), 640, 480, {{30, 30}}}};
    });
    const SourceDescriptor camera{SourceKind::avfoundation, "usb-cam", "USB Camera"};
    const SourceDescriptor gone{SourceKind::avfoundation, "unplugged", "Old Camera"};
    const SourceDescriptor sender{SourceKind::ndi, "HOST (Main)", "HOST (Main)"};

    EXPECT_TRUE(cache.formats(camera).empty());
    cache.refresh({camera, gone, sender});
    // The numeric pixel code comes back as its four letters, and the rate range 30 to 30 becomes
    // the single rate 30.
    EXPECT_EQ(cache.formats(camera), (std::vector<SourceFormat>{{640, 480, "yuvs", {30}}}));
    // The same source under another display name shares the key.
    EXPECT_EQ(cache.formats({SourceKind::avfoundation, "usb-cam", "Renamed"}), cache.formats(camera));
    EXPECT_TRUE(cache.formats(gone).empty());
    EXPECT_TRUE(cache.formats(sender).empty());
    // Checked after several reads: still one question per camera, so formats() does not go back to
    // the device.
    EXPECT_EQ(asked, (std::vector<std::string>{"usb-cam", "unplugged"}));

    // The camera is missing from this list, so its earlier entry has to go rather than linger.
    cache.refresh({sender});
    EXPECT_TRUE(cache.formats(camera).empty());
}

TEST(SourceFormatCache, WithoutALookupCamerasReadEmpty) {
    SourceFormatCache cache;
    const SourceDescriptor camera{SourceKind::avfoundation, "usb-cam", "USB Camera"};
    cache.refresh({camera});
    EXPECT_TRUE(cache.formats(camera).empty());
    cache.setDeviceFormatLookup([](const std::string&) {
        return std::vector<DeviceFormat>{{SourceCapabilities::fourCCCode("dmb1"), 1280, 720, {}}};
    });
    // The earlier refresh stored nothing for the camera, so a new one has to run once the lookup
    // is set. A format without rate ranges is kept, with an empty rate list.
    cache.refresh({camera});
    EXPECT_EQ(cache.formats(camera), (std::vector<SourceFormat>{{1280, 720, "dmb1", {}}}));
}
