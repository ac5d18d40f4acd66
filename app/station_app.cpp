#include "station_app.h"

#include "station/station_screen.h"

#include <QLocale>
#include <QVBoxLayout>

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

}  // namespace tolvex
