#include "key_repeat.h"

#include <QGuiApplication>

#include <cstdlib>

#include <xcb/xcb.h>
// The extension's header names a member after the C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace tolvex {

void useDetectableKeyRepeat()
{
    static bool asked = false;
    if (asked || !qGuiApp)
        return;
    asked = true;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    xcb_xkb_use_extension_reply_t *extension = xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool supported = extension && extension->supported;
    std::free(extension);
    if (!supported)
        return;
    // The flag belongs to this program's connection; other clients keep theirs.
    std::free(xcb_xkb_per_client_flags_reply(
        connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
        nullptr));
}

}  // namespace tolvex
