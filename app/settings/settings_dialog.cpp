/*
 * Builds and runs the modal settings form. The state object holds the edited values: input
 * handlers write to it, and refresh() copies it back into the widgets. A save goes to the state,
 * which answers through onSaved, while accepting and rejecting both end in done(), which closes
 * the state and tears down the board panel. The photo and diagnostics coroutines can outlast the
 * dialog, so after waiting they check a QPointer and the state's alive flag before they touch
 * either.
 */
#include "settings_dialog.h"

#include "callsign_style_section.h"
#include "dvb_board_panel.h"
#include "panel_icons.h"
#include "spectrum_settings_section.h"
#include "wheel_guard.h"

#include <foundation/app_error_log.h>
#include <foundation/profiles.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcorosignal.h>

#include <cmath>

namespace tolvex {

namespace {

constexpr int formWidth = 480;

QString failureText(const std::exception &error)
{
    // A StationError carries its own message for the user; any other exception gives its what()
    // text, read as UTF-8.
    if (const auto *station = dynamic_cast<const StationError *>(&error))
        return station->message();
    return QString::fromUtf8(error.what());
}

// An eye, open or struck through, for the stream key's show/hide action.
QIcon eyeIcon(bool crossed, const QColor &color)
{
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.6));
    QPainterPath lid;
    // Two curves between x = 2 and x = 18 make the lid. Their control points lie at y = 2 and y =
    // 18, but a quadratic curve reaches only halfway to its control point, so the eye spans y = 6
    // to y = 14.
    lid.moveTo(2, 10);
    lid.quadTo(10, 2, 18, 10);
    lid.quadTo(10, 18, 2, 10);
    p.drawPath(lid);
    // The brush is set only after the lid is drawn; a filled lid would swallow the pupil, which
    // has the same colour.
    p.setBrush(color);
    p.drawEllipse(QPointF(10, 10), 2.6, 2.6);
    if (crossed)
        p.drawLine(QPointF(3, 17), QPointF(17, 3));
    return QIcon(pixmap);
}

// The station's own collection, with every default of its environment.
QCoro::Task<CollectedDiagnostics> stationCollector(const StationSettings &settings, BoardHeaders headers)
{
    // Default arguments are lost once a function is stored in a function object, so this wrapper
    // with exactly the collector's parameters applies them. It is no coroutine itself and just
    // hands on the inner task.
    return collectDiagnostics(settings, std::move(headers));
}

QLabel *smallNote(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    setTextColour(label, label->palette().color(QPalette::PlaceholderText));
    return label;
}

}  // namespace

SettingsDialog::SettingsDialog(StationSettings &settings, std::function<QCoro::Task<QStringList>()> speakerNames,
                               std::function<void(double)> previewSpeakerVolume, QWidget *parent)
    : QDialog(parent), m_timers(processSteadyClock())
{
    // The state is created here rather than in the initializer list because its inputs are first
    // put together from the two callbacks.
    SettingsDialogInputs inputs;
    inputs.speakerNames = std::move(speakerNames);
    inputs.previewSpeakerVolume = std::move(previewSpeakerVolume);
    // Requests the dialog starts may end after it has gone (a pairing the
    // board still answers): they keep time on a clock that never goes.
    m_state = std::make_unique<SettingsDialogState>(settings, withQuestions(std::move(inputs)), processSteadyClock(),
                                                    processSteadyClock());
    build();
}

// Takes the inputs, launchers, clock and timers from the caller. withQuestions() runs while the
// dialog is still being constructed, which works because it only captures `this` in lambdas and
// reads no member. build() needs the finished state and so comes last.
SettingsDialog::SettingsDialog(StationSettings &settings, SettingsDialogInputs inputs,
                               SettingsDialogLaunchers launchers, const Clock &clock, TimerSource &timers,
                               QWidget *parent)
    : QDialog(parent),
      m_timers(timers),
      m_state(std::make_unique<SettingsDialogState>(settings, withQuestions(std::move(inputs)), clock, timers)),
      m_launchers(std::move(launchers))
{
    build();
}

SettingsDialog::~SettingsDialog()
{
    // The callbacks go first, so nothing the state reports while closing can call refresh() or
    // accept() on a dialog that is being destroyed. After a normal end done() has already called
    // close(), so close() has to bear a second call.
    m_state->onChanged = nullptr;
    m_state->onSaved = nullptr;
    m_state->close();
}

