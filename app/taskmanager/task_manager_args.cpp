/*
 * Carries a board across a process start as command-line arguments and back. boardTaskManagerArgs
 * writes the switch and the prefixed values in the starting process, and boardFromTaskManagerArgs
 * finds them by prefix in the new one, so their order does not matter there.
 * taskManagerArgsProblem repeats the address checks to word the reason when the switch is present
 * but no board came out.
 */
#include "task_manager_args.h"

#include <QUrl>

namespace tolvex {

namespace {

// The value of the first argument that starts with `prefix`.
std::optional<QString> valueOf(const QStringList &arguments, const QString &prefix)
{
    // The first match wins, so a repeated argument further on is ignored.
    for (const QString &argument : arguments) {
        if (argument.startsWith(prefix))
            return argument.mid(prefix.size());
    }
    return std::nullopt;
}

const QString taskManagerSwitch = QStringLiteral("--board-task-manager");

}  // namespace

std::optional<DvbDevice> boardFromTaskManagerArgs(const QStringList &arguments)
{
    if (!arguments.contains("--board-task-manager"))
        return std::nullopt;
    const std::optional<QString> api = valueOf(arguments, "--board-api=");
    const std::optional<QString> uuid = valueOf(arguments, "--board-uuid=");
    if (!api || !uuid)
        return std::nullopt;
    // Strict mode rejects a malformed address instead of repairing it.
    const QUrl url(*api, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "http" || url.host().isEmpty())
        return std::nullopt;
    const QString name = valueOf(arguments, "--board-name=").value_or(url.host());
    const QString host = valueOf(arguments, "--board-host=").value_or(url.host());
    return DvbDevice::forTaskManager(*uuid, name, host, url);
}

std::optional<QString> taskManagerArgsProblem(const QStringList &arguments)
{
    // A board or a missing switch means there is nothing to explain.
    if (!arguments.contains(taskManagerSwitch) || boardFromTaskManagerArgs(arguments))
        return std::nullopt;
    const QString prefix = QStringLiteral("Invalid board task manager arguments: ");
    const std::optional<QString> api = valueOf(arguments, "--board-api=");
    if (!api)
        return prefix + QStringLiteral("--board-api= is missing.");
    const QUrl url(*api, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "http" || url.host().isEmpty())
        return prefix + QStringLiteral("--board-api= must be an http address with a host, not \"") + *api
               + QStringLiteral("\".");
    // The address has passed the same checks as above, so the missing id is the one cause left.
    return prefix + QStringLiteral("--board-uuid= is missing.");
}

QStringList boardTaskManagerArgs(const DvbDevice &board)
{
    // The address goes out percent-encoded, a form the strict parse on the other side accepts.
    return {taskManagerSwitch, QStringLiteral("--board-uuid=") + board.uuid(),
            QStringLiteral("--board-name=") + board.friendlyName(), QStringLiteral("--board-host=") + board.host(),
            QStringLiteral("--board-api=") + board.txApiBase().toString(QUrl::FullyEncoded)};
}

}  // namespace tolvex
