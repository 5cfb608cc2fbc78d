#pragma once
// The console's drawing laws, kept apart from QML so they can be tested
// without a window:
//   - the fader law: linear gain <-> slider position on a dB scale that runs
//     from -60 dB at the bottom to +6 dB at the top;
//   - the segmented level meter: how many segments light, which one holds the
//     peak, the colour zone and the height of each segment.
// `MeterLaw` hands the same functions to QML, so the views never re-derive them.
#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace studio {

namespace fader {
// dB span of the fader's travel and where it starts.
inline constexpr double kFloorDb = -60.0;
inline constexpr double kSpanDb = 66.0;
// Below this gain the fader sits at the bottom.
inline constexpr double kSilentGain = 0.0001;
// The lowest stretch of travel is a dead zone that sends silence.
inline constexpr double kDeadZone = 0.001;

double gainToFader(double gain);
double faderToGain(double position);
} // namespace fader

namespace meter {
inline constexpr int kSegments = 28;
inline constexpr double kHeight = 18.0;
inline constexpr double kGap = 3.0;
inline constexpr double kDarkHeight = 3.0;
inline constexpr int kAnimationMs = 60;

enum class Zone { Teal, Amber, Red };

QColor zoneColor(Zone zone);
QColor tealColor();
QColor lightTealColor();
QColor amberColor();
QColor redColor();
QColor darkSegmentColor();

// Number of lit segments: ceil(level * n), limited to 0..n.
int litCount(double level, int segments = kSegments);
// 1-based position of the peak segment (0 = none): ceil(peak * n), 0..n.
int peakPosition(double peak, int segments = kSegments);
// Zone of segment i (0 = leftmost): red above 85 % of n, amber above 65 %.
Zone zoneOf(int index, int segments = kSegments);
// Width of one segment when `available` pixels hold n segments and n-1 gaps.
// Never negative: with less room than the gaps alone need, segments vanish.
double segmentWidth(double available, int segments = kSegments, double gap = kGap);

struct Segment {
    bool lit = false;
    bool peak = false;
    Zone zone = Zone::Teal;
    double height = kDarkHeight; // pixels, standing on a common baseline
    double opacity = 1.0;        // of the zone colour when lit or peak
    bool glow = false;           // lit segments cast a glow at 35 %
};

std::vector<Segment> segments(double level, double peak, int segments = kSegments);
} // namespace meter

// QML's view of the laws above (a singleton in the Halvix.Studio module).
class MeterLaw : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int segmentCount READ segmentCount CONSTANT)
    Q_PROPERTY(double meterHeight READ meterHeight CONSTANT)
    Q_PROPERTY(double gap READ gap CONSTANT)
    Q_PROPERTY(int animationMs READ animationMs CONSTANT)
    Q_PROPERTY(QColor teal READ teal CONSTANT)
    Q_PROPERTY(QColor lightTeal READ lightTeal CONSTANT)
    Q_PROPERTY(QColor amber READ amber CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor dark READ dark CONSTANT)
public:
    explicit MeterLaw(QObject* parent = nullptr) : QObject(parent) {}

    int segmentCount() const { return meter::kSegments; }
    double meterHeight() const { return meter::kHeight; }
    double gap() const { return meter::kGap; }
    int animationMs() const { return meter::kAnimationMs; }
    QColor teal() const { return meter::tealColor(); }
    QColor lightTeal() const { return meter::lightTealColor(); }
    QColor amber() const { return meter::amberColor(); }
    QColor red() const { return meter::redColor(); }
    QColor dark() const { return meter::darkSegmentColor(); }

    Q_INVOKABLE double gainToFader(double gain) const { return fader::gainToFader(gain); }
    Q_INVOKABLE double faderToGain(double position) const { return fader::faderToGain(position); }
    Q_INVOKABLE double segmentWidth(double available, int segments) const {
        return meter::segmentWidth(available, segments, meter::kGap);
    }
    // One map per segment: lit, peak, color, height, opacity, glow.
    Q_INVOKABLE QVariantList segments(double level, double peak, int segments) const;
};

} // namespace studio
