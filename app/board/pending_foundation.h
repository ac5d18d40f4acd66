/*
 * Holds plain values for a DVB transmitter setup and a board pairing, with the checks and the JSON
 * form they need, and joins a streaming server with its key into one RTMP URL.
 */
#pragma once

// Stand-ins for foundation pieces that are being built elsewhere; removed
// once they are in.

#include "board_json.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

namespace tolvex {

struct DvbTxConfig {
    double frequencyMhz = 435.25;
    double bandwidthMhz = 2.0;
    QString fecRate = QStringLiteral("2/3");
    QString guardInterval = QStringLiteral("1/32");
    QString modulation = QStringLiteral("QPSK");
    int rfPort = 1;

    Json toJson() const
    {
        Json json = Json::object();
        json["freq_mhz"] = frequencyMhz;
        json["bw_mhz"] = bandwidthMhz;
        // The JSON library stores std::string, so each QString is converted to UTF-8 first.
        json["fec_rate"] = fecRate.toStdString();
        json["gi_str"] = guardInterval.toStdString();
        json["modulation"] = modulation.toStdString();
        json["rf_port"] = rfPort;
        return json;
    }
};

struct SdrPairing {
    QString token;
    QString id;
    QString name;

    static bool validToken(const QString &text)
    {
        static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
        return pattern.match(text).hasMatch();
    }
    static bool validId(const QString &text)
    {
        static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{8}$"));
        return pattern.match(text).hasMatch();
    }
};

inline QUrl rtmpEndpoint(const QString &server, const QString &key)
{
    QUrl url(server.trimmed());
    QString text = url.toString();
    // The slash is added only when the path lacks one, so /live and /live/ with key abc both give
    // /live/abc.
    if (!url.path().endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    return QUrl(text + key.trimmed());
}

}  // namespace tolvex
