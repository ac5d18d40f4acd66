/*
 * Builds the settings panel for the audio spectrum bars, with a preview computed from the same
 * configuration the host receives. The controls change one settings object, held by reference,
 * through edit(), which then calls the owner's callback. Text, slider positions, enabled states
 * and the preview follow only when refresh() reads that object back, so an edit shows in full only
 * after a refresh. While refresh() moves the widgets, a flag makes edit() ignore the signals they
 * send. For the preview, the settings are normalized, turned into a configuration map and then
 * into clipped rectangles in programme pixels, which the painter scales to the widget.
 */
#include "spectrum_settings_section.h"

#include <foundation/number_text.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolvex {

namespace {

// Preview rectangles stay in this pixel space until SpectrumPainter::paint scales them; the two
// sizes also cap the block's position and dimensions.
constexpr int programmeWidth = 1280;
constexpr int programmeHeight = 720;
constexpr int labelColumn = 150;
const QColor accent(0xFF49DCB1);
const QColor previewGround(0xFF09131D);

struct Swatch {
    const char *name;
    quint32 rgb;
};
// The buttons are created in this order, and refreshSwatches() pairs button i with entry i.
// Entries carry no alpha, as the chosen colour is compared with its alpha masked off.
constexpr Swatch swatches[] = {{"White", 0xFFFFFF},  {"Green", 0x49DCB1}, {"Cyan", 0x40C4FF},   {"Yellow", 0xFFD740},
                               {"Orange", 0xFF9100}, {"Red", 0xFF5252},   {"Magenta", 0xE040FB}};

// Splits the channels by hand because QColor's constructor from a single packed value ignores
// alpha. 0x8049DCB1 gives red 73, green 220, blue 177 and alpha 128.
QColor argbColor(quint32 argb)
{
    return QColor(int(argb >> 16 & 255), int(argb >> 8 & 255), int(argb & 255), int(argb >> 24 & 255));
}

// A whole number of the configuration, within the range the host accepts.
std::optional<int> configInteger(const QVariantMap &config, const char *key, qint64 lowest, qint64 highest)
{
    const QVariant value = config.value(QLatin1String(key));
    bool ok = false;
    // A missing key gives an invalid variant, which fails the conversion and so counts as refused.
    // The range is checked in 64 bits before narrowing: 4294967297 cut to an int first would pass
    // as 1.
    const qint64 number = value.toLongLong(&ok);
    if (!ok || number < lowest || number > highest)
        return std::nullopt;
    return int(number);
}

SpectrumSettings spectrumDefaults()
{
    return SpectrumSettings{};
}

QIcon swatchIcon(quint32 rgb, bool chosen)
{
    QPixmap pixmap(30, 30);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Palette values have a zero top byte, which argbColor would read as fully transparent, so
    // full alpha is added here.
    p.setBrush(argbColor(0xFF000000 | rgb));
    p.setPen(chosen ? QPen(accent, 3.5) : QPen(QColor(255, 255, 255, 150), 1));
    // The circle is inset by 2 so that the thick ring fits: half of the 3.5 pen reaches 1.75
    // outwards, which stays inside the 30 pixel square.
    p.drawEllipse(QRectF(2, 2, 26, 26));
    return QIcon(pixmap);
}

}  // namespace

QString hzText(int hz)
{
    if (hz < 1000)
        return QString::number(hz) + QStringLiteral(" Hz");
    // The decimals are chosen from the value before rounding: 9999 still takes one, 10000 takes
    // none.
    return fixedText(hz / 1000.0, hz < 10000 ? 1 : 0) + QStringLiteral(" kHz");
}

