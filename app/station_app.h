#pragma once

#include <QWidget>

namespace tolvex {

class Messenger;

// The root view of the station window: the app shell whose home is the
// station screen. It always uses the dark station theme and the English
// (United States) locale.
class StationApp : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *title = "TOLVEX";

    // Without a messenger the home is an empty page.
    explicit StationApp(Messenger *messenger = nullptr, QWidget *parent = nullptr);

    QWidget *home() const { return m_home; }

private:
    QWidget *m_home;
};

}  // namespace tolvex
