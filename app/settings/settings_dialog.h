#pragma once

#include "settings/diagnostics_dialog.h"
#include "settings/diagnostics_report.h"
#include "settings/photo_upload_dialog.h"
#include "settings/settings_dialog_state.h"

#include <QDialog>
#include <QMap>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace tolvex {

class CallsignStyleSection;
class DvbBoardPanel;
class SpectrumSettingsSection;

using DiagnosticsCollector = std::function<QCoro::Task<CollectedDiagnostics>(const StationSettings &, BoardHeaders)>;

// The dialogs the settings dialog launches, with what they do outside the
// app. Empty members take the station's own.
struct SettingsDialogLaunchers {
    std::optional<PhotoUploadActions> photoUpload;
    DiagnosticsCollector collectDiagnostics;
    DiagnosticsUpload diagnosticsUpload;
};

// The station's settings dialog. It edits working copies and writes the live
// settings only through a successful save; Cancel, Escape and closing the
// window discard every edit, and none of them works while a save runs. Make
// one for each showing and show it with open(); when it has finished, its
// board client is closed and late answers change nothing.
class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(StationSettings &settings, std::function<QCoro::Task<QStringList>()> speakerNames,
                   std::function<void(double)> previewSpeakerVolume, QWidget *parent = nullptr);
    SettingsDialog(StationSettings &settings, SettingsDialogInputs inputs, SettingsDialogLaunchers launchers,
                   const Clock &clock, TimerSource &timers, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    SettingsDialogState &state() { return *m_state; }
    // The pairing requests of this dialog, which outlive it.
    std::shared_ptr<PairingRequests> pairingRequests() const { return m_state->pairingRequests; }
    DvbBoardPanel *boardPanel() const { return m_boardPanel; }
    // The widget of a text field, for focus and tests.
    QLineEdit *field(SettingsTextField which) const { return m_fields.value(which); }

    void reject() override;
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct FieldRow {
        QWidget *row;
        QLineEdit *edit;
        QLabel *error;
    };

    // The questions the board panel asks the operator, as dialogs of this one.
    SettingsDialogInputs withQuestions(SettingsDialogInputs inputs);
    void build();
    void refresh();
    QWidget *textField(SettingsTextField which, const QString &label, bool secret = false);
    QCheckBox *switchRow(QVBoxLayout *into, const QString &key, const QString &title, const QString &subtitle);
    void help();
    QCoro::Task<> uploadPhoto();
    QCoro::Task<> sendDiagnostics();
    void revealStreamKey();
    void runSave();

    TimerSource &m_timers;
    std::unique_ptr<SettingsDialogState> m_state;
    SettingsDialogLaunchers m_launchers;

    QScrollArea *m_scroll = nullptr;
    QMap<SettingsTextField, QLineEdit *> m_fields;
    QMap<SettingsTextField, FieldRow> m_fieldRows;
    QAction *m_eye = nullptr;
    QComboBox *m_radioSource = nullptr;
    DvbBoardPanel *m_boardPanel = nullptr;
    QComboBox *m_speaker = nullptr;
    QLabel *m_volumeLabel = nullptr;
    QSlider *m_volume = nullptr;
    QToolButton *m_volumeReset = nullptr;
    QWidget *m_qualityRow = nullptr;
    QComboBox *m_quality = nullptr;
    QCheckBox *m_lowLatency = nullptr;
    QCheckBox *m_cw = nullptr;
    QToolButton *m_wpmMinus = nullptr;
    QLabel *m_wpm = nullptr;
    QToolButton *m_wpmPlus = nullptr;
    QCheckBox *m_latency = nullptr;
    CallsignStyleSection *m_callsignSection = nullptr;
    SpectrumSettingsSection *m_spectrumSection = nullptr;
    QPushButton *m_help = nullptr;
    QCheckBox *m_verbose = nullptr;
    QPushButton *m_sendDiagnostics = nullptr;
    QPushButton *m_uploadPhoto = nullptr;
    QLabel *m_errorLine = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
    QList<QWidget *> m_inputs;  // disabled while saving
    QMap<QCheckBox *, QLabel *> m_switchNotes;
};

}  // namespace tolvex
