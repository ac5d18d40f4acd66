/*
 * Plays a stream through libmpv, whose functions are looked up at run time, and shows its picture
 * in a Qt widget. libmpv's wakeup callback comes on another thread and only queues drain, which
 * reads the events on the event loop and turns them into member state and signals. The views get
 * their render contexts from the player, which lists them because each must be freed before the
 * handle is terminated. Closing therefore emits disposing first, frees what is still listed and
 * then ends the handle. A null m_handle marks a closed player.
 */
#include "mpv_player.h"

#include "foundation/errors.h"
#include "foundation/mpv_library.h"

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QBuffer>
#include <QPainter>

#include <QCoroSignal>

#include <clocale>
#include <cstring>
#include <vector>

namespace tolvex {

namespace {

// libmpv's functions, resolved once from the loaded library.
struct MpvApi {
    // Each pointer takes its type from the declaration in libmpv's header, so calls through the
    // table are checked like direct ones.
    decltype(&mpv_create) create;
    decltype(&mpv_initialize) initialize;
    decltype(&mpv_set_option_string) setOptionString;
    decltype(&mpv_set_property) setProperty;
    decltype(&mpv_set_property_string) setPropertyString;
    decltype(&mpv_get_property) getProperty;
    decltype(&mpv_get_property_string) getPropertyString;
    decltype(&mpv_free) free;
    decltype(&mpv_command_node) commandNode;
    decltype(&mpv_command_node_async) commandNodeAsync;
    decltype(&mpv_free_node_contents) freeNode;
    decltype(&mpv_command) command;
    decltype(&mpv_observe_property) observe;
    decltype(&mpv_wait_event) waitEvent;
    decltype(&mpv_set_wakeup_callback) setWakeup;
    decltype(&mpv_terminate_destroy) terminateDestroy;
    decltype(&mpv_error_string) errorString;
    decltype(&mpv_render_context_create) renderCreate;
    decltype(&mpv_render_context_set_update_callback) renderSetUpdate;
    decltype(&mpv_render_context_update) renderUpdate;
    decltype(&mpv_render_context_render) render;
    decltype(&mpv_render_context_free) renderFree;

    // The table is filled on the first call, and the language makes that initialisation safe
    // between threads. If a symbol is missing the exception leaves the static uninitialised, and
    // the next call tries again.
    static const MpvApi &get()
    {
        static const MpvApi api = [] {
            const MpvLibrary &library = MpvLibrary::ensureInitialized();
            MpvApi a{};
            // The cast follows the slot's own type, so the compiler cannot notice a name bound to
            // the wrong slot: field and string must be matched by hand. A missing symbol throws,
            // so a finished table holds no null pointer.
            auto bind = [&](auto &slot, const char *name) {
                slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.symbol(name));
                if (!slot)
                    throw StationError(QStringLiteral("The media player library lacks %1.").arg(name));
            };
            bind(a.create, "mpv_create");
            bind(a.initialize, "mpv_initialize");
            bind(a.setOptionString, "mpv_set_option_string");
            bind(a.setProperty, "mpv_set_property");
            bind(a.setPropertyString, "mpv_set_property_string");
            bind(a.getProperty, "mpv_get_property");
            bind(a.getPropertyString, "mpv_get_property_string");
            bind(a.free, "mpv_free");
            bind(a.commandNode, "mpv_command_node");
            bind(a.commandNodeAsync, "mpv_command_node_async");
            bind(a.freeNode, "mpv_free_node_contents");
            bind(a.command, "mpv_command");
            bind(a.observe, "mpv_observe_property");
            bind(a.waitEvent, "mpv_wait_event");
            bind(a.setWakeup, "mpv_set_wakeup_callback");
            bind(a.terminateDestroy, "mpv_terminate_destroy");
            bind(a.errorString, "mpv_error_string");
            bind(a.renderCreate, "mpv_render_context_create");
            bind(a.renderSetUpdate, "mpv_render_context_set_update_callback");
            bind(a.renderUpdate, "mpv_render_context_update");
            bind(a.render, "mpv_render_context_render");
            bind(a.renderFree, "mpv_render_context_free");
            return a;
        }();
        return api;
    }
};

const MpvApi &api() { return MpvApi::get(); }

// libmpv asks for OpenGL functions through this. It depends on a context being current on the
// calling thread and answers null without one.
void *glProcAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
}