std::vector<float> spectrumSampleLevels(int bars)
{
    std::vector<float> levels;
    for (int i = 0; i < bars; ++i) {
        // Runs from 0 at the first bar to 1 at the last. The lower limit of 1 on the divisor keeps
        // a single bar from dividing zero by zero; it gets t = 0.
        const double t = double(i) / std::max(bars - 1, 1);
        const double bump = (t - 0.45) / 0.12;
        // The first bar comes to about 0.85 and the top of the bump, at t = 0.45, to about 0.22 +
        // 0.45 = 0.67. The slope ends near 0.042, which the clamp lifts to 0.05.
        const double level = 0.85 * std::exp(-3 * t) + 0.45 * std::exp(-bump * bump);
        levels.push_back(float(std::clamp(level, 0.05, 1.0)));
    }
    return levels;
}

std::vector<QRect> spectrumPreviewRects(const QVariantMap &config)
{
    const auto bars = configInteger(config, "bars", 1, 64);
    const auto barWidth = configInteger(config, "barWidth", 1, 40);
    const auto barGap = configInteger(config, "barGap", 0, 20);
    const auto width = configInteger(config, "width", 1, programmeWidth);
    const auto height = configInteger(config, "height", 1, programmeHeight);
    const auto segmentHeight = configInteger(config, "segmentHeight", 1, 20);
    const auto segmentGap = configInteger(config, "segmentGap", 1, 10);
    const auto segments = configInteger(config, "segments", 1, 360);
    const auto x = configInteger(config, "x", 0, programmeWidth);
    const auto y = configInteger(config, "y", 0, programmeHeight);
    // One missing or out-of-range number refuses the whole configuration, and the dereferences
    // below rely on this check. The limits also bound the work: 64 bars of 360 mirrored segments
    // are at most 46080 boxes.
    if (!bars || !barWidth || !barGap || !width || !height || !segmentHeight || !segmentGap || !segments || !x || !y)
        return {};
    // Unlike the numbers, a missing flag is no refusal: it reads as false, giving solid bars that
    // grow from the bottom.
    const bool segmented = config.value(QStringLiteral("segmented")).toBool();
    const bool mirror = config.value(QStringLiteral("mirror")).toBool();

    // The host draws into a picture of the block's clamped size, placed at
    // (x, y); whatever falls outside that picture is not on the air.
    const QRect block(*x, *y, *width, *height);
    // Distance between the left edges of neighbouring bars: width 10 and gap 4 put the third bar
    // at 28. Bars that run past the block's width are cut off by the clipping in add().
    const int pitch = *barWidth + *barGap;
    const int middle = *height / 2;
    std::vector<QRect> drawn;
    // Takes coordinates relative to the block's top left corner, moves them to the programme and
    // cuts them to the block. Boxes that end up wholly outside are dropped, so callers need no
    // bounds checks of their own.
    const auto add = [&](int left, int top, int w, int h) {
        const QRect clipped = QRect(left, top, w, h).translated(*x, *y).intersected(block);
        if (!clipped.isEmpty())
            drawn.push_back(clipped);
    };
    const std::vector<float> levels = spectrumSampleLevels(*bars);
    for (int i = 0; i < *bars; ++i) {
        const int left = i * pitch;
        const float v = levels[size_t(i)];
        if (!segmented) {
            if (!mirror) {
                // A low level in a low block can round to nothing: 0.05 of 8 pixels is 0.4, so
                // that bar is left out.
                const int h = int(std::round(double(v) * *height));
                if (h > 0)
                    add(left, *height - h, *barWidth, h);
            } else {
                // Half the bar's height, halved before rounding and then drawn on both sides of
                // the middle. Level 0.5 in a height of 101 gives 25.25, so 25 up and 25 down
                // around row 50.
                const int h = int(std::round(double(v) * *height / 2));
                if (h > 0)
                    add(left, middle - h, *barWidth, 2 * h);
            }
            continue;
        }
        // Single precision, as the host counts its lit segments.
        const float rounded = v * float(*segments) + 0.5f;
        // Adding a half and truncating rounds to the nearest count: level 0.5 of 9 segments is 4.5
        // + 0.5, so 5 are lit. The clamp keeps the count between none and all segments.
        const int lit = int(std::clamp<float>(std::trunc(rounded), 0.0f, float(*segments)));
        for (int s = 0; s < lit; ++s) {
            // Distance of segment s from the base line. With height 4 and gap 2, the third segment
            // starts 12 pixels away; in a block 60 high its top is at 60 - 12 - 4 = 44.
            const int o = s * (*segmentHeight + *segmentGap);
            if (!mirror) {
                add(left, *height - o - *segmentHeight, *barWidth, *segmentHeight);
            } else {
                // Each lit segment is drawn twice, once per side, so the full count applies to
                // each half. The first pair meets at the middle with no gap, and what goes beyond
                // the half height is clipped.
                add(left, middle - o - *segmentHeight, *barWidth, *segmentHeight);
                add(left, middle + o, *barWidth, *segmentHeight);
            }
        }
    }
    return drawn;
}

