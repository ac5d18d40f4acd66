#pragma once

#include "media_library.h"

#include <QImage>
#include <QRect>
#include <QVariantMap>

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex {

// The spectrum overlay's settings, from the "spectrum" map of "start".
struct SpectrumConfig {
    qint64 bars = 0;
    qint64 barWidth = 0;
    qint64 barGap = 0;
    qint64 width = 0;
    qint64 height = 0;
    bool segmented = false;
    qint64 segmentHeight = 0;
    qint64 segmentGap = 0;
    qint64 segments = 0;
    bool mirror = false;
    bool logScale = false;
    quint32 color = 0;  // 0xAARRGGBB
    double minHz = 0;
    double maxHz = 0;
    double sensitivityDb = 0;
    double smoothing = 0;
    double dynamicRangeDb = 0;
    qint64 x = 0;
    qint64 y = 0;
    qint64 fps = 0;

    // None when a key is missing, not a number or out of range. Booleans,
    // integers and reals are all taken as numbers: the app sends its flags
    // as Booleans.
    static std::optional<SpectrumConfig> fromMap(const QVariantMap &map);
};

// Listens to the mixer's mixed audio, keeps its newest 2048 samples and
// turns them into band levels and bars.
class SpectrumTap : public MixerOutput {
public:
    static constexpr int ringSize = 2048;

    explicit SpectrumTap(SpectrumConfig config);

    std::optional<int> videoTrack() const override { return std::nullopt; }
    bool takesVideo() const override { return false; }
    bool takesAudio() const override { return true; }
    void acceptVideo(const VideoFrame &) override {}
    // On the mixer's thread: only a copy into the ring under the lock.
    void acceptAudio(const AudioBlock &block) override;

    // Main thread only, like `render`.
    std::vector<float> levels();
    QImage render();

    // In-place forward transform without scaling; the length is a power of two.
    static void fft(std::vector<double> &re, std::vector<double> &im);
    // The first and last FFT bin (of 2048) that band `band` reads.
    static std::pair<int, int> bandBins(const SpectrumConfig &config, double sampleRate, qint64 band);
    // The rectangles to fill, in image pixels from the top left, bar by bar.
    static std::vector<QRect> barRects(const SpectrumConfig &config, const std::vector<float> &levels);

private:
    const SpectrumConfig m_config;
    std::mutex m_lock;
    std::array<float, ringSize> m_ring{};
    int m_writePosition = 0;
    double m_sampleRate = 44100;
    std::vector<float> m_previous;
    std::array<double, ringSize> m_window;
};

}  // namespace tolvex
