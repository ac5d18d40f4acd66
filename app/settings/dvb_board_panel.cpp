/*
 * Builds the DVB-T board panel of the settings dialog and keeps its widgets in step with a
 * SettingsDialogState. The widgets are made once by the constructor; refresh() then copies the
 * state into them, and may be called at any time afterwards. Handlers go the other way: they
 * either call a method of the state or write one of its fields and call refresh() themselves. They
 * listen to signals that only the user's action raises, or refresh() blocks the signal, so showing
 * a value does not write it back. Controls in m_inputs are enabled or locked together, and
 * refresh() then applies the narrower rules for single controls, so that order matters.
 */
#include "dvb_board_panel.h"

#include "panel_icons.h"
#include "sdr_pairing_panel.h"

#include <board/sdr_board.h>
#include <foundation/number_text.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tolvex {

namespace {

// QSlider works in integers while the gains are fractional dB values. 1000 steps keep the handle
// smooth; the real resolution comes from each slider's divisions.
constexpr int sliderSteps = 1000;  // the slider's own integer steps across its range

// Plain text keeps words that come from the board or an error from being read as markup. A 10 pt
// font becomes 9 pt. Without a key the label gets no object name.
QLabel *smallText(QWidget *parent, const QString &key = QString())
{
    auto *label = new QLabel(parent);
    if (!key.isEmpty())
        label->setObjectName(key);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setTextColour(label, label->palette().color(QPalette::PlaceholderText));
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

void setColour(QLabel *label, const QColor &colour)
{
    setTextColour(label, colour);
}

// Fills a dropdown afresh only when its items change, so an open list is
// not pulled away under the operator by an unrelated update.
void fillPicker(QComboBox *box, const QStringList &texts, const QVariantList &values)
{
    // The joined texts are kept in a property of the box and compared on the next call. The values
    // are not part of the key, so an entry whose value changes needs a changed text to be
    // refilled.
    const QString key = texts.join(u'\n');
    if (box->property("items").toString() != key) {
        box->clear();
        for (qsizetype i = 0; i < texts.size(); ++i) {
            // Entries are cut to 400 pixels so a long name does not stretch the list; the tooltip
            // keeps the full text.
            const QString shown = box->fontMetrics().elidedText(texts[i], Qt::ElideRight, 400);
            box->addItem(shown, values[i]);
            box->setItemData(int(i), texts[i], Qt::ToolTipRole);
        }
        box->setProperty("items", key);
    }
}

void showValue(QComboBox *box, const QVariant &value)
{
    // The change comes from the state, so no signal goes out for it. A value that is not in the
    // list gives index -1 and leaves the box blank, which also means the items must be filled in
    // before this call.
    const QSignalBlocker blocker(box);
    box->setCurrentIndex(box->findData(value));
}

void setItemEnabled(QComboBox *box, int index, bool enabled)
{
    // A combo box's standard model keeps an item's flags under this role. Zero clears them all, so
    // the entry is greyed and cannot be picked; an invalid QVariant removes the override and the
    // default flags apply again.
    box->setItemData(index, enabled ? QVariant() : QVariant(0), Qt::UserRole - 1);
}

// Only the label changes: "16QAM" is shown as "16-QAM", while the item keeps the original string
// as its value. "QPSK" has no "QAM" in it and passes through as it is.
QString modulationText(const QString &value)
{
    QString text = value;
    const qsizetype at = text.indexOf(QLatin1String("QAM"));
    if (at > 0)
        text.insert(at, u'-');
    return text;
}

}  // namespace

// The state and the timers are held by reference and must outlive the panel. The three build steps
// run in the order their rows appear on screen. No values are shown yet: that takes a first
// refresh(), which needs the widgets of all three steps.
DvbBoardPanel::DvbBoardPanel(SettingsDialogState &state, TimerSource &timers, FieldBuilder field, QWidget *parent)
    : QFrame(parent), m_state(state), m_timers(timers), m_field(std::move(field))
{
    setObjectName(QStringLiteral("dvb-board-panel"));
    setFrameShape(QFrame::StyledPanel);
    // The selector names this one frame, so the border is not inherited by the frames and labels
    // inside it.
    setStyleSheet(QStringLiteral("#dvb-board-panel { border: 1px solid palette(mid); border-radius: 10px; }"));
    auto *panel = new QVBoxLayout(this);
    panel->setContentsMargins(12, 10, 12, 12);
    panel->setSpacing(8);
    buildBoardRows(panel);
    buildReceiver(panel);
    buildTransmitter(panel);
}

QVBoxLayout *DvbBoardPanel::section(QVBoxLayout *into, const QString &title)
{
    auto *heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    setColour(heading, panelAccent);
    into->addWidget(heading);
    return into;
}

// Makes a caption, a dropdown and, if the caller passes a pointer for it, a small note below,
// named after the dropdown's key. The caller connects the signal and fills the items. The widgets
// start without a parent and get one through the layout.
QComboBox *DvbBoardPanel::picker(QVBoxLayout *into, const QString &key, const QString &label, QLabel **note)
{
    auto *caption = new QLabel(label);
    into->addWidget(caption);
    auto *box = new QComboBox;
    box->setObjectName(key);
    box->setAccessibleName(label);
    // The width follows the minimum of 16 characters and not the longest entry, so a long board or
    // profile name does not widen the dialog.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(16);
    into->addWidget(box);
    if (note) {
        *note = smallText(nullptr, key + QStringLiteral("-note"));
        into->addWidget(*note);
    }
    // Membership in this list is what locks the dropdown while the dialog is saving.
    m_inputs.append(box);
    return box;
}

// Two checkable buttons act as a choice between port 1 and port 2. They are in no button group, so
// pressing one does not release the other: the callback has to lead to a refresh, where setPort
// sets both.
DvbBoardPanel::PortSelector DvbBoardPanel::portSelector(QVBoxLayout *into, const QString &key, const QString &label,
                                                        const QString &prefix, std::function<void(int)> onSelect)
{
    PortSelector selector;
    selector.row = new QWidget;
    selector.row->setObjectName(key);
    auto *layout = new QHBoxLayout(selector.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(smallText(selector.row));
    // The caption is still the only item in the layout here, so index 0 is certain to be the
    // label.
    static_cast<QLabel *>(layout->itemAt(0)->widget())->setText(label);
    layout->addStretch(1);
    for (int port : {1, 2}) {
        auto *segment = new QToolButton(selector.row);
        segment->setObjectName(key + u'-' + QString::number(port));
        segment->setText(prefix + QString::number(port));
        segment->setCheckable(true);
        segment->setMinimumWidth(56);
        segment->setStyleSheet(QStringLiteral(
            "QToolButton { border: 1px solid palette(mid); border-radius: 4px; padding: 2px 10px; }"
            " QToolButton:checked { background: %1; color: #00382A; border-color: %1; }")
                                   .arg(panelAccent.name()));
        layout->addWidget(segment);
        (port == 1 ? selector.one : selector.two) = segment;
        // clicked is raised by the user and not by setChecked, so setPort can set the buttons
        // without calling onSelect. The callback is copied into both connections and lives as long
        // as they do.
        connect(segment, &QToolButton::clicked, this, [this, segment, port, onSelect](bool checked) {
            // A segment cannot be cleared: one stays chosen.
            if (!checked) {
                segment->setChecked(true);
                return;
            }
            onSelect(port);
        });
    }
    into->addWidget(selector.row);
    m_inputs.append(selector.one);
    m_inputs.append(selector.two);
    return selector;
}

// The explanation is a separate label under the checkbox. It is stored under its checkbox in
// m_switchNotes, because a switch that gets hidden must take its note along, as refreshReceiver
// does for the 8-bit one.
QCheckBox *DvbBoardPanel::switchRow(QVBoxLayout *into, const QString &key, const QString &title,
                                    const QString &subtitle)
{
    auto *box = new QCheckBox(title);
    box->setObjectName(key);
    into->addWidget(box);
    auto *note = smallText(nullptr);
    note->setText(subtitle);
    note->setContentsMargins(24, 0, 0, 2);
    into->addWidget(note);
    m_switchNotes.insert(box, note);
    m_inputs.append(box);
    return box;
}

// Returns the widgets by value for the caller to store, while the handler keeps a pointer to the
// member they are stored in. The range is not known here; setSlider supplies it on each refresh.
DvbBoardPanel::SliderBlock DvbBoardPanel::gainSlider(QVBoxLayout *into, const QString &key, const QString &label,
                                                     std::function<void(double)> onChange)
{
    SliderBlock block;
    block.block = new QWidget;
    auto *layout = new QVBoxLayout(block.block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(label, block.block), 1);
    block.value = new QLabel(block.block);
    block.value->setObjectName(key + QStringLiteral("-value"));
    row->addWidget(block.value);
    layout->addLayout(row);
    block.slider = new QSlider(Qt::Horizontal, block.block);
    block.slider->setObjectName(key);
    block.slider->setRange(0, sliderSteps);
    layout->addWidget(block.slider);
    into->addWidget(block.block);
    // The handler must read the range from the member that setSlider updates, not from the local
    // block, which is gone after the return. Any key but the attenuation's is tied to m_iqGain, so
    // a third slider needs a case of its own here.
    SliderBlock *self = key == QStringLiteral("dvb-tx-attenuation") ? &m_attenuation : &m_iqGain;
    connect(block.slider, &QSlider::valueChanged, this, [self, onChange](int step) {
        const DvbGainSlider &shown = self->shown;
        // Without divisions there is nothing to snap to, and the calculation below would divide by
        // zero.
        if (shown.divisions <= 0)
            return;
        // Snap to the slider's divisions across its range.
        const double fraction = double(step) / sliderSteps;
        // For a range of 0 to 80 dB in 160 divisions, step 333 is 0.333 of the way, or 53.28
        // divisions. That rounds to 53, so onChange gets 26.5 dB. The refresh that follows moves
        // the handle to step 331, the place of the snapped value.
        const double snapped = std::round(fraction * shown.divisions) / shown.divisions;
        onChange(shown.minimum + snapped * (shown.maximum - shown.minimum));
    });
    return block;
}

// Builds an icon and a wrapping text in one holder widget but returns only the text label, since
// that is what changes.
QLabel *DvbBoardPanel::warningRow(QVBoxLayout *into, const QString &key)
{
    auto *label = new QLabel;
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setColour(label, panelOrange);
    auto *row = new QHBoxLayout;
    auto *icon = new QLabel;
    icon->setPixmap(panelIcon(PanelIcon::warning, panelOrange).pixmap(18));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    row->addWidget(label, 1);
    auto *holder = new QWidget;
    holder->setLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    into->addWidget(holder);
    // refresh() gets the holder back from this property and hides it as a whole. Hiding just the
    // label would leave the warning icon standing alone.
    label->setProperty("holder", QVariant::fromValue<QObject *>(holder));
    return label;
}

void DvbBoardPanel::buildBoardRows(QVBoxLayout *panel)
{
    // 1. Heading with the connection chip.
    auto *heading = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("DVB-T board"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.1);
    title->setFont(bold);
    m_chip = new QLabel(this);
    m_chip->setObjectName(QStringLiteral("dvb-board-status"));
    heading->addWidget(title);
    heading->addStretch(1);
    heading->addWidget(m_chip);
    panel->addLayout(heading);

    // 2. and 3.
    m_boardLine = new QLabel(this);
    m_boardLine->setObjectName(QStringLiteral("dvb-board-line"));
    m_boardLine->setTextFormat(Qt::PlainText);
    m_boardLine->setWordWrap(true);
    // Two lines of text and a little slack, so a long board name cannot push the rows below
    // further down.
    m_boardLine->setMaximumHeight(2 * m_boardLine->fontMetrics().lineSpacing() + 2);
    panel->addWidget(m_boardLine);
    // An empty place in the layout for the pairing panel. That panel is deleted and made again as
    // boards change, and the holder keeps its position between the board line and the discovery
    // list.
    m_pairingHolder = new QWidget(this);
    auto *holderLayout = new QVBoxLayout(m_pairingHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(m_pairingHolder);

    // 4.
    m_discoveredRow = new QWidget(this);
    auto *discoveredLayout = new QVBoxLayout(m_discoveredRow);
    discoveredLayout->setContentsMargins(0, 0, 0, 0);
    discoveredLayout->setSpacing(2);
    m_discovered = picker(discoveredLayout, QStringLiteral("dvb-discovered"), QStringLiteral("Discovered DVB board"));
    // picker() has just added it to the common list. It is taken out because its state also
    // depends on whether a search is running, and refresh() sets it separately.
    m_inputs.removeOne(m_discovered);
    panel->addWidget(m_discoveredRow);
    // The list is filled in the order of m_state.boards, so the row number is also the index
    // there. The bounds test covers a list that has become shorter since it was filled.
    connect(m_discovered, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_state.boards.size())
            m_state.selectBoard(m_state.boards[index]);
    });

    // 5. and 6.
    QWidget *hostRow = m_field(SettingsTextField::boardHost, QStringLiteral("Board IP address or hostname"));
    panel->addWidget(hostRow);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_discover = new QPushButton(this);
    m_discover->setObjectName(QStringLiteral("dvb-discover"));
    m_connect = new QPushButton(this);
    m_connect->setObjectName(QStringLiteral("dvb-connect"));
    m_connect->setText(QStringLiteral("Connect"));
    buttons->addWidget(m_discover);
    buttons->addWidget(m_connect);
    panel->addLayout(buttons);
    // The coroutine starts at the call and its task is not kept. The outcome is read from the
    // state: the discovering flag, the boards and the error text.
    connect(m_discover, &QPushButton::clicked, this, [this] { m_state.discoverBoards(); });
    // No address is passed, so connectBoard takes the one in the host field.
    connect(m_connect, &QPushButton::clicked, this, [this] { m_state.connectBoard(); });

    // 7. and 8.
    m_rxWarning = warningRow(panel, QStringLiteral("dvb-rx-warning"));
    m_txWarning = warningRow(panel, QStringLiteral("dvb-tx-warning"));
}

void DvbBoardPanel::buildReceiver(QVBoxLayout *panel)
{
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    panel->addWidget(divider);
    section(panel, QStringLiteral("Receiver"));
    m_rxSource = picker(panel, QStringLiteral("dvb-rx-source"), QStringLiteral("Receive DVB-T from"));
    QStringList labels;
    QVariantList values;
    // The enum is stored as an int because showValue later looks for int(rxSource). The sources
    // are fixed, so this list is filled once here, unlike the bandwidths, which refreshReceiver
    // fills.
    for (DvbRxSource source :
         {DvbRxSource::automatic, DvbRxSource::boardIq, DvbRxSource::rtlSdr, DvbRxSource::rtlTcp}) {
        labels.append(SettingsDialogState::rxSourceLabel(source));
        values.append(int(source));
    }
    fillPicker(m_rxSource, labels, values);
    connect(m_rxSource, &QComboBox::activated, this,
            [this](int index) { m_state.setRxSource(DvbRxSource(m_rxSource->itemData(index).toInt())); });
    m_rxNote = smallText(this, QStringLiteral("dvb-rx-note"));
    panel->addWidget(m_rxNote);
    m_rxFrequencyRow = m_field(SettingsTextField::rxFrequency, QStringLiteral("RX frequency (MHz)"));
    panel->addWidget(m_rxFrequencyRow);
    // The port is written straight into the state, so the refresh is needed to release the other
    // segment.
    m_rxPort = portSelector(panel, QStringLiteral("settings-rx-port"), QStringLiteral("RX input"),
                            QStringLiteral("RX"), [this](int port) {
                                m_state.rxPort = port;
                                refresh();
                            });
    m_rxBandwidth = picker(panel, QStringLiteral("dvb-rx-bandwidth"), QStringLiteral("RX bandwidth"));
    // activated is raised when the user picks an entry, even the current one, but not when the
    // index is set from code.
    connect(m_rxBandwidth, &QComboBox::activated, this, [this](int index) {
        m_state.rxBandwidthMhz = m_rxBandwidth->itemData(index).toDouble();
        refresh();
    });
    m_rxGainRow = m_field(SettingsTextField::rxGain, QStringLiteral("RX gain (dB, empty for automatic)"));
    panel->addWidget(m_rxGainRow);

    m_rtlDeviceRow = new QWidget(this);
    auto *rtlLayout = new QHBoxLayout(m_rtlDeviceRow);
    rtlLayout->setContentsMargins(0, 0, 0, 0);
    rtlLayout->addWidget(
        m_field(SettingsTextField::rtlDevice, QStringLiteral("RTL-SDR serial or index (empty for the only one)")), 1);
    // Kept out of m_inputs because it is also disabled while a search for receivers is running;
    // refreshReceiver handles both conditions.
    m_findRtl = new QToolButton(m_rtlDeviceRow);
    m_findRtl->setObjectName(QStringLiteral("dvb-find-rtl"));
    m_findRtl->setIcon(style()->standardIcon(QStyle::SP_DriveHDIcon));
    m_findRtl->setToolTip(QStringLiteral("Find RTL-SDRs"));
    rtlLayout->addWidget(m_findRtl, 0, Qt::AlignBottom);
    panel->addWidget(m_rtlDeviceRow);
    connect(m_findRtl, &QToolButton::clicked, this, [this] { m_state.findRtlSdrs(); });

    m_rtlTcpRow = m_field(SettingsTextField::rtlTcp, QStringLiteral("rtl_tcp server (host or host:port)"));
    panel->addWidget(m_rtlTcpRow);
    m_eightBit = switchRow(panel, QStringLiteral("dvb-rx-eight-bit"), QStringLiteral("8-bit samples"),
                           QStringLiteral("Halves the network traffic. Needs Velkor firmware."));
    // clicked is used instead of toggled: refresh() calls setChecked, which raises toggled on a
    // change, and that would bring the handler back in.
    connect(m_eightBit, &QCheckBox::clicked, this, [this](bool on) {
        m_state.rxEightBit = on;
        refresh();
    });
    m_credit = smallText(this, QStringLiteral("dvb-onair-credit"));
    m_credit->setText(QStringLiteral("IQ reception by OnAir (onair-cli), the free DVB-T receiver by its author; "
                                     "its contributors are listed in its README."));
    panel->addWidget(m_credit);
}

void DvbBoardPanel::buildTransmitter(QVBoxLayout *panel)
{
    // Everything for transmitting sits inside this one widget, so a single setVisible removes the
    // whole section. A new transmitter row must go into its layout and not into the panel's.
    m_txSection = new QWidget(this);
    auto *tx = new QVBoxLayout(m_txSection);
    tx->setContentsMargins(0, 0, 0, 0);
    tx->setSpacing(8);
    panel->addWidget(m_txSection);

    auto *divider = new QFrame(m_txSection);
    divider->setFrameShape(QFrame::HLine);
    tx->addWidget(divider);
    section(tx, QStringLiteral("Transmitter"));
    m_statusLine = smallText(m_txSection, QStringLiteral("dvb-tx-summary"));
    tx->addWidget(m_statusLine);

    // TX frequency with the repeater's two input channels.
    auto *frequencyRow = new QHBoxLayout;
    QWidget *frequencyField = m_field(SettingsTextField::frequency, QStringLiteral("TX frequency"));
    frequencyRow->addWidget(frequencyField, 1);
    auto *suffix = new QLabel(QStringLiteral("MHz"), m_txSection);
    frequencyRow->addWidget(suffix, 0, Qt::AlignBottom);
    m_channels = new QToolButton(m_txSection);
    m_channels->setObjectName(QStringLiteral("dvb-tx-channels"));
    m_channels->setIcon(style()->standardIcon(QStyle::SP_FileDialogListView));
    m_channels->setToolTip(QStringLiteral("TOLVEX channels"));
    m_channels->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_channels);
    for (const auto &[name, mhz] : {std::pair{QStringLiteral("Lower"), SettingsDialogState::lowerChannelMhz},
                                    std::pair{QStringLiteral("Upper"), SettingsDialogState::upperChannelMhz}}) {
        // A plain copy for the lambda below to capture; before C++20 a structured binding could
        // not be captured.
        const double channel = mhz;
        menu->addAction(name + u' ' + fixedText(channel, 3) + QStringLiteral(" MHz"), this,
                        [this, channel] { m_state.chooseChannel(channel); });
    }
    m_channels->setMenu(menu);
    frequencyRow->addWidget(m_channels, 0, Qt::AlignBottom);
    tx->addLayout(frequencyRow);
    auto *inputs = smallText(m_txSection);
    inputs->setText(QStringLiteral("TOLVEX inputs: ") + fixedText(SettingsDialogState::lowerChannelMhz, 3)
                    + QStringLiteral(" or ") + fixedText(SettingsDialogState::upperChannelMhz, 3)
                    + QStringLiteral(" MHz"));
    tx->addWidget(inputs);
    // This button is not made by one of the helpers that register their widgets, so it has to be
    // added by hand to be locked while saving.
    m_inputs.append(m_channels);
    // textEdited reports typing but not setText, so a frequency that the program puts into the
    // field does not come back as an edit. If the field builder's widget holds no QLineEdit, the
    // connection is simply left out.
    if (auto *edit = frequencyField->findChild<QLineEdit *>())
        connect(edit, &QLineEdit::textEdited, this, [this](const QString &text) { m_state.editFrequency(text); });