// The stored form is taken from the normalized copy, so settings that normalize alike compare as
// equal. This needs m_settings to be declared before m_encoded, since members are initialized in
// declaration order.
SpectrumPainter::SpectrumPainter(const SpectrumSettings &settings)
    : m_settings(settings.normalized()), m_encoded(m_settings.encode())
{
}

void SpectrumPainter::paint(QPainter &painter, const QSizeF &size) const
{
    if (!m_settings.enabled) {
        // This branch works in widget pixels, before any scaling, so the text keeps its size. It
        // leaves font and pen changed on the painter; paintEvent() wraps the call in save and
        // restore.
        QFont font = painter.font();
        font.setPixelSize(12);
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255, 140));
        painter.drawText(QRectF(QPointF(0, 0), size), Qt::AlignCenter, QStringLiteral("Spectrum analyzer off"));
        return;
    }
    painter.save();
    // One factor serves both axes, so the caller must pass a 16:9 size. A width of 640 gives 0.5,
    // and the 720 rows then fill 360.
    const double scale = size.width() / programmeWidth;
    painter.scale(scale, scale);
    const QColor fill = argbColor(m_settings.color);
    for (const QRect &box : spectrumPreviewRects(spectrumNativeConfig(m_settings)))
        painter.fillRect(box, fill);
    painter.restore();
}

bool SpectrumPainter::shouldRepaint(const SpectrumPainter &previous) const
{
    return previous.m_encoded != m_encoded;
}

// Starts from default settings, so a first setSettings() with the same stored form counts no
// repaint.
SpectrumPreview::SpectrumPreview(QWidget *parent) : QWidget(parent), m_painter(SpectrumSettings{})
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SpectrumPreview::setSettings(const SpectrumSettings &settings)
{
    SpectrumPainter next(settings);
    // Compared before the move below replaces the old painter. The new painter is kept even when
    // no repaint is due.
    const bool repaint = next.shouldRepaint(m_painter);
    m_painter = std::move(next);
    if (repaint) {
        ++m_repaints;
        update();
    }
}

int SpectrumPreview::heightForWidth(int width) const
{
    return int(std::round(width / (16.0 / 9.0)));
}

QSize SpectrumPreview::sizeHint() const
{
    return QSize(400, heightForWidth(400));
}

void SpectrumPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The largest 16:9 box that fits, centred.
    const QSizeF box = QSizeF(16, 9).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    // A widget of 400 by 300 gets a box of 400 by 225, starting 37.5 pixels from the top.
    const QRectF frame(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box);
    painter.fillRect(frame, previewGround);
    painter.save();
    painter.translate(frame.topLeft());
    // Set after the translation, so it is in the box's own coordinates. The restore below lifts it
    // again before the border is drawn.
    painter.setClipRect(QRectF(QPointF(0, 0), box));
    m_painter.paint(painter, box);
    painter.restore();
    painter.setPen(QPen(QColor(255, 255, 255, 60), 1));
    painter.setBrush(Qt::NoBrush);
    // A one pixel line is centred on its path; moving the path in by half a pixel keeps the whole
    // line within the frame.
    painter.drawRect(frame.adjusted(0.5, 0.5, -0.5, -0.5));
}

