#pragma once

#include "station_dialogs.h"

#include <QDialog>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace tolvex {

// The largest picture file the operator may attach; it is shrunk to at most
// 1 MiB for the broadcast.
inline constexpr qint64 attachablePictureBytes = 8'388'608;

// Reads the chosen picture and prepares it for broadcast on a worker
// thread. Throws FormatError "Could not read the chosen picture." or
// "Choose a picture smaller than 8 MiB.", or the preparation's own failure.
QCoro::Task<QByteArray> attachPicture(QString path, std::function<QCoro::Task<QByteArray>(QByteArray)> prepare);

// "Text on video": the text shown in the centre of the programme for 30 s
// and, where the channel has room, sent with an optional picture as a
// broadcast message.
class VideoTextDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialogWidth = 480;
    static constexpr int textLimit = 128;

    VideoTextDialog(VideoTextRequest request, PictureAttachActions actions, QWidget *parent = nullptr);
    ~VideoTextDialog() override;

    // What the operator submitted; none while open or after Cancel.
    const std::optional<VideoTextAnswer> &answer() const { return m_answer; }
    const std::optional<QByteArray> &picture() const { return m_picture; }
    // The notice shown inside the dialog, empty when none.
    QString notice() const;

    void submit();
    void remove();
    QCoro::Task<> choosePicture();

private:
    void showNotice(const QString &text);
    void updateAttachButton();

    VideoTextRequest m_request;
    PictureAttachActions m_actions;
    std::optional<QByteArray> m_picture;
    std::optional<VideoTextAnswer> m_answer;
    QLineEdit *m_field = nullptr;
    QLabel *m_notice = nullptr;
    QPushButton *m_attach = nullptr;
    QTimer *m_noticeTimer = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