    m_bandwidth = picker(tx, QStringLiteral("dvb-tx-bandwidth"), QStringLiteral("Bandwidth"), &m_bandwidthNote);
    {
        QStringList texts;
        QVariantList values;
        // The number itself is the item's value and is found again by equality, so the
        // configuration has to use the same values as this list for the dropdown to show them.
        for (double mhz : kDvbBandwidthsMhz) {
            texts.append(DvbTxConfig::bandwidthName(mhz));
            values.append(mhz);
        }
        fillPicker(m_bandwidth, texts, values);
    }
    // copyWith takes over the other settings and replaces just the bandwidth. The result goes
    // through setTxConfig, as for modulation, code rate, guard interval and port, so there is one
    // way in for changes to the configuration.
    connect(m_bandwidth, &QComboBox::activated, this, [this](int index) {
        m_state.setTxConfig(m_state.txConfig.copyWith({.bandwidthMhz = m_bandwidth->itemData(index).toDouble()}));
    });
    m_modulation = picker(tx, QStringLiteral("dvb-tx-modulation"), QStringLiteral("Modulation"), &m_modulationNote);
    {
        QStringList texts;
        QVariantList values;
        // The label is made readable, but the value stays the configuration's own string, which
        // goes back into copyWith unchanged.
        for (const QString &value : DvbTxConfig::modulations()) {
            texts.append(modulationText(value));
            values.append(value);
        }
        fillPicker(m_modulation, texts, values);
    }
    connect(m_modulation, &QComboBox::activated, this, [this](int index) {
        m_state.setTxConfig(m_state.txConfig.copyWith({.modulation = m_modulation->itemData(index).toString()}));
    });
    m_fec = picker(tx, QStringLiteral("dvb-tx-fec"), QStringLiteral("Code rate (FEC)"));
    fillPicker(m_fec, DvbTxConfig::fecRates(), QVariantList(DvbTxConfig::fecRates().cbegin(), DvbTxConfig::fecRates().cend()));
    connect(m_fec, &QComboBox::activated, this, [this](int index) {
        m_state.setTxConfig(m_state.txConfig.copyWith({.fecRate = m_fec->itemData(index).toString()}));
    });
    m_guard = picker(tx, QStringLiteral("dvb-tx-guard"), QStringLiteral("Guard interval"));
    fillPicker(m_guard, DvbTxConfig::guardIntervals(),
               QVariantList(DvbTxConfig::guardIntervals().cbegin(), DvbTxConfig::guardIntervals().cend()));
    connect(m_guard, &QComboBox::activated, this, [this](int index) {
        m_state.setTxConfig(m_state.txConfig.copyWith({.guardInterval = m_guard->itemData(index).toString()}));
    });
    m_txPort = portSelector(tx, QStringLiteral("settings-tx-port"), QStringLiteral("TX output"), QStringLiteral("TX"),
                            [this](int port) { m_state.setTxConfig(m_state.txConfig.copyWith({.rfPort = port})); });

