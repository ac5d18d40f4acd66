/*
 * Shows one board's pairing status, name and code fields, error line and action button, and leaves
 * the pairing work to the SdrPairingPanelState it owns. Typed text and clicks go into that state,
 * whose methods call onChanged as they progress; the widget's private refresh() then copies the
 * state's values back into the widgets. The callback has to be in place before the state's first
 * refresh and is taken away before the widget goes.
 */
#include "sdr_pairing_panel.h"

#include "panel_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tolvex {

namespace {

QLabel *noteLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setTextColour(label, label->palette().color(QPalette::PlaceholderText));
    QFont small = label->font();
    // Scales the inherited size, so a 10 point font gives a 9 point note.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    return label;
}

// The edit is handed over here: it becomes a child of the row, which then deletes it. That is why
// callers may create it without a parent. The caption also becomes the accessible name, since the
// label is not set as the edit's buddy.
QWidget *labelledField(const QString &caption, QLineEdit *edit, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(new QLabel(caption, row));
    edit->setParent(row);
    edit->setAccessibleName(caption);
    layout->addWidget(edit);
    return row;
}

}  // namespace

SdrPairingPanel::SdrPairingPanel(const QUrl &origin, const QString &boardUuid, SecureStore &secrets,
                                 TimerSource &timers, SdrPairingPanelState::OnPairingChanged onPairingChanged,
                                 std::shared_ptr<PairingRequests> requests, QWidget *parent)
    : QWidget(parent),
      m_state(std::make_unique<SdrPairingPanelState>(origin, boardUuid, secrets, timers, std::move(onPairingChanged),
                                                     std::move(requests)))
{
    setObjectName(QStringLiteral("sdr-pairing-panel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(6);

    auto *row = new QHBoxLayout;
    m_icon = new QLabel(this);
    m_icon->setFixedSize(20, 20);
    m_stateText = new QLabel(this);
    m_stateText->setObjectName(QStringLiteral("sdr-pair-state"));
    m_stateText->setTextFormat(Qt::PlainText);
    m_stateText->setWordWrap(true);
    // Room for two wrapped lines and 2 pixels more: a line spacing of 16 gives a limit of 34. A
    // long device name therefore cannot stretch the panel.
    m_stateText->setMaximumHeight(2 * m_stateText->fontMetrics().lineSpacing() + 2);
    m_spinner = new QProgressBar(this);
    // An empty range turns the bar into a busy indicator with no percentage.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(36, 8);
    m_refresh = new QToolButton(this);
    m_refresh->setObjectName(QStringLiteral("sdr-pair-refresh"));
    m_refresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_refresh->setToolTip(QStringLiteral("Refresh pairing status"));
    m_refresh->setAutoRaise(true);
    row->addWidget(m_icon);
    row->addWidget(m_stateText, 1);
    row->addWidget(m_spinner);
    row->addWidget(m_refresh);
    layout->addLayout(row);

    // Filled from the state once. refresh() does not write this field again, so later changes to
    // the state's name from elsewhere would not show here.
    m_name = new QLineEdit(m_state->name);
    m_name->setObjectName(QStringLiteral("sdr-pair-name"));
    m_name->setMaxLength(SdrPairingPanelState::maxNameLength);
    m_nameRow = labelledField(QStringLiteral("Device name"), m_name, this);
    layout->addWidget(m_nameRow);

    m_codeRow = new QWidget(this);
    auto *codeLayout = new QVBoxLayout(m_codeRow);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(2);
    m_code = new QLineEdit;
    m_code->setObjectName(QStringLiteral("sdr-pair-code"));
    m_code->setMaxLength(SdrPairingPanelState::codeLength);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    codeLayout->addWidget(labelledField(QStringLiteral("Pairing code"), m_code, m_codeRow));
    m_codeNote = noteLabel(m_codeRow);
    m_codeNote->setText(m_state->codeNote());
    codeLayout->addWidget(m_codeNote);
    layout->addWidget(m_codeRow);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("sdr-pair-error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    setTextColour(m_error, panelError);
    layout->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_action = new QPushButton(this);
    buttons->addWidget(m_action);
    layout->addLayout(buttons);

    // textEdited fires for typing but not for setText(), so the write to the code field in
    // refresh() does not come back as input.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) { m_state->name = text; });
    connect(m_code, &QLineEdit::textEdited, this, [this](const QString &text) { m_state->code = text; });
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_state->refresh(); });
    // One button serves both directions. The action is read at the click, so it follows the state
    // of that moment and not the one at construction.
    connect(m_action, &QPushButton::clicked, this, [this] {
        if (m_state->action() == SdrPairingPanelState::Action::unpair)
            m_state->unpair();
        else
            m_state->pair();
    });

    // The state's refresh() calls changed() before its first wait, so the callback must be set by
    // then for the spinner to appear. The widget's own refresh() comes first to put every row into
    // a defined state.
    m_state->onChanged = [this] { refresh(); };
    refresh();
    m_state->refresh();
}

SdrPairingPanel::~SdrPairingPanel()
{
    // The callback captures this widget, while the state is destroyed only after this body.
    // Clearing it keeps a late change from reaching a half-destroyed panel.
    m_state->onChanged = nullptr;
}

void SdrPairingPanel::setSaving(bool saving)
{
    m_saving = saving;
    refresh();
}

void SdrPairingPanel::refresh()
{
    const SdrPairingPanelState &s = *m_state;
    using Icon = SdrPairingPanelState::Icon;
    const Icon icon = s.icon();
    const QColor iconColour = icon == Icon::paired ? panelAccent : palette().color(QPalette::WindowText);
    m_icon->setPixmap(panelIcon(icon == Icon::linkOff ? PanelIcon::linkOff : PanelIcon::link, iconColour).pixmap(18));
    m_stateText->setText(s.stateText());
    const bool working = s.loading || s.busy;
    // Spinner and refresh button take turns: a read cannot be started by hand while another read,
    // a pairing or an unpairing runs.
    m_spinner->setVisible(working);
    m_refresh->setVisible(!working);

    m_nameRow->setVisible(s.showsNameField());
    m_codeRow->setVisible(s.showsCodeField());
    // setText() moves the cursor to the end, so it is skipped while the texts agree. They differ
    // when the state changed the code itself, as pair() does by clearing it after success.
    if (m_code->text() != s.code)
        m_code->setText(s.code);

    m_error->setText(s.errorText.value_or(QString()));
    m_error->setVisible(s.errorText.has_value());

    const auto action = s.action();
    m_action->setVisible(action != SdrPairingPanelState::Action::none);
    if (action == SdrPairingPanelState::Action::unpair) {
        // The object name changes with the role, so a lookup by name finds the button only under
        // its current action.
        m_action->setObjectName(QStringLiteral("sdr-unpair"));
        m_action->setText(QStringLiteral("Unpair"));
        m_action->setIcon(panelIcon(PanelIcon::linkOff, palette().color(QPalette::ButtonText)));
    } else {
        m_action->setObjectName(QStringLiteral("sdr-pair"));
        m_action->setText(QStringLiteral("Pair"));
        m_action->setIcon(panelIcon(PanelIcon::link, palette().color(QPalette::ButtonText)));
    }
    // Both sides can block the button: the state through actionEnabled(), the owner through
    // setSaving().
    m_action->setEnabled(s.actionEnabled() && !m_saving);
    m_refresh->setEnabled(!m_saving);
}

}  // namespace tolvex
