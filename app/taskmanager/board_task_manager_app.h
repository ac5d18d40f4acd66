#pragma once

#include "board_task_manager.h"

#include "board/dvb_device.h"

#include <QWidget>

#include <functional>

namespace tolvex {

// The root view of a task-manager process for one board, titled
// "Board Task Manager — " and the board's name: the board's task manager
// filling the window. Its Close control ends the process at once with exit
// code 0; signal 15 ends the event loop, so the process exits with 0 too.
class BoardTaskManagerApp : public QWidget {
    Q_OBJECT
public:
    // Ends the process at once with the code; `_exit` unless a test gives its own.
    using ExitProcess = std::function<void(int code)>;

    explicit BoardTaskManagerApp(DvbDevice board, QWidget *parent = nullptr,
                                 BoardTaskManagerServices services = {}, ExitProcess exitProcess = {});
    ~BoardTaskManagerApp() override;

    QString title() const;
    const DvbDevice &board() const { return m_board; }
    BoardTaskManager *view() const { return m_view; }

private:
    DvbDevice m_board;
    BoardTaskManager *m_view;
};

}  // namespace tolvex