void SettingsDialog::reject()
{
    // A save in flight finishes first; dismissing now could let it land after
    // the station re-applied the settings.
    if (m_state->saving)
        return;
    QDialog::reject();
}

void SettingsDialog::closeEvent(QCloseEvent *event)
{
    // The window's close button arrives here, and the event must be ignored explicitly or the
    // window would be closed during a save.
    if (m_state->saving) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// accept() and reject() both end here, so the state is closed whichever way the dialog finishes.
// The base call emits finished() before the members below are used; a slot on that signal must
// therefore use deleteLater() and not delete the dialog directly.
void SettingsDialog::done(int result)
{
    QDialog::done(result);
    m_state->close();
    m_boardPanel->tearDown();
}

// Makes a caption, an edit and a hidden error line, and registers them under `which`, so that
// refresh() keeps them in step with the state. The row has no parent yet; the caller must add it
// to a layout. Only one field may be secret, because m_eye holds a single action.
QWidget *SettingsDialog::textField(SettingsTextField which, const QString &label, bool secret)
{
    auto *row = new QWidget;
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto *caption = new QLabel(label, row);
    auto *edit = new QLineEdit(m_state->text(which), row);
    edit->setAccessibleName(label);
    auto *error = new QLabel(row);
    setTextColour(error, panelError);
    error->hide();
    layout->addWidget(caption);
    layout->addWidget(edit);
    layout->addWidget(error);
    if (secret) {
        // Marked as sensitive so that an input method does not store or learn the key.
        edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        // The icon starts empty; refresh() draws it, since it depends on whether the key is shown.
        m_eye = edit->addAction(QIcon(), QLineEdit::TrailingPosition);
        m_eye->setObjectName(QStringLiteral("stream-key-visibility"));
        connect(m_eye, &QAction::triggered, this, [this] {
            m_state->showKey = !m_state->showKey;
            refresh();
        });
    } else {
        edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    }
    // textEdited fires for typing but not for setText(), so refresh() can write to the field
    // without the text coming back here as an edit.
    connect(edit, &QLineEdit::textEdited, this, [this, which](const QString &text) { m_state->text(which) = text; });
    m_fields.insert(which, edit);
    m_fieldRows.insert(which, {row, edit, error});
    m_inputs.append(edit);
    return row;
}

// Adds a check box with an explaining note below it. The note is a separate widget and does not
// follow the box's visibility, so m_switchNotes keeps the pair together for callers that hide a
// switch. An empty key leaves the box without an object name.
QCheckBox *SettingsDialog::switchRow(QVBoxLayout *into, const QString &key, const QString &title,
                                     const QString &subtitle)
{
    auto *box = new QCheckBox(title);
    if (!key.isEmpty())
        box->setObjectName(key);
    // The box gets its parent from the layout here, and the note below takes the same parent, so
    // this has to come before the note is made.
    into->addWidget(box);
    auto *note = smallNote(subtitle, box->parentWidget());
    note->setContentsMargins(24, 0, 0, 4);
    into->addWidget(note);
    m_switchNotes.insert(box, note);
    m_inputs.append(box);
    return box;
}

// Fills in the questions the caller did not supply with real message and input dialogs; supplied
// ones are kept. The lambdas capture the dialog but use it only before their co_await. After it
// they read just their own locals and parameters, which live in the coroutine frame.
SettingsDialogInputs SettingsDialog::withQuestions(SettingsDialogInputs inputs)
{
    if (!inputs.confirm) {
        inputs.confirm = [this](QString title, QString text) -> QCoro::Task<bool> {
            QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, this);
            // Plain text keeps characters such as "<" in the question from being read as markup.
            box->setTextFormat(Qt::PlainText);
            box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
            QPushButton *change = box->addButton(QStringLiteral("Change"), QMessageBox::AcceptRole);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            co_await qCoro(box.data(), &QDialog::finished);
            // Only the Change button counts as a yes. Cancel, Escape or a box that has been
            // destroyed meanwhile all answer no.
            co_return box && box->clickedButton() == change;
        };
    }
    if (!inputs.choose) {
        // `options` is taken by value because it is read again after the co_await, when the
        // caller's list may be gone.
        inputs.choose = [this](QString title, QStringList options) -> QCoro::Task<std::optional<int>> {
            QPointer<QInputDialog> dialog = new QInputDialog(this);
            dialog->setWindowTitle(title);
            dialog->setLabelText(title);
            dialog->setComboBoxItems(options);
            dialog->setComboBoxEditable(false);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->open();
            const int result = co_await qCoro(dialog.data(), &QDialog::finished);
            if (!dialog || result != QDialog::Accepted)
                co_return std::nullopt;
            // The dialog returns the chosen text, which is turned back into a position: "B" out of
            // {"A", "B"} gives 1. With equal texts the first position wins, so options should
            // differ from each other.
            const auto index = options.indexOf(dialog->textValue());
            co_return index < 0 ? std::nullopt : std::optional<int>(int(index));
        };
    }
    return inputs;
}