// On these platform plugins createVideoView picks the view that renders in memory instead of the
// OpenGL one.
bool softwareOnly()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// Where the demuxer's cache ends, in time-pos's own timebase.
double cacheEndOf(const mpv_node *state)
{
    if (state->format != MPV_FORMAT_NODE_MAP)
        return 0;
    const mpv_node_list *map = state->u.list;
    // A node map keeps its keys and values in two parallel arrays. If no entry fits, the result is
    // 0, the same as for a cache that ends at zero.
    for (int i = 0; i < map->num; ++i)
        if (std::strcmp(map->keys[i], "cache-end") == 0 && map->values[i].format == MPV_FORMAT_DOUBLE)
            return map->values[i].u.double_;
    return 0;
}

}  // namespace

// The order matters: options are set between create and initialize, properties are observed after
// it, and the wakeup callback comes last, when the object is ready for drain.
MpvPlayer::MpvPlayer(Options options, QObject *parent) : StationPlayer(parent)
{
    // libmpv reads numbers with the C locale's rules only.
    std::setlocale(LC_NUMERIC, "C");
    // mpv_create returns null when LC_NUMERIC is not "C", and Qt's application object takes the
    // locale from the environment on Unix, hence the reset just before.
    m_handle = api().create();
    if (!m_handle)
        throw StationError(QStringLiteral("Could not start the media player."));
    // With "libmpv" the picture goes to the render contexts of our views instead of a window of
    // its own. Without video no track is selected either, so nothing is decoded for a picture
    // nobody sees.
    api().setOptionString(m_handle, "vo", options.video ? "libmpv" : "null");
    if (!options.video)
        api().setOptionString(m_handle, "vid", "no");
    if (!options.audio)
        api().setOptionString(m_handle, "ao", "null");
    // Idle keeps the handle usable with nothing loaded: before the first open, after stop and
    // after a stream has ended.
    api().setOptionString(m_handle, "idle", "yes");
    api().setOptionString(m_handle, "terminal", "no");
    api().setOptionString(m_handle, "input-default-bindings", "no");
    api().setOptionString(m_handle, "osc", "no");
    // The user's own mpv configuration files are not read, so they cannot change how the station
    // plays.
    api().setOptionString(m_handle, "config", "no");
    api().setOptionString(m_handle, "keep-open", "no");
    // Playback starts in the buffering state and goes on once a second of data is cached; the same
    // wait applies after the cache runs dry.
    api().setOptionString(m_handle, "cache-pause-initial", "yes");
    api().setOptionString(m_handle, "cache-pause-wait", "1");
    api().setOptionString(m_handle, "network-timeout", "10");
    if (options.video)
        setLiveOptions();
    // When a constructor throws, the destructor does not run, so the handle has to be ended here.
    if (api().initialize(m_handle) < 0) {
        api().terminateDestroy(m_handle);
        m_handle = nullptr;
        throw StationError(QStringLiteral("Could not start the media player."));
    }
    // handleProperty tells these apart by name and casts the data to the type that belongs to the
    // format given here: int for a flag, int64_t for INT64. A format changed here needs its cast
    // changed there.
    api().observe(m_handle, 0, "pause", MPV_FORMAT_FLAG);
    api().observe(m_handle, 0, "idle-active", MPV_FORMAT_FLAG);
    api().observe(m_handle, 0, "paused-for-cache", MPV_FORMAT_FLAG);
    api().observe(m_handle, 0, "time-pos", MPV_FORMAT_DOUBLE);
    api().observe(m_handle, 0, "duration", MPV_FORMAT_DOUBLE);
    api().observe(m_handle, 0, "dwidth", MPV_FORMAT_INT64);
    api().observe(m_handle, 0, "dheight", MPV_FORMAT_INT64);
    api().observe(m_handle, 0, "audio-device-list", MPV_FORMAT_NODE);
    // Called on libmpv's thread: the events are read on the event loop.
    api().setWakeup(
        m_handle,
        [](void *self) {
            // libmpv's functions must not be called from within this callback, so it only posts a
            // call. Qt drops posted calls when their receiver is destroyed.
            QMetaObject::invokeMethod(static_cast<MpvPlayer *>(self), &MpvPlayer::drain, Qt::QueuedConnection);
        },
        this);
}

