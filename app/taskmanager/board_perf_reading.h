#pragma once

#include "board_perf_sample.h"

#include <QByteArrayView>

#include <optional>

namespace tolvex {

// What one JSON text from the board's performance API says, read in a single
// pass over its UTF-8 bytes, without building a JSON tree first: at a
// thousand samples a second the tree costs more than everything else the
// feed does with a sample.
struct BoardPerfReading {
    bool json = false;       // the text is valid JSON
    bool object = false;     // ... and an object
    bool notOk = false;      // its "ok" is the value false
    bool warmingUp = false;  // its "error" is the text "warming up"
    std::optional<BoardPerfSample> sample;  // none unless an object with a usable "t_ms"
};

// Reads the text by the same rules as BoardPerfSample::fromJson, and accepts
// or rejects it as JSON exactly as the project's JSON parser does.
BoardPerfReading readBoardPerf(QByteArrayView json);

}  // namespace tolvex
