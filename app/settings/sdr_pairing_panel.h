#pragma once

#include "settings/sdr_pairing_panel_state.h"

#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tolvex {

// Pairs the station with one board, or drops the pairing. Made afresh for
// each board and each time the board panel starts it over; it reads the
// stored pairing and the board's pairing status as soon as it is made.
class SdrPairingPanel final : public QWidget {
    Q_OBJECT
public:
    SdrPairingPanel(const QUrl &origin, const QString &boardUuid, SecureStore &secrets, TimerSource &timers,
                    SdrPairingPanelState::OnPairingChanged onPairingChanged,
                    std::shared_ptr<PairingRequests> requests = {}, QWidget *parent = nullptr);
    ~SdrPairingPanel() override;

    SdrPairingPanelState &state() { return *m_state; }
    // Inputs other than the text fields follow this; the fields stay editable.
    void setSaving(bool saving);

private:
    void refresh();

    std::unique_ptr<SdrPairingPanelState> m_state;
    bool m_saving = false;
    QLabel *m_icon = nullptr;
    QLabel *m_stateText = nullptr;
    QProgressBar *m_spinner = nullptr;
    QToolButton *m_refresh = nullptr;
    QWidget *m_nameRow = nullptr;
    QLineEdit *m_name = nullptr;
    QWidget *m_codeRow = nullptr;
    QLineEdit *m_code = nullptr;
    QLabel *m_codeNote = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_action = nullptr;
};

}  // namespace tolvex
