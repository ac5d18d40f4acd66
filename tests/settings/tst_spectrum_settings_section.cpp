/*
 * Checks the spectrum preview against the host's own drawing, first as rectangles and then pixel
 * by pixel, and drives the spectrum and callsign sections through their child widgets. A section
 * edits a settings object that belongs to the test in place and reports through a callback. The
 * test therefore finds a control by its object name, operates it, and reads the result from its
 * own object. After changing that object directly, it calls refresh() to bring the widgets up to
 * date.
 */
#include <settings/callsign_style_section.h>
#include <settings/spectrum_settings_section.h>

#include <spectrum.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

using namespace tolvex;

// Lets a test data column hold the settings in a QVariant. The macro belongs at global scope, with
// the type's full name.
Q_DECLARE_METATYPE(tolvex::SpectrumSettings)

namespace {

// Default settings with the bars switched on, then adjusted by the row's function. Without an
// argument the std::function is empty and is skipped, since calling it would throw.
SpectrumSettings on(std::function<void(SpectrumSettings &)> change = {})
{
    SpectrumSettings s;
    s.enabled = true;
    if (change)
        change(s);
    return s;
}

// The host's drawing of the sample levels, on the programme: its bars laid
// out by its own code, clipped to its picture and placed at (x, y).
QImage hostProgramme(const QVariantMap &config)
{
    // The size and format must equal those of the image painted in the test, as the two are
    // compared whole.
    QImage programme(1280, 720, QImage::Format_ARGB32_Premultiplied);
    programme.fill(Qt::transparent);
    const std::optional<SpectrumConfig> host = SpectrumConfig::fromMap(config);
    if (!host)
        return programme;
    // One level for each bar, using the bar count the host accepted and not the one in the row.
    const std::vector<float> levels = spectrumSampleLevels(int(host->bars));
    QImage picture(int(host->width), int(host->height), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    const quint32 c = host->color;
    // Splits the ARGB value: 0x80FF9100 gives red 255, green 145, blue 0 and alpha 128. The shift
    // binds tighter than the mask.
    const QColor fill(int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255), int(c >> 24 & 255));
    {
        // The inner block ends this painter before the picture is drawn onto the programme.
        QPainter painter(&picture);
        // Source mode replaces pixels, so a translucent colour would not build up where rectangles
        // overlap.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect &bar : SpectrumTap::barRects(*host, levels)) {
            const QRect clipped = bar.intersected(picture.rect());
            if (!clipped.isEmpty())
                painter.fillRect(clipped, fill);
        }
    }
    QPainter painter(&programme);
    painter.drawImage(QPoint(int(host->x), int(host->y)), picture);
    return programme;
}

// The host's bars in programme coordinates: a bar at (12, 40) in a block at (100, 500) lands at
// (112, 540). Parts outside the block are cut and empty results dropped. The config is
// dereferenced unchecked, so the caller must first make sure that fromMap accepts it.
std::vector<QRect> hostRects(const QVariantMap &config)
{
    const std::optional<SpectrumConfig> host = SpectrumConfig::fromMap(config);
    std::vector<QRect> rects;
    const QRect block(int(host->x), int(host->y), int(host->width), int(host->height));
    for (const QRect &bar : SpectrumTap::barRects(*host, spectrumSampleLevels(int(host->bars)))) {
        const QRect placed = bar.translated(block.topLeft()).intersected(block);
        if (!placed.isEmpty())
            rects.push_back(placed);
    }
    return rects;
}

// Finds a child at any depth. A wrong name or type ends the whole run with the name in the
// message, so callers can use the pointer at once.
template <typename T>
T *child(QWidget &parent, const char *name)
{
    T *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

}  // namespace

