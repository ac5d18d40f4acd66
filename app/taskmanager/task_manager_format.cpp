/*
 * Turns optional board figures into display text and sample lists into chart inputs, and applies
 * the dark colours to widgets. The text functions share one rule: a missing or unusable figure
 * becomes missingText before any arithmetic touches it. The list functions walk the samples in
 * order and add one entry per sample, so ages, values and rates made from the same samples line up
 * index by index.
 */
#include "task_manager_format.h"

#include "foundation/checked_number.h"
#include "foundation/number_text.h"

#include <QLabel>
#include <QPainter>
#include <QWidget>

#include <cmath>

namespace tolvex {

// Width 0 lets a layout squeeze the label below its text width; the height stays that of the
// normal label.
QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

// Replaces QLabel's own painting, so the text is drawn as one plain line. It is shortened anew on
// each paint to the current width, and the stored text is left alone.
void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(rect(), int(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, width()));
}

QString _fmt(OptReal value, int digits, const QString &unit)
{
    if (!value || !std::isfinite(*value))
        return missingText;
    if (std::fabs(*value) >= 100 && digits > 0)
        digits = 0;
    QString text = fixedText(*value, digits);
    if (!unit.isEmpty())
        text += QLatin1Char(' ') + unit;
    return text;
}

QString _ber(OptReal value)
{
    if (!value || !std::isfinite(*value))
        return missingText;
    // Zero has no logarithm, so it gets its text here.
    if (*value == 0)
        return QStringLiteral("0.0e+0");
    // For 0.000123 the logarithm is about -3.91, so the exponent is -4 and the mantissa 1.23
    // becomes "1.2".
    int exponent = int(std::floor(std::log10(std::fabs(*value))));
    QString mantissa = fixedText(*value / std::pow(10.0, exponent), 1);
    // Rounding can carry the mantissa to 10.0 (9.96e-5 is 1.0e-4).
    if (std::fabs(mantissa.toDouble()) >= 10) {
        // For 9.96e-5 the exponent goes from -5 to -4, and 0.996 then rounds to "1.0".
        ++exponent;
        mantissa = fixedText(*value / std::pow(10.0, exponent), 1);
    }
    return mantissa + (exponent < 0 ? QStringLiteral("e-") : QStringLiteral("e+"))
           + QString::number(std::abs(exponent));
}

QString _count(OptReal value)
{
    if (!value || !std::isfinite(*value))
        return missingText;
    QString digits = fixedText(*value, 0);
    // The sign is taken off first so that the grouping counts digits alone.
    const bool negative = digits.startsWith(QLatin1Char('-'));
    if (negative)
        digits.remove(0, 1);
    // Works from the right, so the positions still to come stay valid: 1234567 becomes "1234,567",
    // then "1,234,567".
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString _mb(OptReal kilobytes)
{
    if (!kilobytes || !std::isfinite(*kilobytes))
        return missingText;
    return fixedText(*kilobytes / 1024, 0) + QStringLiteral(" MB");
}

QString _uptime(OptReal seconds)
{
    const std::optional<qint64> whole = seconds ? roundedInteger<qint64>(*seconds) : std::nullopt;
    if (!whole || *whole < 0)
        return missingText;
    // 93784 seconds give 1 day, 2 hours, 3 minutes and 4 seconds, shown as "1d 2:03:04".
    const qint64 days = *whole / 86400;
    const qint64 hours = *whole % 86400 / 3600;
    const qint64 minutes = *whole % 3600 / 60;
    const qint64 secs = *whole % 60;
    QString text = QStringLiteral("%1:%2:%3")
                       .arg(hours)
                       .arg(minutes, 2, 10, QLatin1Char('0'))
                       .arg(secs, 2, 10, QLatin1Char('0'));
    if (days > 0)
        text.prepend(QString::number(days) + QStringLiteral("d "));
    return text;
}

QColor _foreground(const QColor &color)
{
    return color;
}

void _applyDarkPalette(QWidget *root)
{
    QPalette dark = root->palette();
    // The colours are set per group because a disabled widget takes the muted text colour while
    // the rest stays the same.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor text = group == QPalette::Disabled ? theme::muted : theme::onSurface;
        dark.setColor(group, QPalette::Window, theme::surface);
        dark.setColor(group, QPalette::WindowText, text);
        dark.setColor(group, QPalette::Base, theme::surface);
        dark.setColor(group, QPalette::AlternateBase, theme::surface);
        dark.setColor(group, QPalette::Text, text);
        dark.setColor(group, QPalette::Button, theme::surface);
        dark.setColor(group, QPalette::ButtonText, text);
        dark.setColor(group, QPalette::ToolTipBase, theme::surface);
        dark.setColor(group, QPalette::ToolTipText, theme::onSurface);
        dark.setColor(group, QPalette::Highlight, theme::accent);
        dark.setColor(group, QPalette::HighlightedText, theme::page);
        dark.setColor(group, QPalette::Light, theme::outlineVariant);
        dark.setColor(group, QPalette::Midlight, theme::outlineVariant);
        dark.setColor(group, QPalette::Mid, theme::outlineVariant);
        dark.setColor(group, QPalette::Dark, theme::page);
        dark.setColor(group, QPalette::Shadow, Qt::black);
    }
    root->setPalette(dark);
    // Reaches nested widgets too, but just those that exist at the time of the call, so build the
    // widgets first.
    for (QWidget *child : root->findChildren<QWidget *>()) {
        if (!qobject_cast<QLabel *>(child))
            child->setPalette(dark);
    }
}

void _setTextColor(QWidget *label, const QColor &color)
{
    // Starts from the label's current palette so that its other roles survive.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

QList<double> _ages(const BoardPerfSamples &samples)
{
    QList<double> ages;
    if (samples.isEmpty())
        return ages;
    ages.reserve(samples.size());
    // The last sample is the reference: with it at 12000 ms, one taken at 10500 ms is 1.5 seconds
    // old.
    const qint64 newest = samples.constLast()->tMs;
    for (const auto &sample : samples)
        ages.append(double(newest - sample->tMs) / 1000.0);
    return ages;
}

QList<OptReal> _values(const BoardPerfSamples &samples,
                       const std::function<OptReal(const BoardPerfSample &)> &select)
{
    QList<OptReal> values;
    values.reserve(samples.size());
    for (const auto &sample : samples)
        values.append(select(*sample));
    return values;
}

QList<OptReal> _rates(const BoardPerfSamples &samples, const CounterReading &read)
{
    QList<OptReal> rates;
    rates.reserve(samples.size());
    // No predecessor exists for the first sample. The pointer stays valid because the caller's
    // list holds the samples during the loop.
    const BoardPerfSample *previous = nullptr;
    for (const auto &sample : samples) {
        rates.append(counterRate(previous, *sample, read));
        previous = sample.get();
    }
    return rates;
}

QList<BoardPerfSample> _plain(const BoardPerfSamples &samples)
{
    QList<BoardPerfSample> plain;
    plain.reserve(samples.size());
    for (const auto &sample : samples)
        plain.append(*sample);
    return plain;
}

}  // namespace tolvex
