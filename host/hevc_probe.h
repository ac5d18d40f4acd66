#pragma once

namespace tolvex {

// Whether an HEVC encoder opens at `width` by `height`: a hardware encoder
// first (NVENC, then VA-API), else libx265. Runs synchronously; a failure to
// open is an answer of false, never an error.
bool supportsHevc(int width, int height);

}  // namespace tolvex
