/*
 * Lists and picks windows on an X11 display, and feeds pictures of one window to the mixer until
 * it goes or the capture is stopped. Listing and picking share one connection: a client list is
 * read from the root window, and every window in it is described afresh by round trips to the
 * server, so nothing is cached between calls. Capturing opens a connection of its own, whose event
 * queue tells of resizing and destruction. In each turn of its loop the events are read before the
 * picture, because a resize replaces the pixmap that the picture is read from.
 */
#include "x11_windows.h"

#include "capture_path.h"

#include "native_error.h"

#include <QPainter>

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tolvex {

namespace {

// A window of exactly 64 pixels a side is still listed; one of 63 is not.
constexpr qint64 smallestSide = 64;
constexpr double framesPerSecond = 30;

// Owns a reply or error that xcb allocated with malloc, hence `free` and no copying, which would
// free it twice. Around `xcb_request_check` the sense turns over: a value there is an error, and
// null means that the request succeeded.
template <typename T>
struct Reply {
    T *value = nullptr;
    explicit Reply(T *reply) : value(reply) {}
    ~Reply() { std::free(value); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    T *operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

// The 0 asks the server to create a name it does not know yet, so XCB_ATOM_NONE comes back only
// when the request itself fails.
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    Reply reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The value of a window property, empty when it is missing, of another type or unreadable. The
// length limit counts 32-bit units: 4096 of them are 16384 bytes, so a client list is read up to
// its first 4096 windows.
QByteArray property(xcb_connection_t *c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    if (name == XCB_ATOM_NONE)
        return {};
    Reply reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 4096), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return {};
    const int length = xcb_get_property_value_length(reply.value);
    if (length <= 0)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.value)), length);
}

// Splits a property of 32-bit items, which the server hands over in this machine's byte order.
// Bytes short of a whole item are dropped: 10 bytes give 2 values.
std::vector<quint32> cardinals(const QByteArray &bytes)
{
    std::vector<quint32> values(size_t(bytes.size()) / 4);
    // An empty vector has no storage, and memcpy must not be given none.
    if (!values.empty())
        std::memcpy(values.data(), bytes.constData(), values.size() * 4);
    return values;
}

}  // namespace

std::optional<quint32> windowID(const QString &path)
{
    // One parser for both sides, so an id the station made is one the host reads.
    return captureWindowId(path);
}

// The smaller ratio wins, so that both sides fit. 500x400 gives min(2.56, 1.8) = 1.8 and so
// 900x720. At scale 1, 641x720 becomes 640x720, since clearing the lowest bit rounds down to even,
// and 1x720 becomes 2x720. A side of zero divides as 1 and comes out as 2.
QSize captureOutputSize(qint64 width, qint64 height)
{
    const double scale = std::min(1280.0 / double(std::max<qint64>(width, 1)), 720.0 / double(std::max<qint64>(height, 1)));
    const auto side = [scale](qint64 points) {
        const qint64 scaled = qint64(double(points) * scale);
        return int(scaled < 2 ? 2 : scaled & ~qint64(1));
    };
    return QSize(side(width), side(height));
}

// A window as it was at the moment of asking. `process` stays empty when the window does not state
// its process, and `bounds` leaves out the X border.
struct X11Display::Client {
    quint32 window = 0;
    QString title;
    QString app;
    std::optional<quint32> process;
    QRect bounds;  // on the root window
    bool viewable = false;
    bool overrideRedirect = false;
};

// On each early return `m_connection` stays null, which is what `connected` reports and what the
// public methods test before they ask the server anything.
X11Display::X11Display()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    // xcb_connect hands back an object even when it fails, and that object has to be released too.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // DISPLAY may name a screen, as ":0.1" does, and that screen's root is the one wanted: here
    // the loop steps once.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(c);
        return;
    }
    m_connection = c;
    m_root = screens.data->root;
}

X11Display::~X11Display()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

