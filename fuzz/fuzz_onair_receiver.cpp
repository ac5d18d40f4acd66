// What the outside receiver program writes, as the IQ receiver reads it: the
// input up to the first NUL is its standard output (status lines, or its
// device listing), the rest its standard error, and then it stops. A fake
// program plays the input back to the real receiver, which must then report
// the stop in one line; the same output read as a device listing gives only
// devices with an index and without tabs or line breaks in their names.

#include "fuzz_support.h"

#include "board/onair_dvb_receiver.h"

#include <QFile>
#include <QTemporaryDir>

using namespace tolvex;

namespace {

struct Setup {
    SteadyClock clock;
    QTemporaryDir folder;
    QString program;

    Setup()
    {
        if (!folder.isValid())
            abort();
        program = folder.filePath(QStringLiteral("onair-cli"));
        QFile script(program);
        if (!script.open(QIODevice::WriteOnly))
            abort();
        script.write("#!/bin/sh\ncd \"$(dirname \"$0\")\"\ncat out\ncat err >&2\nexit 3\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void write(const char *name, const QByteArray &bytes)
    {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            abort();
    }
};

bool oneLine(const QString &text)
{
    return !text.contains(QLatin1Char('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Setup setup;
    fuzz::TextAndChoices input(data, size);
    const QByteArray errors = fuzz::takeRest(input.choices);

    for (const OnAirDevice &device : parseRtlSdrDevices(QString::fromUtf8(input.text))) {
        for (const QString &text : {device.name, device.serial}) {
            if (text.contains(QLatin1Char('\t')) || !oneLine(text))
                __builtin_trap();
        }
    }
    for (const QByteArray &line : input.text.split('\n')) {
        const std::optional<OnAirTelemetry> telemetry = OnAirTelemetry::parse(QString::fromUtf8(line));
        if (telemetry && telemetry->snrDb && !std::isfinite(*telemetry->snrDb))
            __builtin_trap();
    }

    setup.write("out", input.text);
    setup.write("err", errors);
    OnAirDvbReceiver receiver(setup.program, RtlUsbRadio{}, DvbIqReceive{}, setup.clock, setup.clock);
    auto started = std::make_shared<bool>(false);
    fuzz::runToEnd([&]() -> QCoro::Task<> { co_await receiver.start(); }, started);
    if (!fuzz::spinUntil([&] { return *started; }, 30'000))
        __builtin_trap();
    if (!fuzz::spinUntil([&] { return !receiver.isRunning(); }, 30'000))
        __builtin_trap();  // the program ended, so the receiver must see it
    if (!receiver.message() || !oneLine(*receiver.message()))
        __builtin_trap();

    auto read = std::make_shared<bool>(false);
    fuzz::runToEnd(
        [&]() -> QCoro::Task<> {
            try {
                co_await receiver.readStatus();
            } catch (const DvbStatusException &) {
            }
        },
        read);
    auto closed = std::make_shared<bool>(false);
    fuzz::runToEnd([&]() -> QCoro::Task<> { co_await receiver.close(); }, closed);
    if (!fuzz::spinUntil([&] { return *read && *closed; }, 30'000))
        __builtin_trap();
    return 0;
}
