#pragma once

#include <cstdint>

namespace tolvex {

// 32-bit BGRA (QImage's RGB32 and ARGB32 on little-endian machines) to planar
// 4:2:0 with BT.601 limited-range levels, as libswscale makes it by default;
// each chroma sample is the mean of its 2x2 block. Width and height are even.
// Alpha is ignored: the programme is opaque.
void bgraToI420(const uint8_t *bgra, int stride, int width, int height, uint8_t *y, int yStride, uint8_t *u,
                int uStride, uint8_t *v, int vStride);

}  // namespace tolvex