// Creates the widgets once and connects them. The order matters at the end: refresh() reads nearly
// every member widget and so must wait until they exist, and the state is started only after the
// form shows its first values and its callbacks are set.
void SettingsDialog::build()
{
    setWindowTitle(QStringLiteral("Station settings"));
    setModal(true);
    // Scrolling the form over a control must not change the board or a setting.
    guardWheel(this);
    m_state->onChanged = [this] { refresh(); };
    m_state->onSaved = [this] {
        // A save may report success when the dialog is no longer on screen; it must not be
        // accepted then.
        if (isVisible())
            accept();
    };

    auto *outer = new QVBoxLayout(this);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setFixedWidth(formWidth);
    auto *form = new QVBoxLayout(content);
    form->setSpacing(8);
    m_scroll->setWidget(content);
    // The content has a fixed width and the horizontal scroll bar is off, so anything narrower
    // would cut the form off. With a 16 pixel vertical bar the minimum is 480 + 16 + 4 = 500.
    m_scroll->setMinimumWidth(formWidth + m_scroll->verticalScrollBar()->sizeHint().width() + 4);
    outer->addWidget(m_scroll, 1);

    // 1 to 4.
    form->addWidget(smallNote(QStringLiteral("A valid amateur radio license is required to transmit."), content));
    form->addWidget(textField(SettingsTextField::callsign, QStringLiteral("Callsign")));
    m_fields[SettingsTextField::callsign]->setObjectName(QStringLiteral("callsign"));
    form->addWidget(textField(SettingsTextField::streamKey, QStringLiteral("Stream key (system secure storage)"), true));
    m_fields[SettingsTextField::streamKey]->setObjectName(QStringLiteral("stream-key"));

    auto *sourceRow = new QWidget(content);
    auto *sourceLayout = new QVBoxLayout(sourceRow);
    sourceLayout->setContentsMargins(0, 0, 0, 0);
    sourceLayout->setSpacing(2);
    sourceLayout->addWidget(new QLabel(QStringLiteral("Radio source"), sourceRow));
    m_radioSource = new QComboBox(sourceRow);
    m_radioSource->setObjectName(QStringLiteral("radio-source"));
    // The handler below reads the source from the item data, but refresh() selects by the enum's
    // numeric value. The items must therefore stay in the order of the RadioSource values,
    // starting at 0.
    m_radioSource->addItem(QStringLiteral("TOLVEX repeater (HLS)"), int(RadioSource::hls));
    m_radioSource->addItem(QStringLiteral("DVB Radio (board on the network)"), int(RadioSource::board));
    m_radioSource->addItem(QStringLiteral("DVB Radio (RTL-SDR on this PC or rtl_tcp)"), int(RadioSource::rtlSdr));
    sourceLayout->addWidget(m_radioSource);
    form->addWidget(sourceRow);
    m_inputs.append(m_radioSource);
    // activated fires only when the user picks an item, so the setCurrentIndex() in refresh() does
    // not set the source again.
    connect(m_radioSource, &QComboBox::activated, this,
            [this](int index) { m_state->setRadioSource(RadioSource(m_radioSource->itemData(index).toInt())); });

    // 5. The board panel.
    m_boardPanel = new DvbBoardPanel(
        *m_state, m_timers, [this](SettingsTextField which, const QString &label) { return textField(which, label); },
        content);
    m_fields[SettingsTextField::boardHost]->setObjectName(QStringLiteral("dvb-board-host"));
    m_fields[SettingsTextField::frequency]->setObjectName(QStringLiteral("dvb-tx-frequency"));
    m_fields[SettingsTextField::rxFrequency]->setObjectName(QStringLiteral("dvb-rx-frequency"));
    m_fields[SettingsTextField::rxGain]->setObjectName(QStringLiteral("dvb-rx-gain"));
    m_fields[SettingsTextField::rtlDevice]->setObjectName(QStringLiteral("dvb-rtl-device"));
    m_fields[SettingsTextField::rtlTcp]->setObjectName(QStringLiteral("dvb-rtl-tcp"));
    // This replaces the hints set by textField(). It only suggests a numeric keyboard and does not
    // check what is typed.
    for (SettingsTextField numeric :
         {SettingsTextField::frequency, SettingsTextField::rxFrequency, SettingsTextField::rxGain})
        m_fields[numeric]->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    form->addWidget(m_boardPanel);

    // 6. and 7.
    auto *speakerRow = new QWidget(content);
    auto *speakerLayout = new QVBoxLayout(speakerRow);
    speakerLayout->setContentsMargins(0, 0, 0, 0);
    speakerLayout->setSpacing(2);
    speakerLayout->addWidget(new QLabel(QStringLiteral("Speaker"), speakerRow));
    m_speaker = new QComboBox(speakerRow);
    // Sizes the picker by a minimum length rather than by its longest entry, so a long device name
    // cannot push it beyond the fixed form width.
    m_speaker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_speaker->setMinimumContentsLength(20);
    speakerLayout->addWidget(m_speaker);
    form->addWidget(speakerRow);
    m_inputs.append(m_speaker);
    connect(m_speaker, &QComboBox::activated, this, [this](int index) {
        m_state->speaker = m_speaker->itemData(index).toString();
        refresh();
    });

    auto *volumeRow = new QHBoxLayout;
    m_volumeLabel = new QLabel(content);
    m_volumeLabel->setFixedWidth(150);
    m_volume = new QSlider(Qt::Horizontal, content);
    m_volume->setObjectName(QStringLiteral("speaker-volume"));
    // One step is 5 %, so 20 steps reach 100 % and step 13 means 65 %.
    m_volume->setRange(0, 20);
    m_volumeReset = new QToolButton(content);
    m_volumeReset->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_volumeReset->setToolTip(QStringLiteral("Reset volume to 100%"));
    volumeRow->addWidget(m_volumeLabel);
    volumeRow->addWidget(m_volume, 1);
    volumeRow->addWidget(m_volumeReset);
    form->addLayout(volumeRow);
    m_inputs.append(m_volume);
    connect(m_volume, &QSlider::valueChanged, this, [this](int step) {
        // Ignores changes while the slider is disabled and steps that already match the state.
        if (m_volume->isEnabled() && step * 5.0 != m_state->speakerVolume)
            m_state->setSpeakerVolume(step * 5.0);
    });
    connect(m_volumeReset, &QToolButton::clicked, this, [this] { m_state->setSpeakerVolume(100.0); });

    // 8. and 9.
    m_qualityRow = new QWidget(content);
    auto *qualityLayout = new QVBoxLayout(m_qualityRow);
    qualityLayout->setContentsMargins(0, 0, 0, 0);
    qualityLayout->setSpacing(2);
    qualityLayout->addWidget(new QLabel(QStringLiteral("Transmit quality (next session)"), m_qualityRow));
    m_quality = new QComboBox(m_qualityRow);
    m_quality->setObjectName(QStringLiteral("repeater-quality"));
    m_quality->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_quality->setMinimumContentsLength(20);
    // The position in this list doubles as the quality's numeric value: the handler indexes
    // Quality::all() with it, and refresh() selects by the value. The list must therefore run in
    // value order from 0.
    for (Quality quality : Quality::all())
        m_quality->addItem(repeaterQualityLabel(quality), int(Quality::Value(quality)));
    qualityLayout->addWidget(m_quality);
    form->addWidget(m_qualityRow);
    m_inputs.append(m_quality);
    connect(m_quality, &QComboBox::activated, this, [this](int index) {
        // Picking a quality also sets the repeater encoder to software, whatever it was before.
        m_state->repeaterEncoder = DvbEncoder::software;
        m_state->quality = Quality::all()[size_t(index)];
        refresh();
    });
    m_lowLatency = switchRow(form, QStringLiteral("repeater-low-latency-tx"),
                             QStringLiteral("Low-latency repeater transmit"),
                             QStringLiteral("Flush video to the repeater as it is encoded, use a smaller encoder buffer "
                                            "and lower the bitrate when the uplink falls behind. Turn off if "
                                            "transmitting fails (next session)."));
    // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can set the box
    // without running this handler. The other switches rely on the same.
    connect(m_lowLatency, &QCheckBox::clicked, this, [this](bool on) {
        m_state->repeaterLowLatencyTx = on;
        refresh();
    });

    // 10. to 12.
    m_cw = switchRow(form, QStringLiteral("cw-enabled"), QStringLiteral("Automatic Morse identification"),
                     QStringLiteral("Send 700 Hz callsign audio and yellow text before sign-off."));
    connect(m_cw, &QCheckBox::clicked, this, [this](bool on) {
        m_state->cwEnabled = on;
        refresh();
    });
    auto *wpmRow = new QHBoxLayout;
    auto *wpmLabel = new QLabel(QStringLiteral("Morse speed"), content);
    m_wpmMinus = new QToolButton(content);
    m_wpmMinus->setObjectName(QStringLiteral("wpm-minus"));
    m_wpmMinus->setText(QStringLiteral("−"));
    m_wpm = new QLabel(content);
    m_wpm->setObjectName(QStringLiteral("wpm"));
    m_wpm->setAlignment(Qt::AlignCenter);
    m_wpm->setMinimumWidth(64);
    m_wpmPlus = new QToolButton(content);
    m_wpmPlus->setObjectName(QStringLiteral("wpm-plus"));
    m_wpmPlus->setText(QStringLiteral("+"));
    wpmRow->addWidget(wpmLabel, 1);
    wpmRow->addWidget(m_wpmMinus);
    wpmRow->addWidget(m_wpm);
    wpmRow->addWidget(m_wpmPlus);
    form->addLayout(wpmRow);
    // Neither speed handler checks a limit. The range holds because refresh(), called right after
    // each step, disables the button that would leave it.
    connect(m_wpmMinus, &QToolButton::clicked, this, [this] {
        --m_state->wpm;
        refresh();
    });
    connect(m_wpmPlus, &QToolButton::clicked, this, [this] {
        ++m_state->wpm;
        refresh();
    });
    m_latency = switchRow(
        form, QStringLiteral("latency-tools"), QStringLiteral("Latency measurement"),
        QStringLiteral("Burn an optical clock strip into your transmission (top-right, DVB-T firmware compatible), "
                       "show the received delay (Δ) over the picture, and draw your latency (e.g. \"RX latency "
                       "1.2s\") on your transmission so others see it. Needs NTP-synced clocks; transmit changes "
                       "apply next session."));
    connect(m_latency, &QCheckBox::clicked, this, [this](bool on) {
        m_state->latencyTools = on;
        refresh();
    });

    // 13. and 14.
    m_callsignSection = new CallsignStyleSection(m_state->callsignStyle, [this] { refresh(); }, content);
    form->addWidget(m_callsignSection);
    m_spectrumSection = new SpectrumSettingsSection(m_state->spectrum, [this] { refresh(); }, content);
    form->addWidget(m_spectrumSection);

    // 15. to 19.
    m_help = new QPushButton(style()->standardIcon(QStyle::SP_MessageBoxQuestion),
                             QStringLiteral("Help && encoding information"), content);
    m_help->setObjectName(QStringLiteral("settings-help"));
    m_help->setFlat(true);
    form->addWidget(m_help, 0, Qt::AlignLeft);
    connect(m_help, &QPushButton::clicked, this, [this] { help(); });
    m_verbose = switchRow(form, QStringLiteral("verbose-diagnostics"), QStringLiteral("Verbose diagnostics"),
                          QStringLiteral("Record every FFmpeg message (redacted), encoder progress and DVB receive "
                                         "acquisition timing in the diagnostics log. Turn on to investigate a "
                                         "transmit or receive problem; applies from the next transmission."));
    connect(m_verbose, &QCheckBox::clicked, this, [this](bool on) {
        m_state->verboseDiagnostics = on;
        refresh();
    });
    m_sendDiagnostics = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                        QStringLiteral("Send diagnostics"), content);
    m_sendDiagnostics->setObjectName(QStringLiteral("send-diagnostics"));
    m_sendDiagnostics->setFlat(true);
    form->addWidget(m_sendDiagnostics, 0, Qt::AlignLeft);
    // The returned task is dropped on purpose of design here: a QCoro coroutine starts at once and
    // runs on without its task object. The same goes for the photo upload below.
    connect(m_sendDiagnostics, &QPushButton::clicked, this, [this] { sendDiagnostics(); });
    m_uploadPhoto = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder),
                                    QStringLiteral("Upload photo"), content);
    m_uploadPhoto->setObjectName(QStringLiteral("upload-photo"));
    m_uploadPhoto->setFlat(true);
    form->addWidget(m_uploadPhoto, 0, Qt::AlignLeft);
    connect(m_uploadPhoto, &QPushButton::clicked, this, [this] { uploadPhoto(); });
    m_errorLine = new QLabel(content);
    m_errorLine->setObjectName(QStringLiteral("settings-error"));
    m_errorLine->setWordWrap(true);
    // The line can show text taken from an exception, which must not be interpreted as markup.
    m_errorLine->setTextFormat(Qt::PlainText);
    setTextColour(m_errorLine, panelError);
    form->addWidget(m_errorLine);
    form->addStretch(1);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("settings-cancel"));
    m_cancel->setFlat(true);
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setObjectName(QStringLiteral("settings-save"));
    m_save->setDefault(true);
    m_save->setMinimumWidth(110);
    // The main action is the filled one.
    m_save->setStyleSheet(QStringLiteral("QPushButton { background: #49DCB1; color: #00382A; border: none;"
                                         " border-radius: 4px; padding: 6px 14px; font-weight: bold; }"
                                         " QPushButton:disabled { background: #2A3A36; color: #87938E; }"));
    actions->addWidget(m_cancel);
    actions->addWidget(m_save);
    outer->addLayout(actions);
    connect(m_cancel, &QPushButton::clicked, this, &SettingsDialog::reject);
    connect(m_save, &QPushButton::clicked, this, [this] { runSave(); });

    resize(formWidth + 60, 720);
    refresh();
    m_state->start();
}

