// A session's send pipeline on its own: the packets its encoder puts into
// appsrc, their headers, and a bitrate asked for while the stream runs.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/publisher/opus_tuning.h"
#include "host/publisher/session_pipeline.h"
#include "tests/support/await.h"
#include "toolkit/gst/gst_handles.h"

using namespace halvix;
using halvix::test::pollUntil;

namespace {

// What reached the payloader: packet sizes and timestamps, in order.
struct Packets {
    std::mutex m;
    std::vector<gsize> sizes;
    std::vector<GstClockTime> pts;
    std::vector<GstClockTime> durations;

    std::size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return sizes.size();
    }
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Packets*>(data);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(self->m);
        self->sizes.push_back(gst_buffer_get_size(buf));
        self->pts.push_back(GST_BUFFER_PTS(buf));
        self->durations.push_back(GST_BUFFER_DURATION(buf));
        return GST_PAD_PROBE_OK;
    }
};

// Without an engine the session sends silence; the send queue ends in a
// fakesink here instead of webrtcbin.
class SessionPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = HXMakePeerConnectionFactory(false, nullptr);
        ASSERT_TRUE(session);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        ASSERT_TRUE(sink);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(session->pipeline.get()), sink);
        ASSERT_TRUE(gst_element_link(session->sendQueue, sink));
        const gst::ObjectPtr<GstPad> paySink(gst_element_get_static_pad(session->payloader, "sink"));
        gst_pad_add_probe(paySink.get(), GST_PAD_PROBE_TYPE_BUFFER, Packets::probe, &packets, nullptr);
        session->start();
    }
    void TearDown() override {
        if (session) session->close();
    }
    // Packets from the `from`-th on, once `n` more have arrived.
    std::vector<gsize> sizesAfter(std::size_t from, std::size_t n) {
        EXPECT_TRUE(pollUntil([&] { return packets.count() >= from + n; }, 5000)) << "packets stopped";
        std::lock_guard<std::mutex> lock(packets.m);
        return std::vector<gsize>(packets.sizes.begin() + std::min(from, packets.sizes.size()), packets.sizes.end());
    }

    std::unique_ptr<SessionPipeline> session;
    Packets packets;
};

TEST_F(SessionPipelineTest, PacketsCarryOpusHeadersAndTheFrameTiming) {
    ASSERT_TRUE(pollUntil([&] { return packets.count() >= 5; }, 5000));
    const gst::ObjectPtr<GstPad> paySink(gst_element_get_static_pad(session->payloader, "sink"));
    const gst::CapsPtr caps(gst_pad_get_current_caps(paySink.get()));
    ASSERT_TRUE(caps);
    const GstStructure* st = gst_caps_get_structure(caps.get(), 0);
    EXPECT_STREQ(gst_structure_get_name(st), "audio/x-opus");
    const GValue* headers = gst_structure_get_value(st, "streamheader");
    ASSERT_TRUE(headers && GST_VALUE_HOLDS_ARRAY(headers));
    ASSERT_EQ(gst_value_array_get_size(headers), 2u);
    GstBuffer* head = gst_value_get_buffer(gst_value_array_get_value(headers, 0));
    guint32 rate = 0;
    guint8 channels = 0, family = 0, streams = 0, coupled = 0;
    guint16 preSkip = 0;
    gint16 gain = 0;
    ASSERT_TRUE(gst_codec_utils_opus_parse_header(head, &rate, &channels, &family, &streams, &coupled, nullptr,
                                                  &preSkip, &gain));
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(family, 0);
    // libopus delays its output by its look-ahead; the decoder must drop it.
    EXPECT_GT(preSkip, 0);
    EXPECT_LT(preSkip, 960);
    EXPECT_EQ(gain, 0);
    GstBuffer* tags = gst_value_get_buffer(gst_value_array_get_value(headers, 1));
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(tags, &map, GST_MAP_READ));
    const std::string comment(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(tags, &map);
    ASSERT_GE(comment.size(), 16u);
    EXPECT_EQ(comment.substr(0, 8), "OpusTags");
    // Vendor, then a comment count of zero and nothing after it.
    const std::uint32_t vendor = std::uint8_t(comment[8]) | std::uint8_t(comment[9]) << 8 |
                                 std::uint8_t(comment[10]) << 16 | std::uint32_t(std::uint8_t(comment[11])) << 24;
    EXPECT_EQ(comment.size(), 8u + 4u + vendor + 4u);

    // One 20 ms frame per packet, timestamps back to back.
    std::lock_guard<std::mutex> lock(packets.m);
    for (std::size_t i = 0; i < packets.pts.size(); ++i) {
        EXPECT_EQ(packets.durations[i], 20 * GST_MSECOND) << i;
        if (i > 0) {
            EXPECT_EQ(packets.pts[i] - packets.pts[i - 1], 20 * GST_MSECOND) << i;
        }
    }
}

// Constant bitrate: every packet is exactly bitrate × 20 ms. A bitrate asked
// for from another thread holds from the next packets on.
TEST_F(SessionPipelineTest, ConstantBitrateFollowsWhatIsAsked) {
    const struct {
        int bitrate;
        gsize packetBytes;
    } steps[] = {
        {kMaxAudioBitrate, 1275},
        {64000, 160},
        {kMaxAudioBitrate, 1275},
    };
    for (const auto& step : steps) {
        session->setEncoderBitrate(step.bitrate);
        // The packet being encoded when asked may still have the old size.
        const std::size_t from = packets.count() + 2;
        const auto sizes = sizesAfter(from, 5);
        ASSERT_GE(sizes.size(), 5u) << step.bitrate;
        for (const gsize size : sizes) EXPECT_EQ(size, step.packetBytes) << step.bitrate;
    }
}

} // namespace
