#pragma once

#include <sim_http_server.h>

#include <QUrl>

namespace tolvex::testing {

// A loopback HTTP server that answers every request with one scripted reply
// and its fault: stalls at a chosen step, dribbles, redirects or resets.
class ScriptedHttpServer {
public:
    ScriptedHttpServer(TimerSource &timers, const Clock &clock, const QHostAddress &address,
                       int backlog = 50)
        : m_server(timers, clock)
    {
        m_server.route("", QStringLiteral("*"), [this](const sim::SeenRequest &) { return m_reply; });
        m_listening = m_server.listen(address, 0, backlog);
        m_address = address;
    }

    bool isListening() const { return m_listening; }
    void script(sim::Reply reply, sim::Fault fault = {})
    {
        m_reply = std::move(reply);
        m_server.clearFaults();
        m_server.setFault(QStringLiteral("*"), std::move(fault));
    }
    QUrl url(const QString &path = QStringLiteral("/")) const
    {
        return QUrl(QStringLiteral("http://%1:%2%3").arg(m_address.toString()).arg(m_server.port()).arg(path));
    }
    sim::SimHttpServer &server() { return m_server; }

private:
    sim::SimHttpServer m_server;
    sim::Reply m_reply{200, {}, {}};
    QHostAddress m_address;
    bool m_listening = false;
};

}  // namespace tolvex::testing
