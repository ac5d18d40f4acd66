/*
 * Converts packed BGRA pictures to planar 4:2:0, two rows at a time: each row yields its own luma,
 * and the pair together yields one row of each chroma plane.
 */
#include "picture_conversion.h"

#include <cstddef>

namespace tolvex {

namespace {

// Fixed-point BT.601 with 8 fractional bits; the loops are kept plain so the
// compiler turns them into vector code (this file is built with -O3).
void lumaLine(const uint8_t *bgra, int width, uint8_t *y)
{
    for (int x = 0; x < width; ++x) {
        const uint8_t *p = bgra + 4 * x;
        // The weights sum to 220, so black gives 16 and white (56100 + 128) >> 8 = 219, plus 16,
        // 235.
        y[x] = uint8_t(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
}

void chromaLine(const uint8_t *top, const uint8_t *bottom, int width, uint8_t *u, uint8_t *v)
{
    for (int x = 0; x < width / 2; ++x) {
        const uint8_t *a = top + 8 * x;
        const uint8_t *b = bottom + 8 * x;
        const int blue = a[0] + a[4] + b[0] + b[4];
        const int green = a[1] + a[5] + b[1] + b[5];
        const int red = a[2] + a[6] + b[2] + b[6];
        // Sums of four pixels add two bits, hence the shift by 10. Each row of weights sums to
        // zero, so any grey gives 128.
        u[x] = uint8_t(((-38 * red - 74 * green + 112 * blue + 512) >> 10) + 128);
        v[x] = uint8_t(((112 * red - 94 * green - 18 * blue + 512) >> 10) + 128);
    }
}

}  // namespace

void bgraToI420(const uint8_t *bgra, int stride, int width, int height, uint8_t *y, int yStride, uint8_t *u,
                int uStride, uint8_t *v, int vStride)
{
    // Rows go in pairs because chroma needs both; an unpaired last row would be left unwritten.
    for (int row = 0; row + 1 < height; row += 2) {
        const uint8_t *top = bgra + std::ptrdiff_t(row) * stride;
        const uint8_t *bottom = top + stride;
        lumaLine(top, width, y + std::ptrdiff_t(row) * yStride);
        lumaLine(bottom, width, y + std::ptrdiff_t(row + 1) * yStride);
        chromaLine(top, bottom, width, u + std::ptrdiff_t(row / 2) * uStride, v + std::ptrdiff_t(row / 2) * vStride);
    }
}

}  // namespace tolvex
