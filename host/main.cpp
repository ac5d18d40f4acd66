#include "host_application.h"
#include "main_host_window.h"
#include "no_media_engine.h"

#include "app_entry.h"

namespace {

// The arguments as the process received them, before Qt takes its own.
QStringList processArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

}  // namespace

int main(int argc, char **argv)
{
    const QStringList arguments = processArguments(argc, argv);
    tolvex::HostApplication application(argc, argv);
    tolvex::MainHostWindow window(
        [](tolvex::AppView &view, const QStringList &args) { tolvex::runApp(view, args); }, arguments,
        [](tolvex::NativePublisher &) { return std::make_unique<tolvex::NoMediaEngine>(); });
    window.show();
    return application.exec();
}
