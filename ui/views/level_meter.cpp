#include "ui/views/level_meter.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace studio {

namespace fader {

double gainToFader(double gain) {
    if (!(gain > kSilentGain)) return 0.0; // also catches NaN
    const double p = (20.0 * std::log10(gain) - kFloorDb) / kSpanDb;
    return std::clamp(p, 0.0, 1.0);
}

double faderToGain(double position) {
    if (!(position > kDeadZone)) return 0.0;
    return std::pow(10.0, (kSpanDb * position + kFloorDb) / 20.0);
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
    return static_cast<int>(std::clamp(c, 0.0, static_cast<double>(n)));
}
} // namespace

int litCount(double level, int segments) { return ceilCount(level, segments); }
int peakPosition(double peak, int segments) { return ceilCount(peak, segments); }

Zone zoneOf(int index, int segments) {
    if (index > 0.85 * segments) return Zone::Red;
    if (index > 0.65 * segments) return Zone::Amber;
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

QVariantList MeterLaw::segments(double level, double peak, int n) const {
    QVariantList list;
    for (const auto& s : meter::segments(level, peak, n)) {
        const bool on = s.lit || s.peak;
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
