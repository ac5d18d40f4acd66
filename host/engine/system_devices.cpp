/*
 * Gives access to the machine's cameras through V4L2 and to its default microphone through
 * PulseAudio. Each device has a capture thread that keeps recent data under a lock, and the caller
 * takes what is there without waiting for the hardware. A camera is opened by the first request
 * for a picture, while a microphone connects when it is created. The destructors stop and join the
 * thread, and the microphone's frees its stream only after that.
 */
#include "system_devices.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvex {

namespace {

// A signal can interrupt an ioctl without anything being wrong with the device, so that case is
// repeated. Any other error returns with errno intact, which the capture loop relies on.
int control(int fd, unsigned long request, void *argument)
{
    int result;
    do {
        result = ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// A guess from the words in the device's name; a built-in camera whose name has none of them
// counts as external.
bool looksBuiltIn(const QString &name)
{
    const QString lower = name.toLower();
    return lower.contains("integrated") || lower.contains("built-in") || lower.contains("internal");
}

}  // namespace

V4l2Camera::V4l2Camera(QString path, QString uniqueId, bool builtIn)
    : m_path(std::move(path)), m_id(std::move(uniqueId)), m_builtIn(builtIn)
{
}

// The capture loop tests m_stop at least every 200 ms while no picture comes, which bounds the
// join.
V4l2Camera::~V4l2Camera()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

// Starts the capture on the first call and returns the newest picture whatever time is asked for;
// the image is null until one has arrived. A thread that has ended stays joinable until
// destruction, so a failed capture is not started again and its last picture remains.
QImage V4l2Camera::frameAt(qint64)
{
    std::lock_guard locked(m_lock);
    if (!m_thread.joinable())
        m_thread = std::thread([this] { capture(); });
    return m_newest;
}

// Runs on the camera's thread: agrees on a format, maps the driver's buffers, then converts each
// filled buffer to an image until stopped. Any failure ends the capture without a report.
void V4l2Camera::capture()
{
    const int fd = open(QFile::encodeName(m_path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 1280;
    format.fmt.pix.height = 720;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    // A driver may accept the call yet put another format in the structure, so the answer is
    // checked too. NV12 is tried first, then YUYV.
    if (control(fd, VIDIOC_S_FMT, &format) < 0 || format.fmt.pix.pixelformat != V4L2_PIX_FMT_NV12) {
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        if (control(fd, VIDIOC_S_FMT, &format) < 0 || format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
            close(fd);
            return;
        }
    }
    // The driver may also change the size, so 1280 by 720 is only a request. From here on the
    // returned values count.
    const int width = int(format.fmt.pix.width);
    const int height = int(format.fmt.pix.height);
    const int stride = int(format.fmt.pix.bytesperline);
    const bool nv12 = format.fmt.pix.pixelformat == V4L2_PIX_FMT_NV12;
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || stride < width) {
        close(fd);
        return;
    }
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    std::vector<std::pair<void *, size_t>> buffers;
    if (control(fd, VIDIOC_REQBUFS, &request) == 0) {
        // The driver may grant fewer or more buffers than the four asked for. If mapping stops
        // part way, capture goes on with those already mapped and queued.
        for (unsigned i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (control(fd, VIDIOC_QUERYBUF, &buffer) < 0)
                break;
            void *mapped = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
            if (mapped == MAP_FAILED)
                break;
            buffers.emplace_back(mapped, buffer.length);
            control(fd, VIDIOC_QBUF, &buffer);
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Source and target have the same size, so only the pixel format changes.
    SwsContext *scaler = sws_getContext(width, height, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUYV422, width, height,
                                        AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!buffers.empty() && scaler && control(fd, VIDIOC_STREAMON, &type) == 0) {
        while (!m_stop) {
            pollfd waiting{fd, POLLIN, 0};
            // The time limit lets the loop look at m_stop even when the camera delivers nothing.
            if (poll(&waiting, 1, 200) <= 0)
                continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (control(fd, VIDIOC_DQBUF, &buffer) < 0) {
                // The descriptor is non-blocking, so a buffer may turn out not to be ready after
                // all. Other errors, such as an unplugged camera, end the capture.
                if (errno == EAGAIN)
                    continue;
                break;
            }
            const size_t needed = size_t(stride) * size_t(height) * (nv12 ? 3 : 2) / (nv12 ? 2 : 1);
            // A short buffer is skipped, since converting it would read past its data. NV12 has a
            // half-size colour plane after the brightness: stride 1280 and height 720 need 1382400
            // bytes. YUYV is one plane, so stride 2560 needs 1843200.
            if (buffer.index < buffers.size() && buffer.bytesused >= (nv12 ? needed : size_t(stride) * height)) {
                // BGRA comes out with full alpha; saying so lets the compositor copy it.
                QImage picture(width, height, QImage::Format_RGB32);
                const auto *base = static_cast<const uint8_t *>(buffers[buffer.index].first);
                const uint8_t *planes[2] = {base, base + size_t(stride) * size_t(height)};
                const int strides[2] = {stride, stride};
                uint8_t *out[1] = {picture.bits()};
                const int outStride[1] = {int(picture.bytesPerLine())};
                sws_scale(scaler, planes, strides, 0, height, out, outStride);
                // The lock is taken only after the conversion. Each frame gets a fresh image, so
                // pictures already handed out do not change.
                std::lock_guard locked(m_lock);
                m_newest = picture;
            }
            // Returns the buffer to the driver, also after a skipped frame; otherwise the driver
            // would run out of buffers to fill.
            control(fd, VIDIOC_QBUF, &buffer);
        }
        control(fd, VIDIOC_STREAMOFF, &type);
    }
    sws_freeContext(scaler);
    for (const auto &[mapped, length] : buffers)
        munmap(mapped, length);
    close(fd);
}

// Returns null when no connection can be made. The new object owns the stream and frees it.
std::shared_ptr<PulseMicrophone> PulseMicrophone::open()
{
    // Connecting here, not on the capture thread, is what tells a missing
    // microphone from a silent one.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, captureRate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.fragsize = captureRate / 50 * sizeof(float);  // 20 ms
    int error = 0;
    pa_simple *stream = pa_simple_new(nullptr, "TOLVEX", PA_STREAM_RECORD, nullptr, "microphone", &spec, nullptr,
                                      &attributes, &error);
    if (!stream)
        return nullptr;
    return std::make_shared<PulseMicrophone>(stream);
}

PulseMicrophone::PulseMicrophone(pa_simple *stream) : m_stream(stream), m_thread([this] { capture(); }) {}

// The thread may be inside pa_simple_read, so the stream must outlive the join. The wait is for
// the block being read, normally about 20 ms.
PulseMicrophone::~PulseMicrophone()
{
    m_stop = true;
    m_thread.join();
    pa_simple_free(m_stream);
    swr_free(&m_resampler);
}

void PulseMicrophone::capture()
{
    std::vector<float> block(captureRate / 50);
    int error = 0;
    while (!m_stop) {
        if (pa_simple_read(m_stream, block.data(), block.size() * sizeof(float), &error) < 0)
            break;
        std::lock_guard locked(m_lock);
        m_samples.insert(m_samples.end(), block.begin(), block.end());
        // Keeps at most one second and drops the oldest samples, so a reader that pauses does not
        // come back to old sound. If reading from the stream fails, the thread ends and read gives
        // silence once the rest is used up.
        while (m_samples.size() > size_t(captureRate))
            m_samples.pop_front();
    }
}

// Fills `out` with silence first, so a refused rate, a shortage or a failed resampler leaves
// silence and not stale data. It never waits for the microphone.
void PulseMicrophone::read(float *out, int count, int sampleRate)
{
    std::fill(out, out + count, 0.0f);
    if (count <= 0 || sampleRate <= 0 || sampleRate > 192000)
        return;
    // The capture samples that make up `count` at the mixer's rate.
    const int wanted = int(qint64(count) * captureRate / sampleRate);
    std::vector<float> taken(size_t(wanted), 0.0f);
    {
        std::lock_guard locked(m_lock);
        const int available = int(std::min<size_t>(m_samples.size(), size_t(wanted)));
        std::copy(m_samples.begin(), m_samples.begin() + available, taken.begin());
        m_samples.erase(m_samples.begin(), m_samples.begin() + available);
    }
    if (sampleRate == captureRate) {
        std::copy(taken.begin(), taken.begin() + std::min(wanted, count), out);
        return;
    }
    // The resampler is kept between calls because it carries the filter's history; a new one for
    // each block would break the sound at the joins. It is rebuilt only when the rate changes.
    // After a failure the pointer is null, so the next call tries again.
    if (!m_resampler || m_outputRate != sampleRate) {
        swr_free(&m_resampler);
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&m_resampler, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &mono, AV_SAMPLE_FMT_FLT,
                                captureRate, 0, nullptr) < 0 ||
            swr_init(m_resampler) < 0) {
            swr_free(&m_resampler);
            return;
        }
        m_outputRate = sampleRate;
    }
    const uint8_t *input[1] = {reinterpret_cast<const uint8_t *>(taken.data())};
    uint8_t *output[1] = {reinterpret_cast<uint8_t *>(out)};
    // May yield fewer than `count` samples, above all at the start while the filter fills; the
    // remainder stays silent.
    swr_convert(m_resampler, output, count, input, wanted);
}

SystemDevices::SystemDevices(QString byIdDirectory) : m_directory(std::move(byIdDirectory)) {}

// Lists the cameras in order of name. Device nodes are neither files nor directories to Qt, so
// QDir::System is needed to see them.
std::vector<std::shared_ptr<CaptureDevice>> SystemDevices::cameras()
{
    std::vector<std::shared_ptr<CaptureDevice>> found;
    const QStringList names = QDir(m_directory).entryList({"*-video-index0"}, QDir::System | QDir::Files, QDir::Name);
    for (const QString &name : names) {
        // One object per camera while it is in use, so its capture runs once.
        std::shared_ptr<CaptureDevice> camera = m_open[name].lock();
        if (!camera) {
            camera = std::make_shared<V4l2Camera>(QDir(m_directory).filePath(name), name, looksBuiltIn(name));
            // Held weakly: once the last user lets go, the camera closes and the next listing
            // makes a new object.
            m_open[name] = camera;
        }
        found.push_back(camera);
    }
    return found;
}

// The first by name, or null without any camera. The other objects made for the listing never open
// their device, because only frameAt starts a capture.
std::shared_ptr<CaptureDevice> SystemDevices::defaultCamera()
{
    const std::vector<std::shared_ptr<CaptureDevice>> all = cameras();
    return all.empty() ? nullptr : all.front();
}

// Each call opens a connection of its own, so two callers do not take samples from each other.
std::shared_ptr<AudioDevice> SystemDevices::defaultMicrophone()
{
    return PulseMicrophone::open();
}

}  // namespace tolvex
