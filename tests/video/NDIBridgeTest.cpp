/*
 * Exercises the C functions of the NDI bridge against a fake runtime that records sends, delivers
 * injected frames and counts the frames still held. An asynchronous send is recorded once the
 * runtime has read its buffer, which happens at the next send or at a flush, so many tests send
 * one extra frame before looking. A receiver holds one captured frame until the next capture, a
 * free or its destruction. The outcome of the first load lasts for the life of the process, which
 * is why the loading tests each start a fresh one.
 */
#include "video/NDIBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FakeNDI.h"
#include "support/LogCapture.h"
#include "video/NDIRuntimeInterface.h"

using namespace veltrin;
using veltrin::test::FakeNDI;

namespace {

// Rows of BGRA with `stride` bytes each; pixel (x, y) has blue x, green y, red 7, alpha 255.
std::vector<uint8_t> picture(int width, int height, int stride) {
    // Padding between the end of a row's pixels and the next row stays 0xEE. The size is computed
    // in size_t so that the product does not overflow int.
    std::vector<uint8_t> bytes(size_t(stride) * size_t(height), 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bytes[size_t(y) * size_t(stride) + size_t(x) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 255;
        }
    }
    return bytes;
}

// Owns one sender for the length of a test and destroys it even when a failed ASSERT returns
// early. A refused create leaves the handle null, which ndb_sender_destroy accepts.
struct SenderHandle {
    explicit SenderHandle(const char* name) : handle(ndb_sender_create(name)) {}
    ~SenderHandle() { ndb_sender_destroy(handle); }
    void* handle;
};

}  // namespace

TEST(NDIBridge, SendsDescribeTheFrameAndFillUnsetRatesWith60000Over1001) {
    FakeNDI& fake = FakeNDI::load();
    SenderHandle sender("rates");
    ASSERT_NE(sender.handle, nullptr);
    EXPECT_FALSE(fake.last_sender_clocked());  // we pace sends, not the runtime
    const auto bytes = picture(4, 2, 16);
    // The two halves of the rate are filled in separately: {0, 1000} keeps its denominator and
    // becomes 60000/1000, while {0, 0} becomes 60000/1001. Negative values count as unset.
    const struct {
        int fpsN, fpsD, expectedN, expectedD;
    } rows[] = {{0, 0, 60000, 1001}, {0, 1000, 60000, 1000}, {25000, 1000, 25000, 1000}, {-5, -1, 60000, 1001}};
    for (const auto& row : rows) {
        ndb_sender_send_bgra(sender.handle, bytes.data(), 4, 2, 16, row.fpsN, row.fpsD, false);
    }
    ndb_sender_send_bgra(sender.handle, bytes.data(), 4, 2, 16, 1, 1, false);  // the runtime reads the one before
    ASSERT_EQ(fake.send_count(), 4);
    // The fifth send is still in flight and not recorded, so record i belongs to rows[i].
    for (int i = 0; i < 4; ++i) {
        const FakeNDISend sent = fake.send(i);
        EXPECT_EQ(sent.frame.frameRateN, rows[i].expectedN) << i;
        EXPECT_EQ(sent.frame.frameRateD, rows[i].expectedD) << i;
        EXPECT_EQ(sent.frame.xres, 4);
        EXPECT_EQ(sent.frame.yres, 2);
        EXPECT_EQ(sent.frame.lineStrideInBytes, 16);
        EXPECT_EQ(sent.frame.fourCC, ndi::fourCCBGRA);
        EXPECT_EQ(sent.frame.frameFormatType, ndi::frameFormatProgressive);
        EXPECT_EQ(sent.frame.pictureAspectRatio, 0.0f);
        // INT64_MAX is the value by which a sender asks the NDI runtime to generate the timecode
        // itself.
        EXPECT_EQ(sent.frame.timecode, INT64_MAX);
        EXPECT_EQ(sent.frame.timestamp, 0);
        EXPECT_EQ(sent.frame.metadata, nullptr);
        EXPECT_TRUE(sent.async);
    }
}

