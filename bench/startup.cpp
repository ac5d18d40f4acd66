// Start-up of the station beside mpv's: the time from starting the process
// until its window shows its first painted picture on the X display, and
// the resident memory after 10 s idle, each the median of 10 starts. The
// reference is "mpv --idle" with a forced window drawn by its x11 output,
// which also starts, opens a window and paints it (mpv's default output
// would draw through OpenGL, which an X server without a GPU runs in
// software). A window counts as painted once most of it differs from what
// the screen showed there before the program started; the screen's own
// background is made magenta meanwhile, a colour neither program paints,
// and given back at the end.
// Run by hand on an X display: build/bench/startup

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct Run {
    double startMs = 0;
    double residentMb = 0;
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T *answer)
{
    return Reply<T>(answer, &std::free);
}

// A rectangle of the screen's pixels, 32 bits each.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<quint32> pixels;
    quint32 at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF; }
};

// The X display, read without any toolkit of ours in the way.
class Display {
public:
    Display() : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    }
    ~Display()
    {
        if (m_root) {
            // None gives the root window its default background again.
            const quint32 none = XCB_BACK_PIXMAP_NONE;
            xcb_change_window_attributes(m_connection, m_root->root, XCB_CW_BACK_PIXMAP, &none);
            xcb_clear_area(m_connection, 0, m_root->root, 0, 0, 0, 0);
            xcb_flush(m_connection);
        }
        xcb_disconnect(m_connection);
    }
    bool usable() const { return m_root != nullptr; }

    // Where no window is, the screen shows this colour.
    void setBackground(quint32 rgb)
    {
        xcb_change_window_attributes(m_connection, m_root->root, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(m_connection, 0, m_root->root, 0, 0, 0, 0);
        xcb_flush(m_connection);
    }

    std::optional<Picture> picture(xcb_drawable_t drawable, int x, int y, int width, int height)
    {
        auto image = reply(xcb_get_image_reply(
            m_connection,
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, qint16(x), qint16(y), quint16(width),
                          quint16(height), ~0u),
            nullptr));
        if (!image || image->depth < 24)
            return std::nullopt;
        const int length = xcb_get_image_data_length(image.get());
        if (length < width * height * 4)
            return std::nullopt;
        Picture picture{width, height, std::vector<quint32>(size_t(width) * size_t(height))};
        std::memcpy(picture.pixels.data(), xcb_get_image_data(image.get()), picture.pixels.size() * 4);
        return picture;
    }

    std::optional<Picture> screen()
    {
        return picture(m_root->root, 0, 0, m_root->width_in_pixels, m_root->height_in_pixels);
    }

    // The viewable top-level window named `title`, with its place on the
    // screen, or none yet.
    std::optional<xcb_rectangle_t> viewable(const QByteArray &title, xcb_window_t *window)
    {
        auto tree = reply(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root->root), nullptr));
        if (!tree)
            return std::nullopt;
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            if (name(children[i]) != title)
                continue;
            auto attributes = reply(xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
            auto geometry =
                reply(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, children[i]), nullptr));
            if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            *window = children[i];
            return xcb_rectangle_t{geometry->x, geometry->y, geometry->width, geometry->height};
        }
        return std::nullopt;
    }

private:
    QByteArray name(xcb_window_t window)
    {
        auto property = reply(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr));
        if (!property)
            return {};
        return QByteArray(static_cast<const char *>(xcb_get_property_value(property.get())),
                          xcb_get_property_value_length(property.get()));
    }

    xcb_connection_t *m_connection;
    xcb_screen_t *m_root = nullptr;
};

// Whether most of the window's picture differs from what the screen showed
// there before: a 32 by 32 grid of its pixels is compared.
bool painted(const Picture &window, const Picture &before, const xcb_rectangle_t &place)
{
    int differ = 0;
    int compared = 0;
    for (int row = 0; row < 32; ++row) {
        for (int column = 0; column < 32; ++column) {
            const int x = (2 * column + 1) * window.width / 64;
            const int y = (2 * row + 1) * window.height / 64;
            const int screenX = place.x + x;
            const int screenY = place.y + y;
            if (screenX < 0 || screenY < 0 || screenX >= before.width || screenY >= before.height)
                continue;
            ++compared;
            differ += window.at(x, y) != before.at(screenX, screenY) ? 1 : 0;
        }
    }
    return compared > 0 && differ * 2 > compared;
}

double residentMb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

std::optional<Run> measure(Display &display, const QString &program, const QStringList &arguments,
                           const QString &title)
{
    const std::optional<Picture> before = display.screen();
    if (!before)
        return std::nullopt;
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // Start-up only: the repeater's stream is no loopback address.
    environment.insert("TOLVEX_NO_RECEIVE", "1");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    Run run;
    while (true) {
        xcb_window_t window = 0;
        if (const std::optional<xcb_rectangle_t> place = display.viewable(title.toUtf8(), &window)) {
            const std::optional<Picture> shown = display.picture(window, 0, 0, place->width, place->height);
            if (shown && painted(*shown, *before, *place))
                break;
        }
        if (clock.elapsed() > 30000 || process.state() != QProcess::Running) {
            process.kill();
            process.waitForFinished(5000);
            return std::nullopt;
        }
        QThread::msleep(5);
    }
    run.startMs = double(clock.nsecsElapsed()) / 1e6;
    QThread::sleep(10);
    run.residentMb = residentMb(process.processId());
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
    return run;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Display display;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !display.usable()) {
        std::fprintf(stderr, "startup needs an X display (try xvfb-run -a -s '-screen 0 1600x1200x24').\n");
        return 2;
    }
    display.setBackground(0xFF00FF);
    constexpr int starts = 10;
    QList<double> stationStart, stationMemory, mpvStart, mpvMemory;
    for (int i = 0; i < starts; ++i) {
        const auto station = measure(display, TOLVEX_PROGRAM, {}, "TOLVEX");
        const auto mpv = measure(display, "mpv",
                                 {"--idle", "--force-window=yes", "--vo=x11", "--title=mpv-startup-reference",
                                  "--no-config", "--ao=null"},
                                 "mpv-startup-reference");
        if (!station || !mpv) {
            std::fprintf(stderr, "start %d failed (%s)\n", i + 1, station ? "mpv" : "tolvex");
            return 1;
        }
        stationStart << station->startMs;
        stationMemory << station->residentMb;
        mpvStart << mpv->startMs;
        mpvMemory << mpv->residentMb;
        std::printf("start %2d: tolvex %7.1f ms %6.1f MB   mpv %7.1f ms %6.1f MB\n", i + 1, station->startMs,
                    station->residentMb, mpv->startMs, mpv->residentMb);
    }
    const double start = median(stationStart);
    const double reference = median(mpvStart);
    std::printf("median start-up to the first painted picture: tolvex %.1f ms, mpv --idle (x11 output) %.1f ms\n",
                start, reference);
    std::printf("median resident memory after 10 s idle: tolvex %.1f MB (goal under 150), mpv %.1f MB\n",
                median(stationMemory), median(mpvMemory));
    std::printf("start-up ratio tolvex / mpv: %.2f (goal at most 3)\n", start / reference);
    return 0;
}
