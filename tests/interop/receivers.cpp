/*
 * Starts WHIP receivers and turns what each one recorded or counted into a common SessionResult.
 * The in-process ingest taps decoded samples, Janus and werift leave RTP dumps that are parsed and
 * Opus-decoded here, and Chromium reports its own figures as JSON. The last three are reached
 * through node scripts that print their port on stdout and answer /report/<id>, where the id is
 * the last segment of the session's resource URL. Constructors record a reason in `why_` when
 * something cannot start, and destructors stop the processes before removing their folders.
 */
#include "tests/interop/receivers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "service/whip_ingest/spectrum.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/publisher/tone_continuity.h"
#include "tests/support/await.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace halvix::interop {
namespace {

// Samples per second of all audio measured here; sample counts are divided by it to get seconds.
constexpr int kRate = 48000;

// mkdtemp replaces the XXXXXX inside `templ` itself, so the same string then holds the created
// path. An empty result means that no folder was made.
std::string tempDir(const char* what) {
    std::string templ = (fs::temp_directory_path() / (std::string("halvix-") + what + "-XXXXXX")).string();
    return ::mkdtemp(templ.data()) ? templ : std::string();
}

// The last path segment of a resource URL: the receiver's session id.
std::string lastSegment(const std::string& url) {
    const auto slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Listening without naming a port makes the system pick one. The probe closes on return, which
// releases the number for the process that is to bind it; 0 means that no port was found.
int freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) return 0;
    return probe.serverPort();
}

// Strongest frequency and level of `samples` (one channel).
void measure(const std::vector<float>& samples, double& hz, double& rms) {
    // The level is taken over all samples, the frequency only over the tail. Empty input gives a
    // level of 0 instead of a division by zero.
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
    // The spectrum wants a power of two: the last 2^15 samples (0.68 s).
    constexpr std::size_t kSpan = 1 << 15;
    // Audio shorter than 32768 samples gives 0 Hz, which no expected tone matches, while the level
    // is still set.
    if (samples.size() < kSpan) {
        hz = 0;
        return;
    }
    // A span of 32768 samples at 48 kHz puts spectrum bins about 1.5 Hz apart, fine enough for the
    // 10 Hz tolerance used on the tones.
    const std::vector<float> tail(samples.end() - kSpan, samples.end());
    hz = ingest::dominantFrequency(tail, kRate);
}

// Holes in a tone over decoded audio, once it started (the first 200 ms
// are the decoder and the tone settling).
int toneGaps(const std::vector<float>& samples, double tone) {
    testing::ToneContinuity watch(tone, kRate, 240);
    // 48000 / 5 is 9600 samples, the 200 ms. The min keeps the start pointer inside shorter audio,
    // which then feeds no samples.
    const std::size_t skip = std::min<std::size_t>(samples.size(), kRate / 5);
    watch.feed(samples.data() + skip, samples.size() - skip, 1, std::chrono::steady_clock::now());
    return watch.gaps().gaps;
}

void splitChannels(const std::vector<float>& interleaved, std::vector<float>& left, std::vector<float>& right) {
    left.reserve(interleaved.size() / 2);
    right.reserve(interleaved.size() / 2);
    // Testing i + 1 drops an unpaired last sample instead of reading past the end.
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        left.push_back(interleaved[i]);
        right.push_back(interleaved[i + 1]);
    }
}

