#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>

namespace tolvex::testing {

// One FLV tag as an RTMP message would carry it.
struct FlvTag {
    enum Type { audio = 8, video = 9, script = 18 };
    int type = 0;
    std::int64_t timestampMs = 0;
    QByteArray payload;
};

// The tags of an FLV file. Throws FormatError "Invalid FLV file." when a
// header or tag runs past the end.
QList<FlvTag> parseFlv(const QByteArray &file);

// An FLV file of the tags, with header flags for the kinds present.
QByteArray writeFlv(const QList<FlvTag> &tags);

}  // namespace tolvex::testing