// Only a reference to the settings is kept, so the object must outlive this widget. The widget
// pointers have no value until they are set here, which is why setExpanded() and refresh() come
// last.
SpectrumSettingsSection::SpectrumSettingsSection(SpectrumSettings &settings, std::function<void()> onChanged,
                                                 QWidget *parent)
    : QWidget(parent), m_settings(settings), m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("spectrum-settings"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(2);

    m_header = new QToolButton(this);
    m_header->setObjectName(QStringLiteral("spectrum-settings-header"));
    m_header->setText(QStringLiteral("Spectrum analyzer"));
    m_header->setCheckable(true);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setArrowType(Qt::RightArrow);
    m_header->setAutoRaise(true);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont headerFont = m_header->font();
    headerFont.setBold(true);
    m_header->setFont(headerFont);
    outer->addWidget(m_header);
    m_subtitle = new QLabel(this);
    m_subtitle->setContentsMargins(24, 0, 0, 0);
    outer->addWidget(m_subtitle);

    m_body = new QWidget(this);
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(8, 4, 0, 4);
    outer->addWidget(m_body);
    connect(m_header, &QToolButton::toggled, this, [this](bool open) { setExpanded(open); });

    // Handed to the slider rows as a function, not a value, so that each refresh and each slider
    // move asks for the current state.
    const auto barsOn = [this] { return m_settings.enabled; };

    m_enabledSwitch = new QCheckBox(QStringLiteral("Show audio bars in the broadcast"), m_body);
    m_enabledSwitch->setObjectName(QStringLiteral("spectrum-enabled"));
    body->addWidget(m_enabledSwitch);
    auto *switchNote = new QLabel(
        QStringLiteral("Drawn by the encoder from the transmitted audio, while transmitting only. Applies on next PTT."),
        m_body);
    switchNote->setWordWrap(true);
    switchNote->setContentsMargins(24, 0, 0, 4);
    body->addWidget(switchNote);
    connect(m_enabledSwitch, &QCheckBox::toggled, this, [this](bool on) { edit([&] { m_settings.enabled = on; }); });

    m_preview = new SpectrumPreview(m_body);
    m_preview->setObjectName(QStringLiteral("spectrum-preview"));
    body->addWidget(m_preview);

    auto *cornerRow = new QWidget(m_body);
    auto *cornerLayout = new QHBoxLayout(cornerRow);
    cornerLayout->setContentsMargins(0, 0, 0, 0);
    auto *cornerLabel = new QLabel(QStringLiteral("Position"), cornerRow);
    cornerLabel->setFixedWidth(labelColumn);
    m_corner = new QComboBox(cornerRow);
    m_corner->setObjectName(QStringLiteral("spectrum-corner"));
    // refresh() selects the entry by the enum's number, while the handler below looks the index up
    // in kSpectrumCorners. Both agree only while each corner's number equals its place in that
    // array.
    for (SpectrumCorner corner : kSpectrumCorners)
        m_corner->addItem(label(corner), int(corner));
    cornerLayout->addWidget(cornerLabel);
    cornerLayout->addWidget(m_corner, 1);
    body->addWidget(cornerRow);
    m_barControls.append(m_corner);
    // Sent only when the user picks an entry, so the setCurrentIndex() in refresh() does not reach
    // this handler.
    connect(m_corner, &QComboBox::activated, this, [this](int index) {
        edit([&] { m_settings.corner = kSpectrumCorners[size_t(index)]; });
    });

    body->addWidget(intSliderRow(QStringLiteral("Offset X"), 0, 400, &SpectrumSettings::offsetX, barsOn));
    body->addWidget(intSliderRow(QStringLiteral("Offset Y"), 0, 400, &SpectrumSettings::offsetY, barsOn));
    // The empty unit replaces the default "px", as this is a count.
    body->addWidget(intSliderRow(QStringLiteral("Bars"), 4, 64, &SpectrumSettings::bars, barsOn, QString()));
    body->addWidget(intSliderRow(QStringLiteral("Bar width"), 1, 40, &SpectrumSettings::barWidth, barsOn));
    body->addWidget(intSliderRow(QStringLiteral("Bar gap"), 0, 20, &SpectrumSettings::barGap, barsOn));
    body->addWidget(intSliderRow(QStringLiteral("Height"), 16, 360, &SpectrumSettings::height, barsOn));
    body->addWidget(choiceRow(QStringLiteral("Bar style"), QStringLiteral("Solid"), QStringLiteral("Segmented"), m_style));
    connect(m_style, &QButtonGroup::idClicked, this,
            [this](int id) { edit([&] { m_settings.segmented = id == 1; }); });
    // The segment sliders take this stricter condition and are usable only while the bars are on
    // and segmented.
    const auto segmentedOn = [this] { return m_settings.enabled && m_settings.segmented; };
    body->addWidget(
        intSliderRow(QStringLiteral("Segment height"), 1, 20, &SpectrumSettings::segmentHeight, segmentedOn));
    body->addWidget(intSliderRow(QStringLiteral("Segment gap"), 1, 10, &SpectrumSettings::segmentGap, segmentedOn));

    m_mirror = new QCheckBox(QStringLiteral("Mirror (grow from the centre)"), m_body);
    m_mirror->setObjectName(QStringLiteral("spectrum-mirror"));
    body->addWidget(m_mirror);
    m_barControls.append(m_mirror);
    connect(m_mirror, &QCheckBox::toggled, this, [this](bool on) { edit([&] { m_settings.mirror = on; }); });

    auto *swatchRow = new QWidget(m_body);
    auto *swatchLayout = new QHBoxLayout(swatchRow);
    swatchLayout->setContentsMargins(0, 0, 0, 0);
    auto *colourLabel = new QLabel(QStringLiteral("Colour"), swatchRow);
    colourLabel->setFixedWidth(labelColumn);
    swatchLayout->addWidget(colourLabel);
    for (const Swatch &swatch : swatches) {
        auto *button = new QToolButton(swatchRow);
        button->setObjectName(QStringLiteral("spectrum-swatch-") + QString::fromLatin1(swatch.name).toLower());
        button->setToolTip(QString::fromLatin1(swatch.name));
        button->setAutoRaise(true);
        button->setIconSize(QSize(30, 30));
        const quint32 rgb = swatch.rgb;
        // Replaces the lower 24 bits and keeps the opacity: 0x80FFFFFF with the green swatch
        // becomes 0x8049DCB1.
        connect(button, &QToolButton::clicked, this,
                [this, rgb] { edit([&] { m_settings.color = (m_settings.color & 0xFF000000u) | rgb; }); });
        swatchLayout->addWidget(button);
        m_swatches.append(button);
        m_barControls.append(button);
    }
    swatchLayout->addStretch(1);
    body->addWidget(swatchRow);

    body->addWidget(sliderRow(
        QStringLiteral("Opacity"), 18, 0.1, 1.0,
        [](double v) { return QString::number(qint64(roundHalfAway(v * 100))) + u'%'; },
        [this] { return (m_settings.color >> 24) / 255.0; },
        [this](double v) {
            // Alpha is stored as a whole number, so a value may come back slightly changed. Slider
            // position 9 means 0.55, or 140.25, stored as 140; that reads back as 0.549, still
            // shown as 55% and still nearest to position 9.
            const quint32 alpha = quint32(std::clamp(roundHalfAway(v * 255), 0.0, 255.0));
            m_settings.color = (m_settings.color & 0x00FFFFFFu) | (alpha << 24);
        },
        barsOn));

    // The frequency range: two ends on one logarithmic axis.
    auto *range = new QWidget(m_body);
    auto *rangeLayout = new QGridLayout(range);
    rangeLayout->setContentsMargins(0, 0, 0, 0);
    m_frequencyLabel = new QLabel(range);
    m_frequencyLabel->setFixedWidth(labelColumn);
    m_frequencyLabel->setWordWrap(true);
    m_lowEnd = new QSlider(Qt::Horizontal, range);
    m_lowEnd->setObjectName(QStringLiteral("spectrum-min-hz"));
    m_highEnd = new QSlider(Qt::Horizontal, range);
    m_highEnd->setObjectName(QStringLiteral("spectrum-max-hz"));
    m_lowText = new QLabel(range);
    m_highText = new QLabel(range);
    m_lowText->setMinimumWidth(58);
    m_highText->setMinimumWidth(58);
    for (QSlider *end : {m_lowEnd, m_highEnd}) {
        // The range from 20 Hz to 20 kHz spans three decades, so each takes 40 positions: 40 is
        // 200 Hz and 80 is 2 kHz. The same 120 stands in frequencyChanged() and refresh() and must
        // change with it.
        end->setRange(0, 120);
        m_barControls.append(end);
        connect(end, &QSlider::valueChanged, this, [this] { frequencyChanged(); });
    }
    rangeLayout->addWidget(m_frequencyLabel, 0, 0, 2, 1);
    rangeLayout->addWidget(m_lowEnd, 0, 1);
    rangeLayout->addWidget(m_lowText, 0, 2);
    rangeLayout->addWidget(m_highEnd, 1, 1);
    rangeLayout->addWidget(m_highText, 1, 2);
    body->addWidget(range);

    body->addWidget(
        choiceRow(QStringLiteral("Frequency scale"), QStringLiteral("Logarithmic"), QStringLiteral("Linear"), m_scale));
    // The first button, id 0, means true here, the reverse of the bar style, where id 1 does.
    // refresh() uses the same mapping.
    connect(m_scale, &QButtonGroup::idClicked, this, [this](int id) { edit([&] { m_settings.logScale = id == 0; }); });

    body->addWidget(sliderRow(
        QStringLiteral("Sensitivity"), 40, 0, 40,
        [](double v) { return QStringLiteral("+") + QString::number(qint64(roundHalfAway(v))) + QStringLiteral(" dB"); },
        [this] { return m_settings.sensitivityDb; }, [this](double v) { m_settings.sensitivityDb = v; }, barsOn));
    // Nineteen steps up to 0.95 make 0.05 each, so position 14 is 0.70.
    body->addWidget(sliderRow(
        QStringLiteral("Smoothing"), 19, 0, 0.95,
        [](double v) { return QString::number(qint64(roundHalfAway(v * 100))) + u'%'; },
        [this] { return m_settings.smoothing; }, [this](double v) { m_settings.smoothing = v; }, barsOn));

    m_reset = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Reset spectrum defaults"),
                              m_body);
    m_reset->setObjectName(QStringLiteral("spectrum-reset"));
    auto *resetRow = new QHBoxLayout;
    resetRow->addStretch(1);
    resetRow->addWidget(m_reset);
    body->addLayout(resetRow);
    connect(m_reset, &QPushButton::clicked, this, [this] {
        edit([&] {
            SpectrumSettings defaults = spectrumDefaults();
            // Carries the current on/off state over, so that a reset changes how the bars look but
            // not whether they are shown.
            defaults.enabled = m_settings.enabled;
            m_settings.assign(defaults);
        });
    });

    // A new body would show along with its parent while the header is unchecked; this brings the
    // two into the same state. The refresh then fills in the texts and values, which the rows
    // leave blank.
    setExpanded(false);
    refresh(true);
}