// One RTP packet's fields and payload (RFC 3550 §5.1, RFC 8285 one-byte
// header extensions); false when it is not one.
bool parseRtp(const unsigned char* p, std::size_t n, RtpPacket& out) {
    // The fixed header is 12 bytes, and the top two bits of the first byte must hold version 2.
    if (n < 12 || (p[0] >> 6) != 2) return false;
    const int csrc = p[0] & 0x0f;
    const bool extension = p[0] & 0x10;
    const bool padding = p[0] & 0x20;
    out.seq = std::uint16_t((p[2] << 8) | p[3]);
    out.ssrc = (std::uint32_t(p[8]) << 24) | (std::uint32_t(p[9]) << 16) | (std::uint32_t(p[10]) << 8) | p[11];
    // Each CSRC entry takes 4 bytes, so two of them move the start from 12 to 20. This may lie
    // past the packet's end; the checks below catch that before the payload is copied.
    std::size_t at = 12 + 4 * std::size_t(csrc);
    if (extension) {
        if (at + 4 > n) return false;
        const unsigned profile = (p[at] << 8) | p[at + 1];
        // The extension length counts 32-bit words and leaves out its own 4-byte header: a value
        // of 2 means that 8 bytes follow `start`.
        const std::size_t words = (p[at + 2] << 8) | p[at + 3];
        const std::size_t start = at + 4, end = start + 4 * words;
        if (end > n) return false;
        if (profile == 0xBEDE) {
            for (std::size_t i = start; i < end;) {
                // A zero byte is padding between elements and has no length, so it is stepped over
                // alone.
                if (p[i] == 0) {
                    ++i;
                    continue;
                }
                // The high half of the byte is the id, the low half the length minus one: 0x15 is
                // id 1 with 6 bytes, enough for "audio0".
                const int id = p[i] >> 4, len = (p[i] & 0x0f) + 1;
                // Id 15 or an element that overruns the block ends the extension scan only; the
                // packet itself is still kept.
                if (id == 15 || i + 1 + std::size_t(len) > end) break;
                // Ids get their meaning from the offer, which this parser does not see. It takes
                // id 1 as the mid, so the publisher's numbering and this line must change
                // together.
                if (id == 1) out.mid.assign(reinterpret_cast<const char*>(p + i + 1), std::size_t(len));
                i += 1 + std::size_t(len);
            }
        }
        // The payload starts after the whole block, also when its profile is another one and
        // nothing in it was read.
        at = end;
    }
    std::size_t stop = n;
    // The last byte of a padded packet counts the padding, itself included: 100 bytes ending in 4
    // stop at 96. The min keeps `stop` from falling below `at`, so a packet of padding alone gives
    // an empty payload and still counts as RTP.
    if (padding && n > at) stop -= std::min<std::size_t>(p[n - 1], n - at);
    if (at > stop) return false;
    out.payload.assign(p + at, p + stop);
    return true;
}

// A file that cannot be opened gives an empty vector, which the recording readers turn into an
// empty packet list.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string sourceFile(const char* name) { return std::string(HALVIX_INTEROP_DIR) + "/" + name; }

bool haveNodeModule(const char* dir, const char* module) {
    return fs::exists(std::string(dir) + "/" + module + "/package.json");
}

} // namespace

// ---------------------------------------------------------------------------
bool SessionResult::withAudio(double leftTone, double rightTone, double minSeconds) const {
    // The tones sent are 220 Hz apart, so a tolerance of 10 Hz also tells swapped channels. The
    // level floor rejects a channel that is nearly silent yet shows the right frequency.
    return found && packets > 0 && seconds >= minSeconds && channels == 2 && std::abs(leftHz - leftTone) < 10 &&
           std::abs(rightHz - rightTone) < 10 && leftRms > 0.05 && rightRms > 0.05 && bitrateBps > 450000 &&
           bitrateBps < 560000 && lost <= 0 && gaps <= 0;
}

std::string SessionResult::describe() const {
    // snprintf cuts the text at the buffer's size, so a very long note loses its end but cannot
    // overrun it.
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s, %llu packets, %lld lost, %.2f s, %d channels, %.1f kbit/s, left %.1f Hz (%.3f), right %.1f Hz "
                  "(%.3f), %d gaps, ssrc %s, mid \"%s\"%s%s",
                  found ? "found" : "not found", static_cast<unsigned long long>(packets), static_cast<long long>(lost),
                  seconds, channels, bitrateBps / 1000.0, leftHz, leftRms, rightHz, rightRms, gaps,
                  ssrcAnnounced ? "announced" : "not announced", mid.c_str(), note.empty() ? "" : ", ", note.c_str());
    return text;
}

