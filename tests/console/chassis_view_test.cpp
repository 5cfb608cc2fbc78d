// The desk's fader and meters rendered offscreen and driven with real mouse
// and key events: a click on the cap never moves it, a drag moves it by the
// distance dragged, a double-click returns it to unity, every scale mark
// stands where the fader sends its level; the level bar's marks, colour
// zones and peak hold as drawn on screen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/await.h"
#include "tests/support/test_main.h"
#include "ui/studio_ui.h"
#include "ui/views/level_meter.h"

using halvix::test::runQueued;
using halvix::test::waitUntil;

using namespace studio;

namespace {

void collect(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& out) {
    if (!item) return;
    if (item->objectName() == name) out.push_back(item);
    for (auto* child : item->childItems()) collect(child, name, out);
}

double db(double gain) { return 20.0 * std::log10(gain); }

// One component on a plain background; the page echoes the fader's reports
// into its gain the way the console state does, and counts them.
class ViewTest : public ::testing::Test {
protected:
    void show(const QByteArray& body) {
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("page.qml");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("import QtQuick\nimport Halvix.Studio\n"
                "Rectangle {\n  width: 360; height: 400; color: \"#0E1513\"\n"
                "  property real gain: 1.0\n  property int moves: 0\n  property real level: 0\n" +
                body + "\n}\n");
        f.close();
        view = std::make_unique<QQuickView>();
        addStudioImportPath(*view->engine());
        view->setSource(QUrl::fromLocalFile(path));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        root = view->rootObject();
        view->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    void TearDown() override {
        PeakHold::setClockForTests({});
        view.reset();
    }

    std::vector<QQuickItem*> all(const char* name) {
        std::vector<QQuickItem*> out;
        collect(view->contentItem(), QString::fromLatin1(name), out);
        return out;
    }
    QQuickItem* item(const char* name) {
        auto found = all(name);
        return found.empty() ? nullptr : found.front();
    }
    // Scene y of an item's vertical centre.
    static double centreY(QQuickItem* i) { return i->mapToScene(QPointF(0, i->height() / 2)).y(); }
    static QPoint centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint(); }

    double gain() const { return root->property("gain").toDouble(); }
    int moves() const { return root->property("moves").toInt(); }
    void setGain(double g) {
        root->setProperty("gain", g);
        runQueued();
    }

    QTemporaryDir dir;
    std::unique_ptr<QQuickView> view;
    QQuickItem* root = nullptr;
};

constexpr const char* kFader = R"(
  DbFader {
    objectName: "testFader"
    x: 20; y: 30; width: 90; height: 330
    gain: parent.gain
    onGainMoved: (g) => { parent.gain = g; parent.moves += 1 }
  })";

class FaderTest : public ViewTest {
protected:
    void SetUp() override { show(kFader); }
    QQuickItem* cap() { return item("testFaderCap"); }
    QQuickItem* slider() { return item("faderSlider"); }
    double travel() { return item("testFader")->property("travel").toDouble(); }
    void drag(QPoint from, QPoint to, int steps = 8) {
        QTest::mousePress(view.get(), Qt::LeftButton, {}, from);
        for (int i = 1; i <= steps; ++i) {
            const QPoint p = from + (to - from) * i / steps;
            QTest::mouseMove(view.get(), p);
        }
        QTest::mouseRelease(view.get(), Qt::LeftButton, {}, to);
        runQueued();
    }
};

TEST_F(FaderTest, AClickOnTheCapNeverMovesIt) {
    // Anywhere on the cap, at unity and elsewhere: the gain stays as it was.
    for (double start : {1.0, std::pow(10.0, -23.0 / 20.0)}) {
        setGain(start);
        auto* c = cap();
        ASSERT_NE(c, nullptr);
        const QPoint mid = centre(c);
        const int edge = static_cast<int>(c->height() / 2) - 2;
        for (int dy : {0, -edge, edge, -edge / 2}) {
            QTest::mouseClick(view.get(), Qt::LeftButton, {}, mid + QPoint(6, dy));
            runQueued();
            EXPECT_EQ(gain(), start) << "click " << dy << " px from the cap's centre at " << db(start) << " dB";
        }
    }
    EXPECT_EQ(moves(), 0);
}

TEST_F(FaderTest, ADragMovesTheCapByTheDistanceDraggedAndBack) {
    setGain(std::pow(10.0, -20.0 / 20.0));
    const double startPosition = fader::gainToFader(gain());
    // Taken off-centre, as a hand takes it.
    const QPoint grab = centre(cap()) + QPoint(0, 5);
    drag(grab, grab - QPoint(0, 40));
    EXPECT_NEAR(fader::gainToFader(gain()), startPosition + 40.0 / travel(), 1e-9);
    EXPECT_NEAR(centreY(cap()), grab.y() - 5 - 40, 1.0) << "the cap follows the pointer at the grab offset";
    // Back to where the drag began: the same gain, not a step above it.
    const QPoint again = centre(cap()) + QPoint(0, 5);
    drag(again, again + QPoint(0, 40));
    EXPECT_NEAR(db(gain()), -20.0, 1e-6);
}

