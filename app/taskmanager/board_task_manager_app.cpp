#include "board_task_manager_app.h"

#include <QCoreApplication>
#include <QLocale>
#include <QVBoxLayout>

#include <unistd.h>

namespace tolvex {

BoardTaskManagerApp::BoardTaskManagerApp(DvbDevice board, QWidget *parent, BoardTaskManagerServices services,
                                         ExitProcess exitProcess)
    : QWidget(parent), m_board(std::move(board))
{
    setObjectName("BoardTaskManagerApp");
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    if (!exitProcess)
        exitProcess = [](int code) { ::_exit(code); };
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Close ends the process at once: there is nothing of the operator's to
    // save, and the feed's connection dies with the process.
    m_view = new BoardTaskManager(m_board, [exitProcess] { exitProcess(0); }, {}, std::move(services), this);
    layout->addWidget(m_view);
}

BoardTaskManagerApp::~BoardTaskManagerApp() = default;

QString BoardTaskManagerApp::title() const
{
    return QString::fromUtf8("Board Task Manager \u2014 ") + m_board.friendlyName();
}

}  // namespace tolvex