// Decodes the packets in the order they were stored, with one decoder for the whole run because
// Opus carries state from packet to packet. Duration, bit rate, tones and gaps all come from the
// decoded audio. An empty list still returns found: the session was known but no audio reached it.
SessionResult analyseOpus(const std::vector<RtpPacket>& packets, double leftTone, double rightTone) {
    SessionResult r;
    r.found = true;
    r.packets = packets.size();
    if (packets.empty()) return r;
    int err = OPUS_OK;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(opus_decoder_create(kRate, 2, &err),
                                                                 opus_decoder_destroy);
    std::vector<float> pcm;
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can be; doubled
    // for two channels.
    std::vector<float> block(5760 * 2);
    std::uint64_t bytes = 0;
    std::int64_t lost = 0;
    bool allStereo = true;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        // The 16-bit cast makes the wrap harmless: 65535 followed by 0 adds 0, and 10 followed by
        // 13 adds 2. The first packet has nothing to be compared with.
        if (i > 0) lost += std::uint16_t(p.seq - packets[i - 1].seq - 1);
        // Bit 0x04 of the first payload byte is Opus's stereo flag. It has to be read here because
        // the decoder was created with two channels and puts out two even for mono packets. A
        // single mono packet makes the session count as one channel.
        if (!p.payload.empty()) allStereo = allStereo && (p.payload[0] & 0x04);
        if (r.mid.empty()) r.mid = p.mid;
        bytes += p.payload.size();
        const int frames =
            opus_decode_float(decoder.get(), p.payload.data(), opus_int32(p.payload.size()), block.data(), 5760, 0);
        // `frames` counts samples per channel, hence twice as many floats. A decoding error is
        // negative and adds nothing, so it shortens `seconds`.
        if (frames > 0) pcm.insert(pcm.end(), block.begin(), block.begin() + 2 * frames);
    }
    r.lost = lost;
    r.seconds = double(pcm.size() / 2) / kRate;
    r.channels = allStereo ? 2 : 1;
    // Only Opus payload bytes count, not RTP headers: 127500 bytes over 2 s give 510000 bit/s.
    r.bitrateBps = r.seconds > 0 ? bytes * 8.0 / r.seconds : 0;
    std::vector<float> left, right;
    splitChannels(pcm, left, right);
    measure(left, r.leftHz, r.leftRms);
    measure(right, r.rightHz, r.rightRms);
    // The channels are watched separately and summed, so a hole in either one shows.
    r.gaps = toneGaps(left, leftTone) + toneGaps(right, rightTone);
    return r;
}

// Each record is a 2-byte big-endian length and then the packet. A record cut off at the end of
// the file stops the reading and keeps those before it; one that is not RTP is skipped by its
// length.
std::vector<RtpPacket> readLengthPrefixedRtp(const std::string& path) {
    const auto data = readFile(path);
    std::vector<RtpPacket> out;
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const std::size_t len = (data[at] << 8) | data[at + 1];
        if (at + 2 + len > data.size()) break;
        RtpPacket p;
        if (parseRtp(data.data() + at + 2, len, p)) out.push_back(std::move(p));
        at += 2 + len;
    }
    return out;
}

// "MJR00002", a 2-byte length and the JSON header; then per packet "MEET",
// a 4-byte time, a 2-byte length and the RTP packet (all big endian).
std::vector<RtpPacket> readJanusRecording(const std::string& path) {
    const auto data = readFile(path);
    std::vector<RtpPacket> out;
    if (data.size() < 10 || std::string(data.begin(), data.begin() + 8) != "MJR00002") return out;
    // The JSON header is skipped, not read: with 100 bytes of it the first record starts at 110.
    std::size_t at = 10 + ((data[8] << 8) | data[9]);
    while (at + 10 <= data.size()) {
        // Without the marker the record boundaries are lost, so reading stops with what was
        // collected so far.
        if (std::string(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + 4)) != "MEET") break;
        const std::size_t len = (data[at + 8] << 8) | data[at + 9];
        if (at + 10 + len > data.size()) break;
        RtpPacket p;
        if (parseRtp(data.data() + at + 10, len, p)) out.push_back(std::move(p));
        at += 10 + len;
    }
    return out;
}

