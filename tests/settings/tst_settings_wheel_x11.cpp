// The mouse wheel over the settings dialog, through the X server as the
// operator turns it: scrolling the form over the dropdowns and sliders of
// the dialog and its board panel changes no value and sends the board
// nothing; a control the operator has moved into with the keyboard takes
// the wheel.

#include <app_entry.h>
#include <foundation/clock.h>
#include <foundation/settings.h>
#include <settings/settings_dialog.h>

#include <board_sim.h>

#include "fake_secure_store.h"
#include "task_outcome.h"
#include "x11_window.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using tolvex::test::awaitTask;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.11.36"));

// Each control that takes a value by the wheel, with its value as text.
QList<std::pair<QWidget *, QString>> valueControls(QWidget *root)
{
    QList<std::pair<QWidget *, QString>> found;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        // The form's own scroll bar moves with the wheel, as it should.
        if (!widget->isVisible() || !widget->isEnabled() || qobject_cast<QScrollBar *>(widget))
            continue;
        if (auto *box = qobject_cast<QComboBox *>(widget))
            found << std::pair(widget, QString::number(box->currentIndex()) + ":" + box->currentText());
        else if (auto *slider = qobject_cast<QAbstractSlider *>(widget))
            found << std::pair(widget, QString::number(slider->value()));
        else if (auto *spin = qobject_cast<QAbstractSpinBox *>(widget))
            found << std::pair(widget, spin->text());
    }
    return found;
}

QStringList values(QWidget *root)
{
    QStringList texts;
    for (const auto &[widget, value] : valueControls(root))
        texts << widget->objectName() + "=" + value;
    return texts;
}

bool wheel(QWidget *over, int notches)
{
    const QPoint at = over->mapToGlobal(over->rect().center());
    if (!test::xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                        QString::number(at.y())}))
        return false;
    return test::xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(std::abs(notches)),
                          QStringLiteral("--delay"), QStringLiteral("30"),
                          notches > 0 ? QStringLiteral("5") : QStringLiteral("4")});
}

}  // namespace

class SettingsWheelX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { applyStationThemeToApplication(); }
    void wheelScrollsTheFormAndChangesNothing();
};

void SettingsWheelX11Test::wheelScrollsTheFormAndChangesNothing()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on the X display");
    SteadyClock clock;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.maxTxSec = 600;
    sim::BoardSim board(options, clock, clock);
    QString why;
    QVERIFY2(board.start(&why), qPrintable(why));
    QTemporaryDir folder;
    auto preferences = JsonPreferencesStore::open(folder.path());
    FakeSecureStore secrets;
    const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0a1b2c3d"), {}};
    awaitTask(StationSettings::saveBoardPairing(secrets, options.uuid, pairing));
    QVERIFY(preferences->apply({{QStringLiteral("callsign"), QStringLiteral("DL1ABC")},
                                {QStringLiteral("dvbtMode"), true},
                                {QStringLiteral("dvbtHost"), board.host()},
                                {QStringLiteral("dvbtUuid"), options.uuid}}));
    StationSettings live(*preferences, secrets);
    awaitTask(live.load());

    SettingsDialogInputs inputs;
    inputs.listCameras = []() -> QCoro::Task<> { co_return; };
    inputs.speakerNames = []() -> QCoro::Task<QStringList> {
        co_return QStringList{QStringLiteral("Built-in Audio Analog Stereo"), QStringLiteral("HDMI / DisplayPort")};
    };
    SettingsDialog dialog(live, inputs, {}, clock, clock);
    dialog.resize(560, 700);
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Connected and paired: the board panel shows its transmitter, with the
    // time-out timer among its dropdowns.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.state().device && !dialog.state().connecting
                                 && dialog.state().txTimeoutSeconds == 600,
                             20000);
    QTRY_COMPARE(dialog.state().speakers.size(), 2);
    QTest::qWait(200);

    auto *scroll = dialog.findChild<QScrollArea *>();
    QVERIFY(scroll);
    const QList<std::pair<QWidget *, QString>> controls = valueControls(&dialog);
    QVERIFY2(controls.size() >= 8, qPrintable(values(&dialog).join(u' ')));
    QVERIFY(std::any_of(controls.begin(), controls.end(), [](const auto &control) {
        return control.first->objectName().startsWith(QStringLiteral("dvb-tx-timeout-"));
    }));
    const QStringList before = values(&dialog);
    const qsizetype requestsBefore = board.controlServer().requests().size();
    const int scrolledFrom = scroll->verticalScrollBar()->value();
    int scrolledMost = 0;

    for (const auto &[control, value] : controls) {
        scroll->ensureWidgetVisible(control, 0, 60);
        QTest::qWait(50);
        const int from = scroll->verticalScrollBar()->value();
        QVERIFY(wheel(control, 2));
        QTest::qWait(100);
        scrolledMost = std::max(scrolledMost, std::abs(scroll->verticalScrollBar()->value() - from));
        scroll->ensureWidgetVisible(control, 0, 60);
        QTest::qWait(50);
        QVERIFY(wheel(control, -2));
        QTest::qWait(100);
        QCOMPARE(values(&dialog), before);
    }
    QCOMPARE(values(&dialog), before);
    // The wheel went to the form.
    QVERIFY(scrolledMost > 0 || scrolledFrom != scroll->verticalScrollBar()->value());
    // Nothing reached the board: no time-out change, no other request.
    QCOMPARE(board.maxTxSec(), 600);
    QCOMPARE(board.controlServer().requests().size(), requestsBefore);
    QCOMPARE(dialog.state().txTimeoutSeconds, std::optional<qint64>(600));

    // Moved into with the keyboard, the volume slider takes the wheel.
    auto *volume = dialog.findChild<QAbstractSlider *>(QStringLiteral("speaker-volume"));
    QVERIFY(volume);
    scroll->ensureWidgetVisible(volume, 0, 60);
    volume->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(volume->hasFocus());
    const int volumeBefore = volume->value();
    QVERIFY(wheel(volume, 1));
    QTRY_VERIFY(volume->value() != volumeBefore);
    dialog.reject();
}

QTEST_MAIN(SettingsWheelX11Test)
#include "tst_settings_wheel_x11.moc"
