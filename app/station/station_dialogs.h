#pragma once

// The dialogs the station screen waits on, behind one seam: the screen asks
// through these functions, the system's dialogs answer by default, and tests
// answer in the operator's place.

#include "transmit/broadcast_message.h"
#include "transmit/capture_window.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace tolvex {

// A file the operator chose, with its contents when they could be read.
struct PickedFile {
    QString path;
    std::optional<QByteArray> contents;
};

// Whether the text on video can also go out as a broadcast message.
enum class VideoTextData {
    none,    // not DVB over UDP
    noRoom,  // DVB over UDP, but the channel has no room beside the video
    fits,
};

// What the text-on-video dialog starts from.
struct VideoTextRequest {
    QString text;
    std::optional<QByteArray> picture;
    VideoTextData data = VideoTextData::none;
    // A message is being sent or a text is on the video: "Remove" is offered.
    bool removable = false;
};

// What the operator submitted: the text as typed and the attached picture.
struct VideoTextAnswer {
    QString text;
    std::optional<QByteArray> picture;
};

// The operator's choice in the window picker: a window, or none for
// pick-by-click.
struct WindowChoice {
    std::optional<CaptureWindow> window;
};

// What the window picker asks of the host.
struct WindowPickerOperations {
    std::function<QCoro::Task<QList<CaptureWindow>>()> list;
    std::function<QCoro::Task<QHash<std::int64_t, QImage>>(QList<CaptureWindow>)> thumbnails;
    std::function<QCoro::Task<>(std::int64_t id)> prepare;
};

// What the text-on-video dialog asks of the system when a picture is
// attached: a file to choose (none when cancelled) and the preparation of
// its bytes for broadcast, off the event loop.
struct PictureAttachActions {
    std::function<QCoro::Task<std::optional<QString>>(QWidget *parent)> choose;
    std::function<QCoro::Task<QByteArray>(QByteArray file)> prepare;
    static PictureAttachActions system();
};

struct StationDialogs {
    // Shows one received message and returns once it is closed. `openLink`
    // and `savePicture` are the dialog's buttons.
    std::function<QCoro::Task<>(QWidget *parent, BroadcastMessage message, std::function<void(QUrl)> openLink,
                                std::function<void(QByteArray)> savePicture)>
        receivedMessage;
    // None when cancelled.
    std::function<QCoro::Task<std::optional<VideoTextAnswer>>(QWidget *parent, VideoTextRequest request)> videoText;
    // None when cancelled.
    std::function<QCoro::Task<std::optional<WindowChoice>>(QWidget *parent, WindowPickerOperations operations)>
        windowPicker;
    // A path to save to, none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget *parent, QString title, QString proposedName,
                                                      QString extension)>
        saveFile;
    // Pictures for the slideshow, several at once; none when cancelled.
    std::function<QCoro::Task<std::optional<QList<PickedFile>>>(QWidget *parent)> openSlides;
    // One video file, the dialog starting in `folder` (its default when
    // empty); none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget *parent, QString folder)> openVideo;
    // The system's URL opener; false when it could not open the address.
    std::function<bool(QUrl)> openUrl;

    static StationDialogs system();
};

// Opens `dialog` with open() and waits until it is finished, without a
// nested event loop. Returns the dialog's result, or none when the dialog
// was destroyed first (its parent went). The caller still owns the dialog:
// it must not delete itself on close, or the answer could not be read.
QCoro::Task<std::optional<int>> openAndWait(QDialog *dialog);

}  // namespace tolvex
