#include "board_task_manager_app.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvex {

namespace {

// The write end of the pipe from the signal handler to the event loop: a
// handler can reach nothing but a global, and may do nothing but write.
int terminationPipe[2] = {-1, -1};

void onTermination(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

void quitOnTerminationSignal()
{
    if (terminationPipe[0] != -1 || !QCoreApplication::instance())
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(terminationPipe[0], &byte, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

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
