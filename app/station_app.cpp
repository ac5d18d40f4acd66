#include "station_app.h"

#include "station/station_screen.h"

#include "station/station_screen_state.h"

#include "foundation/app_log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace tolvex {

StationApp::StationApp(Messenger *messenger, QWidget *parent) : QWidget(parent)
{
    setObjectName("StationApp");
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (messenger) {
        m_home = StationScreen::forStation(messenger, this);
    } else {
        m_home = new QWidget(this);
        m_home->setObjectName("home");
    }
    layout->addWidget(m_home);
}

void StationApp::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window's close is the station's to finish: the event loop has to
    // outlive the screen's shutdown, or the board is never told to stop.
    if (window() != this)
        window()->installEventFilter(this);
}

bool StationApp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window() && event->type() == QEvent::Close && !m_closing
        && qobject_cast<StationScreen *>(m_home)) {
        event->ignore();
        closeStation();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void StationApp::closeStation()
{
    m_closing = true;
    window()->hide();
    auto *screen = qobject_cast<StationScreen *>(m_home);
    const QPointer<QObject> state(&screen->state());
    m_home = nullptr;
    // The screen's end starts the shutdown; the state outlives it until the
    // shutdown has run.
    delete screen;
    const auto end = [ended = std::make_shared<bool>(false)] {
        if (std::exchange(*ended, true))
            return;
        // The line the next start looks for to tell a clean end from a crash.
        AppLog::log(QStringLiteral("app"), QStringLiteral("native: process exiting normally"));
        QCoreApplication::exit(0);
    };
    if (!state) {
        end();
        return;
    }
    connect(state, &QObject::destroyed, this, end);
    QTimer::singleShot(shutdownLimitMs, this, end);
}

}  // namespace tolvex
