// The RTMP chunk reader under each rule set it serves: the host's client
// (defaults), the UDP bridge and the RTMP proxy. Bytes arrive in pieces of any
// size; a reader may only refuse them with a FormatError, and ends with the
// rules' MediaFailure.

#include "fuzz_support.h"

#include "foundation/errors.h"
#include "transmit/rtmp_chunk_stream.h"

using namespace tolvex;

namespace {

RtmpChunkRules rulesFor(int which)
{
    RtmpChunkRules rules;
    switch (which) {
    case 1:  // the UDP bridge
        rules.maxChunkStreams = 64;
        rules.maxChunkSize = 16'777'216;
        rules.fourByteChunkSize = true;
        rules.endOfStream = QStringLiteral("RTMP publisher closed the connection.");
        break;
    case 2:  // the RTMP proxy
        rules.maxChunkSize = 65'536;
        break;
    default:  // the host's publishing client
        break;
    }
    return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int which = input.ConsumeIntegralInRange(0, 2);
    const bool handshake = input.ConsumeBool();
    const QByteArray wire = fuzz::takeRest(input);

    if (handshake) {
        try {
            rtmp::serverHandshake(wire.first(std::min<qsizetype>(wire.size(), 1 + rtmp::handshakeSize)));
        } catch (const FormatError &) {
        }
        try {
            rtmp::clientAcknowledgement(wire);
        } catch (const FormatError &) {
        }
    }

    RtmpChunkReader reader(rulesFor(which));
    RtmpAcknowledgements acknowledgements;
    // The pieces are cut where the bytes say, so every split point is tried.
    qsizetype at = 0;
    try {
        while (at < wire.size()) {
            const qsizetype piece = std::min<qsizetype>(wire.size() - at, 1 + (static_cast<unsigned char>(wire[at]) * 7) % 613);
            reader.append(QByteArrayView(wire).sliced(at, piece));
            at += piece;
            while (std::optional<RtmpChunk> chunk = reader.next()) {
                if (chunk->wire.size() < chunk->headerSize || chunk->messagePrefix.size() > 16)
                    __builtin_trap();
                if (chunk->completesMessage) {
                    if (chunk->message.size() != chunk->messageLength)
                        __builtin_trap();
                    if (chunk->typeId == rtmp::type::windowAcknowledgementSize)
                        acknowledgements.setWindow(chunk->message);
                }
                acknowledgements.due(reader.consumed());
            }
        }
        reader.finish();
    } catch (const FormatError &) {
    } catch (const MediaFailure &) {
    }
    return 0;
}