TEST_F(FaderTest, NearUnityTheCapSticksAtUnityAndADoubleClickReturnsThere) {
    setGain(std::pow(10.0, -12.0 / 20.0));
    const double unityY = centreY(cap()) - (fader::kUnityPosition - fader::gainToFader(gain())) * travel();
    // Dragged to 3 px short of unity: it lands on unity exactly.
    const QPoint grab = centre(cap());
    drag(grab, QPoint(grab.x(), static_cast<int>(std::lround(unityY)) + 3));
    EXPECT_EQ(gain(), 1.0);
    // Well past the detent it leaves unity.
    const QPoint at = centre(cap());
    drag(at, at - QPoint(0, 20));
    EXPECT_GT(db(gain()), 1.5);

    for (double start : {std::pow(10.0, 4.0 / 20.0), 0.05, 0.0}) {
        setGain(start);
        QTest::mouseDClick(view.get(), Qt::LeftButton, {}, centre(cap()) + QPoint(0, 3));
        runQueued();
        EXPECT_EQ(gain(), 1.0) << "from " << start;
    }
}

TEST_F(FaderTest, EveryMarkStandsWhereTheFaderSendsItsLevel) {
    // Put the fader at each mark's level: the cap's centre is on the mark.
    const auto marks = all("faderMark");
    ASSERT_EQ(marks.size(), fader::marks().size());
    bool sawUnity = false;
    for (auto* mark : marks) {
        const double markDb = mark->property("db").toDouble();
        const QString label = mark->property("text").toString();
        const bool bottom = label == QString::fromUtf8("-\u221e");
        setGain(bottom ? 0.0 : std::pow(10.0, markDb / 20.0));
        EXPECT_NEAR(centreY(mark), centreY(cap()), 0.5) << label.toStdString();
        if (!bottom) {
            EXPECT_EQ(label, (markDb > 0 ? "+" : "") + QString::number(markDb));
        }
        sawUnity = sawUnity || label == "0";
        if (label == "0") {
            EXPECT_EQ(gain(), 1.0);
        }
    }
    EXPECT_TRUE(sawUnity) << "a \"0\" mark";
    // And the other way: a cap dragged onto the "-20" mark sends -20 dB.
    QQuickItem* minus20 = nullptr;
    for (auto* mark : marks)
        if (mark->property("text").toString() == "-20") minus20 = mark;
    ASSERT_NE(minus20, nullptr);
    setGain(std::pow(10.0, -31.0 / 20.0));
    const QPoint grab = centre(cap());
    drag(grab, QPoint(grab.x(), static_cast<int>(std::lround(centreY(minus20)))));
    EXPECT_NEAR(db(gain()), -20.0, 66.0 / travel()) << "within a pixel of travel";
}

TEST_F(FaderTest, TrackTapsAndKeys) {
    // A tap on the track away from the cap moves the cap there.
    setGain(1.0);
    auto* s = slider();
    const QPointF trackPoint = s->mapToScene(QPointF(s->width() / 2, s->height() * 0.8));
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, trackPoint.toPoint());
    runQueued();
    EXPECT_LT(db(gain()), -30.0);
    EXPECT_NEAR(centreY(cap()), trackPoint.y(), 1.0);

    // The arrow keys step by whole dB and land on unity.
    setGain(std::pow(10.0, -1.4 / 20.0));
    s->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Up);
    EXPECT_EQ(gain(), 1.0) << db(gain());
    QTest::keyClick(view.get(), Qt::Key_Up);
    EXPECT_NEAR(db(gain()), 1.0, 1e-9);
    QTest::keyClick(view.get(), Qt::Key_PageDown);
    EXPECT_NEAR(db(gain()), -5.0, 1e-9);
}

// --- the level bar --------------------------------------------------------------

constexpr const char* kVu = R"(
  VerticalVu {
    objectName: "testVu"
    x: 40; y: 20; width: 40; height: 360
    level: parent.level
  })";

class VuTest : public ViewTest {
protected:
    void SetUp() override {
        PeakHold::setClockForTests([this] { return nowMs; });
        show(kVu);
        bar = item("vuBar");
        ASSERT_NE(bar, nullptr);
    }
    void setLevelDb(double dbfs, std::int64_t atMs) {
        nowMs = atMs;
        root->setProperty("level", meter::positionOf(dbfs));
        runQueued();
    }
    // Scene y on the bar of a dBFS level.
    double yOf(double dbfs) { return bar->mapToScene(QPointF(0, (1.0 - meter::positionOf(dbfs)) * bar->height())).y(); }
    QColor pixelAt(double dbfs) {
        const QImage shot = view->grabWindow();
        const double x = bar->mapToScene(QPointF(bar->width() / 2, 0)).x();
        return shot.pixelColor(QPoint(static_cast<int>(x), static_cast<int>(std::lround(yOf(dbfs)))));
    }
    std::int64_t nowMs = 0;
    QQuickItem* bar = nullptr;
};

