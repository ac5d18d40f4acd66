/*
 * Turns the latency stamp in a received frame into a latency and into the texts that report it.
 * Data runs through decodeLatencyStamp: readLatencyStamp samples the top-right corner into a fixed
 * grid, finds the two markers and reads the cells between them, latencyDeltaMs compares the value
 * with the clock, and latencyDeltaPlausible drops readings outside the window. LatencyMeter then
 * smooths readings over time. The drawing geometry is computed separately for the host; the reader
 * does not use it but searches for the markers, so frames scaled to another size can still be
 * read.
 */
#include "latency_stamp.h"

#include "foundation/number_text.h"
#include "foundation/platform_text.h"
#include "latency_stamp_code.h"

#include <QStringList>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolvex {

namespace {

constexpr int frameWidth = 1280;
constexpr int frameHeight = 720;

// The reader's sample of the frame's top-right corner.
constexpr int gridColumns = 320;
// The grid size is fixed whatever the frame size, so the limits below count grid cells and not
// frame pixels.
constexpr int gridRows = 120;
constexpr int minimumMarkerCells = 4;
constexpr double maximumMarkerRowGap = 10;
// Two grid columns for each of the 18 code cells; with fewer, neighbouring cells would blend in
// the sampling.
constexpr int minimumCellsSpan = 36;
// In luma units, on a scale of 0 to 255.
constexpr double minimumContrast = 45;

// Both ends are inclusive. The upper end must stay well below the 163.84 s repeat: a stamp one
// step ahead of the local clock wraps to 163830 ms and is rejected here.
constexpr std::int64_t plausibleFromMs = 50;
constexpr std::int64_t plausibleToMs = 60'000;

int rounded(double value)
{
    return static_cast<int>(roundHalfAway(value));
}

struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// The difference test adds to the separate limits: green 170 with red 90 passes both of those but
// differs by only 80, so it is rejected. No colour can be both cyan and magenta, because red must
// be below 95 for one and above 155 for the other.
bool isCyan(Rgb c)
{
    return c.green > 155 && c.blue > 155 && c.red < 95 && c.green - c.red > 85;
}

bool isMagenta(Rgb c)
{
    return c.red > 155 && c.blue > 155 && c.green < 95 && c.red - c.green > 85;
}

// The weights add up to 1, so the result stays between 0 and 255.
double luma(Rgb c)
{
    return 0.299 * c.red + 0.587 * c.green + 0.114 * c.blue;
}

// Milliseconds as seconds with `decimals` decimals, rounded half away from
// zero on the exact decimal value (ms / 1000 as a double is not exact).
QString secondsText(std::int64_t ms, int decimals)
{
    // With 2 decimals the divisor is 10, and 1235 ms gives (1235 + 5) / 10 = 124 units, shown as
    // "1.24s". With 1 decimal it is 100, and 1250 ms gives 13 units, shown as "1.3s".
    std::int64_t divisor = 1;
    for (int i = decimals; i < 3; ++i)
        divisor *= 10;
    const std::int64_t magnitude = ms < 0 ? -ms : ms;
    const std::int64_t units = (magnitude + divisor / 2) / divisor;
    std::int64_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    QString text = QString::number(units / scale);
    if (decimals > 0)
        text += u'.' + QStringLiteral("%1").arg(units % scale, decimals, 10, QLatin1Char('0'));
    // The sign is dropped when the value rounds to zero, so -4 ms with 2 decimals reads "0.00s"
    // and not "-0.00s".
    return (ms < 0 && units != 0 ? QStringLiteral("-") : QString()) + text + u's';
}

}  // namespace

LatencyStampGeometry LatencyStampGeometry::forSize()
{
    const double h = frameHeight;
    LatencyStampGeometry g;
    // For the 720-line frame this gives height 17, cellWidth 10, cellsSpan 184, top 23 + 48 + 16 +
    // 2 = 89, cellsLeft 1086 and left 1076. The lower limits passed to std::max do not take effect
    // at this size.
    g.height = std::max(rounded(h * 0.024), 14);
    g.cellWidth = std::max(rounded(g.height * 0.602), 8);
    g.cellsSpan = rounded(g.height * latency_stamp::cellCount * 0.602);
    g.top = std::max(rounded(h * 0.032), 16) + rounded(h * 0.066) + 2 * std::max(rounded(h * 0.011), 6) + 2;
    g.cellsLeft = frameWidth - g.cellWidth - g.cellsSpan;
    g.left = std::max(frameWidth - g.cellsSpan - 2 * g.cellWidth, 0);
    return g;
}

