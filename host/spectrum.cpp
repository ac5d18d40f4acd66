/*
 * Turns live audio into a picture of spectrum bars. acceptAudio writes samples into a ring buffer,
 * and render calls levels, which windows the ring's contents, transforms them and reduces the bins
 * to one level per bar, then paints the rectangles that barRects computes. The audio side and the
 * drawing side share the ring, write position and sample rate under m_lock. The fall of the bars
 * rests on m_previous, which levels changes outside that lock, so calls to levels or render must
 * not overlap.
 */
#include "spectrum.h"

#include "channel_numbers.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvex {

namespace {

constexpr auto numbers = BooleansAsNumbers::accepted;

// Reads one key; a missing key or a value outside [lowest, highest] marks
// the whole map as unusable.
struct Reader {
    const QVariantMap &map;
    bool usable = true;

    // Returns 0 as a filler on failure, so the caller can read every key and test usable once at
    // the end.
    qint64 integer(const char *key, qint64 lowest, qint64 highest)
    {
        const std::optional<qint64> value = channelInteger(map.value(key), numbers);
        if (!value || *value < lowest || *value > highest) {
            usable = false;
            return 0;
        }
        return *value;
    }
    // Read as a number because booleans are accepted as numbers: 0 is false, and any other value,
    // such as 0.5, is true.
    bool flag(const char *key)
    {
        const std::optional<double> value = channelReal(map.value(key), numbers);
        if (!value || std::isnan(*value)) {
            usable = false;
            return false;
        }
        return *value != 0;
    }
    // Every real must be finite, whatever its own range: a NaN or an
    // infinity would otherwise reach the bar heights' integer conversion.
    double real(const char *key)
    {
        const std::optional<double> value = channelReal(map.value(key), numbers);
        if (!value || !std::isfinite(*value)) {
            usable = false;
            return 0;
        }
        return *value;
    }
};

qint64 roundedHalfAway(double value)
{
    return qint64(std::round(value));
}

}  // namespace

std::optional<SpectrumConfig> SpectrumConfig::fromMap(const QVariantMap &map)
{
    Reader read{map};
    SpectrumConfig c;
    c.bars = read.integer("bars", 1, 64);
    c.barWidth = read.integer("barWidth", 1, 40);
    c.barGap = read.integer("barGap", 0, 20);
    c.width = read.integer("width", 1, 1280);
    c.height = read.integer("height", 1, 720);
    c.segmented = read.flag("segmented");
    c.segmentHeight = read.integer("segmentHeight", 1, 20);
    c.segmentGap = read.integer("segmentGap", 1, 10);
    c.segments = read.integer("segments", 1, 360);
    c.mirror = read.flag("mirror");
    c.logScale = read.flag("logScale");
    // The whole 64-bit range is allowed and only the low 32 bits are kept, so a colour sent as a
    // signed number works too: -1 becomes 0xFFFFFFFF.
    c.color = quint32(read.integer("color", std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max())
                      & 0xFFFFFFFF);
    c.minHz = read.real("minHz");
    c.maxHz = read.real("maxHz");
    c.sensitivityDb = read.real("sensitivityDb");
    c.smoothing = read.real("smoothing");
    c.dynamicRangeDb = read.real("dynamicRangeDb");
    c.x = read.integer("x", 0, 1280);
    c.y = read.integer("y", 0, 720);
    c.fps = read.integer("fps", 1, 60);
    // A positive minHz keeps the logarithmic scale's ratio defined, and a positive dynamicRangeDb
    // is needed because levels divides by it.
    if (!read.usable || !(c.minHz > 0) || !(c.minHz < c.maxHz) || !(c.maxHz <= 22050) || c.smoothing < 0
        || c.smoothing > 1 || !(c.dynamicRangeDb > 0))
        return std::nullopt;
    return c;
}

SpectrumTap::SpectrumTap(SpectrumConfig config) : m_config(config)
{
    // A Hann window: the weight is 0 at both ends and close to 1 in the middle, which softens the
    // cut edges of the block that would otherwise smear energy across the bins.
    for (int j = 0; j < ringSize; ++j)
        m_window[size_t(j)] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / (ringSize - 1));
}

