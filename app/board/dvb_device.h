#pragma once

#include "board_json.h"

#include <QString>
#include <QUrl>

namespace tolvex {

// A DVB-T board as its description ("/device.json") reports it. Built only by
// fromJson, which holds every service address to the board's own host.
class DvbDevice {
public:
    // Checks a board description reached by `reachedHost`; fails with a
    // FormatError carrying the operator's sentence.
    static DvbDevice fromJson(const Json &description, const QString &reachedHost);
    // A board known only from a task manager's command line: every service
    // address is its API URL, it has a transmitter and no receiver, and its
    // model is unknown.
    static DvbDevice forTaskManager(const QString &uuid, const QString &friendlyName, const QString &host,
                                    const QUrl &api);

    const QString &uuid() const { return m_uuid; }
    const QString &friendlyName() const { return m_friendlyName; }
    const QString &host() const { return m_host; }
    const QString &model() const { return m_model; }
    bool rxPresent() const { return m_rxPresent; }
    bool txPresent() const { return m_txPresent; }
    const QUrl &rxStatus() const { return m_rxStatus; }
    const QUrl &rxStream() const { return m_rxStream; }
    const QUrl &txStatus() const { return m_txStatus; }
    const QUrl &txApiBase() const { return m_txApiBase; }
    const QUrl &rtmpIngest() const { return m_rtmpIngest; }

    bool isPluto() const;
    // Where the programme is published over RTMP: the ingest with the stream "obs".
    QUrl rtmpEndpoint() const;
    // Where the transport stream goes over UDP.
    QUrl udpEndpoint() const;

    bool operator==(const DvbDevice &) const = default;

private:
    DvbDevice() = default;
    // The text trimmed, or a FormatError when it cannot be a bare host name
    // or address.
    static QString validatedHost(const QString &text);

    QString m_uuid;
    QString m_friendlyName;
    QString m_host;
    QString m_model;
    bool m_rxPresent = false;
    bool m_txPresent = false;
    QUrl m_rxStatus;
    QUrl m_rxStream;
    QUrl m_txStatus;
    QUrl m_txApiBase;
    QUrl m_rtmpIngest;
};

}  // namespace tolvex
