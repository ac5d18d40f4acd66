#pragma once

// The sending station of the messages peer test: the real engine publishing a
// programme with a broadcast message in DVB "udp" mode. Kept in its own file
// since the host engine and the station screen each have a CaptureDevice of
// their own.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

namespace tolvex::testing {

class MessageSender {
public:
    MessageSender();
    ~MessageSender();

    // Starts publishing to `endpoint` with the message; false when it never
    // reached streaming.
    bool start(const QUrl &endpoint, const QString &text, const QByteArray &picture);
    void stop();

private:
    struct Station;
    std::unique_ptr<Station> m_station;
};

}  // namespace tolvex::testing