TEST(NDIBridge, UnpremultiplyDividesColourByAlphaOnlyBetweenOneAnd254) {
    FakeNDI& fake = FakeNDI::load();
    SenderHandle sender("alpha");
    // (B, G, R, A) pixels: half-covered, transparent, opaque, nearly transparent.
    const std::vector<uint8_t> pixels = {100, 50, 0, 128, 9, 8, 7, 0, 10, 20, 30, 255, 3, 2, 1, 1};
    for (const bool unpremultiply : {true, false}) {
        // Clears the record, so that index 0 is the first send of this round and not of the round
        // before.
        fake.reset();
        ndb_sender_send_bgra(sender.handle, pixels.data(), 4, 1, 16, 0, 0, unpremultiply);
        ndb_sender_send_bgra(sender.handle, pixels.data(), 4, 1, 16, 0, 0, false);  // the runtime reads the first
        uint8_t read[16] = {};
        ASSERT_EQ(fake.send_bytes(0, read, 16), 16);
        // The division drops the fraction: 100 × 255 / 128 is 199.2 and gives 199, and 50 gives
        // 99. At alpha 1 the colour 3 would become 765 and is capped at 255. Alpha 0 has nothing
        // to divide by and alpha 255 would change nothing, so both pixels pass through as they
        // are.
        const std::vector<uint8_t> expected =
            unpremultiply ? std::vector<uint8_t>{199, 99, 0, 128, 9, 8, 7, 0, 10, 20, 30, 255, 255, 255, 255, 1}
                          : pixels;
        EXPECT_EQ(std::vector<uint8_t>(read, read + 16), expected) << "unpremultiply " << unpremultiply;
    }
}

TEST(NDIBridge, AsynchronousSendsAlternateTwoBuffersAndNeverRewriteOneInFlight) {
    FakeNDI& fake = FakeNDI::load();
    SenderHandle sender("buffers");
    std::vector<std::vector<uint8_t>> frames;
    // The frames are filled with 10, 11 and 12, so a buffer rewritten before the runtime had read
    // it would show the wrong number below.
    for (int i = 0; i < 3; ++i) frames.push_back(std::vector<uint8_t>(64, uint8_t(10 + i)));
    for (const auto& frame : frames) ndb_sender_send_bgra(sender.handle, frame.data(), 4, 4, 16, 0, 0, false);
    // A larger frame in the second slot reallocates that slot only.
    const std::vector<uint8_t> large(8 * 8 * 4, 99);
    ndb_sender_send_bgra(sender.handle, large.data(), 8, 8, 32, 0, 0, false);
    ndb_sender_send_bgra(sender.handle, frames[0].data(), 4, 4, 16, 0, 0, false);
    ndb_sender_send_bgra(sender.handle, frames[0].data(), 4, 4, 16, 0, 0, false);
    ASSERT_EQ(fake.send_count(), 5);  // the last one is still in flight
    const FakeNDISend s0 = fake.send(0), s1 = fake.send(1), s2 = fake.send(2), s3 = fake.send(3),
                      s4 = fake.send(4);
    // Sends 0, 2 and 4 use the first slot and sends 1 and 3 the second. While one frame is being
    // filled the runtime may still be reading the one before, so neighbouring sends must not share
    // memory.
    EXPECT_NE(s0.data, s1.data);
    EXPECT_EQ(s2.data, s0.data);
    EXPECT_EQ(s4.data, s0.data);    // the first slot was big enough all along
    EXPECT_EQ(s3.frame.xres, 8);
    // What the runtime read later is each frame's own picture.
    for (int i = 0; i < 3; ++i) {
        uint8_t read[64] = {};
        ASSERT_EQ(fake.send_bytes(i, read, 64), 64);
        EXPECT_EQ(std::vector<uint8_t>(read, read + 64), frames[size_t(i)]) << i;
    }
    uint8_t read[8 * 8 * 4] = {};
    // Record 3 is the 8 × 8 picture, 256 bytes, which did not fit the 64 bytes its slot had needed
    // until then.
    ASSERT_EQ(fake.send_bytes(3, read, sizeof read), int(sizeof read));
    EXPECT_EQ(std::vector<uint8_t>(read, read + sizeof read), large);
}