// Needs a live connection, which the callers check. A window can vanish between being listed and
// being described, so a missing reply gives no client, and the callers pass on to the next window.
std::optional<X11Display::Client> X11Display::describe(quint32 window)
{
    xcb_connection_t *c = m_connection;
    Reply attributes(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    Reply geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    // The geometry's own x and y are relative to the parent, often a window manager's frame, so
    // the window's corner is translated to the root.
    Reply origin(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, m_root, 0, 0), nullptr));
    if (!attributes || !geometry || !origin)
        return std::nullopt;
    Client client;
    client.window = window;
    client.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    client.overrideRedirect = attributes->override_redirect;
    client.bounds = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    // The UTF-8 title is preferred; the older WM_NAME is read as Latin-1 when that is missing or
    // empty.
    const QByteArray name = property(c, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
    client.title = name.isEmpty() ? QString::fromLatin1(property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
                                  : QString::fromUtf8(name);
    // WM_CLASS holds the instance and then the class name, each ending in a zero.
    const QList<QByteArray> classes = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0');
    client.app = classes.size() >= 2 ? QString::fromLocal8Bit(classes[1]) : QString();
    const std::vector<quint32> pid = cardinals(property(c, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL));
    if (!pid.empty())
        client.process = pid.front();
    return client;
}

// Both sources list windows from the bottom of the stack up, so one reversal puts the topmost
// first. Picking relies on this order, as it takes the first window that matches.
std::vector<quint32> X11Display::clientsTopFirst()
{
    std::vector<quint32> windows = cardinals(property(m_connection, m_root, atom(m_connection, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW));
    if (windows.empty()) {
        // Without a window manager the root's own children are the windows.
        Reply tree(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr));
        if (tree) {
            const xcb_window_t *children = xcb_query_tree_children(tree.value);
            windows.assign(children, children + xcb_query_tree_children_length(tree.value));
        }
    }
    std::reverse(windows.begin(), windows.end());
    return windows;
}

QVariantList X11Display::windows()
{
    QVariantList listed;
    if (!m_connection)
        return listed;
    // This list is kept apart from the stacking order, so raising a window need not move its
    // entry. The fallback undoes the reversal of `clientsTopFirst` and lists from the bottom up.
    std::vector<quint32> windows =
        cardinals(property(m_connection, m_root, atom(m_connection, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW));
    if (windows.empty()) {
        windows = clientsTopFirst();
        std::reverse(windows.begin(), windows.end());
    }
    const quint32 own = quint32(getpid());
    for (const quint32 window : windows) {
        const std::optional<Client> client = describe(window);
        // A window that states no process compares unequal to `own`, so it counts as another
        // program's and is listed.
        if (!client || !client->viewable || client->overrideRedirect || client->title.isEmpty()
            || client->bounds.width() < smallestSide || client->bounds.height() < smallestSide
            || client->process == own)
            continue;
        listed << QVariantMap{{"id", qint64(client->window)}, {"title", client->title}, {"app", client->app}};
    }
    return listed;
}

// Asks for the pointer's state at this moment rather than grabbing the pointer, so clicks still
// reach the windows they are meant for. A press and release between two polls goes unseen.
bool X11Display::leftButtonDown()
{
    if (!m_connection)
        return false;
    Reply pointer(xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
    return pointer && (pointer->mask & XCB_BUTTON_MASK_1);
}

std::optional<quint32> X11Display::activeWindowProcess()
{
    if (!m_connection)
        return std::nullopt;
    const std::vector<quint32> active =
        cardinals(property(m_connection, m_root, atom(m_connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW));
    // The property may be present and hold no window, when nothing has the focus.
    if (active.empty() || active.front() == XCB_WINDOW_NONE)
        return std::nullopt;
    const std::optional<Client> client = describe(active.front());
    return client ? client->process : std::nullopt;
}

namespace {

// Unlike `windows`, picking accepts windows without a title, so the application's name stands in
// for it.
QVariantMap picked(const QString &title, const QString &app, quint32 window)
{
    return {{"id", qint64(window)}, {"title", title.isEmpty() ? app : title}, {"app", app}};
}

}  // namespace

// This program's own windows are passed over rather than ending the search, so a window lying
// beneath one of them can be picked. The test is against the bounding rectangle; a window's shape
// is not considered.
std::optional<QVariantMap> X11Display::windowUnderPointer()
{
    if (!m_connection)
        return std::nullopt;
    Reply pointer(xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
    if (!pointer)
        return std::nullopt;
    const QPoint at(pointer->root_x, pointer->root_y);
    const quint32 own = quint32(getpid());
    for (const quint32 window : clientsTopFirst()) {
        const std::optional<Client> client = describe(window);
        if (client && client->viewable && !client->overrideRedirect && client->process != own
            && client->bounds.contains(at))
            return picked(client->title, client->app, window);
    }
    return std::nullopt;
}

std::optional<QVariantMap> X11Display::windowOfProcess(quint32 process)
{
    if (!m_connection)
        return std::nullopt;
    for (const quint32 window : clientsTopFirst()) {
        const std::optional<Client> client = describe(window);
        if (client && client->viewable && !client->overrideRedirect && client->process == process)
            return picked(client->title, client->app, window);
    }
    return std::nullopt;
}

WindowCapturePlayer::WindowCapturePlayer(quint32 windowID, std::shared_ptr<Mixer> mixer,
                                         std::shared_ptr<ClipPacer> pacer)
    : m_window(windowID), m_mixer(std::move(mixer)), m_pacer(std::move(pacer))
{
    // The members are tested, not the parameters, which are empty after the move.
    if (!m_mixer || !m_pacer)
        throw std::invalid_argument("a window capture needs a mixer and a pacer");
}

namespace {

[[noreturn]] void captureFailed()
{
    throw NativeError(NativeError::captureFailed);
}

// The capture's hold on the X server: the redirected window, its named
// pixmap and the shared-memory segment the pictures come through, all given
// back on every way out.
class WindowGrab {
public:
    // Any failure here throws, and then the destructor does not run: what has been set up so far
    // is given back by `m_connection` alone. It therefore takes the connection over before the
    // first check.
    WindowGrab(xcb_window_t window) : m_window(window)
    {
        m_c = xcb_connect(nullptr, nullptr);
        m_connection.reset(m_c);
        if (xcb_connection_has_error(m_c))
            captureFailed();
        // Structure events bring the resizes and the destruction that `stillThere` looks for. The
        // request is checked, so a window that no longer exists is noticed here, through the error
        // returned.
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        Reply attached(xcb_request_check(
            m_c, xcb_change_window_attributes_checked(m_c, m_window, XCB_CW_EVENT_MASK, &events)));
        if (attached)
            captureFailed();
        const xcb_query_extension_reply_t *composite = xcb_get_extension_data(m_c, &xcb_composite_id);
        if (composite && composite->present) {
            Reply version(xcb_composite_query_version_reply(m_c, xcb_composite_query_version(m_c, 0, 2), nullptr));
            // Naming a window's pixmap came with Composite 0.2. Below that, `m_composite` stays
            // false and pictures are read from the window itself.
            m_composite = version && (version->major_version > 0 || version->minor_version >= 2);
        }
        // Automatic redirection keeps the window's content off screen while the server goes on
        // painting it in its place, so the user sees no change.
        if (m_composite)
            xcb_composite_redirect_window(m_c, m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        const xcb_query_extension_reply_t *shm = xcb_get_extension_data(m_c, &xcb_shm_id);
        m_shm = shm && shm->present;
        const xcb_query_extension_reply_t *fixes = xcb_get_extension_data(m_c, &xcb_xfixes_id);
        if (fixes && fixes->present) {
            // XFixes wants its version negotiated before other requests, so this must come ahead
            // of the first `drawCursor`.
            Reply version(xcb_xfixes_query_version_reply(m_c, xcb_xfixes_query_version(m_c, 4, 0), nullptr));
            m_cursor = bool(version);
        }
        Reply geometry(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_window), nullptr));
        if (!geometry)
            captureFailed();
        m_size = QSize(geometry->width, geometry->height);
        nameDrawable();
    }
    // The requests need the connection open; `m_connection` closes it after this body, when the
    // members are destroyed.
    ~WindowGrab()
    {
        releaseSegment();
        if (m_pixmap)
            xcb_free_pixmap(m_c, m_pixmap);
        if (m_composite)
            xcb_composite_unredirect_window(m_c, m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(m_c);
    }

    QSize size() const { return m_size; }

    // Looks at what happened to the window; false once it is gone.
    bool stillThere()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
            // The top bit marks events that another client sent and is masked off. Errors of
            // unchecked requests arrive in the same queue with type 0; they match neither branch
            // and are just freed.
            const int type = event->response_type & 0x7F;
            if (type == XCB_DESTROY_NOTIFY)
                m_gone = true;
            else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto *configure = reinterpret_cast<xcb_configure_notify_event_t *>(event);
                const QSize size(configure->width, configure->height);
                // A configure event also comes when the window is merely moved or restacked, and
                // the pixmap stays valid then.
                if (size != m_size) {
                    m_size = size;
                    nameDrawable();
                }
            }
            std::free(event);
        }
        return !m_gone && !xcb_connection_has_error(m_c);
    }

    // The window's picture now, or null when it cannot be read.
    QImage grab()
    {
        const int width = m_size.width();
        const int height = m_size.height();
        if (width <= 0 || height <= 0)
            return QImage();
        // Without a named pixmap the window itself is read, and then parts covered by other
        // windows are not its own content.
        const xcb_drawable_t drawable = m_pixmap ? m_pixmap : m_window;
        if (m_shm && ensureSegment(qsizetype(width) * height * 4)) {
            Reply image(xcb_shm_get_image_reply(
                m_c,
                xcb_shm_get_image(m_c, drawable, 0, 0, quint16(width), quint16(height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
                nullptr));
            // Lower depths do not have the 32 bits a pixel that the stride and the format assume.
            if (!image || image->depth < 24)
                return QImage();
            return QImage(static_cast<const uchar *>(m_address), width, height, width * 4, QImage::Format_RGB32);
        }
        Reply image(xcb_get_image_reply(m_c,
                                        xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, quint16(width),
                                                      quint16(height), ~0u),
                                        nullptr));
        // The length is checked before wrapping, as the picture would otherwise reach past the
        // reply: 1280x720 needs 3,686,400 bytes.
        if (!image || image->depth < 24 || xcb_get_image_data_length(image.value) < width * height * 4)
            return QImage();
        // The pixels belong to `image`, which is freed on return, hence the copy.
        return QImage(xcb_get_image_data(image.value), width, height, width * 4, QImage::Format_RGB32).copy();
    }

    // Draws the pointer over `picture` (the window scaled by `scale`).
    void drawCursor(QImage &picture, double scaleX, double scaleY)
    {
        if (!m_cursor)
            return;
        Reply cursor(xcb_xfixes_get_cursor_image_reply(m_c, xcb_xfixes_get_cursor_image(m_c), nullptr));
        Reply origin(xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, m_window, xcb_window_t(rootOf()), 0, 0), nullptr));
        if (!cursor || !origin || cursor->width == 0 || cursor->height == 0
            || xcb_xfixes_get_cursor_image_cursor_image_length(cursor.value) < cursor->width * cursor->height)
            return;
        const QImage shape(reinterpret_cast<const uchar *>(xcb_xfixes_get_cursor_image_cursor_image(cursor.value)),
                           cursor->width, cursor->height, cursor->width * 4, QImage::Format_ARGB32_Premultiplied);
        const double x = (cursor->x - cursor->xhot - origin->dst_x) * scaleX;
        const double y = (cursor->y - cursor->yhot - origin->dst_y) * scaleY;
        QPainter painter(&picture);
        painter.drawImage(QRectF(x, y, cursor->width * scaleX, cursor->height * scaleY), shape);
    }

private:
    xcb_window_t rootOf()
    {
        Reply geometry(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_window), nullptr));
        return geometry ? geometry->root : xcb_window_t(XCB_WINDOW_NONE);
    }

    // A named pixmap keeps the content and size it had when it was named, and the server makes a
    // new one when the window is resized. So it has to be named again after each change of size.
    // If that fails, `m_pixmap` is 0 and `grab` reads the window until a later resize tries again.
    void nameDrawable()
    {
        if (!m_composite)
            return;
        if (m_pixmap)
            xcb_free_pixmap(m_c, m_pixmap);
        m_pixmap = xcb_generate_id(m_c);
        Reply failed(xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, m_window, m_pixmap)));
        if (failed)
            m_pixmap = 0;
    }

    // Makes sure the segment holds at least `bytes`. It is replaced only to grow: 800x600 needs
    // 1,920,000 bytes, and a window shrunk to 640x480 goes on using them. On false `grab` fetches
    // the picture through the socket.
    bool ensureSegment(qsizetype bytes)
    {
        if (m_address && bytes <= m_segmentSize)
            return true;
        releaseSegment();
        const int id = shmget(IPC_PRIVATE, size_t(bytes), IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void *address = shmat(id, nullptr, 0);
        // shmat reports failure by -1, not by null.
        if (address == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        m_segment = xcb_generate_id(m_c);
        Reply failed(xcb_request_check(m_c, xcb_shm_attach_checked(m_c, m_segment, quint32(id), 0)));
        // Marked for removal at once: it goes when both sides let go of it.
        shmctl(id, IPC_RMID, nullptr);
        if (failed) {
            shmdt(address);
            // A server that cannot attach, such as one on another machine, will not do so later
            // either, so shared memory is given up for the rest of the capture.
            m_shm = false;
            return false;
        }
        m_address = address;
        m_segmentSize = bytes;
        return true;
    }

    // `m_address` is set only while both sides are attached, so a second call does nothing.
    void releaseSegment()
    {
        if (!m_address)
            return;
        xcb_shm_detach(m_c, m_segment);
        shmdt(m_address);
        m_address = nullptr;
        m_segmentSize = 0;
    }

    struct Disconnect {
        void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
    };
    // Whatever the server holds for this connection goes with it, also when
    // the constructor gives up half-way.
    std::unique_ptr<xcb_connection_t, Disconnect> m_connection;
    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window;
    xcb_pixmap_t m_pixmap = 0;
    bool m_composite = false;
    bool m_shm = false;
    bool m_cursor = false;
    bool m_gone = false;
    QSize m_size;
    xcb_shm_seg_t m_segment = 0;
    void *m_address = nullptr;
    qsizetype m_segmentSize = 0;
};

}  // namespace

