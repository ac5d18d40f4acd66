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

    // The longest the window's close waits for the station to shut down
    // (the board's transmitter forced off, the players closed) before the
    // program ends anyway.
    static constexpr int shutdownLimitMs = 10000;

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Hides the window and ends the program once the station screen's
    // shutdown has run, or after `shutdownLimitMs`.
    void closeStation();

    QWidget *m_home;
    bool m_closing = false;
};

}  // namespace tolvex
