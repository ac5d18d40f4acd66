#include "board_task_manager_app.h"

namespace tolvex {

BoardTaskManagerApp::BoardTaskManagerApp(DvbDevice board, QWidget *parent)
    : QWidget(parent), m_board(std::move(board))
{
    setObjectName("BoardTaskManagerApp");
}

QString BoardTaskManagerApp::title() const
{
    return QString::fromUtf8("Board Task Manager \u2014 ") + m_board.friendlyName();
}

}  // namespace tolvex
