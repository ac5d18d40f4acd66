#pragma once

#include "publisher_engine.h"

#include "app_view.h"

#include <QMainWindow>

#include <memory>

namespace tolvex {

class NativePublisher;
class PreviewEvents;

// The program's one window: it hosts the view that runs the app library,
// and creates and keeps the native publisher with its three channels.
class MainHostWindow : public QMainWindow {
    Q_OBJECT
public:
    MainHostWindow(AppView::Entry entry, QStringList arguments, PublisherEngineFactory makeEngine,
                   QWidget *parent = nullptr);
    ~MainHostWindow() override;

    // Shows the window once the app's entry has run; when the entry fails
    // the window stays hidden and startFailed carries the error instead.
    void showWhenStarted();

    AppView *view() const { return m_view; }
    NativePublisher *publisher() const { return m_publisher.get(); }

signals:
    void startFailed(const QString &error);

private:
    AppView *m_view = nullptr;
    std::unique_ptr<PreviewEvents> m_previewEvents;
    std::unique_ptr<NativePublisher> m_publisher;
};

}  // namespace tolvex
