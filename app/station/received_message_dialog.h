#pragma once

#include "transmit/broadcast_message.h"

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QUrl>

#include <functional>
#include <optional>

namespace tolvex {

// A received picture decoded for showing, or none when it cannot be. It
// came from the air: the decoder may allocate only what a picture of the
// broadcast's largest size needs, whatever its header claims.
std::optional<QImage> decodeReceivedPicture(const QByteArray &bytes);

// One received broadcast message: its text, a button for each web address
// in it, its picture, and "Save picture".
class ReceivedMessageDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialogWidth = 480;

    ReceivedMessageDialog(const BroadcastMessage &message, std::function<void(QUrl)> openLink,
                          std::function<void(QByteArray)> savePicture, QWidget *parent = nullptr);
};

}  // namespace tolvex