// ---------------------------------------------------------------------------
NodeScript::NodeScript(const std::string& script, const std::vector<std::string>& args, int startTimeoutMs) {
    QStringList list{QString::fromStdString(script)};
    for (const auto& a : args) list << QString::fromStdString(a);
    // Separate channels keep stderr out of the lines searched for the port and leave it readable
    // for the failure text.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral("node"), list);
    if (!process_.waitForStarted(5000)) {
        why_ = "node did not start";
        return;
    }
    QElapsedTimer t;
    t.start();
    std::string seen;
    // Waits for a stdout line that is a JSON object with a "port". Other lines are collected for
    // the error message, and a script that exits ends the wait before the timeout.
    while (t.elapsed() < startTimeoutMs && process_.state() == QProcess::Running) {
        // Waiting in slices of 200 ms lets the loop notice the exit or the timeout while the
        // script is silent.
        if (!process_.canReadLine() && !process_.waitForReadyRead(200)) continue;
        while (process_.canReadLine()) {
            const std::string line = process_.readLine().trimmed().toStdString();
            seen += line + "\n";
            // With exceptions off, a line that is not JSON gives a discarded value, which fails
            // is_object() instead of throwing.
            const Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("port")) {
                port_ = j["port"].get<int>();
                return;
            }
        }
    }
    why_ = script + " did not start: " + seen + process_.readAllStandardError().toStdString();
}

