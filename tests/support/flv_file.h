#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

class QIODevice;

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

// Reads the tags of an FLV file one at a time, so that a file of any length
// takes the memory of a few tags. The file is read in large pieces, and a
// tag's payload is a view into the reader's buffer: it holds until the next
// call, and a caller that keeps it longer detaches it.
class FlvReader {
public:
    explicit FlvReader(QIODevice &file);

    // The next tag, or none at the end of the file or where it is cut short.
    // Throws FormatError "Invalid FLV file." when the header is not FLV.
    std::optional<FlvTag> next();
    // Whether the file ended inside its header or a tag.
    bool isCut() const { return m_cut; }
    // Tags read so far.
    qint64 count() const { return m_count; }

private:
    // Makes `size` unread bytes available at m_position, reading more of the
    // file as needed; false when the file ends first.
    bool fill(qsizetype size);

    QIODevice &m_file;
    QByteArray m_buffer;
    qsizetype m_position = 0;
    bool m_started = false;
    bool m_trailerOwed = false;
    bool m_cut = false;
    qint64 m_count = 0;
};

// An FLV file of the tags, with header flags for the kinds present.
QByteArray writeFlv(const QList<FlvTag> &tags);

}  // namespace tolvex::testing
