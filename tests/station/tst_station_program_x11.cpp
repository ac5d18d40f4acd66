// The station as the program builds it: the host's window with its media
// engine, the app's entry, the screen's own services and the settings dialog
// with its own launchers (nothing injected), in a throwaway keyring on a real
// X server, driven with the X pointer and keyboard. The simulated board runs
// as a program of its own, so it can be held back.

#include "x11_window.h"

#include "foundation/secure_store.h"
#include "foundation/settings.h"
#include "host_application.h"
#include "settings/diagnostics_dialog.h"
#include "settings/settings_dialog.h"
#include "station/station_screen.h"
#include "station/station_screen_state.h"

#include <QtTest>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTcpSocket>
#include <QToolButton>

#include <QCoroTask>

#include <algorithm>
#include <csignal>
#include <cstdlib>

using namespace tolvex;

namespace tolvex::testing {
// The host's window as the program builds it (program_window.cpp).
std::unique_ptr<QWidget> showProgramWindow(SteadyClock &clock, QSize size);
}  // namespace tolvex::testing

namespace {

const QString simAddress = QStringLiteral("127.0.11.33");
const QString simUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");
const QString pairingCode = QStringLiteral("246810");

bool answers(const QString &host, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    return socket.waitForConnected(500);
}

// A press of the left button on the middle of a widget, through the X server.
bool click(QWidget *widget)
{
    if (!widget || !widget->isVisible())
        return false;
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    return test::xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                          QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
}

template <typename T>
T *visibleChild(QObject *parent, const QString &name)
{
    if (!parent)
        return nullptr;
    T *found = parent->findChild<T *>(name);
    return found && found->isVisible() ? found : nullptr;
}

// How many pixels of a text's area are in `colour`, give or take what
// smoothing does to the glyphs' edges.
int pixelsNear(const QImage &picture, const QRect &area, const QColor &colour)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 24 && std::abs(pixel.green() - colour.green()) < 24
                && std::abs(pixel.blue() - colour.blue()) < 24)
                ++count;
        }
    }
    return count;
}

}  // namespace

class StationProgramX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void aWrongPairingShowsItsErrorInRed();
    void aPairingAnsweredAfterTheDialogClosedIsStored();
    void sendDiagnosticsOpensTheUploadDialog();

private:
    StationScreen *screen() const;
    SettingsDialog *openSettings();
    bool closeSettings(SettingsDialog *dialog);
    void signalBoard(int signal);

    QProcess m_sim;
    QByteArray m_simLog;
    std::unique_ptr<QWidget> m_window;
    SteadyClock m_clock;
};

void StationProgramX11Test::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    // A board that wants a code, so a wrong pairing has something to say.
    m_sim.setProcessChannelMode(QProcess::MergedChannels);
    m_sim.start(BOARD_SIM_PROGRAM, {"--address", simAddress, "--pairing-code", pairingCode, "--udp-port", "0"});
    QVERIFY(m_sim.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([] { return answers(simAddress, 8087); }, 20000));

    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QVERIFY(QDir().mkpath(config));
    QFile preferences(config + "/preferences.json");
    QVERIFY(preferences.open(QIODevice::WriteOnly));
    preferences.write(QString(R"({"callsign": "DL0TV", "dvbtMode": true, "dvbtHost": "%1", "dvbtUuid": "%2", "wpm": 50})")
                          .arg(simAddress, simUuid)
                          .toUtf8());
    preferences.close();
    // The settings are what this test is about; no stream plays.
    qputenv("TOLVEX_NO_RECEIVE", "1");

    m_window = testing::showProgramWindow(m_clock, QSize(1000, 800));
    QTRY_VERIFY_WITH_TIMEOUT(screen() && screen()->state().loaded, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(screen()->state().dvbDevice.has_value(), 20000);
}