NodeScript::~NodeScript() {
    if (process_.state() == QProcess::NotRunning) return;
    // The script is asked to end first and has 8 s to do so; kill is the fallback. The second wait
    // lets the process be gone before its QProcess is destroyed.
    process_.terminate();
    if (!process_.waitForFinished(8000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

std::string NodeScript::whipUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whip"; }

// A failed request or a status other than 200 gives an empty string. The callers parse it without
// exceptions and see something that is not an object, which they return as a session not found.
std::string NodeScript::report(const std::string& id) const {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(20, 0);
    auto r = http.Get("/report/" + id);
    return r && r->status == 200 ? r->body : std::string();
}

// ---------------------------------------------------------------------------
struct IngestReceiver::Impl {
    std::string dir;
    std::unique_ptr<ingest::WhipIngest> ingest;
    std::unique_ptr<ingest::WhipIngestServer> server;
    // Guards `decoded`, which the tap appends to and session() copies from.
    std::mutex lock;
    std::map<std::string, std::vector<float>> decoded; // interleaved stereo per session
};

IngestReceiver::IngestReceiver(double leftTone, double rightTone)
    : Receiver(leftTone, rightTone), impl_(std::make_unique<Impl>()) {
    impl_->dir = tempDir("interop-ingest");
    impl_->ingest = std::make_unique<ingest::WhipIngest>(ingest::WhipIngest::Settings{impl_->dir});
    // The tap holds a plain pointer to the Impl, which stays at one heap address. The ingest must
    // therefore be gone before the Impl is, as the destructor arranges.
    Impl* d = impl_.get();
    impl_->ingest->setDecodedTap([d](const std::string& id, const float* samples, std::size_t frames, int channels,
                                     std::chrono::steady_clock::time_point) {
        std::lock_guard l(d->lock);
        auto& out = d->decoded[id];
        for (std::size_t i = 0; i < frames; ++i) {
            out.push_back(samples[i * channels]);
            // Mono input is written to both sides so that the stored audio stays interleaved
            // stereo. Only the channel count from the stats tells the two cases apart.
            out.push_back(samples[i * channels + (channels > 1 ? 1 : 0)]);
        }
    });
    impl_->server = std::make_unique<ingest::WhipIngestServer>(*impl_->ingest);
    // Port 0 leaves the choice to the system; whipUrl() then asks the server for its address.
    if (impl_->server->start(0) <= 0) why_ = "the ingest could not bind a port";
}

IngestReceiver::~IngestReceiver() {
    // The server was built on the ingest, so it stops first. The folder goes last, once the ingest
    // that was given it is destroyed.
    impl_->server->stop();
    impl_->ingest.reset();
    std::error_code ec;
    fs::remove_all(impl_->dir, ec);
}

std::string IngestReceiver::whipUrl() const { return impl_->server->whipUrl(); }

SessionResult IngestReceiver::session(const std::string& resource) {
    SessionResult r;
    const std::string id = lastSegment(resource);
    const auto st = impl_->ingest->stats(id);
    // An id the ingest does not know returns the defaults, with `found` unset.
    if (!st) return r;
    r.found = true;
    r.packets = st->packets;
    r.bitrateBps = st->bitrateBps;
    r.channels = st->channels;
    std::vector<float> pcm;
    {
        // The audio is copied under the lock and measured outside it, so the tap is not held up by
        // the analysis. A session without decoded audio gets an empty entry here.
        std::lock_guard l(impl_->lock);
        pcm = impl_->decoded[id];
    }
    r.seconds = double(pcm.size() / 2) / kRate;
    std::vector<float> left, right;
    splitChannels(pcm, left, right);
    measure(left, r.leftHz, r.leftRms);
    measure(right, r.rightHz, r.rightRms);
    r.gaps = toneGaps(left, leftTone_) + toneGaps(right, rightTone_);
    r.ssrcAnnounced = true; // the ingest routes by payload type; it does not need it
    return r;
}

// ---------------------------------------------------------------------------
JanusReceiver::JanusReceiver(double leftTone, double rightTone, bool forgetSsrc) : Receiver(leftTone, rightTone) {
    if (!fs::exists("/usr/bin/janus")) {
        why_ = "janus missing: run scripts/setup";
        return;
    }
    dir_ = tempDir("interop-janus");
    // The port is chosen before Janus starts because both its configuration and the API address
    // given to the bridge must contain it.
    const int port = freePort();
    const std::string conf = dir_ + "/conf", rec = dir_ + "/rec";
    fs::create_directories(conf);
    fs::create_directories(rec);
    const std::string lib = "/usr/lib/x86_64-linux-gnu/janus";
    // Janus gets its own configuration folder, so an installed system configuration plays no part.
    // A session_timeout of 0 keeps it from dropping idle sessions.
    std::ofstream(conf + "/janus.jcfg")
        << "general: { configs_folder = \"" << conf << "\" plugins_folder = \"" << lib << "/plugins\"\n"
        << "  transports_folder = \"" << lib << "/transports\" events_folder = \"" << lib << "/events\"\n"
        << "  loggers_folder = \"" << lib << "/loggers\" debug_level = 4 session_timeout = 0 }\n"
        << "media: { rtp_port_range = \"20000-40000\" }\n"
        // Only the VideoRoom and the HTTP transport.
        << "plugins: { disable = \"libjanus_audiobridge.so,libjanus_duktape.so,libjanus_echotest.so,"
           "libjanus_lua.so,libjanus_nosip.so,libjanus_recordplay.so,libjanus_sip.so,libjanus_streaming.so,"
           "libjanus_textroom.so,libjanus_videocall.so,libjanus_voicemail.so\" }\n"
        << "transports: { disable = \"libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,"
           "libjanus_rabbitmq.so,libjanus_websockets.so\" }\n"
        << "events: { broadcast = false }\nloggers: { disable = \"libjanus_jsonlog.so\" }\n";
    std::ofstream(conf + "/janus.transport.http.jcfg")
        << "general: { json = \"compact\" base_path = \"/janus\" http = true port = " << port
        << " ip = \"127.0.0.1\" https = false }\nadmin: { admin_http = false }\n";
    // The room number and the recording folder must agree with the arguments passed to the bridge
    // below.
    std::ofstream(conf + "/janus.plugin.videoroom.jcfg")
        << "general: { }\nroom-1234: { description = \"halvix\" publishers = 6 audiocodec = \"opus\" "
           "record = false rec_dir = \""
        << rec << "\" }\n";
    janus_.setStandardOutputFile(QString::fromStdString(dir_ + "/janus.log"));
    janus_.setProcessChannelMode(QProcess::MergedChannels);
    janus_.start(QStringLiteral("/usr/bin/janus"),
                 {QStringLiteral("-C"), QString::fromStdString(conf + "/janus.jcfg"), QStringLiteral("-F"),
                  QString::fromStdString(conf), QStringLiteral("-o")});
    if (!janus_.waitForStarted(5000)) {
        why_ = "janus did not start";
        return;
    }
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/janus";
    httplib::Client http("127.0.0.1", port);
    bool up = false;
    test::pollUntil(
        [&] {
            // Returning true once Janus has exited ends the polling early; `up` is still false
            // then, so the failure is reported without waiting out the 20 s.
            if (janus_.state() != QProcess::Running) return true;
            auto r = http.Get("/janus/info");
            return up = r && r->status == 200;
        },
        20000, "janus answering");
    if (!up) {
        why_ = "janus did not answer on port " + std::to_string(port);
        return;
    }
    // The bridge starts only after Janus has answered, since it is handed that API address to work
    // against.
    std::vector<std::string> args{api, "1234", rec};
    if (forgetSsrc) args.push_back("forget-ssrc");
    bridge_ = std::make_unique<NodeScript>(sourceFile("janus_bridge.mjs"), args);
    if (!bridge_->ok()) why_ = bridge_->why();
}

JanusReceiver::~JanusReceiver() {
    // The bridge is a client of Janus, so it is stopped while Janus still runs. Either may never
    // have started if the constructor returned early, and the steps below allow for that.
    bridge_.reset();
    if (janus_.state() != QProcess::NotRunning) {
        janus_.terminate();
        if (!janus_.waitForFinished(8000)) {
            janus_.kill();
            janus_.waitForFinished(2000);
        }
    }
    std::error_code ec;
    // The folder is removed after both processes are gone. An empty `dir_` means there is none,
    // and setting HALVIX_KEEP_RECORDINGS keeps it for inspection.
    if (!dir_.empty() && !getenv("HALVIX_KEEP_RECORDINGS")) fs::remove_all(dir_, ec);
}

// There is no bridge when the constructor gave up before starting it, and the URL is then empty.
std::string JanusReceiver::whipUrl() const { return bridge_ ? bridge_->whipUrl() : std::string(); }

SessionResult JanusReceiver::session(const std::string& resource) {
    SessionResult r;
    const Json report = Json::parse(bridge_->report(lastSegment(resource)), nullptr, false);
    if (!report.is_object()) return r;
    // The report names the recording without its ending: for "/rec/a" the folder is /rec and the
    // file sought starts with "a-audio" and ends in ".mjr".
    const std::string base = report["recording"];
    const fs::path folder = fs::path(base).parent_path();
    const std::string stem = fs::path(base).filename().string();
    // Janus closes the file when the publisher leaves: wait for it.
    std::string file;
    test::pollUntil(
        [&] {
            std::error_code ec;
            // The error code form turns a folder that cannot be read into an empty listing, so the
            // poll tries again instead of throwing.
            for (const auto& e : fs::directory_iterator(folder, ec)) {
                const std::string name = e.path().filename().string();
                if (name.rfind(stem + "-audio", 0) == 0 && e.path().extension() == ".mjr") file = e.path().string();
            }
            return !file.empty();
        },
        5000, "the Janus recording");
    // The bridge knew the session but no audio file appeared, so it counts as found with the
    // default packet count. A Janus that could not route the stream ends up here.
    if (file.empty()) {
        r.found = true;
        r.note = "no recording";
        return r;
    }
    r = analyseOpus(readJanusRecording(file), leftTone_, rightTone_);
    // Set after the analysis, because that replaces the whole result.
    r.ssrcAnnounced = report.value("ssrcAnnounced", false);
    return r;
}

// ---------------------------------------------------------------------------
WeriftReceiver::WeriftReceiver(double leftTone, double rightTone, bool forgetSsrc) : Receiver(leftTone, rightTone) {
    if (!haveNodeModule(HALVIX_WERIFT_MODULES, "werift")) {
        why_ = "werift missing: run scripts/setup";
        return;
    }
    dir_ = tempDir("interop-werift");
    std::vector<std::string> args{HALVIX_WERIFT_MODULES, dir_};
    if (forgetSsrc) args.push_back("forget-ssrc");
    script_ = std::make_unique<NodeScript>(sourceFile("werift_ingest.mjs"), args);
    if (!script_->ok()) why_ = script_->why();
}

WeriftReceiver::~WeriftReceiver() {
    // The script that was given the folder is stopped before the folder is removed.
    script_.reset();
    std::error_code ec;
    if (!dir_.empty() && !getenv("HALVIX_KEEP_RECORDINGS")) fs::remove_all(dir_, ec);
}

std::string WeriftReceiver::whipUrl() const { return script_ ? script_->whipUrl() : std::string(); }

SessionResult WeriftReceiver::session(const std::string& resource) {
    const Json report = Json::parse(script_->report(lastSegment(resource)), nullptr, false);
    if (!report.is_object()) return {};
    SessionResult r = analyseOpus(readLengthPrefixedRtp(report["dump"]), leftTone_, rightTone_);
    r.ssrcAnnounced = report.value("ssrcAnnounced", false);
    // A mid read from the packets takes precedence; the one the script reports only fills in when
    // they carried none.
    if (report["mid"].is_string() && r.mid.empty()) r.mid = report["mid"];
    if (!report.value("connected", false)) r.note = "never connected";
    return r;
}

// ---------------------------------------------------------------------------
ChromiumReceiver::ChromiumReceiver(double leftTone, double rightTone) : Receiver(leftTone, rightTone) {
    // Both the browser and the module that drives it are needed, so either one missing gives the
    // same reason.
    if (!fs::exists("/usr/bin/chromium") || !haveNodeModule(HALVIX_PLAYWRIGHT_MODULES, "playwright-core")) {
        why_ = "chromium or playwright-core missing: run scripts/setup";
        return;
    }
    script_ = std::make_unique<NodeScript>(sourceFile("chromium_ingest.mjs"),
                                           std::vector<std::string>{HALVIX_PLAYWRIGHT_MODULES});
    if (!script_->ok()) why_ = script_->why();
}

std::string ChromiumReceiver::whipUrl() const { return script_ ? script_->whipUrl() : std::string(); }

SessionResult ChromiumReceiver::session(const std::string& resource) {
    SessionResult r;
    const Json j = Json::parse(script_->report(lastSegment(resource)), nullptr, false);
    if (!j.is_object()) return r;
    // No packets are decoded here: the figures are the browser's own, and fields missing from the
    // report count as zero.
    r.found = true;
    r.packets = j.value("packets", 0ull);
    r.lost = j.value("lost", 0ll);
    // `samples` is taken as a count per channel: 144000 of them are 3 s.
    r.seconds = j.value("samples", 0.0) / kRate;
    r.channels = j.value("channels", 0);
    // bytesReceived counts payload bytes (RFC 8830's RTP stats: headers excluded).
    r.bitrateBps = r.seconds > 0 ? j.value("bytes", 0.0) * 8 / r.seconds : 0;
    if (j["left"].is_object()) {
        r.leftHz = j["left"].value("frequency", 0.0);
        r.leftRms = j["left"].value("rms", 0.0);
    }
    if (j["right"].is_object()) {
        r.rightHz = j["right"].value("frequency", 0.0);
        r.rightRms = j["right"].value("rms", 0.0);
    }
    // The browser conceals what never came; at the start it conceals until
    // the first packet is there, so that part does not count as a hole.
    const double concealed = j.value("concealedSamples", 0.0);
    // The limit is 4800 samples, or 100 ms: 4000 concealed samples give 0 and 6000 give 1. Here
    // `gaps` is a yes or no, not a count.
    r.gaps = concealed > 0.1 * kRate ? 1 : 0;
    r.note = "concealed " + std::to_string(int(concealed)) + " samples";
    r.ssrcAnnounced = true;
    return r;
}

// ---------------------------------------------------------------------------
std::unique_ptr<Receiver> makeReceiver(const std::string& name, double leftTone, double rightTone) {
    if (name == "ingest") return std::make_unique<IngestReceiver>(leftTone, rightTone);
    if (name == "janus") return std::make_unique<JanusReceiver>(leftTone, rightTone);
    if (name == "werift") return std::make_unique<WeriftReceiver>(leftTone, rightTone);
    if (name == "chromium") return std::make_unique<ChromiumReceiver>(leftTone, rightTone);
    // An unknown name gives null, which the tests dereference without checking, so a name added to
    // their lists needs its branch here.
    return nullptr;
}

} // namespace halvix::interop