// Results are not checked: an option that this libmpv refuses leaves its default in force, and
// playback still starts.
void MpvPlayer::setLiveOptions()
{
    // A decoder on several threads holds a frame per thread before the first
    // comes out: at 30 frames a second that is a quarter of a second behind
    // the live edge on an eight-core machine.
    api().setOptionString(m_handle, "vd-lavc-threads", "1");
    // The video output shows each picture without waiting for the next one.
    api().setOptionString(m_handle, "video-latency-hacks", "yes");
    // libmpv hands a picture to our view ahead of its time and then holds
    // the render call on the event loop until that time comes, up to this
    // offset (50 ms by default): the loop that also carries the controls and
    // a transmission's own bridge. Handed over when due, the picture draws
    // at once.
    api().setOptionString(m_handle, "video-timing-offset", "0");
    // A board's transport stream carries our broadcast data on a PID of its
    // own that no decoder knows, so probing the streams would read until the
    // probe's time limit ran out (seconds) before the first picture, and
    // playback would start that far behind. The PMT already names the
    // streams; what little more is needed comes from the first packets.
    api().setOptionString(m_handle, "demuxer-lavf-probe-info", "nostreams");
    api().setOptionString(m_handle, "demuxer-lavf-analyzeduration", "0.1");
    // Pictures keep in step with the sound, so every bit of sound buffered
    // delays the picture as well: libmpv adds no buffer of its own on top of
    // the sound server's. Joining a stream under way, the player starts its
    // sound only once that buffer is full, and the whole of it stays as delay
    // behind the live edge, so PulseAudio is asked for the 20 ms that
    // PipeWire's own output asks for, rather than its usual 100 ms.
    api().setOptionString(m_handle, "audio-buffer", "0");
    api().setOptionString(m_handle, "pulse-buffer", "20");
}

double MpvPlayer::bufferedEnd() const
{
    // Asked when needed rather than observed: the player cuts stream probing
    // short, and then libmpv leaves "demuxer-cache-time" unset and tells of
    // a new cache state only now and then; the state it holds carries the
    // cache's end all the same.
    if (!m_handle)
        return 0;
    mpv_node state{};
    if (api().getProperty(m_handle, "demuxer-cache-state", MPV_FORMAT_NODE, &state) < 0)
        return 0;
    // The value is copied out before the node is freed, since the map belongs to libmpv's
    // allocation. A failed read above leaves nothing to free.
    const double end = cacheEndOf(&state);
    api().freeNode(&state);
    return end;
}

// Does nothing after dispose, which has already cleared the handle. Otherwise it closes in the
// same order.
MpvPlayer::~MpvPlayer()
{
    if (m_handle) {
        emit disposing();
        // Views that listen to disposing have given their contexts back by now, which takes them
        // off the list. This frees the ones still left.
        for (mpv_render_context *context : std::as_const(m_contexts))
            api().renderFree(context);
        // Taken away before the handle ends, so that no late wakeup arrives with a pointer to this
        // object.
        api().setWakeup(m_handle, nullptr, nullptr);
        api().terminateDestroy(m_handle);
    }
}

// Returns libmpv's status, negative on failure. Success means only that the command was accepted:
// a stream that cannot be reached is reported later, through drain and errorOccurred.
int MpvPlayer::open(const QUrl &url, const QList<HttpHeader> &headers)
{
    if (!m_handle)
        return MPV_ERROR_UNINITIALIZED;
    std::vector<QByteArray> lines;
    for (const HttpHeader &header : headers)
        lines.push_back(header.first + ": " + header.second);
    // The nodes point into the byte arrays in lines, so they are filled once that vector is
    // complete, and lines must outlive the property call.
    std::vector<mpv_node> nodes(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        nodes[i].format = MPV_FORMAT_STRING;
        nodes[i].u.string = lines[i].data();
    }
    // A node array keeps each header whole, whereas a single string would be split at commas. An
    // empty list is set as well, which clears the headers of the previous stream.
    mpv_node_list list{int(nodes.size()), nodes.data(), nullptr};
    mpv_node root;
    root.format = MPV_FORMAT_NODE_ARRAY;
    root.u.list = &list;
    // Set ahead of loadfile, so that the new stream's first request already carries the headers.
    api().setProperty(m_handle, "http-header-fields", MPV_FORMAT_NODE, &root);
    const QByteArray address = url.toString(QUrl::FullyEncoded).toUtf8();
    const char *command[] = {"loadfile", address.constData(), nullptr};
    return api().command(m_handle, command);
}

