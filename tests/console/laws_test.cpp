// The console's pure drawing laws: fader law, level meter segments and the
// chassis's menu and footer rules.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/views/console_chassis.h"
#include "ui/views/level_meter.h"

using namespace studio;

namespace {

// One row of the fader tables, read in either direction. The fields keep the order gain then
// position, so in the position-to-gain table the expected value comes before the input.
struct FaderCase {
    const char* name;
    // Linear amplitude factor, not decibels: 1.0 is unity, and the top of the travel, +6 dB, is
    // 10^0.3, about 1.995.
    double gain;
    // Place on the travel from 0 at the bottom to 1 at the top.
    double position;
};

// The expected positions follow (dB + 60) / 66, because the travel spans -60 dB to +6 dB. For a
// gain of 0.1, which is -20 dB, that gives 40 / 66. Gains outside the span, negative ones
// included, end at 0 or 1.
TEST(FaderLaw, GainToPositionTable) {
    const FaderCase cases[] = {
        {"silence", 0.0, 0.0},
        {"negative gain", -1.0, 0.0},
        {"at the silent threshold", 0.0001, 0.0},
        {"-60 dB just above threshold", 0.001, 0.0},
        {"-20 dB", 0.1, 40.0 / 66.0},
        {"-10 dB", std::pow(10.0, -0.5), 50.0 / 66.0},
        {"unity", 1.0, 60.0 / 66.0},
        {"+6 dB top", std::pow(10.0, 0.3), 1.0},
        {"far above the top", 100.0, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(fader::gainToFader(c.gain), c.position, 1e-9) << c.name;
    }
    // The same points as rounded decimals, independent of the fractions in the table: 60/66 is
    // 0.9091, 50/66 is 0.7576 and 40/66 is 0.6061.
    EXPECT_NEAR(fader::gainToFader(1.0), 0.909, 0.001);
    EXPECT_NEAR(fader::gainToFader(std::pow(10.0, -0.5)), 0.758, 0.001);
    EXPECT_NEAR(fader::gainToFader(0.1), 0.606, 0.001);
    // The logarithm of NaN would stay NaN and so reach the drawing as a position; the law has to
    // answer the bottom of the travel instead.
    EXPECT_EQ(fader::gainToFader(std::nan("")), 0.0);
}

// The inverse law, dB = 66 * position - 60, with one exception: the lowest stretch of the travel
// sends a gain of exactly 0. Without it the bottom would still send -60 dB, a gain of 0.001.
TEST(FaderLaw, PositionToGainTable) {
    const FaderCase cases[] = {
        {"bottom", 0.0, 0.0},
        {"dead zone edge sends silence, not 0.001", 0.0, 0.001},
        {"below the dead zone", 0.0, 0.0005},
        {"unity position", 1.0, 60.0 / 66.0},
        {"top", std::pow(10.0, 0.3), 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(fader::faderToGain(c.position), c.gain, 1e-9) << c.name;
    }
    EXPECT_NEAR(fader::faderToGain(1.0), 1.995, 0.001);
    // Just above the dead zone the gain is tiny but not silent.
    EXPECT_GT(fader::faderToGain(0.0011), 0.0);
    // At 0.0011 the law gives 66 * 0.0011 - 60, about -59.93 dB, which is a gain near 0.00101. It
    // resumes just above 0.001 rather than rising smoothly from zero.
    EXPECT_LT(fader::faderToGain(0.0011), 0.0011);
}

// Moves in steps of 0.001 from the bottom to the top. The two laws must undo each other, or a
// fader redrawn from the gain it has just sent would creep.
TEST(FaderLaw, RoundTripsOverTheTravel) {
    for (int i = 1; i <= 1000; ++i) {
        const double p = i / 1000.0;
        // Positions in the dead zone all send silence, and silence maps back to 0, so the original
        // position cannot be recovered there.
        if (p <= fader::kDeadZone) continue;
        EXPECT_NEAR(fader::gainToFader(fader::faderToGain(p)), p, 1e-9) << p;
    }
}

TEST(FaderLaw, MarksStandWhereTheLawPutsTheirLevels) {
    // Each mark sits where the fader sends the level it names, so setting a
    // fader to "0" sends unity and "-10" sends -10 dB.
    const struct {
        const char* label;
        double sentDb;
    } expected[] = {{"+6", 6.0},    {"0", 0.0},     {"-10", -10.0}, {"-20", -20.0},
                    {"-30", -30.0}, {"-40", -40.0}, {"-50", -50.0}};
    const auto marks = fader::marks();
    // The extra mark is the silent one at the bottom. It is checked separately below, since the
    // logarithm of a zero gain has no finite value. The assertion also stops the test before a
    // shorter list could be indexed out of range.
    ASSERT_EQ(marks.size(), std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(marks[i].label, expected[i].label);
        // Works from the mark's position back to decibels through the fader law, so a change to
        // the law that leaves the marks behind shows up here.
        const double sent = 20.0 * std::log10(fader::faderToGain(marks[i].position));
        EXPECT_NEAR(sent, expected[i].sentDb, 1e-9) << expected[i].label;
    }
    EXPECT_EQ(marks.back().label, QString::fromUtf8("-\u221e"));
    EXPECT_EQ(fader::faderToGain(marks.back().position), 0.0) << "the bottom mark sends silence";
    EXPECT_NEAR(marks[1].position, fader::kUnityPosition, 1e-12);
    for (size_t i = 1; i < marks.size(); ++i) EXPECT_LT(marks[i].position, marks[i - 1].position) << "top to bottom";
}

// Covers the two aids for hitting round values: the detent that pulls a nearby position to unity,
// and the steps that move a gain by whole decibels.
TEST(FaderLaw, UnityDetentAndWholeDbSteps) {
    const double u = fader::kUnityPosition;
    const struct {
        double position;
        // Reach of the detent on each side of unity, in units of the travel. With 0.02, a position
        // 0.019 away snaps and one 0.03 away is returned unchanged. A width of 0 leaves unity
        // itself in place.
        double halfWidth;
        double result;
    } detents[] = {
        {u + 0.01, 0.02, u}, {u - 0.019, 0.02, u}, {u + 0.03, 0.02, u + 0.03}, {0.2, 0.02, 0.2}, {u, 0.0, u},
    };
    for (const auto& d : detents) EXPECT_DOUBLE_EQ(fader::withDetent(d.position, d.halfWidth), d.result) << d.position;
    // Compares without a tolerance: a snapped fader must send 1.0 itself, not a value a rounding
    // error away from it.
    EXPECT_EQ(fader::faderToGain(fader::withDetent(u + 0.005, 0.01)), 1.0) << "the detent sends unity exactly";

    auto db = [](double g) { return 20.0 * std::log10(g); };
    // A step first rounds to the nearest whole decibel and then moves. From -0.4 dB, one step up
    // goes 0 and then +1; from -0.6 dB it goes -1 and then 0. The result stops at +6 dB, and
    // reaching -60 dB means silence.
    const struct {
        double fromDb; // -200 stands for silence
        int steps;
        double toDb; // -200: silence
    } steps[] = {
        {0.0, 1, 1.0},       {0.0, -1, -1.0},  {-0.4, 1, 1.0},   {-0.6, 1, 0.0},   {5.0, 3, 6.0},
        {-59.0, -1, -200.0}, {-200, 1, -59.0}, {-200, -1, -200}, {-10.0, 10, 0.0},
    };
    for (const auto& c : steps) {
        // Silence has no finite decibel value, so the table's -200 becomes a gain of 0 here.
        // Stepping up from it starts at -60 dB, which is why one step gives -59.
        const double from = c.fromDb <= -200 ? 0.0 : std::pow(10.0, c.fromDb / 20.0);
        const double to = fader::stepGain(from, c.steps);
        if (c.toDb <= -200) {
            EXPECT_EQ(to, 0.0) << c.fromDb << " " << c.steps;
        } else {
            EXPECT_NEAR(db(to), c.toDb, 1e-9) << c.fromDb << " " << c.steps;
        }
    }
    EXPECT_EQ(fader::stepGain(std::pow(10.0, -1.0 / 20.0), 1), 1.0) << "steps land on unity exactly";
}

// A level on the meter's 0 to 1 scale and how many of its 30 segments light for it.
struct MeterCase {
    double level;
    int lit;
};

// The count is level * 30 rounded up, held between 0 and 30. A level of 0.01 gives 0.3 and so
// lights one segment, while 1/30 fills exactly one and the slightest excess lights the second.
TEST(LevelMeter, LitSegmentsTable) {
    const MeterCase cases[] = {
        {0.0, 0},  {-0.5, 0},  {0.01, 1}, {1.0 / 30.0, 1}, {1.0 / 30.0 + 1e-9, 2},
        {0.5, 15}, {0.99, 30}, {1.0, 30}, {3.0, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meter::litCount(c.level), c.lit) << c.level;
        // The peak uses the same rounding and counts from 1, so 0 means no peak and a result of 15
        // refers to the segment at index 14.
        EXPECT_EQ(meter::peakPosition(c.level), c.lit) << c.level;
    }
}

// The scale is linear in decibels: position = (dBFS + 60) / 60, so -30 dBFS sits at 0.5. Values
// below -60 dBFS stay at 0.
TEST(MeterLaw, DbfsPositionsMarksAndZonesAtFixedLevels) {
    // The engine's levels read -60 dBFS at 0 and 0 dBFS at 1.
    const struct {
        double dbfs;
        double position;
        meter::Zone zone; // of a level just above dbfs
    } cases[] = {
        {-60.0, 0.0, meter::Zone::Teal},  {-30.0, 0.5, meter::Zone::Teal},  {-18.5, 41.5 / 60, meter::Zone::Teal},
        {-18.0, 0.7, meter::Zone::Amber}, {-12.0, 0.8, meter::Zone::Amber}, {-6.0, 0.9, meter::Zone::Red},
        {0.0, 1.0, meter::Zone::Red},     {-90.0, 0.0, meter::Zone::Teal},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(meter::positionOf(c.dbfs), c.position, 1e-12) << c.dbfs;
        // The small offset puts the level clearly above the boundary. A zone begins above its
        // limit, not at it, so -18 dBFS itself is still teal while anything over it is amber.
        EXPECT_EQ(meter::zoneOfLevel(meter::positionOf(c.dbfs) + 1e-6), c.zone) << c.dbfs;
    }
    EXPECT_EQ(meter::zoneOfLevel(0.7), meter::Zone::Teal) << "exactly -18 dBFS is not above it";
    // A level that is not a number must get the quietest colour, not a warning one.
    EXPECT_EQ(meter::zoneOfLevel(std::nan("")), meter::Zone::Teal);
    // The reverse conversion is level * 60 - 60: 0.775 gives 46.5 - 60 = -13.5. A negative level
    // is held at the floor of -60.
    EXPECT_NEAR(meter::dbfsOf(0.775), -13.5, 1e-9);
    EXPECT_EQ(meter::dbfsOf(-1.0), -60.0);

    const auto marks = meter::marks();
    ASSERT_FALSE(marks.empty());
    // The list starts at the top of the scale. Each label is the plain number of its own level,
    // and its position follows the same linear law as the bar.
    EXPECT_EQ(marks.front().label, "0");
    for (const auto& m : marks) {
        EXPECT_EQ(m.label, QString::number(m.db));
        EXPECT_NEAR(m.position, (m.db + 60.0) / 60.0, 1e-12) << m.db;
    }
}

TEST(LevelMeter, SegmentZonesTurnAtTheirLevels) {
    // 2 dB a segment: segment i lights above -60 + 2i dBFS. It is amber only
    // when every level that lights it is above -18 dBFS, red above -6.
    const int n = meter::kSegments;
    ASSERT_EQ(n, 30);
    for (int i = 0; i < n; ++i) {
        // The turning points come from the 2 dB steps: segment 21 starts at -60 + 42 = -18 dBFS
        // and segment 27 at -60 + 54 = -6 dBFS.
        const meter::Zone want = i >= 27 ? meter::Zone::Red : i >= 21 ? meter::Zone::Amber : meter::Zone::Teal;
        EXPECT_EQ(meter::zoneOf(i, n), want) << i;
        // Samples the middle of the segment to stay clear of its edges. For segment 20 that is
        // 20.5 / 30, or -19 dBFS, still teal; for 21 it is -17 dBFS, amber.
        EXPECT_EQ(meter::zoneOf(i, n), meter::zoneOfLevel((i + 0.5) / n)) << "segment and bar agree at " << i;
    }
    // A level of -17 dBFS lights its first amber segment; -19 dBFS none.
    auto highestLitZone = [](double dbfs) {
        // The peak is passed as 0 so that only the level decides. Segments run from quiet to loud,
        // so the last lit one found has the highest zone. At -17 dBFS the level lights 22
        // segments, and the last is index 21.
        const auto segs = meter::segments(meter::positionOf(dbfs), 0.0);
        meter::Zone z = meter::Zone::Teal;
        for (const auto& s : segs)
            if (s.lit) z = s.zone;
        return z;
    };
    EXPECT_EQ(highestLitZone(-19.0), meter::Zone::Teal);
    EXPECT_EQ(highestLitZone(-17.0), meter::Zone::Amber);
    EXPECT_EQ(highestLitZone(-7.0), meter::Zone::Amber);
    EXPECT_EQ(highestLitZone(-5.0), meter::Zone::Red);
    EXPECT_NE(meter::zoneColor(meter::Zone::Amber), meter::zoneColor(meter::Zone::Red));
    EXPECT_EQ(meter::zoneColor(meter::Zone::Teal), QColor(0x14, 0xB8, 0xA6));
}

// At full scale the height grows with the segment's number, 4 + 12 * (i + 1) / 30, from 4.4 for
// the first to 16 for the last. Lit segments have an opacity of 0.95, and the one holding the peak
// has 1.
TEST(LevelMeter, FullScaleLightsAllWithTheLastThreeRed) {
    const auto segs = meter::segments(1.0, 1.0);
    ASSERT_EQ(segs.size(), 30u);
    int red = 0;
    for (const auto& s : segs) {
        EXPECT_TRUE(s.lit);
        red += s.zone == meter::Zone::Red;
    }
    EXPECT_EQ(red, 3);
    EXPECT_TRUE(segs.back().peak);
    EXPECT_DOUBLE_EQ(segs.back().height, 16.0);
    EXPECT_DOUBLE_EQ(segs.back().opacity, 1.0);
    EXPECT_NEAR(segs.front().height, 4.0 + 12.0 / 30.0, 1e-12);
    EXPECT_DOUBLE_EQ(segs.front().opacity, 0.95);
    EXPECT_TRUE(segs.front().glow);
}

TEST(LevelMeter, QuietAndPeakOnlySegments) {
    const auto off = meter::segments(0.0, 0.0);
    for (const auto& s : off) {
        EXPECT_FALSE(s.lit || s.peak || s.glow);
        // Unlit segments keep a flat height of 3, below the 4 that the growing heights start from,
        // so the empty meter stays visible.
        EXPECT_DOUBLE_EQ(s.height, 3.0);
    }
    // A peak above the level lights its own segment without a glow.
    const auto segs = meter::segments(0.1, 0.5);
    EXPECT_EQ(meter::litCount(0.1), 3);
    EXPECT_TRUE(segs[2].lit);
    EXPECT_FALSE(segs[3].lit);
    EXPECT_TRUE(segs[14].peak);
    EXPECT_FALSE(segs[14].lit);
    EXPECT_FALSE(segs[14].glow);
    EXPECT_DOUBLE_EQ(segs[14].opacity, 1.0);
    EXPECT_NEAR(segs[14].height, 4.0 + 15.0 / 30.0 * 12.0, 1e-12);
}

TEST(LevelMeter, SegmentWidth) {
    // Thirty segments have 29 gaps between them. What is left of the width after the gaps is
    // shared equally, so 60 spare units give 2 per segment.
    const double gaps = 29 * meter::kGap;
    EXPECT_DOUBLE_EQ(meter::segmentWidth(gaps + 30.0 * 2.0), 2.0);
    EXPECT_DOUBLE_EQ(meter::segmentWidth(gaps), 0.0);
    EXPECT_DOUBLE_EQ(meter::segmentWidth(40.0), 0.0); // narrower than the gaps: nothing negative
}

// The steps build on one another and must run in order. At 2100 ms the peak would have fallen to
// 0.7, so the level of 0.8 replaces it and the hold starts again from that moment.
TEST(PeakHold, HoldsThenFallsNeverBelowTheLevel) {
    // Each step: the level read at a time; the peak shown. 20 dB/s is 1/3 of
    // the meter's span a second; the hold is 1.5 s.
    const double third = 1.0 / 3.0;
    const struct {
        std::int64_t ms;
        double level;
        double peak;
    } steps[] = {
        {0, 0.9, 0.9}, // a burst
        {100, 0.3, 0.9},
        {1500, 0.3, 0.9},               // held
        {1800, 0.3, 0.9 - 0.3 * third}, // falling for 0.3 s
        {2100, 0.8, 0.8},               // a fresh level above the falling peak takes over
        {3600, 0.0, 0.8},               // held again from 2.1 s
        {7000, 0.0, 0.0},               // fallen all the way
        {7100, 0.5, 0.5},
        {7200, 0.6, 0.6},
        {7300, 0.55, 0.6},               // a rising level moves the peak at once
        {8800, 0.55, 0.6 - 0.1 * third}, // held from 7.2 s, falling for 0.1 s
        {9000, 0.55, 0.55},
        {12000, 0.55, 0.55},         // never below the level
        {12100, std::nan(""), 0.55}, // not a number reads as silence, the peak stays held
    };
    // One object serves the whole table, since the peak and the time it was set carry over between
    // updates. The last row depends on this: the level at 12 s renewed the hold, so the peak is
    // still 0.55 a tenth of a second later.
    meter::PeakHold hold;
    for (const auto& s : steps) EXPECT_NEAR(hold.update(s.level, s.ms), s.peak, 1e-9) << "at " << s.ms << " ms";
}

// --- chassis rules ---------------------------------------------------------

using chassis::Device;
using chassis::MenuEntry;
using Kind = MenuEntry::Kind;

// Reduces a menu to what identifies its rows: the device id for devices and the visible text for
// everything else. The checked and enabled flags are left out and have to be asserted on their
// own.
std::vector<std::pair<Kind, QString>> shape(const std::vector<MenuEntry>& menu) {
    std::vector<std::pair<Kind, QString>> out;
    for (const auto& e : menu) out.emplace_back(e.kind, e.kind == Kind::Device ? e.value : e.text);
    return out;
}

// The label decides whether a device is offered for quick start, but the ids "default" and "none"
// are excluded first, even when their label would match.
TEST(ChassisMenu, QuickStartRules) {
    struct Case {
        Device d;
        bool quick;
    } cases[] = {
        {{"1", "MacBook Pro Microphone"}, true},
        {{"2", "Built-in Audio Analog Stereo"}, true},
        {{"3", "USB Microphone"}, true},
        {{"4", "AirBeam Microphone"}, false},
        {{"5", "Line In"}, false},
        {{"default", "Built-in microphone"}, false},
        {{"none", "MacBook"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(chassis::isQuickStart(c.d), c.quick) << c.d.label.toStdString();
}

TEST(ChassisMenu, GroupsAndActions) {
    const std::vector<Device> inputs = {
        {"default", "System default"},
        {"11", "MacBook Pro Microphone"},
        {"12", "AirBeam Microphone"},
        {"13", "Focusrite Line"},
    };
    // With real devices present the "default" entry is dropped from the list. A quick start device
    // appears in both groups, so the selected one carries its mark twice, at indexes 1 and 4.
    const auto menu = chassis::micMenu(inputs, QString("11"), true, false);
    const std::vector<std::pair<Kind, QString>> expected = {
        {Kind::Heading, "Quick start"}, {Kind::Device, "11"},     {Kind::Divider, ""},
        {Kind::Heading, "All devices"}, {Kind::Device, "11"},     {Kind::Device, "12"},
        {Kind::Device, "13"},           {Kind::Divider, ""},      {Kind::Device, "none"},
        {Kind::Divider, ""},            {Kind::Action, "Reload devices"}, {Kind::Action, "Allow microphone"},
    };
    EXPECT_EQ(shape(menu), expected);
    EXPECT_TRUE(menu[1].checked);
    EXPECT_TRUE(menu[4].checked);
    EXPECT_FALSE(menu[8].checked); // "No Input"
    EXPECT_FALSE(menu[0].enabled); // headings are disabled
    EXPECT_EQ(menu[10].value, "__reload__");
    EXPECT_EQ(menu[11].value, "__arm__");

    // The last argument says that arming is under way: it changes the wording of the final action
    // but leaves it enabled. The third argument decides whether that action is present at all.
    const auto busy = chassis::micMenu(inputs, QString("11"), true, true);
    EXPECT_EQ(busy.back().text, "Arming…");
    EXPECT_TRUE(busy.back().enabled);
    const auto noAllow = chassis::micMenu(inputs, QString("11"), false, false);
    EXPECT_EQ(noAllow.back().value, "__reload__");
}

TEST(ChassisMenu, OnlyDefaultDeviceAndStaleSelection) {
    const std::vector<Device> inputs = {{"default", "System default"}};
    // With no other device the default entry is kept, so the list is not empty, and the quick
    // start group disappears together with its heading.
    const auto menu = chassis::micMenu(inputs, std::nullopt, false, false);
    const std::vector<std::pair<Kind, QString>> expected = {
        {Kind::Heading, "All devices"}, {Kind::Device, "default"}, {Kind::Divider, ""},
        {Kind::Device, "none"},         {Kind::Divider, ""},       {Kind::Action, "Reload devices"},
    };
    EXPECT_EQ(shape(menu), expected);
    EXPECT_TRUE(menu[3].checked); // nothing selected: "No Input" carries the mark

    const std::vector<Device> two = {{"a", "Mic A"}, {"b", "Mic B"}};
    // A selection that is no longer in the list marks nothing, not even "No Input", and the button
    // asks for a choice. Only an absent selection or "none" reads as "No Input".
    const auto stale = chassis::micMenu(two, QString("gone"), false, false);
    for (const auto& e : stale) EXPECT_FALSE(e.checked) << e.text.toStdString();
    EXPECT_EQ(chassis::sourceButtonText(two, QString("gone")), "Select source");
    EXPECT_EQ(chassis::sourceButtonText(two, QString("b")), "Mic B");
    EXPECT_EQ(chassis::sourceButtonText(two, QString("none")), "No Input");
    EXPECT_EQ(chassis::sourceButtonText(two, std::nullopt), "No Input");
    EXPECT_FALSE(chassis::sourceHighlighted(QString("none")));
    EXPECT_TRUE(chassis::sourceHighlighted(QString("b")));
}

TEST(ChassisFooters, QueueOutputsAndAllowMic) {
    EXPECT_EQ(chassis::queueText(0), "Empty");
    EXPECT_EQ(chassis::queueText(1), "1 track");
    EXPECT_EQ(chassis::queueText(2), "2 tracks");

    EXPECT_EQ(chassis::outputHint(false), "Arm mic first");
    EXPECT_EQ(chassis::outputHint(true), "Output");
    // Choosing an output needs both an armed microphone and at least one output; either alone is
    // not enough.
    EXPECT_FALSE(chassis::outputEnabled(false, 3));
    EXPECT_FALSE(chassis::outputEnabled(true, 0));
    EXPECT_TRUE(chassis::outputEnabled(true, 1));
    const std::vector<Device> outs = {{"o1", "Speakers"}, {"o2", "Headphones"}};
    EXPECT_EQ(chassis::outputIndex(outs, QString("o2")), 1);
    // An unknown id and a missing selection both give -1, meaning no row is current.
    EXPECT_EQ(chassis::outputIndex(outs, QString("x")), -1);
    EXPECT_EQ(chassis::outputIndex(outs, std::nullopt), -1);

    // An undecided permission shows the button whatever the second argument says. After a denial
    // it shows only while that argument is false.
    EXPECT_TRUE(chassis::showAllowMic("notDetermined", false));
    EXPECT_TRUE(chassis::showAllowMic("notDetermined", true));
    EXPECT_TRUE(chassis::showAllowMic("denied", false));
    EXPECT_FALSE(chassis::showAllowMic("denied", true));
    EXPECT_FALSE(chassis::showAllowMic("authorized", false));
}

// The wrapper takes loosely typed values from QML. An undefined selection arrives as an invalid
// QVariant and a null one as a QVariant holding nullptr, and both must count as no selection.
TEST(ChassisLogicForQml, SelectionVariants) {
    ChassisLogic logic;
    const QVariantList inputs = {QVariantMap{{"deviceId", "a"}, {"label", "Mic A"}}};
    EXPECT_EQ(logic.sourceButtonText(inputs, QVariant()), "No Input");
    EXPECT_EQ(logic.sourceButtonText(inputs, QVariant::fromValue(nullptr)), "No Input");
    EXPECT_EQ(logic.sourceButtonText(inputs, QString("a")), "Mic A");
    const auto menu = logic.micMenu(inputs, QString("a"), false, false);
    // Guards the two index accesses below. "Mic A" is no quick start device, so the menu opens
    // with the heading of the full list followed by the device itself.
    ASSERT_GE(menu.size(), 2);
    EXPECT_EQ(menu[0].toMap().value("kind").toString(), "heading");
    EXPECT_EQ(menu[1].toMap().value("kind").toString(), "device");
}

} // namespace
