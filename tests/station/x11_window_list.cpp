// The host's own X11 window list, in a file of its own: the host's headers
// and the station's name some types alike.

#include "x11_windows.h"

QVariantList hostX11Windows()
{
    tolvex::X11Display display;
    return display.windows();
}