QCoro::Task<QStringList> MpvPlayer::audioDevices()
{
    // Awaited into a local: g++ 12 mishandles a co_await temporary's lifetime.
    const QList<AudioOutput> outputs = co_await audioOutputs();
    QStringList names;
    for (const AudioOutput &output : outputs)
        names << output.name;
    co_return names;
}

// Reads the list straight from libmpv without ever suspending. A closed player gives an empty
// list, while a failed read throws.
QCoro::Task<QList<AudioOutput>> MpvPlayer::audioOutputs()
{
    QList<AudioOutput> outputs;
    if (!m_handle)
        co_return outputs;
    mpv_node node;
    if (api().getProperty(m_handle, "audio-device-list", MPV_FORMAT_NODE, &node) < 0)
        throw StationError(QStringLiteral("The audio output devices could not be listed."));
    if (node.format == MPV_FORMAT_NODE_ARRAY) {
        for (int i = 0; i < node.u.list->num; ++i) {
            const mpv_node &entry = node.u.list->values[i];
            if (entry.format != MPV_FORMAT_NODE_MAP)
                continue;
            AudioOutput output;
            for (int k = 0; k < entry.u.list->num; ++k) {
                const mpv_node &value = entry.u.list->values[k];
                if (value.format != MPV_FORMAT_STRING)
                    continue;
                if (std::strcmp(entry.u.list->keys[k], "name") == 0)
                    output.name = QString::fromUtf8(value.u.string);
                else if (std::strcmp(entry.u.list->keys[k], "description") == 0)
                    output.description = QString::fromUtf8(value.u.string);
            }
            // Devices are chosen by name in setAudioDevice, so an entry without one would be of no
            // use.
            if (!output.name.isEmpty())
                outputs << output;
        }
    }
    // The names and descriptions were copied into QStrings above, so nothing in the result points
    // into the node.
    api().freeNode(&node);
    co_return outputs;
}

// The name is taken by value, as the coroutine then keeps its own copy. On a closed player the
// call has no effect and raises no error.
QCoro::Task<> MpvPlayer::setAudioDevice(QString name)
{
    if (m_handle && api().setPropertyString(m_handle, "audio-device", name.toUtf8().constData()) < 0)
        throw StationError(QStringLiteral("The audio output device could not be chosen."));
    co_return;
}

void MpvPlayer::setVolume(double percent)
{
    if (m_handle)
        api().setProperty(m_handle, "volume", MPV_FORMAT_DOUBLE, &percent);
}

// Ends the stream but keeps the handle, so open can be called again. libmpv reports this end with
// a reason of its own, for which drain emits nothing.
QCoro::Task<> MpvPlayer::stop()
{
    if (m_handle) {
        const char *command[] = {"stop", nullptr};
        api().command(m_handle, command);
    }
    co_return;
}

// Empty both when there is no picture and when it cannot be written as PNG.
QCoro::Task<std::optional<QByteArray>> MpvPlayer::snapshotPng()
{
    const std::optional<QImage> frame = co_await currentFrame();
    if (!frame)
        co_return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!frame->save(&buffer, "PNG"))
        co_return std::nullopt;
    co_return bytes;
}

// May be called more than once; later calls find no handle. It follows the destructor's order,
// then wakes the frame waits, which need the event loop to go on.
QCoro::Task<> MpvPlayer::dispose()
{
    if (!m_handle)
        co_return;
    emit disposing();
    for (mpv_render_context *context : std::as_const(m_contexts))
        api().renderFree(context);
    m_contexts.clear();
    api().setWakeup(m_handle, nullptr, nullptr);
    // The handle is cleared before libmpv is told to end, so a drain still queued, or one further
    // up the stack, finds null and stops.
    api().terminateDestroy(std::exchange(m_handle, nullptr));
    // Frames still asked for will not come: their waits end empty.
    emit frameAnswered();
    co_return;
}

