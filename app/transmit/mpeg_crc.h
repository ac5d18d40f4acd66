#pragma once

#include <QByteArrayView>

#include <cstdint>

namespace tolvex {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no
// reflection, no final XOR): the CRC of transport-stream tables and of the
// broadcast-data sections. Over a whole section including its CRC field it
// gives 0 for intact data.
std::uint32_t mpegCrc(QByteArrayView bytes);

}  // namespace tolvex