void StationProgramX11Test::cleanupTestCase()
{
    signalBoard(SIGCONT);
    if (m_window) {
        QPointer<StationScreen> station(screen());
        m_window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!station, 20000);
        m_window.reset();
    }
    m_sim.terminate();
    m_sim.waitForFinished(10000);
}

StationScreen *StationProgramX11Test::screen() const
{
    return m_window ? m_window->findChild<StationScreen *>() : nullptr;
}

void StationProgramX11Test::signalBoard(int signal)
{
    if (m_sim.processId() > 0)
        ::kill(pid_t(m_sim.processId()), signal);
}

SettingsDialog *StationProgramX11Test::openSettings()
{
    QToolButton *button = visibleChild<QToolButton>(screen(), QStringLiteral("settings-button"));
    if (!button || !QTest::qWaitFor([&] { return button->isEnabled(); }, 20000) || !click(button))
        return nullptr;
    SettingsDialog *dialog = nullptr;
    QTest::qWaitFor(
        [&] {
            dialog = screen()->findChild<SettingsDialog *>();
            return dialog && dialog->isVisible() && test::findX11Window(QStringLiteral("Station settings"));
        },
        20000);
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

bool StationProgramX11Test::closeSettings(SettingsDialog *dialog)
{
    QPointer<SettingsDialog> open(dialog);
    if (!click(visibleChild<QPushButton>(dialog, QStringLiteral("settings-cancel"))))
        return false;
    // The station deletes the dialog once it has closed.
    return QTest::qWaitFor([&] { return !open; }, 20000);
}

// A pairing refused and a save refused say why in the error colour, in the
// dialog as the program shows it (the station screen's style sheets around
// it). The stored Morse speed is out of range, so a save is refused.
void StationProgramX11Test::aWrongPairingShowsItsErrorInRed()
{
    SettingsDialog *dialog = openSettings();
    QVERIFY(dialog);
    QPushButton *pair = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((pair = visibleChild<QPushButton>(dialog, QStringLiteral("sdr-pair"))) && pair->isEnabled(),
                             20000);
    dialog->findChild<QScrollArea *>()->ensureWidgetVisible(pair);
    QVERIFY(click(pair));
    QLabel *error = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((error = visibleChild<QLabel>(dialog, QStringLiteral("sdr-pair-error"))), 20000);
    QCOMPARE(error->text(), QStringLiteral("Enter the 6-digit code from http://%1:8088/pair.").arg(simAddress));
    QTest::qWait(300);

    const std::optional<test::X11Window> window = test::findX11Window(QStringLiteral("Station settings"));
    QVERIFY(window);
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    const QImage picture = test::grabX11Window(*window, QStringLiteral(SCREENSHOT_DIR "/program-settings-pairing-error.png"));
    QVERIFY(!picture.isNull());
    const QRect area(error->mapTo(dialog, QPoint(0, 0)), error->size());
    QVERIFY2(pixelsNear(picture, area, QColor(0xFF, 0x52, 0x52)) > 20, "the pairing error is drawn in red");
    QCOMPARE(pixelsNear(picture, area, QColor(0xE8, 0xEE, 0xF2)), 0);

    // The dialog's own error line, from a save it refuses.
    QVERIFY(click(visibleChild<QPushButton>(dialog, QStringLiteral("settings-save"))));
    QLabel *line = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((line = visibleChild<QLabel>(dialog, QStringLiteral("settings-error"))), 20000);
    QCOMPARE(line->text(), QStringLiteral("Morse speed must be between 10 and 40 WPM."));
    dialog->findChild<QScrollArea *>()->ensureWidgetVisible(line);
    QTest::qWait(300);
    const QImage refused = test::grabX11Window(*window, QStringLiteral(SCREENSHOT_DIR "/program-settings-save-error.png"));
    QVERIFY(!refused.isNull());
    const QRect lineArea(line->mapTo(dialog, QPoint(0, 0)), line->size());
    QVERIFY2(pixelsNear(refused, lineArea, QColor(0xFF, 0x52, 0x52)) > 20, "the dialog's error line is drawn in red");
    QCOMPARE(pixelsNear(refused, lineArea, QColor(0xE8, 0xEE, 0xF2)), 0);

    QVERIFY(closeSettings(dialog));
}

// The operator presses Pair, the board is held back, the dialog is closed,
// and only then does the board answer: the station goes on and keeps the
// pairing the board granted.
void StationProgramX11Test::aPairingAnsweredAfterTheDialogClosedIsStored()
{
    QVERIFY(!screen()->state().pairing);
    SettingsDialog *dialog = openSettings();
    QVERIFY(dialog);
    QPushButton *pair = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((pair = visibleChild<QPushButton>(dialog, QStringLiteral("sdr-pair"))) && pair->isEnabled(),
                             20000);
    QLineEdit *code = visibleChild<QLineEdit>(dialog, QStringLiteral("sdr-pair-code"));
    QVERIFY(code);
    dialog->findChild<QScrollArea *>()->ensureWidgetVisible(code);
    QVERIFY(click(code));
    QTRY_VERIFY(code->hasFocus());
    QVERIFY(test::xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), pairingCode}));
    QTRY_COMPARE(code->text(), pairingCode);

    signalBoard(SIGSTOP);
    auto resume = qScopeGuard([this] { signalBoard(SIGCONT); });
    dialog->findChild<QScrollArea *>()->ensureWidgetVisible(pair);
    QVERIFY(click(pair));
    QTRY_VERIFY(!pair->isEnabled());
    QVERIFY(closeSettings(dialog));
    QTest::qWait(1000);
    signalBoard(SIGCONT);
    resume.dismiss();

    // The board answers; the station stores the pairing and applies it.
    QTRY_VERIFY_WITH_TIMEOUT(screen()->state().pairing.has_value(), 30000);
    KeychainSecureStore secrets;
    const std::optional<SdrPairing> stored =
        QCoro::waitFor(StationSettings::loadBoardPairing(secrets, simUuid));
    QVERIFY(stored);
    QCOMPARE(stored->token, screen()->state().pairing->token);
    QVERIFY(!screen()->state().message.value_or(QString()).contains(QStringLiteral("pairing")));
}