QVariantMap latencyStampNativeConfig()
{
    const LatencyStampGeometry g = LatencyStampGeometry::forSize();
    // Each edge is rounded from the whole span, not added up from a rounded cell width, so errors
    // do not accumulate. The edges run 10, 20, 30, 41 and so on up to 194, which leaves 10 pixels
    // for the magenta marker in a width of 204.
    QVariantList cells;
    for (int i = 0; i <= latency_stamp::cellCount; ++i)
        cells << g.cellsLeft + rounded(double(g.cellsSpan) * i / latency_stamp::cellCount) - g.left;
    return {{QStringLiteral("x"), g.left},
            {QStringLiteral("y"), g.top},
            {QStringLiteral("width"), frameWidth - g.left},
            {QStringLiteral("height"), g.height},
            {QStringLiteral("cellWidth"), g.cellWidth},
            {QStringLiteral("cells"), cells}};
}

std::optional<int> readLatencyStamp(QByteArrayView frame, int width, int height)
{
    // Dividing the buffer size, instead of multiplying width by height, cannot overflow, and it
    // ensures that every pixel read below lies inside the frame.
    if (width < 8 || height < 8 || frame.size() / 4 / width < height)
        return std::nullopt;

    // The searched area is the right 36 % of the frame, starting 5 % down. For 1280 x 720 it
    // begins at column 819 and row 36 and covers 461 x 129 pixels, which contains the stamp drawn
    // from row 89.
    const int left = int(std::floor(width * 0.64));
    const int top = int(std::floor(height * 0.05));
    const int rows = std::min(height - top, std::max(int(std::floor(height * 0.18)), 24));
    const int columns = width - left;

    std::vector<Rgb> grid(gridColumns * gridRows);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.data());
    for (int r = 0; r < gridRows; ++r) {
        // Each grid cell takes the one pixel nearest its centre, hence the + 0.5. The std::min
        // keeps the index inside the area.
        const int y = top + std::min(rows - 1, int(std::floor((r + 0.5) * rows / gridRows)));
        const std::uint8_t *line = bytes + qsizetype(y) * width * 4;
        for (int c = 0; c < gridColumns; ++c) {
            const int x = left + std::min(columns - 1, int(std::floor((c + 0.5) * columns / gridColumns)));
            const std::uint8_t *pixel = line + qsizetype(x) * 4;
            // Pixels are stored blue, green, red, alpha, so red comes from index 2; alpha is
            // ignored.
            grid[r * gridColumns + c] = {pixel[2], pixel[1], pixel[0]};
        }
    }

    int cyanCount = 0, magentaCount = 0;
    double cyanRows = 0, magentaRows = 0;
    // These are the inner edges of the two markers, which bound the code cells. The row sums give
    // each marker's mean height.
    int cyanRight = -1, magentaLeft = gridColumns;
    for (int r = 0; r < gridRows; ++r) {
        for (int c = 0; c < gridColumns; ++c) {
            const Rgb cell = grid[r * gridColumns + c];
            if (isCyan(cell)) {
                ++cyanCount;
                cyanRows += r;
                cyanRight = std::max(cyanRight, c);
            } else if (isMagenta(cell)) {
                ++magentaCount;
                magentaRows += r;
                magentaLeft = std::min(magentaLeft, c);
            }
        }
    }
    if (cyanCount < minimumMarkerCells || magentaCount < minimumMarkerCells)
        return std::nullopt;
    const double cyanRow = cyanRows / cyanCount;
    const double magentaRow = magentaRows / magentaCount;
    // Markers of one stamp lie at about the same height. The span test also rejects a magenta
    // marker that lies left of the cyan one, since the difference is then negative.
    if (std::fabs(cyanRow - magentaRow) > maximumMarkerRowGap || magentaLeft - cyanRight - 2 < minimumCellsSpan)
        return std::nullopt;

    const int row = rounded((cyanRow + magentaRow) * 0.5);
    double lumas[latency_stamp::cellCount];
    for (int k = 0; k < latency_stamp::cellCount; ++k) {
        // Aims at the centre of cell k. With cyanRight 100 and magentaLeft 238 the span is 136, so
        // cell 0 is read at column 105 and cell 17 at column 233.
        const int column =
            rounded(cyanRight + 1 + (k + 0.5) / latency_stamp::cellCount * (magentaLeft - cyanRight - 2));
        // Averaging up to 3 x 3 grid cells evens out noise; neighbours outside the grid are left
        // out.
        double sum = 0;
        int count = 0;
        for (int r = row - 1; r <= row + 1; ++r) {
            for (int c = column - 1; c <= column + 1; ++c) {
                if (r < 0 || r >= gridRows || c < 0 || c >= gridColumns)
                    continue;
                sum += luma(grid[r * gridColumns + c]);
                ++count;
            }
        }
        lumas[k] = count > 0 ? sum / count : 0;
    }

    const double lo = std::min(255.0, *std::min_element(std::begin(lumas), std::end(lumas)));
    const double hi = std::max(0.0, *std::max_element(std::begin(lumas), std::end(lumas)));
    // Neither an all-black nor an all-white strip has matching check bits, so a valid stamp has
    // cells of both kinds and must show contrast.
    if (hi - lo < minimumContrast)
        return std::nullopt;
    // The threshold lies midway between this stamp's own darkest and brightest cell, so changes in
    // brightness or contrast along the way matter little. Cell 0 is shifted in first and ends as
    // the most significant bit.
    const double threshold = (hi + lo) / 2;
    std::uint32_t code = 0;
    for (double value : lumas)
        code = code << 1 | (value >= threshold ? 1u : 0u);
    const std::int32_t value = latency_stamp::valueOf(code);
    return value < 0 ? std::nullopt : std::optional<int>(value);
}