TEST(NDIBridge, RefusesFramesOutsideItsBoundsWithoutReadingThem) {
    FakeNDI& fake = FakeNDI::load();
    SenderHandle sender("bounds");
    const std::vector<uint8_t> small(64, 1);
    // A frame passes with non-null pixels, both sides from 1 to 8192 and a stride of at least
    // width × 4. The checks must come before any pixel is touched, since only 64 bytes stand
    // behind these sizes.
    const struct {
        const void* data;
        int width, height, stride;
    } rows[] = {
        {small.data(), 4, 4, 12},                 // stride below width × 4
        {small.data(), 0, 4, 16},                 // no width
        {small.data(), 4, -1, 16},                // negative height
        {nullptr, 4, 4, 16},                      // no pixels
        {small.data(), 8193, 1, 8193 * 4},        // wider than 8K
        {small.data(), 1, 8193, 4},               // taller than 8K
        {small.data(), INT_MAX, INT_MAX, INT_MAX},  // a product that would overflow int
        {small.data(), 4, 4, -16},
    };
    for (const auto& row : rows) {
        ndb_sender_send_bgra(sender.handle, row.data, row.width, row.height, row.stride, 0, 0, true);
    }
    // A null sender is ignored, just like a bad frame.
    ndb_sender_send_bgra(nullptr, small.data(), 4, 4, 16, 0, 0, false);
    // Had one of the frames above been accepted, this valid send would have completed it and the
    // count would be 1. The valid frame itself stays in flight, so it is not counted either.
    ndb_sender_send_bgra(sender.handle, small.data(), 4, 4, 16, 0, 0, false);  // flushes nothing refused before
    EXPECT_EQ(fake.send_count(), 0);
}

TEST(NDIBridge, CountsReceiversWithoutWaitingAndDestroysAfterAFlush) {
    FakeNDI& fake = FakeNDI::load();
    // -1 means that the number is not known, which differs from 0, a sender that nobody receives.
    EXPECT_EQ(ndb_sender_connections(nullptr), -1);
    void* sender = ndb_sender_create("count");
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(ndb_sender_connections(sender), 0);
    // The runtime's call can wait for a connection. A timeout of 0 makes it answer at once, so
    // asking for the count does not hold up the caller.
    EXPECT_EQ(fake.last_connections_timeout(), 0u);
    // The fake puts its host name in front of the sender's name, so this receiver finds the sender
    // "count" and is counted.
    void* receiver = ndb_receiver_create("VELTRIN-TEST (count)");
    EXPECT_EQ(ndb_sender_connections(sender), 1);
    fake.override_connections(true, 7);
    EXPECT_EQ(ndb_sender_connections(sender), 7);

    const std::vector<uint8_t> frame(16, 5);
    ndb_sender_send_bgra(sender, frame.data(), 2, 2, 8, 0, 0, false);
    // Taken just before the destroy, so the check below measures this one sender whatever else is
    // alive.
    const int liveSenders = fake.live_senders();
    ndb_sender_destroy(sender);
    // The single frame was still in flight. Destroying the sender first flushes, which completes
    // the frame as record 0 and adds the flush itself as record 1.
    ASSERT_EQ(fake.send_count(), 2);
    EXPECT_FALSE(fake.send(0).flush);
    EXPECT_TRUE(fake.send(1).flush);  // the runtime let go of the last buffer before the sender went
    EXPECT_EQ(fake.live_senders(), liveSenders - 1);
    ndb_receiver_destroy(receiver);
    ndb_sender_destroy(nullptr);
}

