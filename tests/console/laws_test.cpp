// The console's pure drawing laws: fader law, level meter segments and the
// chassis's menu and footer rules.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/views/console_chassis.h"
#include "ui/views/level_meter.h"

using namespace studio;

namespace {

struct FaderCase {
    const char* name;
    double gain;
    double position;
};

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
    EXPECT_NEAR(fader::gainToFader(1.0), 0.909, 0.001);
    EXPECT_NEAR(fader::gainToFader(std::pow(10.0, -0.5)), 0.758, 0.001);
    EXPECT_NEAR(fader::gainToFader(0.1), 0.606, 0.001);
    EXPECT_EQ(fader::gainToFader(std::nan("")), 0.0);
}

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
    EXPECT_LT(fader::faderToGain(0.0011), 0.0011);
}

TEST(FaderLaw, RoundTripsOverTheTravel) {
    for (int i = 1; i <= 1000; ++i) {
        const double p = i / 1000.0;
        if (p <= fader::kDeadZone) continue;
        EXPECT_NEAR(fader::gainToFader(fader::faderToGain(p)), p, 1e-9) << p;
    }
}

struct MeterCase {
    double level;
    int lit;
};

TEST(LevelMeter, LitSegmentsTable) {
    const MeterCase cases[] = {
        {0.0, 0}, {-0.5, 0}, {0.01, 1}, {1.0 / 28.0, 1}, {1.0 / 28.0 + 1e-9, 2},
        {0.5, 14}, {0.99, 28}, {1.0, 28}, {3.0, 28},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meter::litCount(c.level), c.lit) << c.level;
        EXPECT_EQ(meter::peakPosition(c.level), c.lit) << c.level;
    }
}

TEST(LevelMeter, ZonesForTwentyEightSegments) {
    for (int i = 0; i < 28; ++i) {
        const auto zone = meter::zoneOf(i, 28);
        if (i <= 18) {
            EXPECT_EQ(zone, meter::Zone::Teal) << i;
        } else if (i <= 23) EXPECT_EQ(zone, meter::Zone::Amber) << i;
        else EXPECT_EQ(zone, meter::Zone::Red) << i;
    }
    EXPECT_EQ(meter::zoneColor(meter::Zone::Teal), QColor(0x14, 0xB8, 0xA6));
    EXPECT_NE(meter::zoneColor(meter::Zone::Amber), meter::zoneColor(meter::Zone::Red));
}

TEST(LevelMeter, FullScaleLightsAllWithTheLastFourRed) {
    const auto segs = meter::segments(1.0, 1.0);
    ASSERT_EQ(segs.size(), 28u);
    int red = 0;
    for (const auto& s : segs) {
        EXPECT_TRUE(s.lit);
        red += s.zone == meter::Zone::Red;
    }
    EXPECT_EQ(red, 4);
    EXPECT_TRUE(segs.back().peak);
    EXPECT_DOUBLE_EQ(segs.back().height, 16.0);
    EXPECT_DOUBLE_EQ(segs.back().opacity, 1.0);
    EXPECT_NEAR(segs.front().height, 4.0 + 12.0 / 28.0, 1e-12);
    EXPECT_DOUBLE_EQ(segs.front().opacity, 0.95);
    EXPECT_TRUE(segs.front().glow);
}

TEST(LevelMeter, QuietAndPeakOnlySegments) {
    const auto off = meter::segments(0.0, 0.0);
    for (const auto& s : off) {
        EXPECT_FALSE(s.lit || s.peak || s.glow);
        EXPECT_DOUBLE_EQ(s.height, 3.0);
    }
    // A peak above the level lights its own segment without a glow.
    const auto segs = meter::segments(0.1, 0.5);
    EXPECT_EQ(meter::litCount(0.1), 3);
    EXPECT_TRUE(segs[2].lit);
    EXPECT_FALSE(segs[3].lit);
    EXPECT_TRUE(segs[13].peak);
    EXPECT_FALSE(segs[13].lit);
    EXPECT_FALSE(segs[13].glow);
    EXPECT_DOUBLE_EQ(segs[13].opacity, 1.0);
    EXPECT_NEAR(segs[13].height, 4.0 + 14.0 / 28.0 * 12.0, 1e-12);
}

