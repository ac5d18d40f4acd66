// AMF0 values of an RTMP command, as a publisher sends them to the loopback
// servers: the reader must refuse malformed input with a FormatError only, and
// what it reads must write back out and read again to the same bytes.

#include "fuzz_support.h"

#include "foundation/errors.h"
#include "transmit/amf.h"
#include "transmit/loopback_publish.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    AmfList values;
    try {
        values = AmfReader(fuzz::bytes(data, size)).readAll();
    } catch (const FormatError &) {
        return 0;
    }

    // The names the loopback servers read out of a command.
    LoopbackPublish::connectApplication(values);
    LoopbackPublish::streamName(values);

    QByteArray written;
    for (const AmfValue &value : values)
        written += encodeAmf(value);
    AmfList again;
    try {
        again = AmfReader(written).readAll();
    } catch (const FormatError &) {
        __builtin_trap();  // our own output must read back
    }
    QByteArray rewritten;
    for (const AmfValue &value : again)
        rewritten += encodeAmf(value);
    if (rewritten != written)
        __builtin_trap();
    return 0;
}