void SettingsDialog::runSave()
{
    // Nothing here closes the dialog; that happens through onSaved once the state reports the save
    // as done.
    m_state->save();
}

// Copies the state into the widgets and may be called at any time after build() has made them. It
// must not cause edits itself: the widgets are connected through signals that only user input
// raises, and the slider, which has no such connection, is blocked while it is set. A new widget
// has to follow the same rule.
void SettingsDialog::refresh()
{
    SettingsDialogState &s = *m_state;
    const bool editable = !s.saving;
    for (QWidget *input : m_inputs)
        input->setEnabled(editable);

    for (auto it = m_fieldRows.cbegin(); it != m_fieldRows.cend(); ++it) {
        const FieldRow &row = it.value();
        // setText() moves the cursor to the end and clears the undo history even for equal text,
        // so it is called only when the text differs. Otherwise any refresh would disturb someone
        // typing in the middle of a field.
        if (row.edit->text() != s.text(it.key()))
            row.edit->setText(s.text(it.key()));
        // A field without an entry yields an empty string, which means no error and hides the
        // line.
        const QString error = s.fieldErrors.value(it.key());
        row.error->setText(error);
        row.error->setVisible(!error.isEmpty());
    }
    m_fieldRows[SettingsTextField::streamKey].row->setVisible(s.shows(SettingsTextField::streamKey));
    QLineEdit *key = m_fields[SettingsTextField::streamKey];
    key->setEchoMode(s.showKey ? QLineEdit::Normal : QLineEdit::Password);
    // The icon is crossed out while the key is visible, because it shows what a click will do.
    // Drawing it on each refresh also picks up the current text colour.
    m_eye->setIcon(eyeIcon(s.showKey, palette().color(QPalette::Text)));
    m_eye->setToolTip(s.showKey ? QStringLiteral("Hide stream key") : QStringLiteral("Show stream key"));

    m_radioSource->setCurrentIndex(int(s.radioSource()));
    m_boardPanel->refresh();

    const QList<SpeakerEntry> entries = s.speakerEntries();
    const QString speakerKey = s.speakerPickerKey();
    // The object name doubles as the key of the list now in the picker. The items are rebuilt only
    // when that key changes, so the state has to give a new key whenever the entries differ.
    if (m_speaker->objectName() != speakerKey) {
        // New names: the picker starts afresh.
        m_speaker->setObjectName(speakerKey);
        m_speaker->clear();
        for (const SpeakerEntry &entry : entries) {
            // Only the displayed text is shortened, to 380 pixels. The item data keeps the real
            // value and the tooltip the full name, so a selection never depends on the shortened
            // form.
            const QString shown = m_speaker->fontMetrics().elidedText(entry.text, Qt::ElideRight, 380);
            m_speaker->addItem(shown, entry.value);
            m_speaker->setItemData(m_speaker->count() - 1, entry.text, Qt::ToolTipRole);
        }
    }
    // findData() returns -1 for a speaker that is not listed; the picker then shows the first
    // entry, while the state keeps its value.
    m_speaker->setCurrentIndex(std::max(0, m_speaker->findData(s.speaker)));

    const double volume = s.speakerVolume;
    m_volumeLabel->setText(QStringLiteral("Speaker volume ") + QString::number(std::lround(volume)) + u'%');
    {
        // Without the blocker, rounding would change the setting. A volume of 63 gives
        // lround(12.6) = 13, and the slider's handler would then store 13 * 5 = 65.
        const QSignalBlocker blocker(m_volume);
        m_volume->setValue(int(std::lround(volume / 5)));
    }
    m_volume->setToolTip(QString::number(std::lround(volume)) + u'%');
    m_volumeReset->setEnabled(editable && volume != 100.0);

    m_qualityRow->setVisible(!s.dvbtMode);
    m_quality->setCurrentIndex(int(Quality::Value(s.quality)));
    m_lowLatency->setVisible(!s.dvbtMode);
    // The note has to be hidden along with its switch, or it would stay behind alone.
    m_switchNotes[m_lowLatency]->setVisible(!s.dvbtMode);
    m_lowLatency->setChecked(s.repeaterLowLatencyTx);
    m_cw->setChecked(s.cwEnabled);
    m_wpm->setText(QString::number(s.wpm) + QStringLiteral(" WPM"));
    // The speed stays within 10 to 40: at 11 the minus button still works and leads to 10, where
    // it is disabled. The buttons are not in m_inputs, so the editable flag is applied here.
    m_wpmMinus->setEnabled(editable && s.wpm > 10);
    m_wpmPlus->setEnabled(editable && s.wpm < 40);
    m_latency->setChecked(s.latencyTools);
    m_callsignSection->refresh(editable);
    m_spectrumSection->refresh(editable);
    m_verbose->setChecked(s.verboseDiagnostics);
    m_sendDiagnostics->setText(s.collectingDiagnostics ? QStringLiteral("Collecting diagnostics...")
                                                       : QStringLiteral("Send diagnostics"));
    // This depends only on a running collection, not on a save, and keeps a second collection from
    // being started from the button.
    m_sendDiagnostics->setEnabled(!s.collectingDiagnostics);

    const std::optional<QString> error = s.errorLine();
    m_errorLine->setText(error.value_or(QString()));
    m_errorLine->setVisible(error.has_value());

    m_cancel->setEnabled(s.cancelEnabled());
    m_save->setText(s.mainActionText());
    m_save->setEnabled(s.mainActionEnabled());
}

