// ScripturePanel.qml rendered offscreen over its state object: the buttons,
// the live transcript, the confirmation strip and the status line follow the
// state, and clicks reach it. Scripted recognizer and service, manual clock.
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/scripture/scripted.h"
#include "tests/support/await.h"
#include "tests/support/test_main.h"
#include "ui/studio_ui.h"
#include "ui/views/scripture_panel.h"

namespace {

using halvix::test::runQueued;

// Searches depth first through the visual tree, the item itself included, and returns the first
// match or nullptr. Following childItems() rather than QObject children reaches items by where
// they are drawn, whoever owns them.
QQuickItem* byName(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems())
        if (auto* found = byName(child, name)) return found;
    return nullptr;
}

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// A failed ASSERT leaves only this helper, not the test that called it, so the expectations after
// a click still run.
void click(QQuickView& view, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isVisible());
    (void)view.grabWindow(); // clicks land where the polished layout put the item
    // The mouse event needs window coordinates: the centre of a 100 by 40 button is (50, 20) in
    // its own space, then mapped through all its parents.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
    runQueued();
}

// One panel goes through a whole session, and each step starts from the state the step before left
// behind, so the order of the blocks matters.
TEST(ScripturePanelQml, DrawsTheStateAndReportsClicks) {
    auto speech = std::make_shared<scripted::Recognizer>();
    // Put in place before setSource() builds the panel. It is shared beyond this view, so the last
    // line of the test takes it away again.
    studio::ScripturePanelState::setSharedRecognizer(speech);
    studio::registerScripturePanelType();

    QQuickView view;
    studio::addStudioImportPath(*view.engine());
    // Initial properties apply only while the root object is being created, so they must be set
    // before setSource().
    view.setInitialProperties({{"streamUuid", QStringLiteral("stream-1")}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(520, 520);
    view.setSource(QUrl(QStringLiteral("qrc:/Halvix/Studio/ScripturePanel.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.show();
    QQuickItem* root = view.rootObject();
    auto* state = root->property("panelState").value<studio::ScripturePanelState*>();
    ASSERT_NE(state, nullptr);
    runQueued();
    EXPECT_TRUE(state->speechReady());

    // Without an ApiClient the test hands in its own service and clock.
    auto service = std::make_shared<scripted::Service>();
    // Time on this clock moves only when the test calls advance(), so no step depends on how fast
    // the machine is.
    toolkit::ManualTimerSource clock;
    state->setDependencies(service, speech.get(), &clock);

    EXPECT_EQ(textOf(byName(root, "scriptureStatus")), "No scripture on listen");
    auto* listen = byName(root, "scriptureListen");
    EXPECT_EQ(textOf(listen), "Listen for scripture");
    EXPECT_FALSE(byName(root, "scriptureTranscript")->isVisible());

    click(view, listen);
    EXPECT_TRUE(state->listening());
    EXPECT_EQ(textOf(listen), "Stop listening");
    EXPECT_TRUE(byName(root, "scriptureTranscript")->isVisible());
    // Until the first words arrive the transcript shows this placeholder.
    EXPECT_EQ(textOf(byName(root, "scriptureTranscriptText")), "Listening\u2026");

    // Only a partial result, so its confidence is 0.0; the reference must be offered in the strip
    // all the same.
    speech->hear(QStringLiteral("romans eight twenty eight"));
    runQueued();
    EXPECT_EQ(textOf(byName(root, "scriptureTranscriptText")), "romans eight twenty eight");
    ASSERT_TRUE(byName(root, "scriptureConfirm")->isVisible());
    EXPECT_EQ(textOf(byName(root, "scriptureStatus")), "Heard: Romans 8:28");

    click(view, byName(root, "scriptureConfirmDismiss"));
    EXPECT_FALSE(byName(root, "scriptureConfirm")->isVisible());
    // Gives a timer that might still store the dismissed reference five seconds in which to fire.
    clock.advance(5000);
    runQueued();
    EXPECT_TRUE(service->stored.empty());

    // Final and fully confident, yet "john" may be a name, so a plain "john three sixteen" waits
    // for the click instead of showing by itself.
    speech->hear(QStringLiteral("john three sixteen"), true);
    runQueued();
    click(view, byName(root, "scriptureConfirmShow"));
    // Comparing the whole list also proves that the reference was stored once and that the
    // dismissed Romans 8:28 never was.
    EXPECT_EQ(service->stored, std::vector<QString>{"John 3:16"});
    EXPECT_EQ(textOf(byName(root, "scriptureStatus")), "Showing John 3:16 on listen");
    EXPECT_EQ(textOf(byName(root, "scriptureField")), "John 3:16");

    // Checks only that the window can be drawn offscreen; the picture is not compared with
    // anything.
    const QImage shot = view.grabWindow();
    EXPECT_FALSE(shot.isNull());

    click(view, listen);
    EXPECT_FALSE(state->listening());
    EXPECT_EQ(textOf(listen), "Listen for scripture");
    // Stopping the recognizer must not take the verse off the listen page, so the status line goes
    // back to what is showing.
    EXPECT_EQ(textOf(byName(root, "scriptureStatus")), "Showing John 3:16 on listen");

    // Typing: the field reports edits; Return shows what was typed.
    auto* field = byName(root, "scriptureField");
    // Key events go to the item with active focus, so without this the typing would miss the
    // field.
    field->forceActiveFocus();
    // The field still holds "John 3:16" from the store above, and the typed keys would be added to
    // it.
    field->setProperty("text", QString());
    for (QChar c : QStringLiteral("ps 23 1")) QTest::keyClick(&view, c.toLatin1());
    EXPECT_EQ(state->query(), "ps 23 1");
    QTest::keyClick(&view, Qt::Key_Return);
    runQueued();
    // Typed text goes to the service as it stands, while heard words are first turned into a
    // reference such as "John 3:16".
    EXPECT_EQ(service->stored.back(), "ps 23 1");

    studio::ScripturePanelState::setSharedRecognizer(nullptr);
}

// Suggestions arrive while the operator types, with the pointer perhaps on
// "Show on listen": no button may move when the list appears or goes.
TEST(ScripturePanelQml, SuggestionsNeverMoveTheButtons) {
    // A recognizer of its own, so nothing heard or counted in another test carries over.
    auto speech = std::make_shared<scripted::Recognizer>();
    studio::ScripturePanelState::setSharedRecognizer(speech);
    studio::registerScripturePanelType();
    QQuickView view;
    studio::addStudioImportPath(*view.engine());
    view.setInitialProperties({{"streamUuid", QStringLiteral("stream-1")}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(520, 700);
    view.setSource(QUrl(QStringLiteral("qrc:/Halvix/Studio/ScripturePanel.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.show();
    QQuickItem* root = view.rootObject();
    auto* state = root->property("panelState").value<studio::ScripturePanelState*>();
    auto service = std::make_shared<scripted::Service>();
    toolkit::ManualTimerSource clock;
    state->setDependencies(service, speech.get(), &clock);
    runQueued();

    // A heard reference waiting too, so its strip's buttons are measured.
    click(view, byName(root, "scriptureListen"));
    // A whole chapter without an announcement is never shown by itself, even at confidence 1.0, so
    // the strip stays up for all the measurements below.
    speech->hear(QStringLiteral("isaiah fifty three"), true);
    runQueued();
    ASSERT_TRUE(byName(root, "scriptureConfirm")->isVisible());

    const char* const buttons[] = {"scriptureShow", "scriptureClear", "scriptureListen", "scriptureConfirmShow",
                                   "scriptureConfirmDismiss"};
    // Positions are taken in scene coordinates, so a shift of any parent layout counts as a move.
    // An item that is not found gives (-1, -1), which keeps the entries in the order of the names.
    auto positions = [&] {
        // Layouts settle when the window is polished, which a loaded machine
        // may not have done yet: a grab polishes every item first.
        (void)view.grabWindow();
        std::vector<QPointF> at;
        for (const char* name : buttons) {
            auto* b = byName(root, QString::fromLatin1(name));
            at.push_back(b ? b->mapToScene(QPointF(0, 0)) : QPointF(-1, -1));
        }
        return at;
    };
    // Measured with the strip already up, so the list of suggestions is the only thing that
    // changes between the readings.
    const auto before = positions();
    // Six entries, John 3:16 to John 3:21, since i runs from 0 to 5. The scripted service returns
    // them whatever the query is.
    for (int i = 0; i < 6; ++i)
        service->suggestions.push_back(
            {QStringLiteral("John 3:%1").arg(16 + i),
             QStringLiteral("For God so loved the world, that he gave his only begotten Son, "
                            "that whosoever believeth in him should not perish")});
    state->setQuery(QStringLiteral("john 3"));
    // The suggestions must be in place after 300 ms on the manual clock.
    clock.advance(300);
    runQueued();
    // Asserted rather than expected: if the list never appeared, unmoved buttons would prove
    // nothing.
    ASSERT_TRUE(byName(root, "scriptureSuggestions")->isVisible());
    ASSERT_EQ(state->suggestions().size(), 6u);
    EXPECT_EQ(positions(), before);

    // The service still holds its six suggestions, so the list must go because the query is empty,
    // not because an answer was.
    state->setQuery(QString());
    clock.advance(300);
    runQueued();
    EXPECT_FALSE(byName(root, "scriptureSuggestions")->isVisible());
    // Compared with the first reading again, so a shift that came only as the list closed would be
    // caught.
    EXPECT_EQ(positions(), before);
    studio::ScripturePanelState::setSharedRecognizer(nullptr);
}

} // namespace

// Offscreen even when another platform was chosen.
const bool kOffscreen = halvix::test::beforeApp([] { qputenv("QT_QPA_PLATFORM", "offscreen"); });
