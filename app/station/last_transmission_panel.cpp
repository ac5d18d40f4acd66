/*
 * Turns the figures of an ended session into labelled rows of text and shows them in a narrow
 * frame that closes itself. lastTransmissionView does the judging and formatting without touching
 * a widget, and the constructor lays out what it returns. The countdown starts with the first show
 * event, not with construction. The timer and the close button both end in closePanel, whose
 * m_closed flag lets the owner's callback run once at most.
 */
#include "last_transmission_panel.h"

#include "station_theme.h"

#include "foundation/number_text.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace tolvex {

namespace {

constexpr int panelWidth = 340;
constexpr int labelWidth = 92;
constexpr int textSize = 13;

// The text is shown as plain text, so a value holding angle brackets is not read as markup.
// HexArgb keeps the colour's alpha in the style sheet.
QLabel *plainLabel(const QString &text, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(textSize);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
    return label;
}

}  // namespace

LastTransmissionView lastTransmissionView(const DvbTxSession &s)
{
    LastTransmissionView view;
    // A row added without a colour keeps an empty optional, which the constructor turns into the
    // normal light white.
    const auto add = [&view](const QString &label, const QString &value, std::optional<QColor> color = {}) {
        view.rows.append({label, value, color});
    };
    add(QStringLiteral("Duration"), fixedText(s.durationS, 1) + QStringLiteral(" s, ended by: ")
                                        + (s.unkeyReason.isEmpty() ? QStringLiteral("unknown") : s.unkeyReason));
    add(QStringLiteral("Mode"), s.modulation + QLatin1Char(' ') + s.fecRate + QStringLiteral(", GI ") + s.giStr
                                    + QStringLiteral(", ") + fixedText(s.freqMhz, 3) + QStringLiteral(" MHz"));
    add(QStringLiteral("Drive"), fixedText(s.attenDb, 1) + QStringLiteral(" dB atten, IQ gain ")
                                     + fixedText(s.iqGainDb, 1) + QStringLiteral(" dB"));
    // Exactly 100 does not count as high. The flag is worked out ahead of the row, because tooHigh
    // below needs it as well.
    const bool payloadHigh = s.payloadMaxPct > 100;
    // A negative average or maximum leaves the row out.
    if (s.payloadAvgPct >= 0 && s.payloadMaxPct >= 0)
        add(QStringLiteral("Payload"),
            fixedText(s.payloadAvgPct, 0) + QStringLiteral(" % avg / ") + fixedText(s.payloadMaxPct, 0)
                + QStringLiteral(" % max"),
            payloadHigh ? std::optional(lastTransmissionAmber) : std::nullopt);
    const bool queueHigh = s.backlogMaxMs > 300;
    add(QStringLiteral("Queue peak"), fixedText(s.backlogMaxMs, 0) + QStringLiteral(" ms"),
        queueHigh ? std::optional(lastTransmissionAmber) : std::nullopt);
    // A single failure is enough for red; at zero the row keeps the normal colour.
    const auto failureColour = [](qint64 count) {
        return count >= 1 ? std::optional(station_colors::red) : std::nullopt;
    };
    add(QStringLiteral("Underruns"), QString::number(s.underruns), failureColour(s.underruns));
    add(QStringLiteral("Queue drops"), QString::number(s.ringDrops), failureColour(s.ringDrops));
    // Small rates keep a decimal: 9.5 is formatted with one, 10 and above with none.
    add(QStringLiteral("Clips"), fixedText(s.clipsPerS, s.clipsPerS < 10 ? 1 : 0) + QStringLiteral(" per second"));
    add(QStringLiteral("Key-up"),
        s.keyupMs < 0 ? QStringLiteral("-") : fixedText(s.keyupMs, 0) + QStringLiteral(" ms"));
    // Only payload and queue decide on the warning; underruns, drops and clips do not raise it.
    view.tooHigh = payloadHigh || queueHigh;
    return view;
}

LastTransmissionPanel::LastTransmissionPanel(const DvbTxSession &session, std::function<void()> onClose,
                                             TimerSource &timers, Nanos autoClose, QWidget *parent)
    : QFrame(parent), m_onClose(std::move(onClose)), m_timers(timers), m_autoClose(autoClose)
{
    // The style sheet below selects by this name, so the border and background stay off the child
    // labels.
    setObjectName(QStringLiteral("last-transmission-panel"));
    // As wide as allowed, so that no figure has to wrap.
    setFixedWidth(panelWidth);
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("#last-transmission-panel { background: %1; border: 1px solid %2; "
                                 "border-radius: 10px; }")
                      .arg(station_colors::surface.name(), station_colors::dimWhite.name()));
    const LastTransmissionView view = lastTransmissionView(session);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 8, 10);
    column->setSpacing(4);

    auto *titleRow = new QHBoxLayout;
    auto *title = plainLabel(QStringLiteral("Last transmission"), station_colors::lighterWhite, this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(textSize + 3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    titleRow->addWidget(title, 1);
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("last-transmission-close"));
    close->setText(QStringLiteral("✕"));
    close->setToolTip(QStringLiteral("Close"));
    close->setAutoRaise(true);
    close->setStyleSheet(QStringLiteral("color: %1;").arg(station_colors::lighterWhite.name()));
    connect(close, &QToolButton::clicked, this, &LastTransmissionPanel::closePanel);
    titleRow->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(titleRow);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    // With the margins and the gap taken off, roughly 220 of the 340 pixels are left for the
    // values.
    grid->setColumnMinimumWidth(0, labelWidth);
    grid->setColumnStretch(1, 1);
    for (int i = 0; i < view.rows.size(); ++i) {
        const LastTransmissionRow &row = view.rows[i];
        auto *label = plainLabel(row.label, station_colors::dimWhite, this);
        label->setFixedWidth(labelWidth);
        label->setWordWrap(false);
        auto *value = plainLabel(row.value, row.color.value_or(station_colors::lighterWhite), this);
        // The name comes from the row's label: "Queue peak" gives "last-transmission-queue-peak",
        // so rewording a label renames its widget.
        value->setObjectName(QStringLiteral("last-transmission-") + row.label.toLower().replace(' ', '-'));
        grid->addWidget(label, i, 0, Qt::AlignTop);
        grid->addWidget(value, i, 1);
    }
    column->addLayout(grid);
    if (view.tooHigh) {
        auto *warning =
            plainLabel(QStringLiteral("stream bitrate too high for this channel"), lastTransmissionAmber, this);
        warning->setObjectName(QStringLiteral("last-transmission-warning"));
        column->addWidget(warning);
    }
    column->addStretch(1);
}

// Destroying the panel does not run the callback; only closePanel does.
LastTransmissionPanel::~LastTransmissionPanel() = default;

// Qt sends a show event each time a hidden panel appears again. m_started keeps the first
// countdown running instead of starting another, and a panel already closed starts none.
void LastTransmissionPanel::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    if (m_started || m_closed)
        return;
    m_started = true;
    m_timer = m_timers.singleShot(m_autoClose, [this] { closePanel(); });
}

// Neither hides nor deletes the panel: that is left to the callback. m_closed is set before
// anything else happens, so a call made from inside the callback returns at once.
void LastTransmissionPanel::closePanel()
{
    if (m_closed)
        return;
    m_closed = true;
    // The timer may be what calls in here; it goes once that call returns.
    if (m_timer)
        m_timer->cancel();
    // Runs last, after the timer is cancelled and the state is settled.
    if (m_onClose)
        m_onClose();
}

}  // namespace tolvex
