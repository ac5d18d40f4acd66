#include "main_host_window.h"

#include "native_publisher.h"
#include "preview_events.h"
#include "publisher_channels.h"

#include <memory>

namespace tolvex {

MainHostWindow::MainHostWindow(AppView::Entry entry, QStringList arguments, PublisherEngineFactory makeEngine,
                               QWidget *parent)
    : QMainWindow(parent)
{
    // The view runs the app's entry only once this set-up has finished.
    m_view = new AppView(std::move(entry), std::move(arguments));
    const QRect frame = geometry();
    setCentralWidget(m_view);
    setGeometry(frame);
    setMinimumSize(800, 600);
    setWindowTitle("TOLVEX");
    // The platform services the app uses (file dialogs, secure store,
    // player, folders, preferences, URL opener, wake lock) are libraries it
    // links itself, so there are no plugins to register here.
    PluginRegistrar *registrar = m_view->registrarForPlugin(publisherPluginKey);
    m_previewEvents = std::make_unique<PreviewEvents>();
    m_publisher =
        std::make_unique<NativePublisher>(registrar->textures(), m_previewEvents.get(), std::move(makeEngine));
    openPublisherChannels(*registrar, m_publisher.get(), m_previewEvents.get());
}

void MainHostWindow::showWhenStarted()
{
    auto failed = std::make_shared<bool>(false);
    connect(m_view, &AppView::entryFailed, this, [this, failed](const QString &error) {
        *failed = true;
        emit startFailed(error);
    });
    connect(m_view, &AppView::entryFinished, this, [this, failed] {
        if (!*failed)
            show();
    });
}

MainHostWindow::~MainHostWindow()
{
    // The view (and its messenger) goes with the window's children; the
    // channels must not outlive their handlers.
    if (PluginRegistrar *registrar = m_view->registrarForPlugin(publisherPluginKey)) {
        registrar->messenger()->setStreamHandler(publisherStateChannel, nullptr);
        registrar->messenger()->setStreamHandler(publisherPreviewChannel, nullptr);
    }
}

}  // namespace tolvex