// Leaves only by throwing: ClipCancelled when stopped, captureFailed when the display or the
// window is gone.
void WindowCapturePlayer::run(std::stop_token stop)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        captureFailed();
    std::unique_ptr<WindowGrab> grab = std::make_unique<WindowGrab>(m_window);
    // Fixed for the whole capture. A window resized later is stretched into this size, whatever
    // its new proportions.
    const QSize output = captureOutputSize(grab->size().width(), grab->size().height());
    const double interval = 1.0 / framesPerSecond;
    for (;;) {
        if (stop.stop_requested())
            throw ClipCancelled();
        const double started = m_pacer->now();
        // Must come before `grab`, which relies on the size and pixmap that the events update.
        if (!grab->stillThere())
            captureFailed();
        const QImage window = grab->grab();
        // A picture that cannot be read is skipped, not fatal; the mixer simply gets none in this
        // turn.
        if (!window.isNull()) {
            QImage picture = window.scaled(output, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB32);
            // The scale comes from the picture just read, since the window may have another size
            // than at the start.
            grab->drawCursor(picture, double(output.width()) / window.width(),
                             double(output.height()) / window.height());
            m_mixer->appendVideo(1, picture);
        }
        // The time spent on the picture counts towards the interval: after 10 ms of work about 23
        // ms are slept. When the work took longer than the interval, 1 ms is still slept, so the
        // loop keeps yielding and notices a stop.
        const double left = interval - (m_pacer->now() - started);
        if (!m_pacer->sleep(std::max(left, 0.001), stop))
            throw ClipCancelled();
    }
}

}  // namespace tolvex
