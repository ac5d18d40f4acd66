#pragma once

#include "board/dvb_device.h"

#include <QWidget>

namespace tolvex {

// The root view of a task-manager process for one board, titled
// "Board Task Manager — " and the board's name. Closing it ends the process.
class BoardTaskManagerApp : public QWidget {
    Q_OBJECT
public:
    explicit BoardTaskManagerApp(DvbDevice board, QWidget *parent = nullptr);

    QString title() const;
    const DvbDevice &board() const { return m_board; }

private:
    DvbDevice m_board;
};

}  // namespace tolvex
