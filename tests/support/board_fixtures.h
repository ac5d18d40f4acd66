/*
 * Makes the device data that client tests run against: one function gives a parsed DvbDevice, the
 * other the raw JSON. Both use the same uuid and name, so their results describe one device.
 */
#pragma once

#include <board/dvb_device.h>

#include <QUrl>

namespace tolvex::testing {

// A board whose every service lives under `base` ("http://host:port"), for
// pointing the clients at a scripted server.
inline DvbDevice boardAt(const QUrl &base, const QString &apiBasePath = QStringLiteral("/api/tx/"))
{
    const std::string root = base.toString(QUrl::StripTrailingSlash).toStdString();
    Json json = Json::object();
    json["uuid"] = "0f0e0d0c-0b0a-4908-8706-050403020100";
    json["friendly_name"] = "Scripted board";
    json["ip"] = base.host().toStdString();
    json["services"]["rx"] = {{"present", true}, {"status", root + "/rx/api/status"}, {"stream", root + "/rx/stream.ts"}};
    // Only api_base follows `apiBasePath`; the status address stays at /api/tx/status.
    json["services"]["tx"] = {{"present", true}, {"status", root + "/api/tx/status"},
                              {"api_base", root + apiBasePath.toStdString()}};
    // Built from the host alone, so the port of `base` is not carried over.
    json["services"]["ingest"] = {{"rtmp", "rtmp://" + base.host().toStdString() + "/live"}};
    return DvbDevice::fromJson(json, base.host());
}

// A description as the board serves it, with every address on `host:port`.
inline Json descriptionOn(const QString &ip, const QString &host, quint16 port)
{
    const std::string root = QStringLiteral("http://%1:%2").arg(host).arg(port).toStdString();
    Json json = Json::object();
    json["uuid"] = "0f0e0d0c-0b0a-4908-8706-050403020100";
    json["friendly_name"] = "Scripted board";
    // Kept apart from `host`, so a description can state one address while its services lie on
    // another.
    json["ip"] = ip.toStdString();
    json["services"]["rx"] = {{"present", false}, {"status", root + "/rx/api/status"}, {"stream", root + "/rx/stream.ts"}};
    json["services"]["tx"] = {{"present", true}, {"status", root + "/api/tx/status"}, {"api_base", root + "/api/tx/"}};
    json["services"]["ingest"] = {{"rtmp", "rtmp://" + host.toStdString() + "/live"}};
    return json;
}

}  // namespace tolvex::testing
