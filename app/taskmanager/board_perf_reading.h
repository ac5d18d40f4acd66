#pragma once

#include "board_perf_sample.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace tolvex {

// Containers inside containers that a text from the board may hold. A
// sample needs four; anything deeper is no board's and is refused as a
// whole, so that no reader or writer of it can run out of stack.
inline constexpr int maxBoardPerfNesting = 64;

// What one JSON text from the board's performance API says, read in a single
// pass over its UTF-8 bytes, straight into the sample's classes: at a
// thousand samples a second a JSON tree costs more than everything else the
// feed does with a sample.
struct BoardPerfReading {
    bool json = false;       // the text is valid JSON (and nested no deeper than the limit)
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

// The one reader of the board's performance JSON: samples of the event
// stream, poll replies and the history reply all go through it. It takes the
// rules of BoardPerfSample::fromJson, accepts exactly the texts that are
// valid JSON nested no deeper than maxBoardPerfNesting, and never recurses
// on what the board sent. One reader keeps its buffers and texts from one
// text to the next.
class BoardPerfReader {
public:
    BoardPerfReader();
    ~BoardPerfReader();
    BoardPerfReader(const BoardPerfReader &) = delete;
    BoardPerfReader &operator=(const BoardPerfReader &) = delete;

    BoardPerfReading read(QByteArrayView json);
    // The samples of a history reply, in the order given, when the text is an
    // object whose "ok" is true and whose "samples" is a list; elements that
    // are no sample are left out. None for any other text.
    std::optional<QList<BoardPerfSample>> history(QByteArrayView json);

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
    BoardPerfTexts m_texts;
};

// One text read on its own; `texts`, when given, supplies the sample's texts.
BoardPerfReading readBoardPerf(QByteArrayView json, BoardPerfTexts *texts = nullptr);

}  // namespace tolvex
