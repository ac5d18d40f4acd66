// The repeater service's replies to a photo upload and to a diagnostics
// report, served over loopback HTTP: the reply's body runs to the first NUL,
// and the bytes after it choose the upload, the status code and a Location
// header; without them, the body's length picks the upload, with status 200.
// An upload may only end with its own failure (or a format error for a reply
// that is not UTF-8), and a support code is never empty.

#include "fuzz_support.h"

#include "foundation/settings.h"
#include "settings/diagnostics_report.h"
#include "settings/photo_upload.h"

#include <fake_secure_store.h>
#include <sim_http_server.h>

using namespace tolvex;

namespace {

struct Service {
    SteadyClock clock;
    sim::SimHttpServer server{clock, clock};
    sim::Reply reply;
    ServiceAddress address;
    FakeSecureStore secrets;

    Service()
    {
        server.route("", QStringLiteral("*"), [this](const sim::SeenRequest &) { return reply; });
        if (!server.listen(QHostAddress::LocalHost, 0))
            abort();
        address.scheme = QStringLiteral("http");
        address.host = QStringLiteral("127.0.0.1");
        address.port = server.port();
        secrets.entries.insert(streamKeySecretKey(), QStringLiteral("0123456789abcdef"));
    }
};

QCoro::Task<> sendPhoto(Service &service)
{
    PhotoUploadForm form;
    form.callsign = QStringLiteral("DL0TV");
    form.consent = true;
    form.image = {QByteArray("\xFF\xD8\xFF\xE0 not much of a photo"), QStringLiteral("image/jpeg"), true};
    PhotoUploadContext context;
    context.secrets = &service.secrets;
    context.timers = &service.clock;
    context.service = service.address;
    context.stepLimit = std::chrono::seconds(10);
    try {
        const PhotoUploadSuccess success =
            co_await uploadPhoto(std::make_shared<PhotoUploadCancellation>(), form, {}, context);
        if (!success.location.isValid())
            __builtin_trap();
    } catch (const PhotoUploadException &) {
    }
}

QCoro::Task<> sendReport(Service &service)
{
    DiagnosticsUploadContext context;
    context.timers = &service.clock;
    context.service = service.address;
    try {
        const QString code = co_await uploadDiagnostics(QStringLiteral("note"), QStringLiteral("linux"),
                                                        QStringLiteral("report"), QStringLiteral("1.0"), context);
        if (code.isEmpty())
            __builtin_trap();
    } catch (const DiagnosticsUploadException &) {
    } catch (const FormatError &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Service service;
    fuzz::TextAndChoices input(data, size);

    static const int statuses[] = {200, 201, 204, 303, 400, 401, 403, 413, 415, 422, 429, 500, 503, 507};
    service.reply = sim::Reply{200, {{"Content-Type", "application/json"}}, input.text};
    bool photo = size % 2 == 0;
    if (input.hasChoices()) {
        photo = input.choices.ConsumeBool();
        service.reply.status =
            statuses[input.choices.ConsumeIntegralInRange<std::size_t>(0, std::size(statuses) - 1)];
        if (input.choices.ConsumeBool()) {
            // One header line: line breaks would only cut the reply short.
            QByteArray value = QByteArray::fromStdString(input.choices.ConsumeRandomLengthString(200));
            value.replace('\r', ' ').replace('\n', ' ');
            service.reply.headers.append({"Location", value});
        }
    }

    auto done = std::make_shared<bool>(false);
    fuzz::runToEnd([photo]() { return photo ? sendPhoto(service) : sendReport(service); }, done);
    if (!fuzz::spinUntil([&] { return *done; }, 60'000))
        __builtin_trap();  // an upload that never ends
    return 0;
}