TEST_F(VuTest, MarksStandAtTheirLevels) {
    const auto marks = all("vuMark");
    ASSERT_EQ(marks.size(), meter::marks().size());
    for (auto* mark : marks) {
        const double markDb = mark->property("db").toDouble();
        EXPECT_NEAR(centreY(mark), yOf(markDb), 0.5) << markDb;
        EXPECT_EQ(mark->property("text").toString(), QString::number(markDb));
    }
}

TEST_F(VuTest, ZonesShowOnlyWhereTheLevelReaches) {
    const QColor teal = meter::tealColor(), amber = meter::amberColor(), red = meter::redColor();
    const QColor dark = QColor(0x0B, 0x13, 0x11);
    const struct {
        double levelDb;
        double probeDb;
        QColor colour;
    } cases[] = {
        // A quiet level: teal up to it, nothing amber anywhere.
        {-20.0, -35.0, teal},
        {-20.0, -21.0, teal},
        {-20.0, -16.0, dark},
        {-20.0, -8.0, dark},
        // Loud: each part of the fill in its zone.
        {-3.0, -27.0, teal},
        {-3.0, -19.0, teal},
        {-3.0, -17.0, amber},
        {-3.0, -7.0, amber},
        {-3.0, -5.0, red},
        {-3.0, -1.0, dark},
    };
    std::int64_t t = 0;
    for (const auto& c : cases) {
        setLevelDb(c.levelDb, t += 100000); // long after any held peak of the case before
        EXPECT_EQ(pixelAt(c.probeDb), c.colour) << "level " << c.levelDb << " dBFS, probed at " << c.probeDb
                                                << " dBFS: " << pixelAt(c.probeDb).name().toStdString();
    }
}

TEST_F(VuTest, ThePeakIsHeldThenFalls) {
    auto* peak = item("vuPeak");
    ASSERT_NE(peak, nullptr);
    setLevelDb(-60.0, 0);
    EXPECT_FALSE(peak->isVisible());
    setLevelDb(-6.0, 100);
    setLevelDb(-30.0, 200);
    EXPECT_TRUE(peak->isVisible());
    EXPECT_NEAR(centreY(peak), yOf(-6.0), 1.0) << "held at the burst";
    EXPECT_EQ(pixelAt(-6.0), meter::amberColor()) << "in the colour of its zone";
    // While the level rests the line falls on its own, on the hold's clock:
    // still held at 1.5 s, 10 dB down 0.5 s later, never below the level.
    auto settlesAt = [&](std::int64_t atMs, double dbfs) {
        nowMs = atMs;
        return waitUntil([&] { return std::abs(centreY(peak) - yOf(dbfs)) < 1.0; }, 5000);
    };
    EXPECT_TRUE(settlesAt(1500, -6.0)) << centreY(peak);
    EXPECT_TRUE(settlesAt(2100, -16.0)) << centreY(peak);
    EXPECT_TRUE(settlesAt(4000, -30.0)) << centreY(peak);
    EXPECT_TRUE(peak->isVisible());
}

// --- the segmented meter ---------------------------------------------------------

TEST_F(ViewTest, SegmentedMeterMarksStandOnTheEdgesOfTheirLevels) {
    show(R"(
  LevelMeter {
    objectName: "testMeter"
    x: 10; y: 40; width: 340
    showScale: true
    level: parent.level
  })");
    auto* meterItem = item("testMeter");
    ASSERT_NE(meterItem, nullptr);
    const double seg = meter::segmentWidth(meterItem->width());
    for (auto* mark : all("meterMark")) {
        const double markDb = mark->property("db").toDouble();
        // Segment k (2 dB each) lights above -60 + 2k dBFS; its left edge,
        // less half a gap, is where the level's mark belongs.
        const int k = static_cast<int>(std::lround((markDb + 60.0) / 2.0));
        const double edge = std::clamp(k * (seg + meter::kGap) - meter::kGap / 2, 0.0, meterItem->width());
        const double x = mark->mapToItem(meterItem, QPointF(mark->width() / 2, 0)).x();
        const double room = mark->width() / 2; // the end labels are kept inside the meter
        EXPECT_NEAR(x, std::clamp(edge, room, meterItem->width() - room), 0.5) << markDb;
    }
}

} // namespace

const bool kUiPrepared = halvix::test::afterApp([] { studio::prepareStudioUi(); });