bool SpectrumSettingsSection::expanded() const
{
    // Asks relative to this section, so the answer holds even while the dialog itself is hidden.
    return m_body->isVisibleTo(this);
}

void SpectrumSettingsSection::setExpanded(bool expanded)
{
    // The header's toggled signal leads back here, so it is held off while the state is set from
    // code.
    const QSignalBlocker blocker(m_header);
    m_header->setChecked(expanded);
    m_header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_body->setVisible(expanded);
}

void SpectrumSettingsSection::edit(const std::function<void()> &change)
{
    // Checkboxes and sliders signal changes made from code as well as by the user. Without the
    // first test, refresh() would write values back and call the callback; the second keeps the
    // settings fixed while the panel is disabled.
    if (m_refreshing || !m_enabled)
        return;
    change();
    if (m_onChanged)
        m_onChanged();
}

QWidget *SpectrumSettingsSection::sliderRow(const QString &title, int steps, double min, double max,
                                            std::function<QString(double)> format, std::function<double()> value,
                                            std::function<void(double)> change, std::function<bool()> condition)
{
    auto *row = new QWidget(m_body);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(row);
    label->setFixedWidth(labelColumn);
    auto *slider = new QSlider(Qt::Horizontal, row);
    slider->setObjectName(QStringLiteral("spectrum-") + title.toLower().replace(u' ', u'-'));
    slider->setRange(0, steps);
    layout->addWidget(label);
    layout->addWidget(slider, 1);
    // The handler keeps the row's index, not its address, because appending later rows may move
    // the list's storage.
    const int index = int(m_sliders.size());
    // The values follow the member order of SliderRow, where change comes before value, unlike the
    // parameters of this method.
    m_sliders.append({label, slider, min, max, steps, std::move(format), std::move(change), std::move(value), title,
                      std::move(condition)});
    connect(slider, &QSlider::valueChanged, this, [this, index](int position) {
        const SliderRow &r = m_sliders[index];
        if (!r.condition())
            return;
        // Worked out in floating point, so no steps are lost to integer division. For the height,
        // 16 to 360 in 344 steps, position 84 gives 100.
        const double v = r.min + (r.max - r.min) * position / r.steps;
        edit([&] { r.change(v); });
    });
    return row;
}