TEST(LevelMeter, SegmentWidth) {
    EXPECT_DOUBLE_EQ(meter::segmentWidth(81.0 + 28.0 * 2.0), 2.0);
    EXPECT_DOUBLE_EQ(meter::segmentWidth(81.0), 0.0);
    EXPECT_DOUBLE_EQ(meter::segmentWidth(40.0), 0.0); // narrower than the gaps: nothing negative
}

// --- chassis rules ---------------------------------------------------------

using chassis::Device;
using chassis::MenuEntry;
using Kind = MenuEntry::Kind;

std::vector<std::pair<Kind, QString>> shape(const std::vector<MenuEntry>& menu) {
    std::vector<std::pair<Kind, QString>> out;
    for (const auto& e : menu) out.emplace_back(e.kind, e.kind == Kind::Device ? e.value : e.text);
    return out;
}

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

    const auto busy = chassis::micMenu(inputs, QString("11"), true, true);
    EXPECT_EQ(busy.back().text, "Arming…");
    EXPECT_TRUE(busy.back().enabled);
    const auto noAllow = chassis::micMenu(inputs, QString("11"), false, false);
    EXPECT_EQ(noAllow.back().value, "__reload__");
}

TEST(ChassisMenu, OnlyDefaultDeviceAndStaleSelection) {
    const std::vector<Device> inputs = {{"default", "System default"}};
    const auto menu = chassis::micMenu(inputs, std::nullopt, false, false);
    const std::vector<std::pair<Kind, QString>> expected = {
        {Kind::Heading, "All devices"}, {Kind::Device, "default"}, {Kind::Divider, ""},
        {Kind::Device, "none"},         {Kind::Divider, ""},       {Kind::Action, "Reload devices"},
    };
    EXPECT_EQ(shape(menu), expected);
    EXPECT_TRUE(menu[3].checked); // nothing selected: "No Input" carries the mark

    const std::vector<Device> two = {{"a", "Mic A"}, {"b", "Mic B"}};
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
    EXPECT_FALSE(chassis::outputEnabled(false, 3));
    EXPECT_FALSE(chassis::outputEnabled(true, 0));
    EXPECT_TRUE(chassis::outputEnabled(true, 1));
    const std::vector<Device> outs = {{"o1", "Speakers"}, {"o2", "Headphones"}};
    EXPECT_EQ(chassis::outputIndex(outs, QString("o2")), 1);
    EXPECT_EQ(chassis::outputIndex(outs, QString("x")), -1);
    EXPECT_EQ(chassis::outputIndex(outs, std::nullopt), -1);

    EXPECT_TRUE(chassis::showAllowMic("notDetermined", false));
    EXPECT_TRUE(chassis::showAllowMic("notDetermined", true));
    EXPECT_TRUE(chassis::showAllowMic("denied", false));
    EXPECT_FALSE(chassis::showAllowMic("denied", true));
    EXPECT_FALSE(chassis::showAllowMic("authorized", false));
}

TEST(ChassisLogicForQml, SelectionVariants) {
    ChassisLogic logic;
    const QVariantList inputs = {QVariantMap{{"deviceId", "a"}, {"label", "Mic A"}}};
    EXPECT_EQ(logic.sourceButtonText(inputs, QVariant()), "No Input");
    EXPECT_EQ(logic.sourceButtonText(inputs, QVariant::fromValue(nullptr)), "No Input");
    EXPECT_EQ(logic.sourceButtonText(inputs, QString("a")), "Mic A");
    const auto menu = logic.micMenu(inputs, QString("a"), false, false);
    ASSERT_GE(menu.size(), 2);
    EXPECT_EQ(menu[0].toMap().value("kind").toString(), "heading");
    EXPECT_EQ(menu[1].toMap().value("kind").toString(), "device");
}

} // namespace
