/*
 * Publishes a message through a PttStation's controller, with start() and stop() each running the
 * event loop for up to 20 seconds until the controller gets there.
 */
#include "message_sender.h"

#include "ptt_station.h"

namespace tolvex::testing {

struct MessageSender::Station : PttStation {};

MessageSender::MessageSender() : m_station(std::make_unique<Station>()) {}

MessageSender::~MessageSender() = default;

bool MessageSender::start(const QUrl &endpoint, const QString &text, const QByteArray &picture)
{
    PublishRequest request = dvbRequest(endpoint);
    request.message = BroadcastMessage(text, picture);
    // Checked before launch(), so a message that does not fit returns false with nothing started.
    if (!request.broadcastDataFits())
        return false;
    launch(m_station->ptt.start(request));
    return QTest::qWaitFor([&] { return m_station->ptt.state() == Connection::streaming; }, 20000);
}

void MessageSender::stop()
{
    auto stopped = launch(m_station->ptt.stop());
    (void)QTest::qWaitFor([&] { return stopped->done; }, 20000);
}

}  // namespace tolvex::testing
