#pragma once

#include "board_perf_sample.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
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

// The texts a board repeats in every sample (interface, process and block
// names, its FEC rate and FPGA part): samples read with the same set share
// the last ones seen instead of each making its own copies.
class BoardPerfTexts {
public:
    // The text of these UTF-8 bytes, shared when it was seen lately.
    QString text(QByteArrayView utf8);

private:
    struct Entry {
        QByteArray utf8;
        QString text;
    };
    std::array<Entry, 16> m_entries;
    std::size_t m_next = 0;
};

// Reads the text by the same rules as BoardPerfSample::fromJson, and accepts
// or rejects it as JSON exactly as the project's JSON parser does. `texts`,
// when given, supplies the sample's texts.
BoardPerfReading readBoardPerf(QByteArrayView json, BoardPerfTexts *texts = nullptr);

}  // namespace tolvex
