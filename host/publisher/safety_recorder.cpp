/*
 * Encodes the master bus to Opus on its own thread and writes it as chained Ogg streams into one
 * file. resume() opens the file if needed, subscribes a feed and starts the thread; run() builds
 * one OggOpusStream, drains the feed into it and ends it when stopping_ is set. pause() joins that
 * thread, and close() pauses before closing the file, so file_ is not used from two threads at
 * once. The FILE stays open between pauses, which is why the next stream lands directly behind the
 * last.
 */
#include "host/publisher/safety_recorder.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <vector>

#include "host/publisher/opus_tuning.h"

namespace halvix {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrame = 960; // 20 ms, as on air

// Low byte first, as the Opus headers need: put32 of 48000 (0xBB80) appends 80 BB 00 00.
void put16(std::vector<unsigned char>& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}
void put32(std::vector<unsigned char>& b, std::uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// One logical Ogg Opus stream (RFC 7845): its two header pages, then audio
// pages, then the end-of-stream page.
class OggOpusStream {
public:
    OggOpusStream(std::FILE* file, int serial, int preSkip) : file_(file), preSkip_(preSkip) {
        ogg_stream_init(&os_, serial);
        std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, kChannels};
        put16(head, unsigned(preSkip));
        put32(head, kRate);
        put16(head, 0);    // output gain
        head.push_back(0); // mapping family 0: mono or stereo
        packet(head, false, true);
        // Flushed at once so that the identification header sits alone on the first page; the
        // second flush makes the audio begin on a page of its own.
        flush();
        const std::string_view vendor = opus_get_version_string();
        std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
        put32(tags, std::uint32_t(vendor.size()));
        tags.insert(tags.end(), vendor.begin(), vendor.end());
        put32(tags, 0); // no comments
        packet(tags, false, false);
        flush();
    }
    // Frees libogg's state without writing anything, so packets still waiting for a page are lost
    // unless audio() was called with last set.
    ~OggOpusStream() { ogg_stream_clear(&os_); }
    OggOpusStream(const OggOpusStream&) = delete;
    OggOpusStream& operator=(const OggOpusStream&) = delete;

    // `frames`: how much of the packet is programme (the last packet, which
    // only flushes the encoder's look-ahead, carries none), so a player
    // ends the stream exactly where the programme ended.
    void audio(const unsigned char* data, int bytes, int frames, bool last) {
        // Advanced before the packet is queued, because a granule position marks the end of its
        // packet. With a pre-skip of 312 and three frames of 960, the closing packet adds 0 and
        // gets 312 + 2880 = 3192: a player decodes 3840 samples, cuts at 3192, skips 312 and plays
        // 2880.
        granule_ += frames;
        std::vector<unsigned char> p(data, data + bytes);
        packet(p, last, false);
        // A page at least every second, so a crash loses little.
        if (last || granule_ - flushedAt_ >= kRate) flush();
        else pageOut();
    }

private:
    void packet(std::vector<unsigned char>& bytes, bool eos, bool bos) {
        ogg_packet p{};
        p.packet = bytes.data();
        p.bytes = long(bytes.size());
        p.b_o_s = bos ? 1 : 0;
        p.e_o_s = eos ? 1 : 0;
        p.granulepos = bos || !audio_ ? 0 : preSkip_ + granule_;
        if (!bos && !isHeader(bytes)) audio_ = true;
        p.packetno = packetNo_++;
        ogg_stream_packetin(&os_, &p);
        if (eos) ended_ = true;
    }
    void write(const ogg_page& page) {
        std::fwrite(page.header, 1, std::size_t(page.header_len), file_);
        std::fwrite(page.body, 1, std::size_t(page.body_len), file_);
    }
    // Writes only the pages libogg considers full and leaves them in stdio's buffer. flushedAt_
    // stays put, so the one-second limit still counts from the last flush().
    void pageOut() {
        ogg_page page;
        while (ogg_stream_pageout(&os_, &page)) write(page);
    }
    void flush() {
        ogg_page page;
        while (ogg_stream_flush(&os_, &page)) write(page);
        std::fflush(file_);
        flushedAt_ = granule_;
    }

    std::FILE* file_;
    ogg_stream_state os_{};
    std::int64_t preSkip_;
    std::int64_t granule_ = 0;
    std::int64_t flushedAt_ = 0;
    std::int64_t packetNo_ = 0;
    bool ended_ = false;
    bool audio_ = false;
    static bool isHeader(const std::vector<unsigned char>& b) {
        return b.size() >= 8 &&
               (std::equal(b.begin(), b.begin() + 8, "OpusHead") || std::equal(b.begin(), b.begin() + 8, "OpusTags"));
    }
};

struct EncoderFree {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

} // namespace

SafetyRecorder::SafetyRecorder(std::string directory, std::function<std::string(const std::string&)> fileFor)
    : directory_(std::move(directory)), fileFor_(std::move(fileFor)) {
    // Chained streams need differing serials, so they count up from a random start; the mask keeps
    // that start from being negative.
    std::random_device seed;
    nextSerial_ = int(seed() & 0x7fffffff);
}

SafetyRecorder::~SafetyRecorder() { close(); }

void SafetyRecorder::setEngine(std::weak_ptr<MasterFeedSource> engine) { engine_ = std::move(engine); }

std::string SafetyRecorder::resume() {
    if (directory_.empty() || recording()) return {};
    const std::shared_ptr<MasterFeedSource> engine = engine_.lock();
    // Checked before the file is opened, so that a missing engine does not leave an empty file
    // behind.
    if (!engine) return {};
    std::string opened;
    if (!file_) {
        const std::string path = fileFor_ ? fileFor_(directory_) : std::string();
        if (path.empty()) return {};
        // This empties an existing file of the same name, so fileFor_ has to give each event a new
        // one.
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) return {};
        path_ = path;
        streams_ = 0;
        opened = path;
    }
    feed_ = engine->subscribeMaster(kQueueFrames);
    ++streams_;
    // Still true from the last pause; it must be cleared before the thread starts, or the new
    // stream would end after one pass.
    stopping_ = false;
    thread_ = std::thread([this, feed = feed_] { run(feed); });
    return opened;
}