QWidget *SpectrumSettingsSection::intSliderRow(const QString &title, int min, int max, int SpectrumSettings::*field,
                                               std::function<bool()> condition, const QString &unit)
{
    // One slider step per unit, so each whole number in the range can be reached. The value
    // arrives as a double that may lie just below a whole number; a plain cast would then lose
    // one, hence the rounding.
    return sliderRow(
        title, max - min, min, max,
        [unit](double v) {
            const QString number = QString::number(qint64(roundHalfAway(v)));
            return unit.isEmpty() ? number : number + u' ' + unit;
        },
        [this, field] { return double(m_settings.*field); },
        [this, field](double v) { m_settings.*field = int(roundHalfAway(v)); }, std::move(condition));
}

QWidget *SpectrumSettingsSection::choiceRow(const QString &title, const QString &first, const QString &second,
                                            QButtonGroup *&group)
{
    auto *row = new QWidget(m_body);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *label = new QLabel(title, row);
    label->setFixedWidth(labelColumn);
    layout->addWidget(label);
    // The selected half reads as selected in the dark theme too.
    row->setStyleSheet(QStringLiteral("QPushButton:checked { background: #49DCB1; color: #00382A; }"));
    // Fills the caller's member, so signals of the group can be connected only after this method
    // has run.
    group = new QButtonGroup(row);
    group->setExclusive(true);
    int id = 0;
    for (const QString &text : {first, second}) {
        auto *button = new QPushButton(text, row);
        button->setObjectName(QStringLiteral("spectrum-") + text.toLower());
        button->setCheckable(true);
        // Ids follow the order of the arguments, 0 for the first and 1 for the second; the click
        // handlers and refresh() rely on this.
        group->addButton(button, id++);
        layout->addWidget(button, 1);
        m_barControls.append(button);
    }
    return row;
}

