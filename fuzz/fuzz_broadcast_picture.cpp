// The header check of a received broadcast picture (PNG or JPEG): reads
// only the header, and any bytes may arrive.

#include "fuzz_support.h"

#include "transmit/broadcast_picture.h"

using namespace tolvex;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();  // image format plugins
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray picture = fuzz::bytes(data, size);
    validBroadcastPicture(picture);
    broadcastPictureExtension(picture);
    return 0;
}
