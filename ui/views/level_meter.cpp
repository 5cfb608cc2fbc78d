/*
 * Converts between gain, decibels and drawing positions for the fader and the meters, and works
 * out segments and held peaks. The fader and meter functions keep no state, and each namespace has
 * its own floor, Mark and marks. Peak holding does keep state: setLevel and a timer both lead to
 * refresh, which passes the level and the time to meter::PeakHold::update and signals when the
 * peak has moved. MeterLaw repackages marks and segments as maps for QML.
 */
#include "ui/views/level_meter.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace studio {

namespace fader {

// Unity gain is 0 dB, so (0 + 60) / 66 puts it at about 0.909. Gains under 0.001 (-60 dB) clamp to
// 0 and those above +6 dB to 1.
double gainToFader(double gain) {
    if (!(gain > kSilentGain)) return 0.0; // also catches NaN
    const double p = (20.0 * std::log10(gain) - kFloorDb) / kSpanDb;
    return std::clamp(p, 0.0, 1.0);
}

// Position 0.5 gives 66 * 0.5 - 60 = -27 dB, a gain of about 0.045.
double faderToGain(double position) {
    if (!(position > kDeadZone)) return 0.0;
    return std::pow(10.0, (kSpanDb * position + kFloorDb) / 20.0);
}

// halfWidth is a share of the travel, not pixels: 6 pixels on a 300-pixel travel is 0.02.
double withDetent(double position, double halfWidth) {
    return std::abs(position - kUnityPosition) <= halfWidth ? kUnityPosition : position;
}

double stepGain(double gain, int steps) {
    const double topDb = kFloorDb + kSpanDb;
    // Gain 0.5 is -6.02 dB, which rounds to -6, and one step up gives -5 dB, about 0.562. Silence
    // has no finite logarithm, so it counts as the floor: one step up from it gives -59 dB.
    const double db = gain > kSilentGain ? std::round(20.0 * std::log10(gain)) + steps : kFloorDb + steps;
    if (!(db > kFloorDb)) return 0.0; // the bottom of the travel is silence
    return std::pow(10.0, std::min(db, topDb) / 20.0);
}

std::vector<Mark> marks() {
    std::vector<Mark> out;
    const double topDb = kFloorDb + kSpanDb;
    out.push_back({QStringLiteral("+%1").arg(topDb), topDb, 1.0});
    for (double db = 0.0; db > kFloorDb; db -= 10.0)
        out.push_back({QString::number(db), db, gainToFader(std::pow(10.0, db / 20.0))});
    out.push_back({QStringLiteral("-\u221e"), kFloorDb, 0.0});
    return out;
}

} // namespace fader