// libmpv's statuses are errors only when negative. The text in what completes the sentence: "open
// the stream" gives "The media player could not open the stream: " and libmpv's reason.
void MpvPlayer::check(int status, const QString &what) const
{
    if (status < 0)
        throw StationError(QStringLiteral("The media player could not %1: %2")
                               .arg(what, QString::fromUtf8(api().errorString(status))));
}

// Finishes once the load is accepted, not when the picture appears. A closed player throws here,
// whereas setOption and command return quietly.
QCoro::Task<> MpvPlayer::openStream(QUrl url, QList<HttpHeader> headers)
{
    if (!m_handle)
        throw StationError(QStringLiteral("The media player is closed."));
    check(open(url, headers), QStringLiteral("open the stream"));
    co_return;
}

QCoro::Task<> MpvPlayer::setOption(QString name, QString value)
{
    if (!m_handle)
        co_return;
    check(api().setOptionString(m_handle, name.toUtf8().constData(), value.toUtf8().constData()),
          QStringLiteral("set %1").arg(name));
}

QCoro::Task<> MpvPlayer::command(QStringList arguments)
{
    if (!m_handle)
        co_return;
    // This vector owns the bytes that words points to, so it has to live until the command
    // returns.
    std::vector<QByteArray> texts;
    for (const QString &argument : arguments)
        texts.push_back(argument.toUtf8());
    std::vector<const char *> words;
    for (const QByteArray &text : texts)
        words.push_back(text.constData());
    // libmpv finds the end of the command by this null. For an empty argument list it is the only
    // entry, and value(0) below then yields an empty string instead of reading past the list.
    words.push_back(nullptr);
    check(api().command(m_handle, words.data()), arguments.value(0));
}

QCoro::Task<QString> MpvPlayer::property(QString name)
{
    if (!m_handle)
        throw StationError(QStringLiteral("The media player is closed."));
    char *text = api().getPropertyString(m_handle, name.toUtf8().constData());
    if (!text)
        throw StationError(QStringLiteral("The media player has no %1.").arg(name));
    // Copied first, because the text is libmpv's memory and must go back through its own free
    // function.
    const QString value = QString::fromUtf8(text);
    api().free(text);
    co_return value;
}

// Sends a numbered request and suspends until drain has stored the answer under that number. It is
// empty when the player is closed, the request is refused or libmpv reports an error.
QCoro::Task<std::optional<QImage>> MpvPlayer::currentFrame()
{
    if (!m_handle)
        co_return std::nullopt;
    // "video": the decoded picture at its own size, without anything drawn
    // over it. Asked for without waiting: libmpv hands the picture over only
    // once its video output has it, which a synchronous call would hold the
    // event loop for (a quarter of a second and more), stalling the picture,
    // the controls and a transmission's own bridge on this thread.
    const char *words[] = {"screenshot-raw", "video", nullptr};
    mpv_node args;
    std::vector<mpv_node> values(2);
    for (int i = 0; i < 2; ++i) {
        values[i].format = MPV_FORMAT_STRING;
        // The node's field is not const, but libmpv only reads the words of a command.
        values[i].u.string = const_cast<char *>(words[i]);
    }
    mpv_node_list list{2, values.data(), nullptr};
    args.format = MPV_FORMAT_NODE_ARRAY;
    args.u.list = &list;
    // The number comes back in the reply's user data, so several callers can wait for frames at
    // the same time.
    const quint64 request = m_nextFrameRequest++;
    if (api().commandNodeAsync(m_handle, request, &args) < 0)
        co_return std::nullopt;
    // Noted after the request was sent, yet in time: drain reads replies on the event loop, which
    // does not run before this coroutine suspends.
    m_framesAsked.insert(request);
    const QPointer<MpvPlayer> self(this);
    while (true) {
        // The signal does not say whose answer came, so each waiter looks for its own number. With
        // requests 4 and 5 open, the answer to 5 wakes both; 4 finds nothing and waits again.
        const auto answered = m_framesAnswered.find(request);
        // The entry's presence is the test, not its content, since a failed request is stored as
        // an empty picture. It comes before the test for a closed player, so a picture that has
        // arrived is still handed out.
        if (answered != m_framesAnswered.end()) {
            std::optional<QImage> frame = std::move(answered->second);
            m_framesAnswered.erase(answered);
            co_return frame;
        }
        if (!m_handle) {
            m_framesAsked.erase(request);
            co_return std::nullopt;
        }
        co_await qCoro(this, &MpvPlayer::frameAnswered);
        // The player may have been deleted during the wait, so this is tested before any member is
        // touched.
        if (!self)
            co_return std::nullopt;
    }
}

