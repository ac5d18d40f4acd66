#pragma once

#include <QByteArray>
#include <QString>

namespace tolvex {

// The picture file the operator chose, as a JPEG of at most 1 MiB whose longer
// side is at most 1,920 pixels. Heavy: run it on a background worker. Throws
// FormatError with the sentence for the operator.
QByteArray prepareBroadcastPicture(const QByteArray &file);

// Whether received picture bytes are a single still PNG or JPEG of 8 bytes to
// 1 MiB with each side from 1 to 1,920 pixels. Reads the header only.
bool validBroadcastPicture(const QByteArray &bytes);

// "png" for bytes with the PNG signature, else "jpg": the extension a saved
// received picture gets.
QString broadcastPictureExtension(const QByteArray &bytes);

}  // namespace tolvex
