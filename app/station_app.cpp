#include "station_app.h"

#include <QLocale>
#include <QVBoxLayout>

namespace tolvex {

StationApp::StationApp(QWidget *parent) : QWidget(parent)
{
    setObjectName("StationApp");
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The station screen takes this place once it exists; until then the
    // home is an empty page.
    m_home = new QWidget(this);
    m_home->setObjectName("home");
    layout->addWidget(m_home);
}

}  // namespace tolvex
