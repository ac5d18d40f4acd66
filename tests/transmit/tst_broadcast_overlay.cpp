/*
 * Overlays are rendered from an OverlayContent, the returned PNG is decoded to ARGB32, and the
 * result is judged by single pixels or by the bounding box of what was painted. Slideshow images
 * go through normalizeSlideshowImage and are judged by their decoded size or by the error. The
 * last two tests drive OverlayUpdates with coroutine lambdas that wait on a Completion, so the
 * test decides when a render ends and can count renders, sends and failures before and after. Some
 * tests also save their picture under SCREENSHOT_DIR, which no check reads back.
 */
#include "foundation/completion.h"
#include "foundation/errors.h"
#include "task_outcome.h"
#include "transmit/broadcast_overlay.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// The tests compare whole 32-bit pixel values and read alpha, so the format is pinned to ARGB32.
// Bytes that cannot be decoded give a null image with an empty size.
QImage decode(const QByteArray &png)
{
    QImage image = QImage::fromData(png, "PNG");
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The smallest rectangle of pixels that are not fully transparent, leaving
// out the marker pixel at the origin.
QRect paintedArea(const QImage &image)
{
    // A default QRect is null, and uniting it with another gives the other one, so the first
    // painted pixel sets the area. An image with nothing painted returns an empty rectangle.
    QRect area;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((x || y) && qAlpha(image.pixel(x, y)) != 0)
                area |= QRect(x, y, 1, 1);
    return area;
}

QByteArray pngOf(const QImage &image, const char *format = "PNG")
{
    QByteArray bytes;
    // The buffer writes straight into bytes, so nothing has to be copied out of it before the
    // return.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// mkpath also succeeds when the folder exists, so a test can call this without preparing anything.
// A later run replaces the picture of the same name.
void saveScreenshot(const QImage &image, const QString &name)
{
    const QString folder = QStringLiteral(SCREENSHOT_DIR);
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace

// Qt Test runs a slot once for each row of the _data slot that shares its name. QFETCH finds a
// column by its name and needs the type it was added with.
class TestBroadcastOverlay : public QObject {
    Q_OBJECT

private slots:
    void cameraOffIsOpaque_data()
    {
        QTest::addColumn<bool>("hidePip");
        QTest::newRow("pip shown") << false;
        QTest::newRow("pip hidden") << true;
    }
    void cameraOffIsOpaque()
    {
        QFETCH(bool, hidePip);
        OverlayContent content;
        content.callsign = QStringLiteral("N0CALL");
        content.camera = false;
        content.hidePip = hidePip;
        content.message = QStringLiteral("Testing, one two");
        const QImage image = decode(renderBroadcastOverlay(content));
        QCOMPARE(image.size(), QSize(1280, 720));
        // The origin pixel alone depends on hidePip: it is opaque like the rest of the picture
        // when the pip is shown, and has alpha 0 when it is hidden.
        QCOMPARE(qAlpha(image.pixel(0, 0)), hidePip ? 0 : 255);
        // These points lie away from the text. The pixel at (1, 0) shows that the marker does not
        // spread beyond the origin. pixel() returns 0xAARRGGBB, so the value is opaque black.
        for (const QPoint p : {QPoint(1279, 719), QPoint(1, 0), QPoint(640, 5), QPoint(5, 700)})
            QCOMPARE(image.pixel(p), 0xFF000000u);
        // Centred: the callsign's painted pixels straddle the middle column.
        bool bright = false;
        // Column 640 may fall into a gap between two letters, so column 600 is tried as well. The
        // ground is black, so a red value above 200 can only come from text, and one such pixel is
        // enough.
        for (int y = 0; y < 720 && !bright; ++y)
            bright = qRed(image.pixel(640, y)) > 200 || qRed(image.pixel(600, y)) > 200;
        QVERIFY(bright);
        if (!hidePip)
            saveScreenshot(image, QStringLiteral("broadcast_overlay_camera_off"));
    }

    // Alpha 1 is expected only when cameraPip is set and hidePip is not. So hidePip wins over
    // cameraPip, and without a pip the origin stays fully transparent.
    void originMarker_data()
    {
        QTest::addColumn<bool>("cameraPip");
        QTest::addColumn<bool>("hidePip");
        QTest::addColumn<int>("alpha");
        QTest::newRow("no pip") << false << false << 0;
        QTest::newRow("pip") << true << false << 1;
        QTest::newRow("pip hidden") << true << true << 0;
    }
    void originMarker()
    {
        QFETCH(bool, cameraPip);
        QFETCH(bool, hidePip);
        QFETCH(int, alpha);
        OverlayContent content;
        content.callsign = QStringLiteral("N0CALL");
        content.cameraPip = cameraPip;
        content.hidePip = hidePip;
        const QImage image = decode(renderBroadcastOverlay(content));
        QCOMPARE(qAlpha(image.pixel(0, 0)), alpha);
    }

    // With the camera on, only the callsign is painted, inside its corner's
    // 32-pixel margin (its shadow may reach a few pixels beyond the text).
    void callsignInItsCorner_data()
    {
        // The enum values travel as int, which needs no metatype declaration; the test casts them
        // back.
        QTest::addColumn<int>("corner");
        QTest::addColumn<int>("size");
        // The rows are the product of both lists, so a corner or size added to the lists is tested
        // without a change here.
        for (const CallsignCorner corner : kCallsignCorners)
            for (const CallsignSize size : kCallsignSizes)
                QTest::newRow(QString(valueName(corner) + QLatin1Char('/') + valueName(size)).toUtf8())
                    << int(corner) << int(size);
    }
    void callsignInItsCorner()
    {
        QFETCH(int, corner);
        QFETCH(int, size);
        OverlayContent content;
        content.callsign = QStringLiteral("N0CALL/P");
        content.style = CallsignStyle{CallsignCorner(corner), CallsignSize(size), CallsignColor::white};
        const QImage image = decode(renderBroadcastOverlay(content));
        const QRect painted = paintedArea(image);
        QVERIFY(!painted.isEmpty());
        // The expected rectangle comes from overlayTextSize and callsignOffset. The margin
        // rectangle further down uses fixed numbers instead, so an offset that is wrong in the
        // helper and in the picture alike is still caught there.
        const QSizeF text = overlayTextSize(content.callsign, fontSize(CallsignSize(size)));
        const QRectF expected(callsignOffset(CallsignCorner(corner), text), text);
        const int shadow = 8;
        QVERIFY2(expected.adjusted(-shadow, -shadow, shadow, shadow).contains(painted),
                 qPrintable(QStringLiteral("painted %1,%2 %3x%4").arg(painted.x()).arg(painted.y())
                                .arg(painted.width()).arg(painted.height())));
        // The frame less 32 pixels on each side is 1216 x 656 at (32, 32). With the shadow
        // allowance of 8 it becomes 1232 x 672 at (24, 24).
        const QRect margin(32 - shadow, 32 - shadow, 1280 - 64 + 2 * shadow, 720 - 64 + 2 * shadow);
        QVERIFY(margin.contains(painted));
        const bool right = CallsignCorner(corner) == CallsignCorner::topRight
            || CallsignCorner(corner) == CallsignCorner::bottomRight;
        const bool bottom = CallsignCorner(corner) == CallsignCorner::bottomLeft
            || CallsignCorner(corner) == CallsignCorner::bottomRight;
        // The centre of the painted box decides the half, so a wide callsign may reach across the
        // middle and still count for its own side.
        QCOMPARE(painted.center().x() > 640, right);
        QCOMPARE(painted.center().y() > 360, bottom);
        if (corner == int(CallsignCorner::bottomLeft) && size == int(CallsignSize::medium))
            saveScreenshot(image, QStringLiteral("broadcast_overlay_callsign"));
    }

    // Each row expects the cwText colour to differ from the style colour, so callsign pixels in
    // the style colour are not counted by mistake.
    void cwColour_data()
    {
        QTest::addColumn<int>("styleColor");
        QTest::addColumn<uint>("drawn");
        QTest::newRow("white style: yellow") << int(CallsignColor::white) << 0xFFFFEB3Bu;
        QTest::newRow("yellow style: white") << int(CallsignColor::yellow) << 0xFFFFFFFFu;
    }
    void cwColour()
    {
        QFETCH(int, styleColor);
        QFETCH(uint, drawn);
        OverlayContent content;
        content.callsign = QStringLiteral("N0CALL");
        content.cwText = QStringLiteral("NNNN");
        content.style = CallsignStyle{CallsignCorner::bottomLeft, CallsignSize::extraLarge, CallsignColor(styleColor)};
        const QImage image = decode(renderBroadcastOverlay(content));
        int exact = 0;
        // Only exact matches count, because blended edge pixels have other values. More than 50 of
        // them means solid strokes in the left half of the frame.
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 640; ++x)
                exact += image.pixel(x, y) == drawn;
        QVERIFY(exact > 50);
    }

    // 5000 letters without a space offer no place to break a line. The render must still return a
    // frame of the usual size that is not empty.
    void longMessageShrinks()
    {
        OverlayContent content;
        content.callsign = QStringLiteral("N0CALL");
        content.message = QString(5000, QLatin1Char('W'));
        const QImage image = decode(renderBroadcastOverlay(content));
        QCOMPARE(image.size(), QSize(1280, 720));
        QVERIFY(!paintedArea(image).isEmpty());
    }

    void latencyPlacement_data()
    {
        QTest::addColumn<int>("corner");
        QTest::addColumn<bool>("below");
        QTest::newRow("topLeft") << int(CallsignCorner::topLeft) << true;
        QTest::newRow("topRight") << int(CallsignCorner::topRight) << false;
    }
    void latencyPlacement()
    {
        QFETCH(int, corner);
        QFETCH(bool, below);
        OverlayContent content;
        content.callsign = QStringLiteral("N0CALL");
        content.latency = QStringLiteral("1.2 s");
        content.style = CallsignStyle{CallsignCorner(corner), CallsignSize::medium, CallsignColor::white};
        const QImage image = decode(renderBroadcastOverlay(content));
        // The size 36.0 has to agree with the medium style set above, because the rows to scan are
        // derived from this height.
        const QSizeF callsign = overlayTextSize(content.callsign, 36.0);
        // The latency text's rows just below where the callsign ends.
        const int from = int(callsign.height()) + 32 + 8 + 4;
        bool painted = false;
        // A callsign 42 pixels high gives from = 86, so rows 86 to 101 are scanned in columns 20
        // to 119. That area is at the left edge, so it must stay empty when the callsign is at the
        // top right. Alpha above 128 keeps a faint shadow from passing as text.
        for (int y = from; y < from + 16 && !painted; ++y)
            for (int x = 20; x < 120 && !painted; ++x)
                painted = qAlpha(image.pixel(x, y)) > 128;
        QCOMPARE(painted, below);
        if (below)
            saveScreenshot(image, QStringLiteral("broadcast_overlay_latency"));
    }

    void normalizeAppliesOrientation()
    {
        // A JPEG whose EXIF says "rotate 90": 40 x 20 stored, 20 x 40 shown.
        QImage stored(40, 20, QImage::Format_RGB32);
        stored.fill(Qt::red);
        QByteArray jpeg;
        {
            // The inner scope destroys the writer and the buffer before jpeg is read.
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "jpeg");
            // The rotation is stored as metadata and the pixels stay 40 x 20, so only a reader
            // that applies it gets the sides swapped.
            writer.setTransformation(QImageIOHandler::TransformationRotate90);
            QVERIFY(writer.write(stored));
        }
        auto outcome = finish(normalizeSlideshowImage(jpeg));
        QVERIFY(outcome->value);
        const QImage normalised = QImage::fromData(*outcome->value, "PNG");
        QCOMPARE(normalised.size(), QSize(20, 40));
    }

    void normalizeRefuses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not a picture") << QByteArray("plain text");
        // 64 million pixels at one bit each take about 8 MB in memory, and the even fill
        // compresses to a small PNG. So it is the pixel count that is put to the test, not the
        // size of the file.
        QImage huge(8000, 8000, QImage::Format_Mono);
        huge.fill(0);
        QTest::newRow("beyond the pixel limit") << pngOf(huge);
    }
    void normalizeRefuses()
    {
        QFETCH(QByteArray, bytes);
        auto outcome = finish(normalizeSlideshowImage(bytes));
        // Bytes that are no picture and a picture with too many pixels end in the same FormatError
        // sentence.
        QCOMPARE(outcome->failure<FormatError>()->message(), QStringLiteral("Could not decode slideshow image."));
    }

    // Four calls to update must lead to two renders: the running one, and a single follow-up that
    // stands for the three calls made meanwhile.
    void coalescedUpdates()
    {
        int renders = 0;
        int sent = 0;
        auto gate = std::make_shared<Completion>();
        OverlayUpdates updates(
            [&]() -> QCoro::Task<QByteArray> {
                ++renders;
                // The render keeps its own copy of the pointer, so swapping gate leaves it waiting
                // on the old Completion and keeps that object alive.
                const auto waitOn = gate;
                co_await *waitOn;
                co_return QByteArray("png");
            },
            [&](QByteArray) -> QCoro::Task<> {
                ++sent;
                co_return;
            },
            [] { return true; }, []() -> QCoro::Task<> { co_return; });
        launch(updates.update());
        QCOMPARE(renders, 1);
        for (int i = 0; i < 3; ++i)
            launch(updates.update());
        QCOMPARE(renders, 1);
        // The new gate must be in place before the old one is finished. finish resumes the render
        // at once and the follow-up starts inside that call; with the finished gate still in place
        // it would run through without waiting.
        const auto first = std::exchange(gate, std::make_shared<Completion>());
        first->finish();
        QCOMPARE(renders, 2);
        gate->finish();
        QCOMPARE(renders, 2);
        // The first result is sent too, so a newer request does not discard a render that is
        // already running.
        QCOMPARE(sent, 2);
        QVERIFY(!updates.isRunning());
    }

    void invalidatedRenderIsDropped()
    {
        int sent = 0;
        int failures = 0;
        Completion gate;
        bool renderFails = false;
        OverlayUpdates updates(
            [&]() -> QCoro::Task<QByteArray> {
                co_await gate;
                if (renderFails)
                    throw StateError(QStringLiteral("Could not render broadcast overlay."));
                co_return QByteArray("png");
            },
            [&](QByteArray) -> QCoro::Task<> {
                ++sent;
                co_return;
            },
            [] { return true; },
            [&]() -> QCoro::Task<> {
                ++failures;
                co_return;
            });
        launch(updates.update());
        updates.invalidate();
        // The render reads this flag after its wait, so it must be set before the gate opens. The
        // invalidated render then throws, and its failure has to be dropped just as its picture
        // would be.
        renderFails = true;
        gate.finish();
        QCOMPARE(sent, 0);
        QCOMPARE(failures, 0);
        // An update started after the invalidation counts again. It passes the finished gate
        // without waiting, throws, and reaches the failure handler once.
        launch(updates.update());
        QCOMPARE(failures, 1);
    }
};

// Painting text needs Qt's font system, which requires a GUI application, so the guiless main
// would not do here.
QTEST_MAIN(TestBroadcastOverlay)
#include "tst_broadcast_overlay.moc"
