#pragma once

#include "settings/diagnostics_report.h"

#include <QDialog>

#include <QCoroTask>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace tolvex {

using DiagnosticsUpload =
    std::function<QCoro::Task<QString>(QString note, QString platform, QString report, QString version)>;

// The modal dialog that shows a collected report, takes a note and the
// operator's consent, and sends it. Open it with open(); it ends accepted
// with `supportCode()` after a sent report, rejected otherwise.
class DiagnosticsUploadDialog final : public QDialog {
    Q_OBJECT
public:
    DiagnosticsUploadDialog(CollectedDiagnostics diagnostics, DiagnosticsUpload upload, QWidget *parent = nullptr);

    // The service at its configured host.
    static DiagnosticsUpload defaultUpload(ServiceAddress service = {});

    std::optional<QString> supportCode() const { return m_supportCode; }
    bool sending() const { return m_sending; }
    QString errorText() const { return m_error.value_or(QString()); }

private:
    QCoro::Task<> send();
    void refresh();

    CollectedDiagnostics m_diagnostics;
    DiagnosticsUpload m_upload;
    bool m_showReport = false;
    bool m_sending = false;
    std::optional<QString> m_error;
    std::optional<QString> m_supportCode;

    QStackedWidget *m_pages;
    QPlainTextEdit *m_note;
    QLabel *m_noteCount;
    QPushButton *m_review;
    QPlainTextEdit *m_report;
    QCheckBox *m_consent;
    QLabel *m_errorLine;
    QPushButton *m_cancel;
    QPushButton *m_send;
    QLabel *m_code;
    QLabel *m_copied;
};

}  // namespace tolvex
