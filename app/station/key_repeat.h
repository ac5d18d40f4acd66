#pragma once

namespace tolvex {

// Asks the X server, once per process, to report a held key as one press
// (repeated) and one release. By default X11 repeats a held key as pairs of
// release and press, which Qt tells from a real release only when the press
// is already queued, so a hold on the keyboard ends and starts again many
// times a second. Nothing happens on other platforms or where the server
// cannot do it.
void useDetectableKeyRepeat();

}  // namespace tolvex
