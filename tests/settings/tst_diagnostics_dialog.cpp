/*
 * Drives the diagnostics upload dialog with simulated clicks and keys and checks what it shows,
 * sends and returns. The upload is a function handed to the dialog, so no server is involved: a
 * test either lets it answer at once or holds it on a Gate and ends it later. Holding it makes the
 * state during sending observable, and also allows the dialog to be deleted while its upload is
 * pending. Widgets are found by object name, or by their text through a helper.
 */
#include <settings/diagnostics_dialog.h>

#include "gate.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Each call builds equal values, so a test can compare what the dialog passed on with a fresh
// call. The path matters too: the dialog names it when sending fails.
CollectedDiagnostics collected(const QString &platform = QStringLiteral("linux Debian GNU/Linux 12 (bookworm)"))
{
    return CollectedDiagnostics{QStringLiteral("TOLVEX diagnostics\nVersion: 1.0+1\n"),
                                QStringLiteral("/home/op/.local/share/TOLVEX/diagnostics.txt"),
                                QStringLiteral("1.0+1"), platform};
}

// Matches the whole current text and returns the first hit, or null. Look a button up while it
// shows that text, since the dialog relabels some of them.
QPushButton *button(QWidget &dialog, const QString &text)
{
    for (auto *b : dialog.findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

}  // namespace

class TestDiagnosticsDialog : public QObject {
    Q_OBJECT

private slots:
    void introNamesHardwareOnlyForWindows_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("hardware");
        QTest::newRow("linux") << "linux Debian GNU/Linux 12 (bookworm)" << false;
        QTest::newRow("macos") << "macos 14.1" << false;
        QTest::newRow("windows") << "Windows 11" << true;
    }
    void introNamesHardwareOnlyForWindows()
    {
        QFETCH(QString, platform);
        QFETCH(bool, hardware);
        // The upload function can stay empty because this test does not press send.
        DiagnosticsUploadDialog dialog(collected(platform), {});
        const QString intro = dialog.findChild<QLabel *>("diagnostics-intro")->text();
        // Start and end are checked apart, leaving room for the hardware sentence that only the
        // Windows row expects between them.
        QVERIFY(intro.startsWith("The report holds your settings, recent errors and app logs. "));
        QVERIFY(intro.endsWith("Stream keys, passwords and tokens are removed. No video, images or audio are sent. "
                               "It is stored privately for the TOLVEX operator."));
        QCOMPARE(intro.contains("CPU and graphics models"), hardware);
    }

    void sendNeedsConsentAndLocksWhileSending()
    {
        // Declared before the dialog so that it outlives it; the suspended upload waits on this
        // object.
        Gate<QString> gate;
        QStringList seen;
        DiagnosticsUploadDialog dialog(collected(), [&](QString note, QString platform, QString report, QString version) {
            seen = {note, platform, report, version};
            return gate.wait();
        });
        auto *send = dialog.findChild<QPushButton *>("diagnostics-send");
        auto *consent = dialog.findChild<QCheckBox *>("diagnostics-consent");
        auto *cancel = button(dialog, "Cancel");
        auto *review = dialog.findChild<QPushButton *>("diagnostics-review");
        auto *report = dialog.findChild<QPlainTextEdit *>("diagnostics-report");
        QVERIFY(!send->isEnabled());
        // The dialog is not shown here, so isVisible() would be false for every child. isHidden()
        // tells whether the report itself was hidden.
        QVERIFY(report->isHidden());
        QTest::mouseClick(consent, Qt::LeftButton);
        QVERIFY(send->isEnabled());
        QTest::keyClicks(dialog.findChild<QPlainTextEdit *>("diagnostics-note"), "  no picture  ");

        QTest::mouseClick(send, Qt::LeftButton);
        // Nothing waits between the click and this check, so the upload has to be called within
        // the click. The note arrives with its outer blanks intact.
        QCOMPARE(seen, QStringList({"  no picture  ", collected().platform, collected().report, "1.0+1"}));
        QVERIFY(!send->isEnabled());
        QCOMPARE(send->text(), QStringLiteral("Sending..."));
        QVERIFY(!cancel->isEnabled());
        QVERIFY(!consent->isEnabled());
        QVERIFY(!dialog.findChild<QPlainTextEdit *>("diagnostics-note")->isEnabled());
        // Reading the report stays possible while the other controls are locked.
        QVERIFY(review->isEnabled());
        QTest::mouseClick(review, Qt::LeftButton);
        QVERIFY(!report->isHidden());
        QCOMPARE(review->text(), QStringLiteral("Hide report"));
        QCOMPARE(report->toPlainText(), collected().report);

        // Ending the gate resumes wait(), which rethrows this inside the dialog's upload. The
        // checks below follow without an event loop, so the failure must be handled by the time
        // fail() returns.
        gate.fail(DiagnosticsUploadException(
            QStringLiteral("Too many reports were sent recently. Try again in a few minutes.")));
        QCOMPARE(dialog.errorText(),
                 QStringLiteral("Could not send the report: Too many reports were sent recently. Try again in a few "
                                "minutes.\nIt is saved at /home/op/.local/share/TOLVEX/diagnostics.txt."));
        QVERIFY(send->isEnabled());
        QVERIFY(cancel->isEnabled());
        // The opened report and the consent survive a failure, so the operator can send again at
        // once.
        QVERIFY(!report->isHidden());
        QVERIFY(consent->isChecked());
    }

    void successShowsTheCodeToCopy()
    {
        // This upload finishes without suspending, so the dialog meets the result while still
        // inside the click on send.
        DiagnosticsUploadDialog dialog(collected(), [](auto, auto, auto, auto) -> QCoro::Task<QString> {
            co_return QStringLiteral("TX-7Q2M");
        });
        // open() returns at once, unlike exec(), so the test can go on clicking.
        dialog.open();
        QTest::mouseClick(dialog.findChild<QCheckBox *>("diagnostics-consent"), Qt::LeftButton);
        QTest::mouseClick(dialog.findChild<QPushButton *>("diagnostics-send"), Qt::LeftButton);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Report sent"));
        QCOMPARE(dialog.findChild<QLabel *>("diagnostics-support-code")->text(), QStringLiteral("TX-7Q2M"));
        auto *copy = dialog.findChild<QToolButton *>("diagnostics-copy");
        QCOMPARE(copy->toolTip(), QStringLiteral("Copy support code"));
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("TX-7Q2M"));
        QTest::mouseClick(button(dialog, "Done"), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.supportCode(), std::optional<QString>("TX-7Q2M"));
    }

    void lateEndAfterTheDialogWentChangesNothing()
    {
        Gate<QString> gate;
        auto *dialog = new DiagnosticsUploadDialog(collected(), [&](auto, auto, auto, auto) { return gate.wait(); });
        QTest::mouseClick(dialog->findChild<QCheckBox *>("diagnostics-consent"), Qt::LeftButton);
        QTest::mouseClick(dialog->findChild<QPushButton *>("diagnostics-send"), Qt::LeftButton);
        // The upload is still suspended on the gate here. Ending it afterwards must not reach the
        // deleted dialog; there is no value to compare, the test passes by getting through.
        delete dialog;
        gate.succeed(QStringLiteral("TX-late"));
    }
};

QTEST_MAIN(TestDiagnosticsDialog)
#include "tst_diagnostics_dialog.moc"
