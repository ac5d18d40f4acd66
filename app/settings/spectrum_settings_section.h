#pragma once

#include <foundation/overlay_styles.h>

#include <QList>
#include <QRect>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QToolButton;

namespace tolvex {

// "50 Hz", "8.0 kHz", "12 kHz".
QString hzText(int hz);

// The fixed sample spectrum the preview shows: a falling slope with a bump
// at 45 % of the bars, each level within 0.05 to 1.
std::vector<float> spectrumSampleLevels(int bars);

// The boxes the host fills for the spectrum configuration it receives
// (`spectrumNativeConfig`), in pixels of the 1280 by 720 programme, for the
// sample levels: laid out and clipped to the block exactly as the host's
// drawing does. Empty for a configuration the host would refuse.
std::vector<QRect> spectrumPreviewRects(const QVariantMap &config);

// Paints the preview of one settings object: what the host would draw after
// normalization, scaled into a box of the programme's shape.
class SpectrumPainter {
public:
    explicit SpectrumPainter(const SpectrumSettings &settings);

    void paint(QPainter &painter, const QSizeF &size) const;
    // Only a change of the settings' stored form calls for a repaint.
    bool shouldRepaint(const SpectrumPainter &previous) const;

    const SpectrumSettings &settings() const { return m_settings; }

private:
    SpectrumSettings m_settings;
    QString m_encoded;
};

// A 16:9 box on a dark ground with the painter's drawing.
class SpectrumPreview final : public QWidget {
public:
    explicit SpectrumPreview(QWidget *parent = nullptr);

    // Repaints only when the drawing would change.
    void setSettings(const SpectrumSettings &settings);
    int repaints() const { return m_repaints; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SpectrumPainter m_painter;
    int m_repaints = 0;
};

// The expandable "Spectrum analyzer" section; it edits the dialog's working
// copy in place and calls `onChanged` after every edit.
class SpectrumSettingsSection final : public QWidget {
public:
    SpectrumSettingsSection(SpectrumSettings &settings, std::function<void()> onChanged, QWidget *parent = nullptr);

    // Shows the settings' values; `enabled` is false while the dialog saves.
    void refresh(bool enabled);
    bool expanded() const;
    void setExpanded(bool expanded);

private:
    struct SliderRow {
        QLabel *label;
        QSlider *slider;
        double min;
        double max;
        int steps;
        std::function<QString(double)> format;
        std::function<void(double)> change;
        std::function<double()> value;
        QString title;
        std::function<bool()> condition;
    };

    void edit(const std::function<void()> &change);
    QWidget *sliderRow(const QString &title, int steps, double min, double max, std::function<QString(double)> format,
                       std::function<double()> value, std::function<void(double)> change,
                       std::function<bool()> condition);
    QWidget *intSliderRow(const QString &title, int min, int max, int SpectrumSettings::*field,
                          std::function<bool()> condition, const QString &unit = QStringLiteral("px"));
    QWidget *choiceRow(const QString &title, const QString &first, const QString &second, QButtonGroup *&group);
    void frequencyChanged();
    void refreshSwatches();

    SpectrumSettings &m_settings;
    std::function<void()> m_onChanged;
    bool m_enabled = true;
    bool m_refreshing = false;

    QToolButton *m_header;
    QLabel *m_subtitle;
    QWidget *m_body;
    QCheckBox *m_enabledSwitch;
    SpectrumPreview *m_preview;
    QComboBox *m_corner;
    QList<SliderRow> m_sliders;
    QButtonGroup *m_style;
    QCheckBox *m_mirror;
    QList<QToolButton *> m_swatches;
    QLabel *m_frequencyLabel;
    QSlider *m_lowEnd;
    QSlider *m_highEnd;
    QLabel *m_lowText;
    QLabel *m_highText;
    QButtonGroup *m_scale;
    QPushButton *m_reset;
    QList<QWidget *> m_barControls;
};

}  // namespace tolvex
