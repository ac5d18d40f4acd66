#pragma once

#include <QString>
#include <QUrl>

namespace tolvex {

// Addresses of the repeater service and the checks every publish or play
// address passes. Failures are FormatError with the operator's sentence.

// The repeater's fixed HLS playlist address, checked as below.
QUrl hlsEndpoint();

// `address` checked as an HLS playlist address: http or https with a host,
// no credentials or fragment. A path that does not already end in ".m3u8"
// (any letter case) gets "/index.m3u8" in place of its trailing slashes.
QUrl hlsEndpoint(const QString &address);

// The repeater service's fixed RTMP ingest ("rtmp://<service host>/live").
QString repeaterRtmpServer();

// The publish address for `key` on the rtmp or rtmps `server`: the server's
// address, a "/" unless its path ends in one, and the key.
QUrl rtmpEndpoint(const QString &server, const QString &key);

}  // namespace tolvex
