/*
 * Lets the user read a collected report, add a note, consent and send it, then shows the support
 * code that came back. The constructor builds two stacked pages, the form and the success page,
 * and wires their buttons. State lives in a few members (sending, report shown, error, support
 * code), and refresh() derives the form's texts, visibility and enabled states from them, so code
 * that changes the first three must call it afterwards. send() is a coroutine that can outlast the
 * dialog: it awaits the upload function, then either turns to the success page or shows the error
 * on the form for another try.
 */
#include "diagnostics_dialog.h"

#include "panel_icons.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tolvex {

namespace {

// Counted in UTF-16 units, as QString::size() does. The upload body cuts the note at the same
// number.
constexpr int noteLimit = 5000;

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The returned function holds its own copy of `service`. The lambda is not a coroutine itself: it
// moves its arguments into uploadDiagnostics(), which takes them by value, so a running upload
// does not depend on the function object, which goes away with the dialog.
DiagnosticsUpload DiagnosticsUploadDialog::defaultUpload(ServiceAddress service)
{
    return [service](QString note, QString platform, QString report, QString version) {
        DiagnosticsUploadContext context;
        context.service = service;
        return uploadDiagnostics(std::move(note), std::move(platform), std::move(report), std::move(version), context);
    };
}

DiagnosticsUploadDialog::DiagnosticsUploadDialog(CollectedDiagnostics diagnostics, DiagnosticsUpload upload,
                                                 QWidget *parent)
    : QDialog(parent), m_diagnostics(std::move(diagnostics)), m_upload(std::move(upload))
{
    setWindowTitle(QStringLiteral("Send diagnostics"));
    setModal(true);
    setFixedWidth(520);
    resize(520, 640);

    auto *outer = new QVBoxLayout(this);
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);

    auto *formPage = new QWidget(m_pages);
    auto *formLayout = new QVBoxLayout(formPage);
    formLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(formPage);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setSpacing(12);

    QString intro = QStringLiteral("The report holds your settings, recent errors and app logs. ");
    // The extra sentence depends on the platform text of the collected report, not on the system
    // the dialog runs on.
    if (m_diagnostics.platform.startsWith(QLatin1String("Windows")))
        intro += QStringLiteral("It also includes CPU and graphics models and audio device types, without audio "
                                "device names or IDs. ");
    intro += QStringLiteral("Stream keys, passwords and tokens are removed. No video, images or audio are sent. It "
                            "is stored privately for the TOLVEX operator.");
    auto *introLabel = plainLabel(intro, content);
    introLabel->setObjectName(QStringLiteral("diagnostics-intro"));
    column->addWidget(introLabel);

    column->addWidget(new QLabel(QStringLiteral("What went wrong?"), content));
    m_note = new QPlainTextEdit(content);
    m_note->setObjectName(QStringLiteral("diagnostics-note"));
    m_note->setPlaceholderText(QStringLiteral("Describe what you were doing and what you expected."));
    const int line = m_note->fontMetrics().lineSpacing();
    // Between three and six lines of text plus 20 pixels: with a line spacing of 16 the box may be
    // 68 to 116 pixels high.
    m_note->setMinimumHeight(3 * line + 20);
    m_note->setMaximumHeight(6 * line + 20);
    column->addWidget(m_note);
    // Written out because textChanged does not fire before the first edit; keep it in step with
    // noteLimit.
    m_noteCount = new QLabel(QStringLiteral("0/5000"), content);
    column->addWidget(m_noteCount, 0, Qt::AlignRight);
    connect(m_note, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_note->toPlainText();
        if (text.size() > noteLimit) {
            // setPlainText() emits textChanged again, and that nested call updates the counter, so
            // this one just returns. Pasting 5003 characters cuts the text to 5000 and the nested
            // call shows 5000/5000. The cursor is moved because setPlainText() leaves it at the
            // start.
            m_note->setPlainText(text.left(noteLimit));
            m_note->moveCursor(QTextCursor::End);
            return;
        }
        m_noteCount->setText(QStringLiteral("%1/%2").arg(text.size()).arg(noteLimit));
    });

    m_review = new QPushButton(content);
    m_review->setObjectName(QStringLiteral("diagnostics-review"));
    column->addWidget(m_review, 0, Qt::AlignLeft);
    connect(m_review, &QPushButton::clicked, this, [this] {
        m_showReport = !m_showReport;
        refresh();
    });

    m_report = new QPlainTextEdit(content);
    m_report->setObjectName(QStringLiteral("diagnostics-report"));
    m_report->setReadOnly(true);
    m_report->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The same string that send() uploads, so what is reviewed here is what goes out.
    m_report->setPlainText(m_diagnostics.report);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
    m_report->setFont(mono);
    m_report->setFixedHeight(220);
    m_report->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_report->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #03070B; }"));
    column->addWidget(m_report);

    m_consent = new QCheckBox(content);
    m_consent->setObjectName(QStringLiteral("diagnostics-consent"));
    // A check box does not wrap its text; a label beside it does.
    auto *consentRow = new QHBoxLayout;
    auto *consentText = plainLabel(QStringLiteral("I reviewed this information and consent to sending it to the "
                                                  "TOLVEX operator for troubleshooting."),
                                   content);
    consentText->setBuddy(m_consent);
    // The box has no text of its own, so assistive tools get the label's.
    m_consent->setAccessibleName(consentText->text());
    consentRow->addWidget(m_consent, 0, Qt::AlignTop);
    consentRow->addWidget(consentText, 1);
    column->addLayout(consentRow);
    // Ticking or clearing the box has to update the Send button, which refresh() enables only with
    // consent.
    connect(m_consent, &QCheckBox::toggled, this, [this] { refresh(); });

    m_errorLine = plainLabel({}, content);
    m_errorLine->setObjectName(QStringLiteral("diagnostics-error"));
    m_errorLine->setStyleSheet(QStringLiteral("color: #FF6B6B;"));
    column->addWidget(m_errorLine);
    column->addStretch();
    scroll->setWidget(content);
    formLayout->addWidget(scroll);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), formPage);
    m_send = new QPushButton(QStringLiteral("Send"), formPage);
    m_send->setObjectName(QStringLiteral("diagnostics-send"));
    m_send->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    formLayout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The returned task is dropped. A QCoro task starts at once and runs on without its task
    // object, but nobody would receive an exception from it, which is why send() turns upload
    // failures into text.
    connect(m_send, &QPushButton::clicked, this, [this] { send(); });
    m_pages->addWidget(formPage);

    auto *successPage = new QWidget(m_pages);
    auto *successColumn = new QVBoxLayout(successPage);
    successColumn->addWidget(plainLabel(
        QStringLiteral("Share this support code with the TOLVEX operator so they can find your report."), successPage));
    auto *codeRow = new QHBoxLayout;
    m_code = new QLabel(successPage);
    m_code->setObjectName(QStringLiteral("diagnostics-support-code"));
    m_code->setTextFormat(Qt::PlainText);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont big = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    big.setPointSize(20);
    big.setBold(true);
    m_code->setFont(big);
    auto *copy = new QToolButton(successPage);
    copy->setObjectName(QStringLiteral("diagnostics-copy"));
    copy->setIcon(panelIcon(PanelIcon::copy, palette().color(QPalette::ButtonText)));
    copy->setToolTip(QStringLiteral("Copy support code"));
    copy->setAccessibleName(QStringLiteral("Copy support code"));
    codeRow->addWidget(m_code);
    codeRow->addWidget(copy);
    codeRow->addStretch();
    successColumn->addLayout(codeRow);
    m_copied = new QLabel(QStringLiteral("Support code copied"), successPage);
    m_copied->hide();
    successColumn->addWidget(m_copied);
    successColumn->addStretch();
    auto *doneButton = new QPushButton(QStringLiteral("Done"), successPage);
    doneButton->setDefault(true);
    successColumn->addWidget(doneButton, 0, Qt::AlignRight);
    connect(copy, &QToolButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(m_supportCode.value_or(QString()));
        m_copied->show();
        QTimer::singleShot(4000, m_copied, &QWidget::hide);
    });
    connect(doneButton, &QPushButton::clicked, this, &QDialog::accept);
    // Added second, so its index is 1, the number send() switches to.
    m_pages->addWidget(successPage);

    // Sets the first state: report hidden, no error line, Send disabled until consent is given.
    refresh();
}