void SpectrumSettingsSection::frequencyChanged()
{
    // refresh() moves the low slider before the high one, and each move lands here. Without this
    // test a half-updated pair could be stored, or refused with another refresh() from inside the
    // first.
    if (m_refreshing || !m_enabled || !m_settings.enabled)
        return;
    const double low = std::log10(20.0);
    const double high = std::log10(20000.0);
    // Equal steps on the slider are equal ratios in Hz: position 0 is 20, 60 is 632 and 120 is
    // 20000.
    const auto hzAt = [&](int position) {
        return int(roundHalfAway(std::pow(10.0, low + (high - low) * position / 120.0)));
    };
    const int minHz = hzAt(m_lowEnd->value());
    const int maxHz = hzAt(m_highEnd->value());
    // Also catches ends that have crossed, as the difference is then negative. With the low end at
    // 20 Hz, position 6 of the high end gives 28 and is refused, while position 7 gives 30 and is
    // taken.
    if (maxHz - minHz < 10) {
        // Ends closer than 10 Hz are refused: the slider goes back.
        refresh(m_enabled);
        return;
    }
    // Both ends are written in one edit, so the callback runs once and sees a matching pair.
    edit([&] {
        m_settings.minHz = minHz;
        m_settings.maxHz = maxHz;
    });
}