// Copies the picture out of the command's result, which belongs to the event and is valid only
// until the next event is read. A missing or mistyped field keeps its zero or null and fails the
// check below.
std::optional<QImage> MpvPlayer::frameFrom(const mpv_node &result)
{
    std::optional<QImage> frame;
    if (result.format == MPV_FORMAT_NODE_MAP) {
        qint64 width = 0;
        qint64 height = 0;
        qint64 stride = 0;
        QByteArray format;
        const mpv_byte_array *data = nullptr;
        for (int k = 0; k < result.u.list->num; ++k) {
            const char *key = result.u.list->keys[k];
            const mpv_node &value = result.u.list->values[k];
            if (value.format == MPV_FORMAT_INT64 && std::strcmp(key, "w") == 0)
                width = value.u.int64;
            else if (value.format == MPV_FORMAT_INT64 && std::strcmp(key, "h") == 0)
                height = value.u.int64;
            else if (value.format == MPV_FORMAT_INT64 && std::strcmp(key, "stride") == 0)
                stride = value.u.int64;
            else if (value.format == MPV_FORMAT_STRING && std::strcmp(key, "format") == 0)
                format = value.u.string;
            else if (value.format == MPV_FORMAT_BYTE_ARRAY && std::strcmp(key, "data") == 0)
                data = value.u.ba;
        }
        // Only the layout this reader knows, and only as many bytes as it
        // says it holds.
        const bool usable = data && format == "bgr0" && width > 0 && height > 0 && width <= 16384
                            && height <= 16384 && stride >= width * 4
                            && qint64(data->size) >= stride * (height - 1) + width * 4;
        // The last line needs no padding: 100 pixels by 2 lines with a stride of 448 take 448 +
        // 400 = 848 bytes, not 896. The size limits also keep the casts to int within range.
        if (usable) {
            QImage picture(int(width), int(height), QImage::Format_ARGB32);
            const auto *bytes = static_cast<const uchar *>(data->data);
            for (int y = 0; y < int(height); ++y) {
                auto *line = reinterpret_cast<quint32 *>(picture.scanLine(y));
                // Copied line by line, because libmpv's stride may be longer than the image's own.
                std::memcpy(line, bytes + y * stride, size_t(width) * 4);
                // The fourth byte of "bgr0" is padding, but ARGB32 reads it as alpha, so it is set
                // to opaque.
                for (int x = 0; x < int(width); ++x)
                    line[x] |= 0xFF000000u;
            }
            frame = std::move(picture);
        }
    }
    return frame;
}

QWidget *MpvPlayer::createVideoView(QWidget *parent)
{
    if (softwareOnly())
        return new MpvSoftwareView(this, parent);
    return new MpvGlView(this, parent);
}

// libmpv allows one render context per handle at a time. A second view therefore gets null, as
// does one made after closing, and shows black.
mpv_render_context *MpvPlayer::createRenderContext(mpv_render_param *params)
{
    if (!m_handle)
        return nullptr;
    mpv_render_context *context = nullptr;
    if (api().renderCreate(&context, m_handle, params) < 0)
        return nullptr;
    m_contexts << context;
    return context;
}

// Frees only what is still listed, so handing back a context twice, or after dispose has emptied
// the list, does nothing. For an OpenGL context the caller must have made its GL context current.
void MpvPlayer::freeRenderContext(mpv_render_context *context)
{
    if (context && m_contexts.removeOne(context))
        api().renderFree(context);
}

