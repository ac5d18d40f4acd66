#pragma once

#include <QApplication>

namespace tolvex {

// The host's application object: an error thrown out of an event handler
// goes to the toolkit's error hook instead of ending the process.
class HostApplication : public QApplication {
    Q_OBJECT
public:
    HostApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

}  // namespace tolvex