namespace meter {

QColor tealColor() { return QColor(0x14, 0xB8, 0xA6); }
QColor lightTealColor() { return QColor(0x5E, 0xEA, 0xD4); }
QColor amberColor() { return QColor(0xF5, 0x9E, 0x0B); }
QColor redColor() { return QColor(0xFF, 0x4D, 0x4D); }
QColor darkSegmentColor() { return QColor(0x1E, 0x2A, 0x26); }

QColor zoneColor(Zone zone) {
    switch (zone) {
    case Zone::Red: return redColor();
    case Zone::Amber: return amberColor();
    case Zone::Teal: break;
    }
    return tealColor();
}

namespace {
int ceilCount(double fraction, int n) {
    if (n <= 0 || !(fraction > 0.0)) return 0;
    const double c = std::ceil(fraction * n);
    // The clamp runs on the double, before the cast, since converting an out-of-range double to
    // int is undefined.
    return static_cast<int>(std::clamp(c, 0.0, static_cast<double>(n)));
}

double clampLevel(double level) { return level > 0.0 ? std::min(level, 1.0) : 0.0; } // NaN reads 0

// Zone edges as meter values; a hair of slack so that an edge computed as
// i / n lands in the zone it bounds.
constexpr double kEdgeSlack = 1e-9;
} // namespace

// -18 dBFS gives 42 / 60 = 0.7 and -6 dBFS gives 54 / 60 = 0.9, the two zone edges.
double positionOf(double dbfs) { return clampLevel((dbfs - kFloorDb) / -kFloorDb); }
double dbfsOf(double level) { return kFloorDb - kFloorDb * clampLevel(level); }

Zone zoneOfLevel(double level) {
    const double v = clampLevel(level);
    if (v > positionOf(kRedDb)) return Zone::Red;
    if (v > positionOf(kAmberDb)) return Zone::Amber;
    return Zone::Teal;
}

std::vector<Mark> marks() {
    std::vector<Mark> out;
    for (double db : {0.0, -6.0, -12.0, -18.0, -24.0, -30.0, -40.0, -50.0})
        out.push_back({QString::number(db), db, positionOf(db)});
    return out;
}

double PeakHold::update(double level, std::int64_t nowMs) {
    const double v = clampLevel(level);
    const double since = static_cast<double>(nowMs - heldSince_);
    double held = heldAt_;
    // The fall is computed from heldAt_ and the elapsed time, not from the last peak, so the call
    // rate doesn't change its speed. 20 dB per second on a 60 dB scale is a third of the meter: a
    // peak of 0.9 stands at about 0.567 after 2500 ms.
    if (since > kPeakHoldMs) held -= (since - kPeakHoldMs) / 1000.0 * kPeakFallDbPerSecond / -kFloorDb;
    // An equal level restarts the hold too. A fall past 0 also ends here, because v is at least 0.
    if (v >= held) {
        heldAt_ = v;
        heldSince_ = nowMs;
        held = v;
    }
    peak_ = std::max(held, v);
    return peak_;
}

int litCount(double level, int segments) { return ceilCount(level, segments); }
int peakPosition(double peak, int segments) { return ceilCount(peak, segments); }

// With 30 segments, indices 0 to 20 are teal, 21 to 26 amber and 27 to 29 red.
Zone zoneOf(int index, int segments) {
    if (segments <= 0) return Zone::Teal;
    const double lowest = static_cast<double>(index) / segments; // a segment lights above this
    if (lowest + kEdgeSlack >= positionOf(kRedDb)) return Zone::Red;
    if (lowest + kEdgeSlack >= positionOf(kAmberDb)) return Zone::Amber;
    return Zone::Teal;
}

double segmentWidth(double available, int segments, double gap) {
    if (segments <= 0) return 0.0;
    return std::max(0.0, (available - (segments - 1) * gap) / segments);
}

std::vector<Segment> segments(double level, double peak, int n) {
    std::vector<Segment> out;
    if (n <= 0) return out;
    out.reserve(static_cast<size_t>(n));
    const int lit = litCount(level, n);
    const int peakPos = peakPosition(peak, n);
    for (int i = 0; i < n; ++i) {
        Segment s;
        s.lit = i < lit;
        // A peakPos of 0 matches no segment, as i + 1 starts at 1.
        s.peak = i + 1 == peakPos;
        s.zone = zoneOf(i, n);
        if (s.lit || s.peak) {
            s.height = 4.0 + (i + 1.0) / n * 12.0;
            s.opacity = s.peak ? 1.0 : 0.95;
            s.glow = s.lit;
        }
        out.push_back(s);
    }
    return out;
}

} // namespace meter

namespace {
template <typename MarkList>
QVariantList markList(const MarkList& marks) {
    QVariantList list;
    for (const auto& m : marks)
        list.append(QVariantMap{
            {QStringLiteral("label"), m.label},
            {QStringLiteral("db"), m.db},
            {QStringLiteral("position"), m.position},
        });
    return list;
}
} // namespace

QVariantList MeterLaw::faderMarks() const { return markList(fader::marks()); }
QVariantList MeterLaw::meterMarks() const { return markList(meter::marks()); }

namespace {
std::function<std::int64_t()>& testClock() {
    static std::function<std::int64_t()> now;
    return now;
}
} // namespace

void PeakHold::setClockForTests(std::function<std::int64_t()> now) { testClock() = std::move(now); }

PeakHold::PeakHold(QObject* parent) : QObject(parent) {
    // The clock must be started before refresh reads elapsed(). The timer stays idle until refresh
    // finds a peak above the level.
    clock_.start();
    fall_.setInterval(1000 / 30);
    connect(&fall_, &QTimer::timeout, this, &PeakHold::refresh);
}

void PeakHold::setLevel(double level) {
    if (level == level_) return;
    level_ = level;
    Q_EMIT levelChanged();
    refresh();
}

void PeakHold::refresh() {
    const double before = hold_.peak();
    const auto& now = testClock();
    const double after = hold_.update(level_, now ? now() : clock_.elapsed());
    // Keep falling while the level rests below the held peak.
    if (after > meter::clampLevel(level_)) {
        // The test above uses the clamped level because the hold clamps too; a raw level below 0
        // would stay under the peak and keep the timer running.
        if (!fall_.isActive()) fall_.start();
    } else fall_.stop();
    if (after != before) Q_EMIT peakChanged();
}

QVariantList MeterLaw::segments(double level, double peak, int n) const {
    QVariantList list;
    for (const auto& s : meter::segments(level, peak, n)) {
        const bool on = s.lit || s.peak;
        // A segment that is off still reports its zone's colour under zoneColor, while color turns
        // dark.
        list.append(QVariantMap{
            {QStringLiteral("lit"), s.lit},
            {QStringLiteral("peak"), s.peak},
            {QStringLiteral("on"), on},
            {QStringLiteral("color"), on ? meter::zoneColor(s.zone) : meter::darkSegmentColor()},
            {QStringLiteral("zoneColor"), meter::zoneColor(s.zone)},
            {QStringLiteral("height"), s.height},
            {QStringLiteral("opacity"), s.opacity},
            {QStringLiteral("glow"), s.glow},
        });
    }
    return list;
}

} // namespace studio