// One wakeup can stand for several events, so it reads on until the queue is empty. The zero
// timeout keeps it from blocking the event loop.
void MpvPlayer::drain()
{
    // A slot connected to one of the signals below may dispose of the player, so the handle is
    // tested again before each read.
    while (m_handle) {
        mpv_event *event = api().waitEvent(m_handle, 0);
        if (!event || event->event_id == MPV_EVENT_NONE)
            break;
        switch (event->event_id) {
        case MPV_EVENT_FILE_LOADED:
            m_fileLoaded = true;
            break;
        // Only a failure and the natural end are announced. An end caused by stop or by loading
        // another stream passes without a signal.
        case MPV_EVENT_END_FILE: {
            m_fileLoaded = false;
            const auto *end = static_cast<mpv_event_end_file *>(event->data);
            if (end->reason == MPV_END_FILE_REASON_ERROR)
                emit errorOccurred(QString::fromUtf8(api().errorString(end->error)));
            else if (end->reason == MPV_END_FILE_REASON_EOF)
                emit endOfStream(true);
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<mpv_event_property *>(event->data);
            handleProperty(property->name, property->format, property->data);
            break;
        }
        case MPV_EVENT_COMMAND_REPLY: {
            // Only frame requests are asked for without waiting.
            const auto asked = m_framesAsked.find(event->reply_userdata);
            if (asked == m_framesAsked.end())
                break;
            m_framesAsked.erase(asked);
            std::optional<QImage> frame;
            if (event->error >= 0)
                frame = frameFrom(static_cast<mpv_event_command *>(event->data)->result);
            // A failed request is stored too, as an empty picture, or its caller would wait on. It
            // is stored before the signal, because the woken callers look for it here.
            m_framesAnswered[event->reply_userdata] = std::move(frame);
            emit frameAnswered();
            break;
        }
        case MPV_EVENT_SHUTDOWN:
            return;
        default:
            break;
        }
    }
}

// libmpv also reports when a property stops being available, with no data. Flags then read as
// false and numbers as 0, except time-pos, which keeps its last value.
void MpvPlayer::handleProperty(const char *name, int format, void *data)
{
    const bool present = format != MPV_FORMAT_NONE && data;
    auto flag = [&] { return present && *static_cast<int *>(data) != 0; };
    auto real = [&] { return present ? *static_cast<double *>(data) : 0.0; };
    if (std::strcmp(name, "pause") == 0) {
        m_paused = flag();
    } else if (std::strcmp(name, "idle-active") == 0) {
        m_idle = flag();
    } else if (std::strcmp(name, "paused-for-cache") == 0) {
        const bool buffering = flag();
        // Signals changes only, so the first report after observing is silent if it matches the
        // state already held.
        if (buffering != m_buffering) {
            m_buffering = buffering;
            emit bufferingChanged(buffering);
        }
    } else if (std::strcmp(name, "time-pos") == 0) {
        // Between streams there is no position; the last one stays and nothing is announced.
        if (present) {
            m_position = real();
            emit positionChanged(m_position);
        }
    } else if (std::strcmp(name, "duration") == 0) {
        m_duration = real();
    } else if (std::strcmp(name, "dwidth") == 0) {
        // Width and height arrive as separate events, so for a moment the size can pair a new
        // width with the old height.
        m_videoSize.setWidth(present ? int(*static_cast<int64_t *>(data)) : 0);
    } else if (std::strcmp(name, "dheight") == 0) {
        m_videoSize.setHeight(present ? int(*static_cast<int64_t *>(data)) : 0);
    } else if (std::strcmp(name, "audio-device-list") == 0) {
        // Passes on just the number of entries; audioOutputs reads the list itself afresh.
        const auto *node = present ? static_cast<const mpv_node *>(data) : nullptr;
        emit audioOutputsChanged(node && node->format == MPV_FORMAT_NODE_ARRAY ? node->u.list->num : 0);
    }
}

// MpvGlView

MpvGlView::MpvGlView(MpvPlayer *player, QWidget *parent) : QOpenGLWidget(parent), m_player(player)
{
    // The render context can be freed only while its GL context is current, which the player
    // cannot arrange. So the view does it when told, before the player ends its handle.
    connect(player, &MpvPlayer::disposing, this, [this] {
        makeCurrent();
        release();
        doneCurrent();
    });
}

// Has to happen here, as the GL context is gone once the base class's destructor has run.
MpvGlView::~MpvGlView()
{
    makeCurrent();
    release();
    doneCurrent();
}

