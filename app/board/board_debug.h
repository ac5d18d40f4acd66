#pragma once

#include <QLoggingCategory>

// Failures the board link swallows, for developers ("tolvex.board").
Q_DECLARE_LOGGING_CATEGORY(boardDebug)