// "Send diagnostics" collects the report with the station's own collection
// and opens the upload dialog.
void StationProgramX11Test::sendDiagnosticsOpensTheUploadDialog()
{
    SettingsDialog *dialog = openSettings();
    QVERIFY(dialog);
    QPushButton *send = visibleChild<QPushButton>(dialog, QStringLiteral("send-diagnostics"));
    QVERIFY(send);
    dialog->findChild<QScrollArea *>()->ensureWidgetVisible(send);
    QVERIFY(click(send));
    DiagnosticsUploadDialog *upload = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((upload = dialog->findChild<DiagnosticsUploadDialog *>()) && upload->isVisible(), 30000);
    std::optional<test::X11Window> window;
    QTRY_VERIFY_WITH_TIMEOUT((window = test::findX11Window(QStringLiteral("Send diagnostics"))).has_value(), 20000);
    QTest::qWait(300);
    QVERIFY(!test::grabX11Window(*window, QStringLiteral(SCREENSHOT_DIR "/program-diagnostics-upload.png")).isNull());
    QCOMPARE(send->text(), QStringLiteral("Send diagnostics"));

    QPointer<DiagnosticsUploadDialog> open(upload);
    QPushButton *cancel = nullptr;
    for (QPushButton *button : upload->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("Cancel") && button->isVisible())
            cancel = button;
    }
    QVERIFY(click(cancel));
    QTRY_VERIFY(!open || !open->isVisible());
    QVERIFY(closeSettings(dialog));
}

int main(int argc, char **argv)
{
    HostApplication application(argc, argv);
    StationProgramX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_station_program_x11.moc"
