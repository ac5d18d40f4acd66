#pragma once

#include "encoders.h"
#include "media_library.h"

#include "rtmp_chunk_stream.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace tolvex {

class RtmpPublishSession;

// The session's stream: encodes what the mixer delivers on the mixer's
// thread and hands the coded packets to the session on the main thread.
class RtmpPublishStream : public RtmpStream {
public:
    explicit RtmpPublishStream(RtmpPublishSession *session) : m_session(session) {}

    std::optional<int> videoTrack() const override { return std::nullopt; }
    bool takesAudio() const override { return true; }
    void acceptVideo(const VideoFrame &frame) override;
    void acceptAudio(const AudioBlock &block) override;
    QCoro::Task<> setVideoSettings(VideoEncoderSettings settings) override;
    QCoro::Task<> setAudioSettings(AudioEncoderSettings settings) override;

private:
    QPointer<RtmpPublishSession> m_session;
    QMutex m_lock;  // the encoders are made on the main thread, used on the mixer's
    std::unique_ptr<VideoEncoder> m_video;
    std::unique_ptr<AudioEncoder> m_audio;
    int m_audioChannels = 1;
};

// The times of one publication's messages, counted from its first message.
// A message from before that start (the audio encoder's priming frame, which
// precedes the first picture) gets no time: clamped to the start it would
// repeat the next frame's time, and receivers take a repeated or backward
// time in a stream for a fault.
class RtmpMessageClock {
public:
    std::optional<qint64> stamp(qint64 timeMs);

private:
    std::optional<qint64> m_startMs;
};

// An RTMP or RTMPS publishing client on one TCP (or TLS, certificates
// verified) connection: handshake, connect, createStream, publish, then FLV
// audio and video messages. H.264 and AAC go as classic FLV packets, HEVC as
// enhanced-RTMP packets with the FourCC "hvc1"; each begins with its
// sequence header. A connection lost after publishing began is reported at
// once through the disconnection callback; so is a repeater that stops taking
// the stream: data waiting for 5 s without the peer acknowledging any of it,
// or more waiting in the socket than `maxPendingBytes`.
class RtmpPublishSession : public QObject, public RtmpSession {
    Q_OBJECT
public:
    explicit RtmpPublishSession(QUrl endpoint, QObject *parent = nullptr);
    ~RtmpPublishSession() override;

    void setMaxRetryCount(int count) override { m_retries = count; }
    std::shared_ptr<RtmpStream> stream() override { return m_stream; }
    QCoro::Task<> connect(std::function<void()> onDisconnected) override;
    QCoro::Task<> close() override;

    // From the stream, on the main thread.
    void sendVideoHeader(VideoCodec codec, const QByteArray &configuration);
    void sendAudioHeader(const QByteArray &configuration);
    void sendVideo(VideoCodec codec, const EncodedPacket &packet);
    void sendAudio(const EncodedPacket &packet);

    // Bounds every wait of the connection's set-up.
    static constexpr int setupTimeoutMs = 10000;
    // How long data may wait while the peer acknowledges none of it.
    static constexpr int stallTimeoutMs = 5000;
    // What may wait in the socket beyond what the system's own buffer holds.
    static constexpr qint64 maxPendingBytes = 8 * 1024 * 1024;

signals:
    void settled();

private:
    void onReadable();
    void onLost();
    void checkProgress();
    void handleMessage(const RtmpChunk &chunk);
    void sendCommand(int chunkStreamId, std::uint32_t messageStream, const QByteArray &payload);
    void sendMedia(int typeId, qint64 timeMs, const QByteArray &payload);
    void fail(const QString &why);
    void settleLater();

    QUrl m_endpoint;
    QString m_application;
    QString m_streamName;
    QString m_tcUrl;
    std::shared_ptr<RtmpPublishStream> m_stream;
    QTcpSocket *m_socket = nullptr;
    RtmpChunkReader m_reader{serverReplyRules()};
    RtmpAcknowledgements m_acknowledgements;
    qint64 m_received = 0;
    QByteArray m_handshake;
    bool m_handshaken = false;
    bool m_publishing = false;
    bool m_closing = false;
    bool m_reported = false;
    bool m_settled = false;
    QString m_failure;
    std::uint32_t m_messageStream = 0;
    int m_retries = 0;
    int m_chunkSize = 4096;
    RtmpMessageClock m_clock;
    QByteArray m_videoHeader;
    QByteArray m_audioHeader;
    bool m_videoHeaderSent = false;
    bool m_audioHeaderSent = false;
    bool m_keySeen = false;
    std::function<void()> m_onDisconnected;
    // While publishing: when the peer last took any of what waits for it.
    QTimer m_progressCheck;
    QElapsedTimer m_lastProgress;
    std::optional<quint64> m_acknowledged;
};

// Builds RTMP and RTMPS publishing sessions once the kind is registered.
class RtmpSessionRegistry : public SessionRegistry {
public:
    QCoro::Task<> registerRtmp() override;
    QCoro::Task<std::shared_ptr<RtmpSession>> publishingSession(QUrl endpoint) override;

private:
    bool m_registered = false;
};

}  // namespace tolvex