std::int64_t latencyDeltaMs(int v, std::int64_t nowMs)
{
    // With nowMs 12346900 and v 5767, steps is 1234690 - 5767 = 1228923, which leaves 123 modulo
    // 16384, so 1230 ms. Adding the modulus before the second remainder keeps the result from
    // being negative: -1 step becomes 16383.
    const std::int64_t steps = nowMs / latency_stamp::millisecondsPerStep - v;
    const std::int64_t wrapped =
        ((steps % latency_stamp::valueModulus) + latency_stamp::valueModulus) % latency_stamp::valueModulus;
    return wrapped * latency_stamp::millisecondsPerStep;
}

bool latencyDeltaPlausible(std::int64_t ms)
{
    return ms >= plausibleFromMs && ms <= plausibleToMs;
}

std::optional<std::int64_t> decodeLatencyStamp(QByteArrayView frame, int width, int height, std::int64_t nowMs)
{
    const std::optional<int> value = readLatencyStamp(frame, width, height);
    if (!value)
        return std::nullopt;
    const std::int64_t ms = latencyDeltaMs(*value, nowMs);
    return latencyDeltaPlausible(ms) ? std::optional<std::int64_t>(ms) : std::nullopt;
}

void LatencyMeter::add(std::optional<std::int64_t> sampleMs, std::int64_t nowMs)
{
    if (sampleMs) {
        m_lastSampleAt = nowMs;
        m_samples.push_back(*sampleMs);
        if (m_samples.size() > capacity)
            m_samples.pop_front();
        return;
    }
    // Only a miss can clear the readings. The age is measured from the last successful reading,
    // not from the first miss.
    if (m_lastSampleAt && nowMs - *m_lastSampleAt > staleAfterMs)
        reset();
}

std::optional<std::int64_t> LatencyMeter::medianMs() const
{
    if (m_samples.empty())
        return std::nullopt;
    // A copy is sorted, because m_samples must stay in order of arrival for add to drop the
    // oldest.
    std::vector<std::int64_t> sorted(m_samples.begin(), m_samples.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

void LatencyMeter::reset()
{
    m_samples.clear();
    m_lastSampleAt.reset();
}

std::optional<std::int64_t> latencyBufferMs(std::chrono::microseconds bufferedTo, std::chrono::microseconds position)
{
    if (bufferedTo.count() <= 0 || position.count() < 0)
        return std::nullopt;
    // Fractions of a millisecond are cut off, and a position past the buffered end counts as an
    // empty buffer, 0.
    return std::max<std::int64_t>((bufferedTo - position).count() / 1000, 0);
}

QString latencyLabel(std::int64_t ms)
{
    return QStringLiteral("Δ ") + secondsText(ms, 2);
}

QString latencyVideoLabel(std::int64_t ms)
{
    return QStringLiteral("RX latency ") + secondsText(ms, 1);
}

QString latencyReadout(std::int64_t ms, std::optional<std::int64_t> bufferMs, bool dvb)
{
    if (!bufferMs)
        return latencyLabel(ms);
    // A latency of 1234 ms with a 400 ms buffer over the repeater reads "Δ 1.23s · Chain 0.83s ·
    // Buf 0.40s". Each part is rounded by itself, so the parts can differ from the total by a
    // hundredth.
    return latencyLabel(ms) + QStringLiteral(" · ") + (dvb ? QStringLiteral("RF+Rpt") : QStringLiteral("Chain")) +
           u' ' + secondsText(std::max<std::int64_t>(ms - *bufferMs, 0), 2) + QStringLiteral(" · Buf ") +
           secondsText(*bufferMs, 2);
}

QString latencyLogLine(std::optional<std::int64_t> bufferMs, std::int64_t deltaMs, const QString &path,
                       const QString &profile)
{
    // Without a buffer reading both buf_ms and chain_ms say "n/a", so the line keeps the same
    // fields in the same order.
    const QString none = QStringLiteral("n/a");
    return QStringList{QStringLiteral("path=") + path,
                       QStringLiteral("platform=") + platformName(),
                       QStringLiteral("profile=") + profile,
                       QStringLiteral("delta_ms=") + QString::number(deltaMs),
                       QStringLiteral("buf_ms=") + (bufferMs ? QString::number(*bufferMs) : none),
                       QStringLiteral("chain_ms=") +
                           (bufferMs ? QString::number(std::max<std::int64_t>(deltaMs - *bufferMs, 0)) : none)}
        .join(u' ');
}

}  // namespace tolvex
