#pragma once

#include "amf.h"

#include <QString>

#include <optional>

namespace tolvex {

// The one publish a loopback RTMP server hands out. The URL it returns ends in
// a random stream name, and only a publisher that uses that name is served:
// any other local process could otherwise put its stream on the transmitter.
class LoopbackPublish {
public:
    // `path`: the handed-out URL path without its leading slash, ending in the
    // random name ("tolvex/udp/6f1c…").
    explicit LoopbackPublish(QString path);

    // 32 hex digits from the system's secure random source.
    static QString randomName();

    const QString &path() const { return m_path; }

    // A connect command (its AMF0 values) whose application is one or more
    // whole leading segments of the path, as clients split a URL.
    bool acceptsConnect(const AmfList &command) const;
    // A stream name that, after the application given at connect, completes
    // the path (a query after either is not part of the name).
    bool acceptsStream(const QString &application, const QString &streamName) const;

    // The application of a connect command, or none when it has none.
    static std::optional<QString> connectApplication(const AmfList &command);
    // What a loopback server answers, as chunks, to the commands a publisher
    // sends before "publish": "connect", "createStream", and "releaseStream"
    // or "FCPublish" with a transaction id; nothing to any other.
    static QByteArray reply(const AmfList &command);
    // The stream name of a command that names one ("releaseStream",
    // "FCPublish", "publish", "FCUnpublish"), or none.
    static std::optional<QString> streamName(const AmfList &command);

private:
    QString m_path;
};

// The text before any "?".
QString withoutQuery(const QString &name);

}  // namespace tolvex