void SpectrumSettingsSection::refreshSwatches()
{
    // Without the alpha, a swatch stays marked at any opacity. A colour outside the palette marks
    // none.
    const quint32 rgb = m_settings.color & 0x00FFFFFFu;
    for (qsizetype i = 0; i < m_swatches.size(); ++i) {
        const bool chosen = swatches[i].rgb == rgb;
        m_swatches[i]->setIcon(swatchIcon(swatches[i].rgb, chosen));
    }
}

void SpectrumSettingsSection::refresh(bool enabled)
{
    m_enabled = enabled;
    // Must be set before the first widget is touched, as the setters below send change signals.
    m_refreshing = true;
    const bool barsOn = enabled && m_settings.enabled;

    m_subtitle->setText(m_settings.enabled ? QStringLiteral("On: ") + QString::number(m_settings.bars)
                                                 + QStringLiteral(" bars, ") + label(m_settings.corner).toLower()
                                           : QStringLiteral("Off"));
    m_enabledSwitch->setChecked(m_settings.enabled);
    m_enabledSwitch->setEnabled(enabled);
    m_preview->setSettings(m_settings);
    m_corner->setCurrentIndex(int(m_settings.corner));
    for (QWidget *control : m_barControls)
        control->setEnabled(barsOn);
    for (SliderRow &row : m_sliders) {
        const double value = row.value();
        row.label->setText(row.title + u' ' + row.format(value));
        // The label shows the stored value, while the slider stops at its end: an X offset of 500
        // reads "500 px" with the slider at 400. The stored value is not changed by this.
        const double clamped = std::clamp(value, row.min, row.max);
        row.slider->setValue(int(std::lround((clamped - row.min) / (row.max - row.min) * row.steps)));
        row.slider->setEnabled(enabled && row.condition());
    }
    // The groups are exclusive, so checking one button also unchecks the other.
    m_style->button(m_settings.segmented ? 1 : 0)->setChecked(true);
    m_scale->button(m_settings.logScale ? 0 : 1)->setChecked(true);
    m_mirror->setChecked(m_settings.mirror);
    refreshSwatches();

    const double low = std::log10(20.0);
    const double high = std::log10(20000.0);
    // The inverse of hzAt in frequencyChanged(): 1000 Hz lands on position 68. The lower limit of
    // 1 keeps the logarithm defined for zero or negative values, and anything outside the axis
    // goes to its nearest end.
    const auto position = [&](int hz) {
        const double axis = std::clamp(std::log10(double(std::max(hz, 1))), low, high);
        return int(std::lround((axis - low) / (high - low) * 120));
    };
    m_frequencyLabel->setText(QStringLiteral("Frequencies ") + hzText(m_settings.minHz) + QStringLiteral(" - ")
                              + hzText(m_settings.maxHz));
    m_lowEnd->setValue(position(m_settings.minHz));
    m_highEnd->setValue(position(m_settings.maxHz));
    m_lowText->setText(hzText(m_settings.minHz));
    m_highText->setText(hzText(m_settings.maxHz));
    m_reset->setEnabled(enabled);
    // Every path through this method has to reach this line; with the flag left set, edit() would
    // drop all later changes.
    m_refreshing = false;
}

}  // namespace tolvex