    // The time-out controls.
    m_timeoutBox = new QWidget(m_txSection);
    auto *timeout = new QVBoxLayout(m_timeoutBox);
    timeout->setContentsMargins(0, 0, 0, 0);
    timeout->setSpacing(2);
    m_timeoutMissing = smallText(m_timeoutBox, QStringLiteral("dvb-tx-timeout-missing"));
    timeout->addWidget(m_timeoutMissing);
    m_timeoutControls = new QWidget(m_timeoutBox);
    auto *controls = new QVBoxLayout(m_timeoutControls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(2);
    controls->addWidget(new QLabel(QStringLiteral("TX time-out timer"), m_timeoutControls));
    auto *timeoutRow = new QHBoxLayout;
    // Made directly and not through picker(), because its object name is used as the identity that
    // decides when the list is rebuilt. It is not in m_inputs either: refreshTimeout enables it.
    m_timeout = new QComboBox(m_timeoutControls);
    m_timeout->setAccessibleName(QStringLiteral("TX time-out timer"));
    m_timeoutBusy = new QLabel(QStringLiteral("…"), m_timeoutControls);
    timeoutRow->addWidget(m_timeout, 1);
    timeoutRow->addWidget(m_timeoutBusy);
    controls->addLayout(timeoutRow);
    m_timeoutNote = smallText(m_timeoutControls, QStringLiteral("dvb-tx-timeout-note"));
    m_timeoutNote->setMaximumHeight(3 * m_timeoutNote->fontMetrics().lineSpacing() + 2);
    controls->addWidget(m_timeoutNote);
    m_allowOff = new QCheckBox(QStringLiteral("Allow turning the time-out timer off"), m_timeoutControls);
    m_allowOff->setObjectName(QStringLiteral("dvb-tx-timeout-allow-off"));
    controls->addWidget(m_allowOff);
    timeout->addWidget(m_timeoutControls);
    m_timeoutMessage = smallText(m_timeoutBox, QStringLiteral("dvb-tx-timeout-message"));
    timeout->addWidget(m_timeoutMessage);
    tx->addWidget(m_timeoutBox);
    connect(m_timeout, &QComboBox::activated, this,
            [this](int index) { m_state.setTxTimeout(m_timeout->itemData(index).toLongLong()); });
    // Ticking the box sends nothing to the board. It changes a flag in the state, and the refresh
    // brings the note and the choices up to date.
    connect(m_allowOff, &QCheckBox::clicked, this, [this](bool on) {
        m_state.allowTimeoutOff = on;
        refresh();
    });

    m_capacity = new QLabel(m_txSection);
    m_capacity->setObjectName(QStringLiteral("dvb-tx-capacity"));
    m_capacity->setWordWrap(true);
    QFont twelve = m_capacity->font();
    twelve.setPixelSize(12);
    m_capacity->setFont(twelve);
    tx->addWidget(m_capacity);

    // The profile and the four switches.
    QLabel *profileNote = nullptr;
    m_profile = picker(tx, QStringLiteral("dvb-tx-profile"), QStringLiteral("Transmission profile"), &profileNote);
    profileNote->setText(QStringLiteral("Hardware encoder / CBR + 96 kbps stereo audio"));
    profileNote->setMaximumHeight(2 * profileNote->fontMetrics().lineSpacing() + 2);
    // The profile's enum value travels as an int in the item data and is turned back here;
    // refreshTransmitter stores it the same way.
    connect(m_profile, &QComboBox::activated, this, [this](int index) {
        m_state.setProfile(DvbProfile::Value(m_profile->itemData(index).toInt()));
    });
    m_hevc = switchRow(tx, QStringLiteral("dvb-tx-hevc"), QStringLiteral("H.265 (experimental)"),
                       QStringLiteral("Use HEVC Main with this profile. Requires a compatible receiver; RTMP also "
                                      "requires enhanced RTMP support on the board."));
    connect(m_hevc, &QCheckBox::clicked, this, [this](bool on) {
        m_state.dvbtHevc = on;
        refresh();
    });
    m_lowLatency = switchRow(tx, QStringLiteral("dvb-tx-low-latency"), QStringLiteral("Low latency"),
                             QStringLiteral("Smaller receive buffer (about 0.3 s instead of 0.9 s) and low-latency "
                                            "transmit encoding at up to 1350 kbps. ON may stutter on a weak signal."));
    connect(m_lowLatency, &QCheckBox::clicked, this, [this](bool on) { m_state.setLowLatency(on); });
    m_udp = switchRow(tx, QStringLiteral("dvb-tx-udp"), QStringLiteral("Send over UDP"),
                      QStringLiteral("MPEG-TS to the board's UDP port 5000 instead of RTMP. The board keys up when "
                                     "the stream arrives and unkeys when it stops."));
    connect(m_udp, &QCheckBox::clicked, this, [this](bool on) {
        m_state.udp = on;
        refresh();
    });
    m_summary = switchRow(tx, QStringLiteral("dvb-tx-show-summary"), QStringLiteral("Show last transmission summary"),
                          QStringLiteral("After PTT is released, show the board's report of the transmission for 30 "
                                         "seconds."));
    connect(m_summary, &QCheckBox::clicked, this, [this](bool on) {
        m_state.showTxSummary = on;
        refresh();
    });

    m_latency = smallText(m_txSection, QStringLiteral("dvb-tx-latency"));
    tx->addWidget(m_latency);
    m_attenuation = gainSlider(tx, QStringLiteral("dvb-tx-attenuation"), QStringLiteral("TX attenuation"),
                               [this](double db) {
                                   m_state.attenuationDb = db;
                                   refresh();
                               });
    m_iqGain = gainSlider(tx, QStringLiteral("dvb-tx-iq-gain"), QStringLiteral("FPGA IQ gain"), [this](double db) {
        m_state.iqGainDb = db;
        refresh();
    });
    // Left out of m_inputs because it must also stay locked while a board is being connected,
    // which refreshTransmitter checks.
    m_inhibit = new QCheckBox(QStringLiteral("TX inhibit"), m_txSection);
    m_inhibit->setObjectName(QStringLiteral("dvb-tx-inhibit"));
    tx->addWidget(m_inhibit);
    m_inhibitNote = smallText(m_txSection);
    m_inhibitNote->setText(QStringLiteral("Lock out RF transmission on the board."));
    m_inhibitNote->setContentsMargins(24, 0, 0, 2);
    tx->addWidget(m_inhibitNote);
    connect(m_inhibit, &QCheckBox::clicked, this, [this](bool on) {
        // The switch shows what the board reports, so it waits for the new status.
        {
            // The click has already flipped the box, so it is put back to the reported state, or
            // to unticked without a status. The wish itself is still in the argument and goes to
            // the board below.
            const QSignalBlocker blocker(m_inhibit);
            m_inhibit->setChecked(m_state.txStatus && m_state.txStatus->inhibit);
        }
        m_state.setDvbInhibit(on);
    });
    auto *stopRow = new QHBoxLayout;
    stopRow->addStretch(1);
    m_stop = new QPushButton(panelIcon(PanelIcon::stop, palette().color(QPalette::ButtonText)),
                             QStringLiteral("Stop board transmission"), m_txSection);
    m_stop->setObjectName(QStringLiteral("dvb-stop-tx"));
    stopRow->addWidget(m_stop);
    tx->addLayout(stopRow);
    connect(m_stop, &QPushButton::clicked, this, [this] { m_state.stopDvbTx(); });
}

// A port that is not set equals neither number, so both segments are released. Both are written
// each time, which is what makes the pair exclusive.
void DvbBoardPanel::setPort(const PortSelector &selector, std::optional<int> port, bool enabled)
{
    selector.one->setChecked(port == 1);
    selector.two->setChecked(port == 2);
    selector.one->setEnabled(enabled);
    selector.two->setEnabled(enabled);
}

// Shows a value and its range and keeps them in the block, where the slider's handler finds the
// range for turning a step back into dB. The block must therefore be the member itself, not a
// copy.
void DvbBoardPanel::setSlider(SliderBlock &block, const DvbGainSlider &shown)
{
    block.shown = shown;
    block.value->setText(shown.text);
    block.slider->setToolTip(shown.text);
    block.slider->setEnabled(shown.enabled);
    // setValue raises valueChanged, which would write the rounded position back into the state and
    // call refresh() again from inside a refresh.
    const QSignalBlocker blocker(block.slider);
    const double span = shown.maximum - shown.minimum;
    // A value of 0 in a range from -10 to 30 is 10 of 40, which gives step 250. An empty range
    // puts the handle at 0 and avoids the division.
    block.slider->setValue(span > 0 ? int(std::lround((shown.value - shown.minimum) / span * sliderSteps)) : 0);
}

// Copies the whole state into the widgets, whatever has changed, so callers need not say what did.
// Which rows are visible is decided by panelRows(); the code here only applies it.
void DvbBoardPanel::refresh()
{
    const SettingsDialogState &s = m_state;
    const DvbPanelRows rows = s.panelRows();
    setVisible(rows.panel);
    // The common rule comes first: all registered inputs are locked while saving. The lines
    // further down narrow it for single controls and would be undone if this loop ran after them.
    const bool editable = !s.saving;
    for (QWidget *input : m_inputs)
        input->setEnabled(editable);

    // The board rows.
    m_chip->setText(s.device ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
    const QColor chipColour = s.device ? panelAccent : palette().color(QPalette::WindowText);
    // Both places marked %1 are filled by the one arg() call, so text and border get the same
    // colour.
    m_chip->setStyleSheet(
        QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: 9px; padding: 1px 8px; }")
            .arg(chipColour.name()));
    m_boardLine->setVisible(rows.boardLine);
    if (s.device)
        m_boardLine->setText(s.device->friendlyName() + QStringLiteral(" • ") + s.device->host());
    refreshPairing();

    m_discoveredRow->setVisible(rows.discoveredBoards);
    if (rows.discoveredBoards) {
        QStringList texts;
        QVariantList values;
        for (const DvbDevice &board : s.boards) {
            texts.append(board.friendlyName() + QStringLiteral(" (") + board.host() + u')');
            values.append(board.uuid());
        }
        // The items must be in place before the value is looked up. A connected board that was
        // entered by hand and is not among those found leaves the list without a selection.
        fillPicker(m_discovered, texts, values);
        showValue(m_discovered, s.device ? QVariant(s.device->uuid()) : QVariant());
    }
    // The list is also locked during a search, since its boards are about to be replaced.
    m_discovered->setEnabled(editable && !s.discovering);

    m_discover->setText(s.discovering ? QStringLiteral("Searching...") : QStringLiteral("Discover boards"));
    m_discover->setIcon(style()->standardIcon(s.discovering ? QStyle::SP_BrowserReload : QStyle::SP_DriveNetIcon));
    m_discover->setEnabled(editable && !s.discovering);
    m_connect->setIcon(s.connecting ? style()->standardIcon(QStyle::SP_BrowserReload)
                                    : panelIcon(PanelIcon::link, palette().color(QPalette::ButtonText)));
    m_connect->setEnabled(editable && !s.connecting);

    for (const auto &[label, text] : {std::pair{m_rxWarning, rows.receiverWarning},
                                      std::pair{m_txWarning, rows.transmitterWarning}}) {
        label->setText(text.value_or(QString()));
        // The holder contains the icon and the label, so both vanish when there is no warning.
        qobject_cast<QWidget *>(label->property("holder").value<QObject *>())->setVisible(text.has_value());
    }

    refreshReceiver(rows, editable);
    refreshTransmitter(rows, editable);
}

void DvbBoardPanel::tearDown()
{
    m_tornDown = true;
    delete m_pairing;
    m_pairing = nullptr;
}

// The pairing panel is tied to one board and one round of pairing, so it is replaced when the key
// changes. With the same key it is left alone, and an ordinary refresh does not interrupt a
// pairing in progress.
void DvbBoardPanel::refreshPairing()
{
    const SettingsDialogState &s = m_state;
    const QString key = s.device && !m_tornDown ? s.pairingPanelKey() : QString();
    if (key != m_pairingKey) {
        m_pairingKey = key;
        delete m_pairing;
        m_pairing = nullptr;
        if (s.device) {
            // The callback keeps its own copy of the board, as the selection may have changed by
            // the time a pairing ends. pairingChanged uses that copy to set the token for the
            // right host.
            const DvbDevice board = *s.device;
            // The callback may run after the dialog closed: the state's alive
            // flag decides whether it may touch the dialog at all.
            SettingsDialogState *state = &m_state;
            const auto alive = m_state.aliveFlag();
            m_pairing = new SdrPairingPanel(
                sdrBoardOrigin(board.txStatus()), board.uuid(), m_state.liveSettings().secureStore(), m_timers,
                [state, alive, board](const std::optional<SdrPairing> &pairing) {
                    if (*alive)
                        state->pairingChanged(board, pairing);
                },
                m_state.pairingRequests, m_pairingHolder);
            m_pairing->setObjectName(key);
            m_pairingHolder->layout()->addWidget(m_pairing);
        }
    }
    m_pairingHolder->setVisible(m_pairing != nullptr);
    // The pairing panel is not part of m_inputs, so it is told about saving separately.
    if (m_pairing)
        m_pairing->setSaving(s.saving);
}

// Rows that do not apply to the chosen source are hidden, not removed, and keep their contents for
// when the source changes back.
void DvbBoardPanel::refreshReceiver(const DvbPanelRows &rows, bool editable)
{
    const SettingsDialogState &s = m_state;
    showValue(m_rxSource, int(s.rxSource));
    m_rxNote->setText(rows.rxNote);
    m_rxPort.row->setVisible(rows.rxPort);
    setPort(m_rxPort, s.rxPort, editable);

    QStringList texts;
    QVariantList values;
    for (double mhz : s.rxBandwidthChoices()) {
        texts.append(mhzText(mhz) + QStringLiteral(" MHz"));
        values.append(mhz);
    }
    // The choices come from the state and can differ between calls, so they are offered to
    // fillPicker each time. It does nothing if the texts are the same, which keeps an open list
    // open.
    fillPicker(m_rxBandwidth, texts, values);
    showValue(m_rxBandwidth, s.shownRxBandwidth());

    m_rxGainRow->setVisible(rows.rxGain);
    m_rtlDeviceRow->setVisible(rows.rtlDevice);
    // A search in progress locks the button, so a second one cannot be started from here.
    m_findRtl->setEnabled(editable && !s.findingRtlSdrs);
    m_findRtl->setIcon(style()->standardIcon(s.findingRtlSdrs ? QStyle::SP_BrowserReload : QStyle::SP_DriveHDIcon));
    m_rtlTcpRow->setVisible(rows.rtlTcp);
    m_eightBit->setVisible(rows.eightBit);
    // The note is a widget of its own and has to be hidden along with its switch.
    m_switchNotes[m_eightBit]->setVisible(rows.eightBit);
    m_eightBit->setChecked(s.rxEightBit);
    m_credit->setVisible(rows.credit);
}

void DvbBoardPanel::refreshTransmitter(const DvbPanelRows &rows, bool editable)
{
    const SettingsDialogState &s = m_state;
    // When the section is hidden the rest is skipped and its widgets keep old values. That does no
    // harm to the display, because the refresh that shows the section again also fills it.
    m_txSection->setVisible(rows.transmitterSection);
    if (!rows.transmitterSection)
        return;
    m_statusLine->setVisible(rows.statusLine);
    // The board's own summary is shown if it has one. Without any status the old text stays, and
    // visibility is left to the row rules.
    if (s.txStatus)
        m_statusLine->setText(s.txStatus->summary.isEmpty() ? QStringLiteral("Transmitter ready")
                                                            : s.txStatus->summary);

    const DvbTxConfig &config = s.txConfig;
    showValue(m_bandwidth, config.bandwidthMhz());
    // Exact comparison is enough here, as the bandwidth is picked from a fixed list of values and
    // is not calculated.
    const bool keepsReceiving = config.bandwidthMhz() == 2.0 || config.bandwidthMhz() == 6.0;
    m_bandwidthNote->setText(QStringLiteral("Only 2 and 6 MHz keep the board receiving while it transmits."));
    m_bandwidthNote->setVisible(!keepsReceiving);
    showValue(m_modulation, config.modulation());
    const bool qam = s.qamAllowed();
    for (int i = 0; i < m_modulation->count(); ++i) {
        const QString value = m_modulation->itemData(i).toString();
        // On a board limited to QPSK the other entries are greyed, except the one now configured:
        // a saved 16-QAM setting remains a normal entry until the user picks another.
        setItemEnabled(m_modulation, i, qam || value == QLatin1String("QPSK") || value == config.modulation());
    }
    m_modulationNote->setText(QStringLiteral("This board's FPGA sends QPSK only."));
    m_modulationNote->setVisible(!qam);
    showValue(m_fec, config.fecRate());
    showValue(m_guard, config.guardInterval());
    m_txPort.row->setVisible(rows.txPort);
    setPort(m_txPort, config.rfPort(), editable);

    m_timeoutBox->setVisible(rows.timeoutControls);
    if (rows.timeoutControls)
        refreshTimeout(editable);

    // The state works out both the text and whether the settings fall short; here that only
    // selects the error colour. The colour is set each time, so it returns to grey once the
    // capacity is enough.
    const DvbCapacityLine capacity = s.capacityLine();
    m_capacity->setText(capacity.text);
    setColour(m_capacity, capacity.shortOfCapacity ? panelError : palette().color(QPalette::PlaceholderText));

    QStringList texts;
    QVariantList values;
    for (const DvbProfileItem &item : s.profileItems()) {
        texts.append(item.text);
        values.append(int(DvbProfile::Value(item.profile)));
    }
    // The profile texts come from the state at each refresh. If one changes, the list is rebuilt
    // and loses its selection, so the current profile is set again right after.
    fillPicker(m_profile, texts, values);
    showValue(m_profile, int(DvbProfile::Value(s.dvbtProfile)));
    m_hevc->setChecked(s.dvbtHevc);
    m_lowLatency->setChecked(s.lowLatency);
    m_udp->setChecked(s.udp);
    m_summary->setChecked(s.showTxSummary);

    m_latency->setVisible(rows.latencyLine);
    // panelRows() must report this line only when there is a status, because the status is
    // dereferenced here without a further test.
    if (rows.latencyLine)
        m_latency->setText(latencySummary(*s.txStatus).value_or(QString()));
    m_attenuation.block->setVisible(rows.gainSliders);
    m_iqGain.block->setVisible(rows.gainSliders);
    // This also passes the current ranges to the slider handlers, so it is done whether or not the
    // sliders are visible.
    setSlider(m_attenuation, s.attenuationSlider());
    setSlider(m_iqGain, s.iqGainSlider());
    m_inhibit->setVisible(rows.inhibit);
    m_inhibitNote->setVisible(rows.inhibit);
    // The tick shows the inhibit state last reported by the board, not the last click.
    m_inhibit->setChecked(s.txStatus && s.txStatus->inhibit);
    m_inhibit->setEnabled(editable && !s.connecting);
    m_stop->setVisible(rows.stopButton);
}

// Without a known value there is nothing to choose from, so one label takes the place of the
// controls. It shows the last failure in the error colour, or else the hint to pair.
void DvbBoardPanel::refreshTimeout(bool editable)
{
    const SettingsDialogState &s = m_state;
    const bool known = s.txTimeoutSeconds.has_value();
    m_timeoutMissing->setVisible(!known);
    m_timeoutControls->setVisible(known);
    m_timeoutMessage->setVisible(known && s.txTimeoutMessage);
    if (!known) {
        m_timeoutMissing->setText(
            s.txTimeoutMessage.value_or(QStringLiteral("Pair with the board to change its TX time-out timer.")));
        setColour(m_timeoutMissing,
                  s.txTimeoutMessage ? panelError : palette().color(QPalette::PlaceholderText));
        // Everything after this point may dereference txTimeoutSeconds.
        return;
    }
    const QString key = s.timeoutPickerKey();
    // The object name holds the key from the last build. While it is the same, the list and the
    // operator's choice in it are left alone.
    if (m_timeout->objectName() != key) {
        // A new identity: the dropdown starts afresh, showing the board's value.
        m_timeout->setObjectName(key);
        const QSignalBlocker blocker(m_timeout);
        m_timeout->clear();
        for (const DvbTimeoutChoice &choice : s.timeoutChoices())
            m_timeout->addItem(choice.text, choice.seconds);
        // The current value is looked up among the new choices; one that is not offered leaves the
        // box blank instead of showing a wrong time.
        m_timeout->setCurrentIndex(m_timeout->findData(*s.txTimeoutSeconds));
    }
    m_timeout->setEnabled(editable && !s.settingTxTimeout);
    m_timeoutBusy->setVisible(s.settingTxTimeout);
    m_timeoutNote->setText(s.timeoutNote());
    m_allowOff->setChecked(s.allowTimeoutOff);
    // With the timer off (0 seconds) the box cannot be changed, so the permission cannot be
    // withdrawn while it is in use. The operator has to choose a time first.
    m_allowOff->setEnabled(editable && !s.settingTxTimeout && *s.txTimeoutSeconds != 0);
    m_timeoutMessage->setText(s.txTimeoutMessage.value_or(QString()));
}

}  // namespace tolvex
