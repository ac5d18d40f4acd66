// A task-manager command line as the entry receives it: the arguments are the
// input's pieces between NUL bytes, read as the local 8-bit text a process
// gets. Either the arguments make a board, or they hold the switch and there
// is a sentence for why not, or neither; a board's own arguments read back as
// the same board at the same address.

#include "fuzz_support.h"

#include "taskmanager/task_manager_args.h"

using namespace tolvex;

namespace {

// The same board at the same address as it goes on the wire; QUrl may keep
// a character of the fragment escaped on one side only.
bool sameBoard(const DvbDevice &a, const DvbDevice &b)
{
    return a.uuid() == b.uuid() && a.friendlyName() == b.friendlyName() && a.host() == b.host()
           && a.txApiBase().toEncoded() == b.txApiBase().toEncoded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QStringList arguments;
    for (const QByteArray &piece : fuzz::bytes(data, size).split('\0'))
        arguments.append(QString::fromLocal8Bit(piece));

    const std::optional<DvbDevice> board = boardFromTaskManagerArgs(arguments);
    const std::optional<QString> problem = taskManagerArgsProblem(arguments);
    const bool switched = arguments.contains(QStringLiteral("--board-task-manager"));
    if (board && problem)
        __builtin_trap();
    if (switched != (board || problem))
        __builtin_trap();
    if (!board)
        return 0;
    if (board->txApiBase().scheme() != QStringLiteral("http") || board->txApiBase().host().isEmpty())
        __builtin_trap();
    const QStringList again = boardTaskManagerArgs(*board);
    if (again.size() != 5)
        __builtin_trap();
    const std::optional<DvbDevice> reread = boardFromTaskManagerArgs(again);
    if (!reread || !sameBoard(*board, *reread))
        __builtin_trap();
    return 0;
}