// Covers both ways of listing sources: ndb_find_sources fills a table shared by later name
// lookups, and ndb_find_sources_copy writes into the caller's own buffer. The list has 70 entries,
// two of them without a name, which leaves 68 for 64 places.
TEST(NDIBridge, FinderKeepsTheFirst64NamedSourcesCutTo255Bytes) {
    FakeNDI& fake = FakeNDI::load();
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) names.push_back("HOST (source " + std::to_string(i) + ")");
    names[1] = std::string(300, 'n');
    std::vector<const char*> listed;
    for (const auto& name : names) listed.push_back(name.c_str());
    listed[3] = nullptr;  // unnamed sources are skipped, not counted
    listed[5] = nullptr;
    fake.set_sources(listed.data(), int(listed.size()));

    ASSERT_EQ(ndb_find_sources(250), 64);
    EXPECT_EQ(fake.last_find_timeout(), 250u);
    EXPECT_EQ(std::string(ndb_find_source_name(0)), names[0]);
    // The cut at 255 bytes leaves room for the terminating zero at the end of the slot.
    EXPECT_EQ(std::string(ndb_find_source_name(1)), std::string(255, 'n'));
    EXPECT_EQ(std::string(ndb_find_source_name(2)), names[2]);
    EXPECT_EQ(std::string(ndb_find_source_name(3)), names[4]);
    // The two unnamed entries shift what follows: place 3 holds names[4], place 4 holds names[6],
    // and so place 63 holds names[65].
    EXPECT_EQ(std::string(ndb_find_source_name(63)), names[65]);
    // An index outside the filled part of the table gives null, below zero as well as past the
    // end.
    EXPECT_EQ(ndb_find_source_name(-1), nullptr);
    EXPECT_EQ(ndb_find_source_name(64), nullptr);

    // A name handed out is a copy: a refresh that shrinks the table leaves it intact.
    const char* kept = ndb_find_source_name(0);
    // Keeps the text itself for comparison, while the pointer stays in use across the refresh that
    // follows.
    const std::string before = kept;
    const char* other[] = {"OTHER (x)"};
    fake.set_sources(other, 1);
    EXPECT_EQ(ndb_find_sources(0), 1);
    EXPECT_EQ(std::string(kept), before);
    EXPECT_EQ(ndb_find_source_name(1), nullptr);

    // The caller's-buffer form waits only with a timeout and leaves the shared table alone.
    fake.set_sources(listed.data(), int(listed.size()));
    // Remembers how often the runtime was asked to wait, to show that a timeout of 0 skips the
    // wait and a timeout of 10 adds exactly one.
    const int waits = fake.find_waits();
    std::vector<char> buffer(3 * ndi::nameSlotBytes, 'x');
    // The third argument counts slots, not bytes. Names start nameSlotBytes apart, so the buffer
    // must hold that many bytes for each slot, and names beyond the capacity are left out.
    EXPECT_EQ(ndb_find_sources_copy(0, buffer.data(), 3), 3);
    EXPECT_EQ(fake.find_waits(), waits);
    EXPECT_EQ(std::string(&buffer[0]), names[0]);
    EXPECT_EQ(std::string(&buffer[ndi::nameSlotBytes]), std::string(255, 'n'));
    EXPECT_EQ(std::string(&buffer[2 * ndi::nameSlotBytes]), names[2]);
    EXPECT_EQ(ndb_find_sources_copy(10, buffer.data(), 1), 1);
    EXPECT_EQ(fake.find_waits(), waits + 1);
    // Without a buffer or without slots there is nowhere to write, and the answer is 0 names.
    EXPECT_EQ(ndb_find_sources_copy(0, nullptr, 3), 0);
    EXPECT_EQ(ndb_find_sources_copy(0, buffer.data(), 0), 0);
    // The shared table still has the single name from the last ndb_find_sources call, although the
    // copies above saw the long list.
    EXPECT_EQ(std::string(ndb_find_source_name(0)), "OTHER (x)");
    EXPECT_EQ(ndb_find_source_name(1), nullptr);
}

