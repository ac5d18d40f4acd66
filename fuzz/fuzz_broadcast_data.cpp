// The receiver's broadcast-data decoder, fed a transport stream in blocks of
// the sizes a relay delivers, with time passing between blocks so pieces
// expire. Every message it completes must be one the station could have sent,
// and its picture goes through the received-picture check.

#include "fuzz_support.h"

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/broadcast_picture.h"

using namespace tolvex;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();  // image format plugins
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray stream = fuzz::bytes(data, size);
    VirtualClock clock;
    int messages = 0;
    BroadcastDataDecoder decoder(
        [&](const BroadcastMessage &message) {
            ++messages;
            if (message.id().size() != broadcast::idSize || message.text().toUtf8().size() > broadcast::maxTextBytes)
                __builtin_trap();
            if (message.picture()) {
                validBroadcastPicture(*message.picture());
                broadcastPictureExtension(*message.picture());
            }
        },
        [] {}, clock);

    // Block sizes and pauses follow the bytes themselves, so the splits move
    // as the fuzzer changes the stream.
    qsizetype at = 0;
    while (at < stream.size()) {
        const auto mark = static_cast<unsigned char>(stream[at]);
        const qsizetype block = std::min<qsizetype>(stream.size() - at, 1 + qsizetype(mark) * 11);
        decoder.add(QByteArrayView(stream).sliced(at, block));
        at += block;
        clock.advance(std::chrono::milliseconds(mark & 0x0F ? 40 : 20'000));
    }
    if (messages > int(size))
        __builtin_trap();  // each message takes sections of many bytes
    return 0;
}
