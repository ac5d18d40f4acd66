/*
 * Declares the widget side of the settings dialog's board panel: a frame whose rows are created by
 * builder helpers and kept as raw pointers for later updates. The values come from a
 * SettingsDialogState held by reference, and a DvbPanelRows carries which rows should show into
 * the receive and transmit refresh steps. Port selectors and gain sliders consist of several
 * widgets each, so small structs keep their parts together. Changes made in those two go out
 * through callbacks handed to their builders.
 */
#pragma once

#include "settings/settings_dialog_state.h"

#include <QFrame>
#include <QMap>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace tolvex {

class SdrPairingPanel;

// The settings dialog's DVB board panel: finding, connecting and driving a
// board, its pairing, and the receive and transmit parameters. Its state is
// the dialog's; the widgets are built once and follow that state in refresh().
class DvbBoardPanel final : public QFrame {
    Q_OBJECT
public:
    // Builds one of the dialog's text fields, so the dialog checks and
    // follows it like its others; returns the field's whole row.
    using FieldBuilder = std::function<QWidget *(SettingsTextField which, const QString &label)>;

    // The state and the timers are stored as references, so both must outlive the panel.
    DvbBoardPanel(SettingsDialogState &state, TimerSource &timers, FieldBuilder field, QWidget *parent = nullptr);

    void refresh();
    // Null while no pairing panel exists, so callers have to check the result.
    SdrPairingPanel *pairingPanel() const { return m_pairing; }
    // The dialog has finished: the pairing panel goes with it, and requests
    // it still has running end without it.
    void tearDown();

private:
    struct PortSelector {
        QWidget *row = nullptr;
        QToolButton *one = nullptr;
        QToolButton *two = nullptr;
    };
    // A QSlider counts in whole numbers while the gain is a double in dB, so the block keeps the
    // DvbGainSlider whose range and divisions relate the two. With -12 to 20 dB in 32 divisions,
    // one division is 1 dB.
    struct SliderBlock {
        QWidget *block = nullptr;
        QLabel *value = nullptr;
        QSlider *slider = nullptr;
        DvbGainSlider shown{};
    };

    QVBoxLayout *section(QVBoxLayout *into, const QString &title);
    // The note argument is an optional out-parameter; leave it null for a picker without a note
    // under it.
    QComboBox *picker(QVBoxLayout *into, const QString &key, const QString &label, QLabel **note = nullptr);
    PortSelector portSelector(QVBoxLayout *into, const QString &key, const QString &label, const QString &prefix,
                              std::function<void(int)> onSelect);
    QCheckBox *switchRow(QVBoxLayout *into, const QString &key, const QString &title, const QString &subtitle);
    SliderBlock gainSlider(QVBoxLayout *into, const QString &key, const QString &label,
                           std::function<void(double)> onChange);
    QLabel *warningRow(QVBoxLayout *into, const QString &key);
    void buildBoardRows(QVBoxLayout *panel);
    void buildReceiver(QVBoxLayout *panel);
    void buildTransmitter(QVBoxLayout *panel);
    // Visibility and editability arrive separately: a row can be shown and still be locked.
    void refreshReceiver(const DvbPanelRows &rows, bool editable);
    void refreshTransmitter(const DvbPanelRows &rows, bool editable);
    void refreshTimeout(bool editable);
    void refreshPairing();
    // An empty port is allowed and differs from either port number, so handle it before reading
    // the value.
    static void setPort(const PortSelector &selector, std::optional<int> port, bool enabled);
    static void setSlider(SliderBlock &block, const DvbGainSlider &shown);

    SettingsDialogState &m_state;
    TimerSource &m_timers;
    FieldBuilder m_field;
    QList<QWidget *> m_inputs;  // disabled while saving

    QLabel *m_chip = nullptr;
    QLabel *m_boardLine = nullptr;
    QWidget *m_pairingHolder = nullptr;
    SdrPairingPanel *m_pairing = nullptr;
    QString m_pairingKey;
    bool m_tornDown = false;
    QWidget *m_discoveredRow = nullptr;
    QComboBox *m_discovered = nullptr;
    QPushButton *m_discover = nullptr;
    QPushButton *m_connect = nullptr;
    QLabel *m_rxWarning = nullptr;
    QLabel *m_txWarning = nullptr;

    QComboBox *m_rxSource = nullptr;
    QLabel *m_rxNote = nullptr;
    QWidget *m_rxFrequencyRow = nullptr;
    PortSelector m_rxPort;
    QComboBox *m_rxBandwidth = nullptr;
    // SettingsDialogState::panelRows() sets the gain and port flags as opposites, so this row and
    // the port selector are not wanted together.
    QWidget *m_rxGainRow = nullptr;
    QWidget *m_rtlDeviceRow = nullptr;
    QToolButton *m_findRtl = nullptr;
    QWidget *m_rtlTcpRow = nullptr;
    QCheckBox *m_eightBit = nullptr;
    QLabel *m_credit = nullptr;

    QWidget *m_txSection = nullptr;
    QLabel *m_statusLine = nullptr;
    QToolButton *m_channels = nullptr;
    QComboBox *m_bandwidth = nullptr;
    QLabel *m_bandwidthNote = nullptr;
    QComboBox *m_modulation = nullptr;
    QLabel *m_modulationNote = nullptr;
    QComboBox *m_fec = nullptr;
    QComboBox *m_guard = nullptr;
    PortSelector m_txPort;
    QWidget *m_timeoutBox = nullptr;
    QLabel *m_timeoutMissing = nullptr;
    QWidget *m_timeoutControls = nullptr;
    QComboBox *m_timeout = nullptr;
    QLabel *m_timeoutBusy = nullptr;
    QLabel *m_timeoutNote = nullptr;
    QCheckBox *m_allowOff = nullptr;
    QLabel *m_timeoutMessage = nullptr;
    QLabel *m_capacity = nullptr;
    QComboBox *m_profile = nullptr;
    QCheckBox *m_hevc = nullptr;
    QCheckBox *m_lowLatency = nullptr;
    QCheckBox *m_udp = nullptr;
    QCheckBox *m_summary = nullptr;
    QLabel *m_latency = nullptr;
    SliderBlock m_attenuation;
    SliderBlock m_iqGain;
    QCheckBox *m_inhibit = nullptr;
    QLabel *m_inhibitNote = nullptr;
    QPushButton *m_stop = nullptr;
    // switchRow() returns just the check box, so this map is the way from a box to its label.
    QMap<QCheckBox *, QLabel *> m_switchNotes;
};

}  // namespace tolvex