TEST(NDIBridge, ReceiverAsksForBGRAAtFullBandwidthAndKeepsItsOwnCopyOfTheName) {
    FakeNDI& fake = FakeNDI::load();
    std::string name = "HOST (camera [1])";
    void* receiver = ndb_receiver_create(name.c_str());
    ASSERT_NE(receiver, nullptr);
    // Overwrites the characters without changing the length, so a bridge that had kept the
    // caller's pointer would now show question marks instead of the name.
    name.assign(name.size(), '?');  // the caller's text may change at once
    FakeNDIReceiverSettings settings{};
    ASSERT_TRUE(fake.last_receiver_settings(&settings));
    EXPECT_STREQ(settings.sourceName, "HOST (camera [1])");
    EXPECT_EQ(settings.colorFormat, ndi::colorFormatBGRXBGRA);
    EXPECT_EQ(settings.bandwidth, ndi::bandwidthHighest);
    EXPECT_FALSE(settings.allowVideoFields);
    EXPECT_FALSE(settings.hasReceiverName);
    EXPECT_FALSE(settings.hasUrlAddress);
    ndb_receiver_destroy(receiver);
    ASSERT_TRUE(fake.last_receiver_settings(&settings));
    EXPECT_TRUE(settings.sourceNameIsStable);

    EXPECT_EQ(ndb_receiver_create(nullptr), nullptr);
    // From here the runtime itself refuses, and the bridge passes that on as a null handle for
    // receivers and senders alike.
    fake.refuse_creates(true);
    EXPECT_EQ(ndb_receiver_create("HOST (x)"), nullptr);
    EXPECT_EQ(ndb_sender_create("x"), nullptr);
}

TEST(NDIBridge, CaptureHoldsOneVideoFrameAndRefusesFramesOutOfBounds) {
    FakeNDI& fake = FakeNDI::load();
    const char* source = "HOST (capture)";
    void* receiver = ndb_receiver_create(source);
    ASSERT_NE(receiver, nullptr);
    void* data = nullptr;
    int width = 0, height = 0, stride = 0;

    // A status change or silence holds nothing.
    fake.inject_status_change(source);
    EXPECT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 0);
    // The first capture used up the status change, so this one finds nothing at all and gives the
    // same answer.
    EXPECT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 0);
    EXPECT_EQ(fake.last_capture_timeout(), 100u);
    EXPECT_EQ(fake.outstanding_frames(), 0);

    // Stride 0 reports width × 4; the next capture gives the held frame back first.
    const auto bytes = picture(3, 2, 12);
    fake.inject_frame(source, bytes.data(), int(bytes.size()), 3, 2, 0);
    ASSERT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 1);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    // 3 pixels × 4 bytes make 12, worked out by the bridge because the frame reported 0.
    EXPECT_EQ(stride, 12);
    EXPECT_EQ(std::memcmp(data, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fake.outstanding_frames(), 1);
    // Nothing new has arrived, yet the call still releases the earlier frame. The pointer in data
    // must not be used after this.
    EXPECT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 0);
    EXPECT_EQ(fake.outstanding_frames(), 0);

    // Sizes the runtime reports are checked before anyone reads by them: these frames hold 16
    // bytes, and copying by their sizes would read far past them.
    const std::vector<uint8_t> tiny(16, 1);
    // The sizes fail in different ways: a side above 8192, a row of 8 bytes where 4 pixels need
    // 16, and a side that is zero or negative. In the last one, 1 << 30 pixels × 4 bytes is 1 <<
    // 32, which does not fit an int, so the width has to be refused before the missing stride is
    // worked out.
    const struct {
        int width, height, stride;
    } lies[] = {{9000, 2, 0}, {2, 9000, 8}, {4, 4, 8}, {-4, 4, 16}, {4, 0, 16}, {1 << 30, 1 << 30, 0}};
    for (const auto& lie : lies) {
        fake.inject_frame(source, tiny.data(), int(tiny.size()), lie.width, lie.height, lie.stride);
        EXPECT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 0)
            << lie.width << "x" << lie.height << " stride " << lie.stride;
        EXPECT_EQ(fake.outstanding_frames(), 0);  // given back at once
    }
    fake.inject_frame(source, nullptr, 0, 4, 4, 16);  // a video frame without pixels
    EXPECT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 0);
    EXPECT_EQ(fake.outstanding_frames(), 0);

    fake.inject_frame(source, bytes.data(), int(bytes.size()), 3, 2, 12);
    // The four output pointers may be null. The frame is held all the same and has to be given
    // back, here by ndb_receiver_free_frame.
    ASSERT_EQ(ndb_receiver_capture(receiver, 100, nullptr, nullptr, nullptr, nullptr), 1);
    ndb_receiver_free_frame(receiver);
    EXPECT_EQ(fake.outstanding_frames(), 0);
    fake.inject_frame(source, bytes.data(), int(bytes.size()), 3, 2, 12);
    ASSERT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 1);
    ndb_receiver_destroy(receiver);  // gives the held frame back first
    EXPECT_EQ(fake.bad_frees(), 0);
    // A null receiver answers like one that has no frame.
    EXPECT_EQ(ndb_receiver_capture(nullptr, 100, &data, &width, &height, &stride), 0);
    ndb_receiver_destroy(nullptr);
}