// Blocks the caller until the thread has encoded what is queued and written the last page. The
// feed is unsubscribed only after that, and its losses are added to dropped_, which therefore lags
// behind while recording and runs on across events.
void SafetyRecorder::pause() {
    if (!recording()) return;
    stopping_ = true;
    thread_.join();
    if (const std::shared_ptr<MasterFeedSource> engine = engine_.lock()) engine->unsubscribeMaster(feed_);
    dropped_.fetch_add(feed_->droppedFrames());
    feed_.reset();
}

void SafetyRecorder::close() {
    pause();
    if (file_) std::fclose(file_);
    file_ = nullptr;
    path_.clear();
}

// Encodes the master bus as the broadcast is encoded (same libopus
// settings), 20 ms a packet, until told to stop; then the stream's last
// packet carries the end-of-stream mark.
void SafetyRecorder::run(std::shared_ptr<MasterFeed> feed) {
    int err = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderFree> enc(opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err));
    if (!enc || err != OPUS_OK) return;
    tuneOpusEncoder(enc.get());
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    OggOpusStream stream(file_, nextSerial_++, int(lookahead));
    std::vector<float> pcm(std::size_t(kFrame * kChannels));
    std::vector<unsigned char> packet(4000);
    for (;;) {
        // Read once per round, before draining, so that audio queued before the stop still gets
        // one full pass. With 2000 frames queued, two packets take 1920 and the remaining 80, less
        // than a packet, are not encoded.
        const bool last = stopping_.load();
        if (!last) feed->waitFor(kFrame, std::chrono::milliseconds(100));
        while (feed->available() >= kFrame) {
            feed->read(pcm.data(), kFrame);
            const opus_int32 bytes =
                opus_encode_float(enc.get(), pcm.data(), kFrame, packet.data(), int(packet.size()));
            // A negative result is an encoder error: the frame is skipped and the stream's
            // position does not advance.
            if (bytes > 0) stream.audio(packet.data(), bytes, kFrame, false);
        }
        if (last) break;
    }
    // One frame of silence flushes the encoder's look-ahead (the end of the
    // programme) and carries the end-of-stream mark.
    std::fill(pcm.begin(), pcm.end(), 0.0f);
    const opus_int32 bytes = opus_encode_float(enc.get(), pcm.data(), kFrame, packet.data(), int(packet.size()));
    if (bytes > 0) stream.audio(packet.data(), bytes, 0, true);
}

} // namespace halvix
