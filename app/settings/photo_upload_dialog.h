#pragma once

#include "settings/photo_upload.h"

#include <QDialog>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tolvex {

enum class PhotoUploadDialogResult { openStreamKey, uploaded };

// Everything the dialog does outside itself, so a caller or a test can
// replace each effect.
struct PhotoUploadActions {
    std::function<QCoro::Task<PhotoUploadSuccess>(std::shared_ptr<PhotoUploadCancellation>, PhotoUploadForm,
                                                  std::function<void(double)>)>
        upload;
    std::function<QCoro::Task<bool>()> hasStreamKey;
    // The chosen file's bytes, or none when the choice was cancelled.
    std::function<QCoro::Task<std::optional<QByteArray>>(QWidget *parent)> pick;
    std::function<QCoro::Task<PhotoUploadImage>(QByteArray)> prepare;
    std::function<void(const QUrl &)> open;
    QUrl gallery;

    // The station's own: the secure store's key, the system's file dialog
    // and URL opener, the service at its configured host.
    static PhotoUploadActions defaults(SecureStore &secrets, TimerSource &timers, ServiceAddress service = {});
};

// What the form shows for a state, apart from the widgets.
struct PhotoUploadView {
    bool showNotice = false;
    bool pickEnabled = true;
    QString pickText;
    bool fieldsEnabled = true;
    bool sendEnabled = false;
    QString sendText;
    QString cancelText;
    bool showProgress = false;
    QString sizeText;
    QString callsignError;
};

struct PhotoUploadState {
    QString callsign;
    std::optional<bool> hasKey;
    bool consent = false;
    bool picking = false;
    std::optional<PhotoUploadImage> image;
    bool uploading = false;
};

PhotoUploadView photoUploadView(const PhotoUploadState &state);

// The modal dialog that chooses, checks and uploads one photo. Open it with
// open(); it ends with done(0) for Close, or with the result's code
// (`resultCode`) for the stream key request and after a finished upload.
class PhotoUploadDialog final : public QDialog {
    Q_OBJECT
public:
    PhotoUploadDialog(const QString &callsign, PhotoUploadActions actions, QWidget *parent = nullptr);
    ~PhotoUploadDialog() override;

    static int resultCode(PhotoUploadDialogResult result) { return 10 + static_cast<int>(result); }
    std::optional<PhotoUploadDialogResult> outcome() const { return m_outcome; }
    PhotoUploadState state() const;
    double progress() const { return m_progress; }

private:
    QCoro::Task<> askForKey();
    QCoro::Task<> pickPhoto();
    QCoro::Task<> send();
    void cancelUpload();
    void refresh();
    void showPreview();
    void finishWith(PhotoUploadDialogResult result);

    PhotoUploadActions m_actions;
    std::optional<bool> m_hasKey;
    bool m_picking = false;
    std::optional<PhotoUploadImage> m_image;
    std::shared_ptr<PhotoUploadCancellation> m_cancellation;
    double m_progress = 0.0;
    std::optional<QString> m_error;
    std::optional<PhotoUploadSuccess> m_success;
    std::optional<PhotoUploadDialogResult> m_outcome;

    QStackedWidget *m_pages;
    QWidget *m_notice;
    QStackedWidget *m_square;
    QLabel *m_preview;
    QPushButton *m_pick;
    QLabel *m_size;
    QLineEdit *m_callsign;
    QLabel *m_callsignError;
    QPlainTextEdit *m_caption;
    QLabel *m_captionCount;
    QCheckBox *m_consent;
    QProgressBar *m_progressBar;
    QLabel *m_errorLine;
    QPushButton *m_cancel;
    QPushButton *m_send;
};

}  // namespace tolvex