// Runtimes may ignore the receiver's request and send another format: those the application
// converts come through at their own row length, the rest are given back and logged once.
TEST(NDIBridge, CaptureTakesTheFormatsItCanReadAtTheirOwnRowLengthAndRefusesTheRest) {
    FakeNDI& fake = FakeNDI::load();
    // Has to exist before the first refused frame, because it counts the lines logged while it is
    // alive.
    test::LogCapture log;
    const char* source = "HOST (formats)";
    void* receiver = ndb_receiver_create(source);
    ASSERT_NE(receiver, nullptr);
    void* data = nullptr;
    int width = 0, height = 0, stride = 0;
    // 0 stands for no frame being held, both before the first capture and after a frame has been
    // given back.
    EXPECT_EQ(ndb_receiver_frame_fourcc(receiver), 0u);

    // 4 × 2 pictures holding exactly the bytes their format needs, reported with stride 0.
    const struct {
        int32_t fourCC;
        int bytes, stride;
    } readable[] = {{ndi::fourCCBGRA, 32, 16}, {ndi::fourCCBGRX, 32, 16}, {ndi::fourCCUYVY, 16, 8},
                    {ndi::fourCCNV12, 12, 4}};
    // BGRA and BGRX take 4 bytes a pixel: rows of 16, 32 in total. UYVY takes 2, so rows of 8 and
    // 16 in total. NV12 has 8 bytes of brightness in rows of 4, then 4 bytes of shared colour, 12
    // in total. No frame is freed between the rounds, since the next capture gives the previous
    // one back.
    for (const auto& format : readable) {
        const std::vector<uint8_t> bytes(size_t(format.bytes), 7);
        fake.inject_frame_fourcc(source, bytes.data(), format.bytes, 4, 2, 0, format.fourCC);
        ASSERT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 1);
        EXPECT_EQ(stride, format.stride);
        EXPECT_EQ(ndb_receiver_frame_fourcc(receiver), uint32_t(format.fourCC));
    }
    ndb_receiver_free_frame(receiver);
    EXPECT_EQ(ndb_receiver_frame_fourcc(receiver), 0u);

    const std::vector<uint8_t> bytes(64, 7);
    const struct {
        int32_t fourCC;
        int stride;
        const char* logged;
    } refused[] = {{ndi::fourCC('I', '4', '2', '0'), 0, "format 'I420'"},
                   {ndi::fourCC('R', 'G', 'B', 'A'), 16, "format 'RGBA'"},
                   {0x1b5b3331, 16, "format 0x1b5b3331"},  // not letters: not written as such
                   {ndi::fourCCBGRA, -16, "rows -16 bytes apart"},
                   {ndi::fourCCUYVY, 4, "rows 4 bytes apart"}};  // shorter than a row
    for (const auto& frame : refused) {
        SCOPED_TRACE(frame.logged);
        // The same bad frame comes twice and is refused twice, but it is logged the first time
        // only, so a source that keeps sending it does not fill the log.
        for (int twice = 0; twice < 2; ++twice) {
            fake.inject_frame_fourcc(source, bytes.data(), int(bytes.size()), 4, 2, frame.stride, frame.fourCC);
            EXPECT_EQ(ndb_receiver_capture(receiver, 100, &data, &width, &height, &stride), 0);
            EXPECT_EQ(fake.outstanding_frames(), 0);  // given back at once
            EXPECT_EQ(ndb_receiver_frame_fourcc(receiver), 0u);
        }
        EXPECT_EQ(log.linesContaining(frame.logged), 1u);
    }
    // Five different reasons give five lines, each naming the source. The repeats and the readable
    // formats add none.
    EXPECT_EQ(log.linesContaining("HOST (formats)"), 5u);
    ndb_receiver_destroy(receiver);
    EXPECT_EQ(fake.bad_frees(), 0);
}

