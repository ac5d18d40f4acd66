#pragma once

#include "station_player.h"

#include "foundation/http_exchange.h"

#include <QImage>
#include <QList>
#include <QOpenGLWidget>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <map>
#include <optional>
#include <set>

struct mpv_handle;
struct mpv_node;
struct mpv_render_context;
struct mpv_render_param;

namespace tolvex {

// The station's player on libmpv (loaded once per process through
// MpvLibrary). Its picture is drawn by a view made with `createVideoView`
// through libmpv's render API, so widgets can sit above it.
class MpvPlayer final : public StationPlayer {
    Q_OBJECT
public:
    struct Options {
        bool video = true;   // false: no picture at all (the sound player)
        bool audio = true;   // false: "ao=null", for tests
    };
    explicit MpvPlayer(Options options, QObject *parent = nullptr);
    ~MpvPlayer() override;

    // Plays `url`, each request carrying `headers`; libmpv's status.
    int open(const QUrl &url, const QList<HttpHeader> &headers = {});

    bool playing() const override { return m_fileLoaded && !m_idle && !m_paused; }
    bool buffering() const override { return m_buffering; }
    double position() const override { return m_position; }
    double duration() const override { return m_duration; }
    QSize videoSize() const override { return m_videoSize; }
    double bufferedEnd() const override;

    QCoro::Task<QStringList> audioDevices() override;
    QCoro::Task<> setAudioDevice(QString name) override;
    QCoro::Task<QList<AudioOutput>> audioOutputs() override;
    void setVolume(double percent) override;
    QCoro::Task<> stop() override;
    QCoro::Task<std::optional<QByteArray>> snapshotPng() override;
    QCoro::Task<> dispose() override;
    QCoro::Task<> openStream(QUrl url, QList<HttpHeader> headers) override;
    QCoro::Task<> setOption(QString name, QString value) override;
    QCoro::Task<> command(QStringList arguments) override;
    QCoro::Task<QString> property(QString name) override;
    QCoro::Task<std::optional<QImage>> currentFrame() override;
    bool isDisposed() const { return m_handle == nullptr; }

    // The view of the picture: GL where the platform has it, else libmpv's
    // software renderer into an image.
    QWidget *createVideoView(QWidget *parent = nullptr);

    // For the views.
    mpv_render_context *createRenderContext(mpv_render_param *params);
    void freeRenderContext(mpv_render_context *context);

signals:
    // The render context must go before the player does.
    void disposing();
    // A frame asked for by `currentFrame` came back (or the player closed).
    void frameAnswered();

private:
    // Options for a picture that should stay close to the live edge.
    void setLiveOptions();
    void drain();
    void handleProperty(const char *name, int format, void *data);
    static std::optional<QImage> frameFrom(const mpv_node &result);
    // Throws the player's text for a negative libmpv status.
    void check(int status, const QString &what) const;

    mpv_handle *m_handle = nullptr;
    bool m_fileLoaded = false;
    bool m_idle = true;
    bool m_paused = false;
    bool m_buffering = false;
    double m_position = 0;
    double m_duration = 0;
    QSize m_videoSize;
    QList<mpv_render_context *> m_contexts;
    quint64 m_nextFrameRequest = 1;
    std::set<quint64> m_framesAsked;
    std::map<quint64, std::optional<QImage>> m_framesAnswered;
};

// The picture through GL, drawn into the widget's framebuffer.
class MpvGlView final : public QOpenGLWidget {
    Q_OBJECT
public:
    MpvGlView(MpvPlayer *player, QWidget *parent = nullptr);
    ~MpvGlView() override;

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void release();
    QPointer<MpvPlayer> m_player;
    mpv_render_context *m_context = nullptr;
};

// The picture through libmpv's software renderer, for platforms without GL.
class MpvSoftwareView final : public QWidget {
    Q_OBJECT
public:
    MpvSoftwareView(MpvPlayer *player, QWidget *parent = nullptr);
    ~MpvSoftwareView() override;
    // The last frame drawn, at the view's size.
    const QImage &frame() const { return m_frame; }
    // Draws the current frame now, at the view's size.
    void renderNow();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void release();
    void onUpdate();
    QPointer<MpvPlayer> m_player;
    mpv_render_context *m_context = nullptr;
    QImage m_frame;
};

}  // namespace tolvex
