#pragma once

#include <QByteArray>

#include <optional>

namespace tolvex {

// Whether a value of "TOLVEX_NO_RECEIVE" turns reception off: only exactly
// "1" does ("true", "01" or " 1" leave it on).
bool noReceiveFrom(const std::optional<QByteArray> &value);

// The process-wide switch: read from the environment at first use, then kept.
bool noReceive();

}  // namespace tolvex