TEST(NDIBridge, FoundNamesAreCutBetweenCharacters) {
    FakeNDI& fake = FakeNDI::load();
    // 254 bytes, then a two-byte character the 255-byte limit falls inside.
    const std::string name = std::string(254, 'n') + "\xC3\xA9 tail";
    const char* names[] = {name.c_str()};
    fake.set_sources(names, 1);
    ASSERT_EQ(ndb_find_sources(0), 1);
    // Keeping 255 bytes would leave the lead byte C3 without its second half, which is not valid
    // UTF-8. The cut therefore moves back to 254, in the table and in the caller's buffer alike.
    EXPECT_EQ(std::string(ndb_find_source_name(0)), std::string(254, 'n'));
    std::vector<char> slots(ndi::nameSlotBytes);
    ASSERT_EQ(ndb_find_sources_copy(0, slots.data(), 1), 1);
    EXPECT_EQ(std::string(slots.data()), std::string(254, 'n'));
    fake.set_sources(nullptr, 0);
}

// ---- loading, each scenario in a process of its own ----

TEST(NDIBridgeLoad, WithoutARuntimeEveryEntryPointAnswersEmptyAndSearchesOnlyOnce) {
    // The first ndb_load tries the folders from the environment and then the plain library names,
    // and its failure is final. Pointing the variable at a working runtime afterwards changes
    // nothing, and the other functions answer null or 0 without searching again.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi6", 1);
        ::unsetenv("NDI_RUNTIME_DIR_V5");
        EXPECT_EQ(ndb_last_error(), nullptr);  // nothing before a load has completed
        EXPECT_FALSE(ndb_load());
        ASSERT_NE(ndb_last_error(), nullptr);
        // The text of the last candidate that failed: the plain search-path name.
        EXPECT_NE(std::string(ndb_last_error()).find("libndi.so.5"), std::string::npos) << ndb_last_error();
        EXPECT_EQ(ndb_loaded_path(), nullptr);
        // A runtime that appears later is not looked for again.
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("whole").c_str(), 1);
        EXPECT_FALSE(ndb_load());
        EXPECT_EQ(ndb_sender_create("x"), nullptr);
        EXPECT_EQ(ndb_receiver_create("x"), nullptr);
        EXPECT_EQ(ndb_find_sources(0), 0);
        char buffer[256];
        EXPECT_EQ(ndb_find_sources_copy(0, buffer, 1), 0);
        EXPECT_EQ(ndb_find_source_name(0), nullptr);
    });
}

TEST(NDIBridgeLoad, ConcurrentFirstCallsShareOneSearchAndReadersSeeOnlyItsResult) {
    // Four threads load while four others read the path and the error text. The shared flag holds
    // them back until all eight exist, so that the first calls overlap as much as possible.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("whole").c_str(), 1);
        const std::string expected = FakeNDI::folder("whole") + "/libndi.so.6";
        std::atomic<bool> go{false};
        std::atomic<int> loaded{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // i is copied because the loop goes on changing it. The other variables are shared by
            // reference, which holds because the threads are joined before these go out of scope.
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                if (i % 2 == 0) {
                    // Each of the four loaders must get true, including those that came while
                    // another was still searching, so the sum has to be 4.
                    loaded += ndb_load() ? 1 : 0;
                    return;
                }
                for (int read = 0; read < 2000; ++read) {  // never a half-written text
                    const char* path = ndb_loaded_path();
                    // Null is a correct answer as long as the load has not finished. Any other
                    // text than the full path is wrong, and so is any error, since this load
                    // succeeds.
                    if ((path && path != expected) || ndb_last_error()) ++wrong;
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(loaded.load(), 4);
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(std::string(ndb_loaded_path()), expected);
    });
}

