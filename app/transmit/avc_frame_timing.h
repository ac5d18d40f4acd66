#pragma once

#include <QByteArray>

namespace tolvex {

// Gives every H.264 sequence parameter set in FLV video payloads a fixed frame
// rate of 30000/1001, the output rate of DVB transmissions: an SPS without
// timing gets VUI timing inserted bit-exactly; one that already has timing is
// left alone. Format errors end the transmission of the caller.
class AvcFrameTiming {
public:
    // The rewritten payload of one FLV video tag (AVC, codec id 7). When no
    // SPS changed, the payload itself is returned, sharing its bytes.
    QByteArray rewrite(const QByteArray &payload);

    // Bytes of the NAL length field, taken from the last AVC sequence header.
    int nalLengthSize() const { return m_nalLengthSize; }

private:
    QByteArray rewriteSequenceHeader(const QByteArray &payload);
    QByteArray rewriteNalUnits(const QByteArray &payload) const;

    int m_nalLengthSize = 4;
};

}  // namespace tolvex