void SpectrumTap::acceptAudio(const AudioBlock &block)
{
    const int channels = std::max(block.channels, 1);
    // Samples are interleaved and only the first channel is used. Five samples in two channels
    // make 2 frames, taken from indices 0 and 2; the incomplete last frame is dropped.
    const size_t frames = block.samples.size() / size_t(channels);
    if (frames == 0)
        return;
    std::lock_guard locked(m_lock);
    m_sampleRate = block.sampleRate > 0 ? block.sampleRate : 44100;
    for (size_t i = 0; i < frames; ++i) {
        m_ring[size_t(m_writePosition)] = block.samples[i * size_t(channels)];
        m_writePosition = (m_writePosition + 1) % ringSize;
    }
}

// In-place radix-2 transform; the length must be a power of two. Empty, single-element or
// unequally sized input is left untouched.
void SpectrumTap::fft(std::vector<double> &re, std::vector<double> &im)
{
    const size_t n = re.size();
    if (n <= 1 || im.size() != n)
        return;
    // Puts the elements in bit-reversed order, with j counting as i does but from the top bit
    // down. For n = 8 this swaps 1 with 4 and 3 with 6; the test i < j keeps a pair from being
    // swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2 * std::numbers::pi / double(length);
        const double stepRe = std::cos(angle);
        const double stepIm = std::sin(angle);
        for (size_t g = 0; g < n; g += length) {
            double wRe = 1;
            double wIm = 0;
            for (size_t k = 0; k < length / 2; ++k) {
                const size_t a = g + k;
                const size_t b = a + length / 2;
                const double tRe = wRe * re[b] - wIm * im[b];
                const double tIm = wRe * im[b] + wIm * re[b];
                // The b half is written first because it needs the old value of a.
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] += tRe;
                im[a] += tIm;
                // Held apart because the next line still needs the old wRe.
                const double nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}

std::pair<int, int> SpectrumTap::bandBins(const SpectrumConfig &config, double sampleRate, qint64 band)
{
    const double binWidth = sampleRate / ringSize;
    const double a = double(band) / double(config.bars);
    const double b = double(band + 1) / double(config.bars);
    double low = 0;
    double high = 0;
    // Logarithmic bands have equal frequency ratios: 100 to 1600 Hz in 4 bars doubles each time,
    // giving 100-200, 200-400 and so on. Linear bands have equal widths in Hz.
    if (config.logScale) {
        low = config.minHz * std::pow(config.maxHz / config.minHz, a);
        high = config.minHz * std::pow(config.maxHz / config.minHz, b);
    } else {
        low = config.minHz + (config.maxHz - config.minHz) * a;
        high = config.minHz + (config.maxHz - config.minHz) * b;
    }
    // The configuration keeps both edges finite and below 22,050 Hz, so
    // these stay far inside an int.
    qint64 first = qint64(std::ceil(low / binWidth));
    qint64 last = qint64(std::floor(high / binWidth));
    // A band narrower than a bin may contain no bin centre, so the bin nearest its middle is used.
    // With 50 Hz bins, 120-140 Hz gives first 3 and last 2; the middle, 130 / 50 = 2.6, rounds to
    // 3.
    if (last < first)
        first = last = roundedHalfAway((low + high) / 2 / binWidth);
    // Bin 0, the constant offset, is left out, and nothing above half the sample rate is read.
    // first is limited before it serves as the lower bound for last, so each band keeps at least
    // one bin.
    first = std::clamp<qint64>(first, 1, ringSize / 2);
    last = std::clamp<qint64>(last, first, ringSize / 2);
    return {int(first), int(last)};
}

std::vector<float> SpectrumTap::levels()
{
    std::vector<double> re(ringSize);
    std::vector<double> im(ringSize, 0.0);
    double sampleRate = 44100;
    {
        std::lock_guard locked(m_lock);
        // The write position holds the oldest sample, so reading from there restores time order.
        // Only this copy needs the lock; the transform runs after its release and does not hold up
        // acceptAudio.
        for (int k = 0; k < ringSize; ++k)
            re[size_t(k)] = double(m_ring[size_t((m_writePosition + k) % ringSize)]) * m_window[size_t(k)];
        sampleRate = m_sampleRate;
    }
    fft(re, im);
    std::vector<float> result;
    result.reserve(size_t(m_config.bars));
    for (qint64 band = 0; band < m_config.bars; ++band) {
        const auto [first, last] = bandBins(m_config, sampleRate, band);
        double peak = 0;
        for (int bin = first; bin <= last; ++bin)
            peak = std::max(peak, std::hypot(re[size_t(bin)], im[size_t(bin)]) / 512);
        // Maps decibels to 0..1. With sensitivity 0 and a range of 60, a peak of 1 gives 1.0, 0.1
        // (-20 dB) gives about 0.67, and 0.001 gives 0. The tiny addend keeps the logarithm finite
        // in silence.
        double level = (20 * std::log10(peak + 1e-12) + m_config.sensitivityDb) / m_config.dynamicRangeDb + 1;
        level = std::clamp(level, 0.0, 1.0);
        result.push_back(float(level));
    }
    // Rises show at once and falls are gradual: after 0.8 with smoothing 0.5, the next level is at
    // least 0.4. The decay is per call, so its speed depends on how often levels runs.
    if (m_previous.size() == result.size())
        for (size_t i = 0; i < result.size(); ++i)
            result[i] = std::max(result[i], float(m_previous[i] * m_config.smoothing));
    m_previous = result;
    return result;
}

std::vector<QRect> SpectrumTap::barRects(const SpectrumConfig &config, const std::vector<float> &levels)
{
    std::vector<QRect> rects;
    const int pitch = int(config.barWidth + config.barGap);
    const int height = int(config.height);
    const int middle = height / 2;
    const int barWidth = int(config.barWidth);
    const qint64 drawn = std::min<qint64>(config.bars, qint64(levels.size()));
    for (qint64 i = 0; i < drawn; ++i) {
        const int left = int(i) * pitch;
        // clamp would let a NaN through, so it is replaced by 0 first.
        const float v = std::isnan(levels[size_t(i)]) ? 0.0f : std::clamp(levels[size_t(i)], 0.0f, 1.0f);
        if (!config.segmented) {
            if (!config.mirror) {
                const int h = int(std::round(double(v) * height));
                if (h > 0)
                    rects.emplace_back(left, height - h, barWidth, h);
            } else {
                // h is half the bar, drawn both ways from the middle: height 100 and level 0.25
                // give 12.5, rounded to 13, so the bar is 26 high and starts at 37.
                const int h = int(std::round(double(v) * height / 2));
                if (h > 0)
                    rects.emplace_back(left, middle - h, barWidth, 2 * h);
            }
            continue;
        }
        // The lit count comes from a single-precision product, so a level of
        // 0.45 lights 5 of 10 segments as it reads, not 4.
        const float product = v * float(config.segments);
        const float rounded = product + 0.5f;
        const int lit = int(std::clamp<float>(std::trunc(rounded), 0.0f, float(config.segments)));
        const int segmentHeight = int(config.segmentHeight);
        for (int s = 0; s < lit; ++s) {
            // Distance from the base line to the segment: with height 4 and gap 2, segment 2
            // starts 12 away. In a picture 100 high its top is at 84, or at 34 and 62 when
            // mirrored.
            const int o = s * int(config.segmentHeight + config.segmentGap);
            if (!config.mirror) {
                rects.emplace_back(left, height - o - segmentHeight, barWidth, segmentHeight);
            } else {
                rects.emplace_back(left, middle - o - segmentHeight, barWidth, segmentHeight);
                rects.emplace_back(left, middle + o, barWidth, segmentHeight);
            }
        }
    }
    return rects;
}

QImage SpectrumTap::render()
{
    const std::vector<float> current = levels();
    QImage picture(int(m_config.width), int(m_config.height), QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        return picture;
    picture.fill(Qt::transparent);
    const quint32 c = m_config.color;
    // The colour is packed as alpha, red, green, blue from the top byte down: 0x80FF0000 is red
    // with alpha 128.
    const QColor fill(int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255), int(c >> 24 & 255));
    QPainter painter(&picture);
    // Source mode replaces pixels instead of blending, so overlapping translucent bars do not add
    // up.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QRect whole = picture.rect();
    for (const QRect &bar : barRects(m_config, current)) {
        // The configuration does not tie the bars' total extent to the picture size, so parts
        // outside are cut off here.
        const QRect clipped = bar.intersected(whole);
        if (!clipped.isEmpty())
            painter.fillRect(clipped, fill);
    }
    return picture;
}

}  // namespace tolvex
