/*
 * A chosen picture is turned into a JPEG for broadcasting, and received bytes are judged as valid
 * or not. Fixture helpers build the pictures; withPngSize puts another width and height into the
 * header of a tiny PNG, so limits can be probed without large images. Refusals are compared by
 * their full sentence through failureOf, and sizes are read back from the JPEG itself. What
 * prepareBroadcastPicture returns must also pass validBroadcastPicture, which ties both halves
 * together.
 */
#include "foundation/errors.h"
#include "picture_fixtures.h"
#include "transmit/broadcast_picture.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// An empty string means that the file was accepted. An exception other than FormatError is not
// caught here and passes on to the caller.
QString failureOf(const QByteArray &file)
{
    try {
        prepareBroadcastPicture(file);
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

// The size comes from the header without decoding the pixels. Data without a readable header gives
// an invalid size, which equals none of the expected ones.
QSize jpegSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    return reader.size();
}

}  // namespace

class TestBroadcastPicture : public QObject {
    Q_OBJECT

private slots:
    // The other side follows in proportion: 4000 x 3000 times 0.48 is 1920 x 1440. Pictures within
    // the limit are not enlarged.
    void scalesTheLongerSideTo1920_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("size");
        QTest::newRow("landscape PNG") << pngPicture(4000, 3000) << QSize(1920, 1440);
        QTest::newRow("portrait PNG") << pngPicture(3000, 4000) << QSize(1440, 1920);
        QTest::newRow("small JPEG keeps its size") << jpegPicture(1000, 800) << QSize(1000, 800);
        QTest::newRow("square at the limit") << pngPicture(1920, 1920) << QSize(1920, 1920);
    }

    void scalesTheLongerSideTo1920()
    {
        QFETCH(QByteArray, file);
        QFETCH(QSize, size);
        const QByteArray jpeg = prepareBroadcastPicture(file);
        // FF D8 is the start marker of a JPEG, so PNG input must come out as JPEG too.
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        QVERIFY(jpeg.size() <= 1'048'576);
        QCOMPARE(jpegSize(jpeg), size);
        QVERIFY(validBroadcastPicture(jpeg));
    }

    void lowersTheQualityUntilItFits()
    {
        // This noise is over 1 MiB at quality 90 and about half of it at 35.
        const QByteArray noise = noisePng(1080, 1080);
        // Both sides are below 1920, so no scaling is due and the bytes can be saved by quality
        // alone.
        const QByteArray jpeg = prepareBroadcastPicture(noise);
        QVERIFY(jpeg.size() <= 1'048'576);
        QVERIFY(jpeg.size() > 300'000);  // a lower quality, not a smaller picture
        QCOMPARE(jpegSize(jpeg), QSize(1080, 1080));
    }

    void refusesWhatItCannotUse_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("sentence");
        const QString still = QStringLiteral("Choose a still JPEG or PNG under 16 megapixels.");
        // One byte over the limit. The bytes are no picture either, so the sentence also shows
        // that the file size is judged before the content.
        QTest::newRow("over 8 MiB") << QByteArray(8 * 1024 * 1024 + 1, '\0') << "Choose a picture smaller than 8 MiB.";
        QTest::newRow("not a picture") << QByteArray("plain text, not a picture") << still;
        QTest::newRow("animated GIF") << animatedGif() << still;
        QTest::newRow("animated PNG") << animatedPng() << still;
        // 4001 x 4000 is 16,004,000 pixels. The data behind the header would not decode, so this
        // sentence shows that the limit is applied first.
        QTest::newRow("over 16 megapixels") << withPngSize(pngPicture(8, 8), 4001, 4000) << still;
        // 400 x 300 is within the limits, so the file passes the header checks and fails at
        // decoding.
        QTest::newRow("header without its image") << withPngSize(pngPicture(8, 8), 400, 300)
                                                  << "Could not decode the picture.";
        // No scaling applies at 1920 x 1920 either, so only the quality can shrink this noise, and
        // that is not enough.
        QTest::newRow("noise that no quality fits") << noisePng(1920, 1920)
                                                    << "Picture cannot fit in the 1 MiB data limit. Choose a simpler picture.";
    }

    void refusesWhatItCannotUse()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, sentence);
        QCOMPARE(failureOf(file), sentence);
    }

    // 16,000,000 pixels are still allowed. The decoding error is the proof: the picture got past
    // the megapixel check and failed later on its 8 x 8 data.
    void acceptsSixteenMegapixelsExactly()
    {
        QCOMPARE(failureOf(withPngSize(pngPicture(8, 8), 4000, 4000)), QStringLiteral("Could not decode the picture."));
    }

    void judgesReceivedPictures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("PNG") << pngPicture(64, 48) << true;
        QTest::newRow("JPEG") << jpegPicture(64, 48) << true;
        // This counts as valid with only 8 x 8 pixels behind the header, so received pictures are
        // judged without decoding them.
        QTest::newRow("PNG 1920 x 1920") << withPngSize(pngPicture(8, 8), 1920, 1920) << true;
        QTest::newRow("PNG 1921 x 10") << withPngSize(pngPicture(8, 8), 1921, 10) << false;
        QTest::newRow("PNG 10 x 1921") << withPngSize(pngPicture(8, 8), 10, 1921) << false;
        QTest::newRow("GIF") << animatedGif() << false;
        QTest::newRow("animated PNG") << animatedPng() << false;
        // One byte short of the eight-byte PNG signature.
        QTest::newRow("7 bytes") << QByteArray("\x89PNG\r\n\x1a", 7) << false;
        QTest::newRow("PNG signature, no header") << QByteArray("\x89PNG\r\n\x1a\n garbage") << false;
        QTest::newRow("JPEG marker, no header") << QByteArray("\xFF\xD8 garbage bytes") << false;
        QTest::newRow("over 1 MiB") << pngPicture(64, 48) + QByteArray(1'048'576, '\0') << false;
    }

    void judgesReceivedPictures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(validBroadcastPicture(bytes), valid);
    }

    void animatedFixturesAreReadablePictures()
    {
        // So the refusals above come from the frame count, not from broken files.
        QBuffer gif;
        gif.setData(animatedGif());
        gif.open(QIODevice::ReadOnly);
        QImageReader gifReader(&gif);
        // The two frames are what sets this file apart from a still picture.
        QCOMPARE(gifReader.imageCount(), 2);
        QVERIFY(!gifReader.read().isNull());
        QBuffer png;
        png.setData(animatedPng());
        png.open(QIODevice::ReadOnly);
        QCOMPARE(QImageReader(&png).read().size(), QSize(16, 16));
    }

    void namesTheSavedPicture()
    {
        QCOMPARE(broadcastPictureExtension(pngPicture(4, 4)), QStringLiteral("png"));
        QCOMPARE(broadcastPictureExtension(jpegPicture(4, 4)), QStringLiteral("jpg"));
        // Three bytes are too short for a PNG signature, and what is not recognised as PNG is
        // named jpg.
        QCOMPARE(broadcastPictureExtension("\x89PN"), QStringLiteral("jpg"));
    }
};

QTEST_GUILESS_MAIN(TestBroadcastPicture)
#include "tst_broadcast_picture.moc"
