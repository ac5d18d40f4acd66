/*
 * Checks how an AppView runs its entry function: not in the constructor but later from the event
 * loop, with entryFinished emitted whether the entry returns or throws. Each test therefore
 * creates the view, attaches its signal spies and only then waits.
 */
#include "app_view.h"
#include "platform_errors.h"

#include <QtTest>

#include <QLabel>
#include <stdexcept>

using namespace tolvex;

class AppViewTest : public QObject {
    Q_OBJECT
private slots:
    void entryRunsAfterSetUpWithUnfilteredArguments();
    void registrarIsOnePerKey();
    void failingEntryIsReportedAsUncaught();
};

void AppViewTest::entryRunsAfterSetUpWithUnfilteredArguments()
{
    QWidget window;
    QStringList seen;
    // The window is the parent and deletes the view, so the test does not.
    auto *view = new AppView(
        [&](AppView &self, const QStringList &arguments) {
            seen = arguments;
            self.setRoot(new QLabel("home"), "Root title");
        },
        {"tolvex", "-style", "x"}, &window);
    window.setWindowTitle("before");
    // Still empty, which shows that the entry has not run yet and that the spy below is in time
    // for the signal.
    QVERIFY(seen.isEmpty());
    QSignalSpy finished(view, &AppView::entryFinished);
    QVERIFY(finished.wait());
    // QApplication would take -style out of its own argument list; the entry must still see it.
    QCOMPARE(seen, (QStringList{"tolvex", "-style", "x"}));
    QCOMPARE(window.windowTitle(), QString("Root title"));
    QVERIFY(qobject_cast<QLabel *>(view->root()));
}

void AppViewTest::registrarIsOnePerKey()
{
    AppView view({}, {});
    PluginRegistrar *registrar = view.registrarForPlugin("TOLVEXNativePublisher");
    QCOMPARE(view.registrarForPlugin("TOLVEXNativePublisher"), registrar);
    QVERIFY(view.registrarForPlugin("other") != registrar);
    QCOMPARE(registrar->messenger(), view.messenger());
    QCOMPARE(registrar->textures(), view.textures());
}

void AppViewTest::failingEntryIsReportedAsUncaught()
{
    QStringList reported;
    // The hook outlives this test unless it is put back, and it refers to the local list.
    const auto previous = PlatformErrors::setUncaughtErrorHook(
        [&](const QString &error, const QString &) { reported << error; });
    AppView view([](AppView &, const QStringList &) { throw std::runtime_error("no player"); }, {});
    QSignalSpy failed(&view, &AppView::entryFailed);
    QSignalSpy finished(&view, &AppView::entryFinished);
    QVERIFY(finished.wait());
    PlatformErrors::setUncaughtErrorHook(previous);
    QCOMPARE(reported, QStringList{"no player"});
    // The same exception reaches both the hook and the signal, once each.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), QString("no player"));
    QVERIFY(!view.root());
}

QTEST_MAIN(AppViewTest)
#include "tst_app_view.moc"
