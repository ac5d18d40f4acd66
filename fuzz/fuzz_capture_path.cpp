// A window's capture path as the station hands it to the host: the input is
// the path's UTF-16 text. A path names a window only when its number is a
// plain decimal within 32 bits; a window's own path reads back as that
// window.

#include "fuzz_support.h"

#include "transmit/capture_window.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString path(reinterpret_cast<const QChar *>(data), qsizetype(size / sizeof(QChar)));
    const std::optional<std::uint32_t> id = captureWindowId(path);
    const QString title = captureWindowTitle(path);
    if (id && !path.startsWith(captureWindowPrefix))
        __builtin_trap();
    const std::optional<CaptureWindow> window = CaptureWindow::parse(path);
    if (window.has_value() != (id && *id > 0))
        __builtin_trap();
    if (!window)
        return 0;
    if (window->title != title || window->id != std::int64_t(*id))
        __builtin_trap();
    const std::optional<CaptureWindow> reread = CaptureWindow::parse(window->path());
    if (!reread || *reread != *window)
        __builtin_trap();
    return 0;
}