void SettingsDialog::help()
{
    auto *dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("settings-help-dialog"));
    dialog->setWindowTitle(QStringLiteral("Using TOLVEX"));
    auto *layout = new QVBoxLayout(dialog);
    // The text is fetched once, so an open help window does not follow later changes.
    auto *text = new QPlainTextEdit(m_state->helpText(), dialog);
    text->setObjectName(QStringLiteral("settings-help-text"));
    text->setReadOnly(true);
    layout->addWidget(text);
    auto *buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog->resize(520, 560);
    dialog->open();
}

// Runs the photo dialog and, if its outcome asks for it, leads the user to the stream key field.
// Everything needed from this dialog is read before the co_await, as it may be closed or destroyed
// by the time the upload dialog finishes.
QCoro::Task<> SettingsDialog::uploadPhoto()
{
    PhotoUploadActions actions = m_launchers.photoUpload
                                     ? *m_launchers.photoUpload
                                     : PhotoUploadActions::defaults(m_state->liveSettings().secureStore(), m_timers);
    // As typed: the upload dialog checks the callsign itself.
    const QString callsign = m_fields[SettingsTextField::callsign]->text();
    QPointer<PhotoUploadDialog> dialog = new PhotoUploadDialog(callsign, std::move(actions), this);
    QPointer<SettingsDialog> self(this);
    // The QPointer tells whether the dialog object still exists, the flag whether its state is
    // still in use; a closed dialog can satisfy the first without the second.
    const auto alive = m_state->aliveFlag();
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog)
        co_return;
    // The outcome is read before deleteLater(). The dialog is not set to delete itself on closing,
    // so that it is still there to be asked.
    const std::optional<PhotoUploadDialogResult> outcome = dialog->outcome();
    dialog->deleteLater();
    if (self && *alive && outcome == PhotoUploadDialogResult::openStreamKey)
        revealStreamKey();
}

