#pragma once

#include <QByteArray>

namespace tolvex::testing {

// Small pictures made on the spot for picture and broadcast-data tests.
QByteArray pngPicture(int width, int height);
QByteArray jpegPicture(int width, int height, int quality = 90);
// Random black and white pixels: small as PNG, large as JPEG.
QByteArray noisePng(int width, int height);
// A two-frame GIF and a PNG whose animation control chunk announces two frames.
QByteArray animatedGif();
QByteArray animatedPng();
// The PNG with other dimensions in its header; the image data stays as it was.
QByteArray withPngSize(const QByteArray &png, int width, int height);

}  // namespace tolvex::testing