// Safe to repeat: the null pointer makes a second call do nothing and sends paintGL to its black
// fill.
void MpvGlView::release()
{
    if (m_context && m_player)
        m_player->freeRenderContext(m_context);
    m_context = nullptr;
}

// Done here and not in the constructor because Qt calls this with the GL context current, which
// libmpv needs to look up its functions.
void MpvGlView::initializeGL()
{
    if (!m_player || m_context)
        return;
    mpv_opengl_init_params gl{glProcAddress, nullptr};
    // An array and not a literal, since the parameter's data pointer is not const.
    char apiType[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, apiType},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    m_context = m_player->createRenderContext(params);
    if (m_context) {
        api().renderSetUpdate(
            m_context,
            [](void *self) {
                // Comes on a libmpv thread, where a widget must not be touched, so the repaint is
                // queued to the view's own thread.
                QMetaObject::invokeMethod(static_cast<MpvGlView *>(self), qOverload<>(&QWidget::update),
                                          Qt::QueuedConnection);
            },
            this);
    }
}

void MpvGlView::paintGL()
{
    if (!m_context) {
        QOpenGLFunctions *gl = context()->functions();
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // QOpenGLWidget draws into a framebuffer of its own, not number 0, and that one is sized in
    // device pixels: 640 by 360 at a ratio of 1.5 is 960 by 540.
    mpv_opengl_fbo fbo{int(defaultFramebufferObject()), int(width() * ratio), int(height() * ratio), 0};
    // OpenGL counts lines from the bottom, so without the flip the picture would stand on its
    // head.
    int flip = 1;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    api().render(m_context, params);
}

// MpvSoftwareView

MpvSoftwareView::MpvSoftwareView(MpvPlayer *player, QWidget *parent) : QWidget(parent), m_player(player)
{
    // paintEvent covers the whole widget itself, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    char apiType[] = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, apiType}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    // No GL context has to be current for this kind, so it can be created at once.
    m_context = player->createRenderContext(params);
    if (m_context) {
        api().renderSetUpdate(
            m_context,
            [](void *self) {
                QMetaObject::invokeMethod(static_cast<MpvSoftwareView *>(self), &MpvSoftwareView::onUpdate,
                                          Qt::QueuedConnection);
            },
            this);
    }
    connect(player, &MpvPlayer::disposing, this, &MpvSoftwareView::release);
}

MpvSoftwareView::~MpvSoftwareView() { release(); }

void MpvSoftwareView::release()
{
    if (m_context && m_player)
        m_player->freeRenderContext(m_context);
    m_context = nullptr;
}

// The callback says only that something changed. renderUpdate tells whether there is a new frame,
// and without one nothing is drawn.
void MpvSoftwareView::onUpdate()
{
    if (m_context && (api().renderUpdate(m_context) & MPV_RENDER_UPDATE_FRAME))
        renderNow();
}

// Renders into m_frame at the widget's present size and asks for a repaint; paintEvent then only
// copies from it.
void MpvSoftwareView::renderNow()
{
    if (!m_context || width() <= 0 || height() <= 0)
        return;
    // Lines of a multiple of 64 bytes, as the renderer prefers.
    const int padded = (width() + 15) / 16 * 16;
    // A width of 500 is padded to 512 pixels, or 2048 bytes, which is 32 times 64. The image is
    // replaced only when its size changes, so frames normally reuse it.
    if (m_frame.width() != padded || m_frame.height() != height())
        m_frame = QImage(padded, height(), QImage::Format_RGB32);
    // libmpv gets the visible width, not the padded one; the extra pixels on the right are left
    // alone and never shown.
    int size[2] = {width(), height()};
    char format[] = "bgr0";
    size_t stride = size_t(m_frame.bytesPerLine());
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, m_frame.bits()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    api().render(m_context, params);
    update();
}

// A paused stream sends no new frame, so the current one is rendered again to fit the new size.
void MpvSoftwareView::resizeEvent(QResizeEvent *) { renderNow(); }

void MpvSoftwareView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    // Until the first frame the black fill is all there is. After the player closes, the last
    // picture stays, as release does not clear m_frame.
    if (!m_frame.isNull())
        p.drawImage(QPoint(0, 0), m_frame, QRect(0, 0, width(), height()));
}

}  // namespace tolvex