// Makes the key field visible, then scrolls to it and focuses it. The two halves are split because
// the row has no valid position until the layout has taken the refreshed visibility into account.
void SettingsDialog::revealStreamKey()
{
    m_state->revealKey = true;
    refresh();
    // After the next frame, when the field has its place in the form.
    QTimer::singleShot(0, this, [this] {
        // Using `this` as context cancels the timer if the dialog is destroyed; this check covers
        // a dialog that was closed but still exists.
        if (!m_state->isOpen())
            return;
        QLineEdit *key = m_fields[SettingsTextField::streamKey];
        QWidget *row = m_fieldRows[SettingsTextField::streamKey].row;
        const int viewport = m_scroll->viewport()->height();
        const int top = row->mapTo(m_scroll->widget(), QPoint(0, 0)).y();
        // Places the row 30 % below the top of the view: a row at 900 in a view 600 high scrolls
        // to 900 - 180 = 720. The scroll bar clamps values outside its range.
        m_scroll->verticalScrollBar()->setValue(top - int(viewport * 0.3));
        key->setFocus(Qt::OtherFocusReason);
    });
}

// Collects the diagnostics, then offers them in an upload dialog. `s` refers into this dialog's
// state, so after a co_await it may be used only when both `self` and `*alive` hold.
QCoro::Task<> SettingsDialog::sendDiagnostics()
{
    SettingsDialogState &s = *m_state;
    const auto alive = s.aliveFlag();
    QPointer<SettingsDialog> self(this);
    s.collectingDiagnostics = true;
    refresh();
    std::optional<QString> failure;
    try {
        DvbClient &client = s.dvbClient;
        // The collector may ask for headers after the dialog has closed. The lambda shares the
        // alive flag and then returns an empty list instead of reaching for a client that may be
        // gone.
        BoardHeaders headers = [&client, alive](const QUrl &url) {
            return *alive ? client.authHeaders(url) : QList<HttpHeader>();
        };
        // Held in a local so that the function object, with anything it captures, lives until the
        // task it returned has finished.
        const DiagnosticsCollector collect =
            m_launchers.collectDiagnostics ? m_launchers.collectDiagnostics : DiagnosticsCollector(stationCollector);
        const CollectedDiagnostics collected = co_await collect(s.liveSettings(), headers);
        if (!self || !*alive)
            co_return;
        // Cleared before the upload dialog opens, so the button no longer reads as collecting
        // while that dialog is up.
        s.collectingDiagnostics = false;
        refresh();
        DiagnosticsUpload upload =
            m_launchers.diagnosticsUpload ? m_launchers.diagnosticsUpload : DiagnosticsUploadDialog::defaultUpload();
        QPointer<DiagnosticsUploadDialog> dialog = new DiagnosticsUploadDialog(collected, std::move(upload), this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        co_await qCoro(dialog.data(), &QDialog::finished);
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (failure) {
        // The log entry is written even when the dialog has gone; only the error line needs a
        // living dialog.
        AppErrorLog::record(QStringLiteral("Diagnostics failed: ") + *failure);
        if (self && *alive)
            s.dialogError = QStringLiteral("Could not collect diagnostics: ") + *failure;
    }
    if (self && *alive) {
        // After a failure the flag is still set, and the button would stay disabled without this.
        // After a success it is already clear and setting it again changes nothing.
        s.collectingDiagnostics = false;
        refresh();
    }
}

}  // namespace tolvex