TEST(NDIBridgeLoad, AMissingRequiredFunctionIsNamed) {
    // This fake library exists but lacks one function the bridge cannot do without. The load then
    // fails as a whole: the error names the function, and no path is reported.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-required").c_str(), 1);
        EXPECT_FALSE(ndb_load());
        ASSERT_NE(ndb_last_error(), nullptr);
        EXPECT_STREQ(ndb_last_error(), "thiếu hàm NDIlib_recv_free_video_v2");
        EXPECT_EQ(ndb_loaded_path(), nullptr);
    });
}

TEST(NDIBridgeLoad, ARefusedInitialisationIsReported) {
    // Here every function is found, but the runtime's own initialisation fails. The variable that
    // makes the fake do so must be set before the first load. Afterwards the bridge acts as if
    // there were no runtime.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("whole").c_str(), 1);
        ::setenv("VELTRIN_FAKE_NDI_FAIL_INIT", "1", 1);
        EXPECT_FALSE(ndb_load());
        ASSERT_NE(ndb_last_error(), nullptr);
        EXPECT_STREQ(ndb_last_error(), "NDIlib_initialize thất bại (CPU không hỗ trợ?)");
        EXPECT_EQ(ndb_loaded_path(), nullptr);
        EXPECT_EQ(ndb_sender_create("x"), nullptr);
    });
}

TEST(NDIBridgeLoad, ALaterCandidateThatOpensClearsTheEarlierError) {
    // The first folder fails and leaves an error, then the second one opens. A successful load
    // must not keep that earlier error, because callers read a non-null text as the reason for a
    // failure. The path shows which candidate was taken.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", "/nonexistent/ndi6", 1);
        ::setenv("NDI_RUNTIME_DIR_V5", FakeNDI::folder("whole").c_str(), 1);
        EXPECT_TRUE(ndb_load());
        EXPECT_EQ(ndb_last_error(), nullptr);
        ASSERT_NE(ndb_loaded_path(), nullptr);
        EXPECT_EQ(std::string(ndb_loaded_path()), FakeNDI::folder("whole") + "/libndi.so.5");
        EXPECT_TRUE(ndb_load());
    });
}

TEST(NDIBridgeLoad, WithoutTheOptionalFunctionsSendsAreSynchronousFromOneBuffer) {
    // Without the asynchronous send the runtime reads the pixels during the call, so one buffer
    // can be reused at once and nothing needs flushing: two sends give two records. The first
    // record still reads 1 although its buffer was later filled with 2. Without the counting
    // function the number of receivers is -1.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-optional").c_str(), 1);
        ASSERT_TRUE(ndb_load());
        FakeNDI fake(ndb_loaded_path());
        void* sender = ndb_sender_create("sync");
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(ndb_sender_connections(sender), -1);
        const std::vector<uint8_t> a(16, 1), b(16, 2);
        ndb_sender_send_bgra(sender, a.data(), 2, 2, 8, 0, 0, false);
        ndb_sender_send_bgra(sender, b.data(), 2, 2, 8, 0, 0, false);
        ndb_sender_destroy(sender);
        ASSERT_EQ(fake.send_count(), 2);  // read at once, and no flush on destroy
        EXPECT_FALSE(fake.send(0).async);
        EXPECT_EQ(fake.send(0).data, fake.send(1).data);
        uint8_t read[16];
        fake.send_bytes(0, read, 16);
        EXPECT_EQ(read[0], 1);
    });
}