// The spectrum section, its preview against the host's own drawing, and the
// callsign section.
class TestSpectrumSettingsSection : public QObject {
    Q_OBJECT

private slots:
    void previewPaintsWhatTheHostDraws_data()
    {
        QTest::addColumn<SpectrumSettings>("settings");
        QTest::newRow("defaults") << on();
        QTest::newRow("solid") << on([](auto &s) { s.segmented = false; });
        // The odd height of 121 cannot be split into two equal halves, so both sides must round
        // the same way.
        QTest::newRow("solid mirrored") << on([](auto &s) {
            s.segmented = false;
            s.mirror = true;
            s.height = 121;
        });
        QTest::newRow("segmented mirrored") << on([](auto &s) {
            s.mirror = true;
            s.height = 200;
            s.segmentHeight = 7;
            s.segmentGap = 3;
        });
        QTest::newRow("bottom right, no offset") << on([](auto &s) {
            s.corner = SpectrumCorner::bottomRight;
            s.offsetX = 0;
            s.offsetY = 0;
        });
        // Offsets as large as the picture itself; the test still requires some rectangles to be
        // left.
        QTest::newRow("offsets beyond the picture") << on([](auto &s) {
            s.corner = SpectrumCorner::bottomLeft;
            s.offsetX = 1280;
            s.offsetY = 720;
            s.height = 360;
        });
        // 64 bars of 40 px with 63 gaps of 20 px come to 3820 px, about three times the picture's
        // width.
        QTest::newRow("wider than the picture") << on([](auto &s) {
            s.bars = 64;
            s.barWidth = 40;
            s.barGap = 20;
            s.corner = SpectrumCorner::topRight;
        });
        // The values must be brought into range before the host sees them, as it has to accept the
        // config. The colour's alpha of 0x80 also tests translucent painting.
        QTest::newRow("fields out of range") << on([](auto &s) {
            s.bars = 500;
            s.height = 9000;
            s.segmentHeight = -3;
            s.color = 0x80FF9100;
        });
    }
    void previewPaintsWhatTheHostDraws()
    {
        QFETCH(SpectrumSettings, settings);
        const QVariantMap config = spectrumNativeConfig(settings);
        QVERIFY(SpectrumConfig::fromMap(config));
        const std::vector<QRect> preview = spectrumPreviewRects(config);
        QVERIFY(!preview.empty());
        // The order counts too, as the vectors are compared element by element.
        QCOMPARE(preview, hostRects(config));

        QImage painted(1280, 720, QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        {
            QPainter painter(&painted);
            SpectrumPainter(settings).paint(painter, QSizeF(1280, 720));
        }
        // The rectangles say nothing of colour or opacity, so the painted pixels are compared as
        // well.
        QVERIFY(painted == hostProgramme(config));
    }

    void hzText_data()
    {
        QTest::addColumn<int>("hz");
        QTest::addColumn<QString>("text");
        QTest::newRow("50") << 50 << "50 Hz";
        QTest::newRow("999") << 999 << "999 Hz";
        QTest::newRow("1000") << 1000 << "1.0 kHz";
        QTest::newRow("8000") << 8000 << "8.0 kHz";
        // Below 10000 Hz one decimal is kept, so 9.999 rounds to "10.0 kHz", while 12000 Hz is
        // shown without decimals.
        QTest::newRow("9999") << 9999 << "10.0 kHz";
        QTest::newRow("12000") << 12000 << "12 kHz";
    }
    void hzText()
    {
        QFETCH(int, hz);
        QFETCH(QString, text);
        // The qualification is needed: inside the class, plain hzText names this test slot.
        QCOMPARE(tolvex::hzText(hz), text);
    }

    void previewRepaintsOnlyForAnotherDrawing()
    {
        SpectrumPreview preview;
        SpectrumSettings s = on();
        preview.setSettings(s);
        // Taken as the base, whatever the first call added to the count.
        const int first = preview.repaints();
        preview.setSettings(s);
        s.offsetX = 5000;  // normalized: the same as 1280
        preview.setSettings(s);
        const int afterMove = preview.repaints();
        QCOMPARE(afterMove, first + 1);
        // Also comes down to 1280, so the drawing is the same as for 5000 and needs no repaint.
        s.offsetX = 9000;
        preview.setSettings(s);
        QCOMPARE(preview.repaints(), afterMove);
    }

    void enabledMatrix_data()
    {
        QTest::addColumn<bool>("sectionEnabled");
        QTest::addColumn<bool>("bars");
        QTest::addColumn<bool>("segmented");
        // segmented is true here, to show that the segment sliders still stay disabled while the
        // bars are off.
        QTest::newRow("bars off") << true << false << true;
        QTest::newRow("bars on, solid") << true << true << false;
        QTest::newRow("bars on, segmented") << true << true << true;
        QTest::newRow("saving") << false << true << true;
    }
    void enabledMatrix()
    {
        QFETCH(bool, sectionEnabled);
        QFETCH(bool, bars);
        QFETCH(bool, segmented);
        SpectrumSettings s;
        s.enabled = bars;
        s.segmented = segmented;
        SpectrumSettingsSection section(s, {});
        section.refresh(sectionEnabled);
        // The switch and the reset button do not depend on the bars; otherwise bars that are off
        // could not be switched on again.
        QCOMPARE(child<QCheckBox>(section, "spectrum-enabled")->isEnabled(), sectionEnabled);
        QCOMPARE(child<QPushButton>(section, "spectrum-reset")->isEnabled(), sectionEnabled);
        const bool barControls = sectionEnabled && bars;
        for (const char *name : {"spectrum-corner", "spectrum-offset-x", "spectrum-bars", "spectrum-height",
                                 "spectrum-solid", "spectrum-mirror", "spectrum-swatch-red", "spectrum-opacity",
                                 "spectrum-min-hz", "spectrum-linear", "spectrum-sensitivity", "spectrum-smoothing"})
            QVERIFY2(section.findChild<QWidget *>(QString::fromLatin1(name))->isEnabled() == barControls, name);
        // These two need the segmented style on top of what the other bar controls need.
        for (const char *name : {"spectrum-segment-height", "spectrum-segment-gap"})
            QVERIFY2(child<QSlider>(section, name)->isEnabled() == (barControls && segmented), name);
    }

    void editsTheWorkingCopyInPlace()
    {
        SpectrumSettings s = on([](auto &x) {
            // 0x19 is 25 of 255, a little under a tenth, which the slider shows at its position 0.
            x.color = 0x1940C4FF;  // opacity byte 25
            x.offsetX = 500;
        });
        int changes = 0;
        SpectrumSettingsSection section(s, [&] { ++changes; });
        section.setExpanded(true);
        section.refresh(true);
        QCOMPARE(child<QSlider>(section, "spectrum-opacity")->value(), 0);
        // The slider stands at 400 for a stored 500, so it is the label checked below that tells
        // the stored value.
        QCOMPARE(child<QSlider>(section, "spectrum-offset-x")->value(), 400);
        QVERIFY(section.findChild<QLabel *>() != nullptr);
        bool offsetLabel = false;
        for (QLabel *label : section.findChildren<QLabel *>())
            offsetLabel = offsetLabel || label->text() == QStringLiteral("Offset X 500 px");
        QVERIFY(offsetLabel);

        // The swatch keeps the opacity byte.
        child<QToolButton>(section, "spectrum-swatch-red")->click();
        QCOMPARE(s.color, 0x19FF5252u);
        child<QSlider>(section, "spectrum-opacity")->setValue(18);
        // Position 18 sets the opacity byte to 255 and leaves the red of the swatch alone.
        QCOMPARE(s.color, 0xFFFF5252u);

        // Ends closer than 10 Hz change nothing.
        QSlider *high = child<QSlider>(section, "spectrum-max-hz");
        const int before = high->value();
        // Puts the upper end where the lower end is. The edit is refused: maxHz stays at 8000 and
        // the slider goes back to its old position.
        high->setValue(child<QSlider>(section, "spectrum-min-hz")->value());
        QCOMPARE(s.maxHz, 8000);
        QCOMPARE(high->value(), before);
        // The slider counts positions, not hertz; 120 stands for 20000 Hz.
        high->setValue(120);
        QCOMPARE(s.maxHz, 20000);

        // Reset with the bars off keeps them off.
        s.enabled = false;
        section.refresh(true);
        child<QPushButton>(section, "spectrum-reset")->click();
        // The bars are off by default, so this one comparison covers both the reset values and the
        // switch.
        SpectrumSettings defaults;
        QCOMPARE(s, defaults);
        // The swatch, the opacity, the accepted upper end and the reset make four; further calls
        // are allowed.
        QVERIFY(changes >= 4);
    }

    void callsignSectionEditsTheStyle()
    {
        CallsignStyle style;
        int changes = 0;
        CallsignStyleSection section(style, [&] { ++changes; });
        auto *corner = child<QComboBox>(section, "callsignCorner");
        auto *size = child<QComboBox>(section, "callsignSize");
        auto *color = child<QComboBox>(section, "callsignColor");
        QCOMPARE(corner->currentText(), QStringLiteral("Bottom left"));
        QStringList sizes;
        for (int i = 0; i < size->count(); ++i)
            sizes << size->itemText(i);
        QCOMPARE(sizes, (QStringList{"Small", "Medium", "Large", "Extra large"}));
        QCOMPARE(color->count(), 6);
        QVERIFY(!color->itemIcon(5).isNull());
        // Samples the middle of the 16 by 16 icon, away from its edges.
        QCOMPARE(color->itemIcon(5).pixmap(16, 16).toImage().pixelColor(8, 8), QColor(0xFFFF5252));
        QCOMPARE(color->itemText(5), QStringLiteral("Red"));

        // Emits the signal that a user's pick sends. setCurrentIndex() would not send it, and the
        // signal by itself does not move the box.
        color->activated(5);
        QCOMPARE(style.color, CallsignColor::red);
        QCOMPARE(changes, 1);

        section.refresh(false);
        for (QComboBox *box : {corner, size, color})
            QVERIFY(!box->isEnabled());
        // The box must show the new colour even though the test did not select it there, so its
        // index has to be set from the style.
        QCOMPARE(color->currentText(), QStringLiteral("Red"));
    }
};

// Linked with Qt Widgets, this macro creates the QApplication that widgets and pixmaps need.
QTEST_MAIN(TestSpectrumSettingsSection)
#include "tst_spectrum_settings_section.moc"