// Sends the report once and leaves the dialog either on the success page or back on the form with
// an error. Up to the await it runs directly inside the click.
QCoro::Task<> DiagnosticsUploadDialog::send()
{
    // Repeats the button's own condition, so a second call during an upload or one without consent
    // does nothing.
    if (m_sending || !m_consent->isChecked())
        co_return;
    // Taken before the await, since `this` may be destroyed while the coroutine is suspended; the
    // pointer then reads null.
    QPointer<DiagnosticsUploadDialog> self(this);
    m_sending = true;
    m_error.reset();
    refresh();
    const QString path = m_diagnostics.path;
    std::optional<QString> code;
    QString failure;
    // The handlers write only to locals, because the dialog may already be gone when an exception
    // arrives.
    try {
        code = co_await m_upload(m_note->toPlainText(), m_diagnostics.platform, m_diagnostics.report,
                                 m_diagnostics.version);
    } catch (const std::exception &e) {
        // A StationError brings its message as a QString; for other standard exceptions what() is
        // read as UTF-8.
        const auto *station = dynamic_cast<const StationError *>(&e);
        failure = station ? station->message() : QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    // The dialog may be gone; an upload it started changes nothing then.
    if (!self)
        co_return;
    if (code) {
        m_supportCode = code;
        m_code->setText(*code);
        setWindowTitle(QStringLiteral("Report sent"));
        m_pages->setCurrentIndex(1);
    } else {
        // The form and its note stay as they were, so the user can press Send again, or use the
        // saved file named here.
        m_error = QStringLiteral("Could not send the report: ") + failure + QStringLiteral("\nIt is saved at ") + path
                  + u'.';
    }
    // Cleared after success and failure alike; otherwise the form would stay locked.
    m_sending = false;
    refresh();
}

// Safe to call from the consent box's toggled signal: it changes whether the box is enabled, not
// whether it is ticked, so it does not call itself again.
void DiagnosticsUploadDialog::refresh()
{
    m_note->setEnabled(!m_sending);
    m_review->setText(m_showReport ? QStringLiteral("Hide report") : QStringLiteral("Review report"));
    m_review->setIcon(style()->standardIcon(m_showReport ? QStyle::SP_ArrowUp : QStyle::SP_ArrowDown));
    m_report->setVisible(m_showReport);
    m_consent->setEnabled(!m_sending);
    m_errorLine->setVisible(m_error.has_value());
    m_errorLine->setText(m_error.value_or(QString()));
    m_cancel->setEnabled(!m_sending);
    m_send->setText(m_sending ? QStringLiteral("Sending...") : QStringLiteral("Send"));
    m_send->setEnabled(m_consent->isChecked() && !m_sending);
}

}  // namespace tolvex
