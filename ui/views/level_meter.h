#pragma once
// The console's drawing laws, kept apart from QML so they can be tested
// without a window:
//   - the fader law: linear gain <-> slider position on a dB scale that runs
//     from -60 dB at the bottom to +6 dB at the top, the scale marks at the
//     positions of their levels, the unity detent and whole-dB key steps;
//   - the meters: the engine's levels are 0..1 on a dB scale (-60 dBFS reads
//     0, 0 dBFS reads 1); where a dBFS mark stands on it, the colour zones at
//     fixed levels, the peak hold, and the segmented meter (how many
//     segments light, which one holds the peak, each segment's zone and
//     height).
// `MeterLaw` hands the same functions to QML, so the views never re-derive them.
#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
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

// Where unity gain (0 dB) sits on the travel.
inline constexpr double kUnityPosition = -kFloorDb / kSpanDb;
// The cap sticks at unity while the pointer stays this close to it.
inline constexpr double kDetentPixels = 6.0;

double gainToFader(double gain);
double faderToGain(double position);
// `position`, or unity when it lies within `halfWidth` of unity.
double withDetent(double position, double halfWidth);
// The gain `steps` whole dB above (below, when negative) `gain`, rounded to
// a whole dB first, so that key presses land on the marks and on unity.
// Below the floor the fader sends silence; above the top it stops there.
double stepGain(double gain, int steps);

struct Mark {
    QString label;
    double db;       // the level the mark names (the floor for "-∞")
    double position; // where the fader law puts that level, 0..1 from the bottom
};
// The scale beside the fader, top to bottom: +6, 0, -10 … -50, -∞.
std::vector<Mark> marks();
} // namespace fader

namespace meter {
// dBFS span of the meters: 0 reads kFloorDb, 1 reads 0 dBFS.
inline constexpr double kFloorDb = -60.0;
// Zones at fixed levels: amber above -18 dBFS, red above -6 dBFS.
inline constexpr double kAmberDb = -18.0;
inline constexpr double kRedDb = -6.0;
// Held peaks stay for this long, then fall at kPeakFallDbPerSecond.
inline constexpr int kPeakHoldMs = 1500;
inline constexpr double kPeakFallDbPerSecond = 20.0;
// 30 segments of 2 dB each: every zone edge and every mark of the scale
// falls on a segment boundary.
inline constexpr int kSegments = 30;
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

// Where `dbfs` stands on a meter, 0..1 from the bottom (left).
double positionOf(double dbfs);
// The dBFS a meter value reads (kFloorDb for 0 and below).
double dbfsOf(double level);
// Zone of a meter value: amber above kAmberDb, red above kRedDb.
Zone zoneOfLevel(double level);

struct Mark {
    QString label;
    double db;
    double position; // 0..1 from the bottom (left)
};
// The dBFS scale of the meters: 0, -6 … -24, -30, -40, -50.
std::vector<Mark> marks();

// Holds the highest level for kPeakHoldMs, then lets it fall at
// kPeakFallDbPerSecond, never below the present level. Time is given, not
// read, so the ballistics can be checked without waiting.
class PeakHold {
public:
    // The held peak after the meter read `level` at `nowMs`.
    double update(double level, std::int64_t nowMs);
    double peak() const { return peak_; }

private:
    double peak_ = 0.0;
    double heldAt_ = 0.0;        // the value the hold started from
    std::int64_t heldSince_ = 0; // when it started
};

// Number of lit segments: ceil(level * n), limited to 0..n.
int litCount(double level, int segments = kSegments);
// 1-based position of the peak segment (0 = none): ceil(peak * n), 0..n.
int peakPosition(double peak, int segments = kSegments);
// Zone of segment i (0 = leftmost): the zone of the lowest level that lights
// it, so a segment only turns amber or red once the level is in that zone.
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
    Q_PROPERTY(double unityPosition READ unityPosition CONSTANT)
    Q_PROPERTY(double detentPixels READ detentPixels CONSTANT)
    Q_PROPERTY(QVariantList faderMarks READ faderMarks CONSTANT)
    Q_PROPERTY(QVariantList meterMarks READ meterMarks CONSTANT)
    Q_PROPERTY(double amberPosition READ amberPosition CONSTANT)
    Q_PROPERTY(double redPosition READ redPosition CONSTANT)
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

    double unityPosition() const { return fader::kUnityPosition; }
    double detentPixels() const { return fader::kDetentPixels; }
    // Each: {label, db, position}.
    QVariantList faderMarks() const;
    QVariantList meterMarks() const;
    double amberPosition() const { return meter::positionOf(meter::kAmberDb); }
    double redPosition() const { return meter::positionOf(meter::kRedDb); }

    Q_INVOKABLE double gainToFader(double gain) const { return fader::gainToFader(gain); }
    Q_INVOKABLE double faderToGain(double position) const { return fader::faderToGain(position); }
    Q_INVOKABLE double withDetent(double position, double halfWidth) const {
        return fader::withDetent(position, halfWidth);
    }
    Q_INVOKABLE double stepGain(double gain, int steps) const { return fader::stepGain(gain, steps); }
    Q_INVOKABLE QColor levelColor(double level) const { return meter::zoneColor(meter::zoneOfLevel(level)); }
    Q_INVOKABLE double segmentWidth(double available, int segments) const {
        return meter::segmentWidth(available, segments, meter::kGap);
    }
    // One map per segment: lit, peak, color, height, opacity, glow.
    Q_INVOKABLE QVariantList segments(double level, double peak, int segments) const;
};

// A meter's peak hold for QML: set `level` as it arrives; `peak` holds the
// highest level and falls after the hold, on its own while the level rests.
class PeakHold : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(double peak READ peak NOTIFY peakChanged)
public:
    explicit PeakHold(QObject* parent = nullptr);

    double level() const { return level_; }
    void setLevel(double level);
    double peak() const { return hold_.peak(); }

    // Tests give the time (milliseconds) every peak hold reads; an empty
    // function returns them to the monotonic clock.
    static void setClockForTests(std::function<std::int64_t()> now);

Q_SIGNALS:
    void levelChanged();
    void peakChanged();

private:
    void refresh();
    double level_ = 0.0;
    meter::PeakHold hold_;
    QElapsedTimer clock_;
    QTimer fall_;
};

} // namespace studio
