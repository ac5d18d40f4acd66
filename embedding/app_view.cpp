/*
 * Shows an app's root widget in a layout without margins and runs the app's entry once from the
 * event loop. The constructor only queues the entry, so the host can still connect to the signals.
 * A std::exception from the entry ends in entryFailed, and entryFinished follows on both paths.
 */
#include "app_view.h"

#include "platform_errors.h"

#include <QMetaObject>
#include <QVBoxLayout>

#include <exception>

namespace tolvex {

PluginRegistrar::PluginRegistrar(QString key, Messenger *messenger, TextureRegistry *textures)
    : m_key(std::move(key)), m_messenger(messenger), m_textures(textures)
{
}

AppView::AppView(Entry entry, QStringList arguments, QWidget *parent)
    : QWidget(parent),
      m_messenger(new Messenger(this)),
      m_textures(new TextureRegistry(this)),
      m_entry(std::move(entry)),
      m_arguments(std::move(arguments))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Like a toolkit engine, the app starts once its host has finished
    // setting up the window, not inside the window's construction.
    QMetaObject::invokeMethod(this, &AppView::runEntry, Qt::QueuedConnection);
}

AppView::~AppView() = default;

PluginRegistrar *AppView::registrarForPlugin(const QString &key)
{
    auto &registrar = m_registrars[key];
    // Indexing the map put an empty pointer there for a new key, so it is filled here; later
    // requests with that key get the same object, which the map owns.
    if (!registrar)
        registrar = std::make_unique<PluginRegistrar>(key, m_messenger, m_textures);
    return registrar.get();
}

void AppView::setRoot(QWidget *root, const QString &title)
{
    // The old root is deleted from the event loop, so code running inside it can replace it.
    if (m_root)
        m_root->deleteLater();
    m_root = root;
    if (root)
        layout()->addWidget(root);
    window()->setWindowTitle(title);
}

void AppView::runEntry()
{
    if (m_entry) {
        try {
            m_entry(*this, m_arguments);
        } catch (const std::exception &error) {
            const QString text = QString::fromUtf8(error.what());
            PlatformErrors::reportUncaught(text);
            emit entryFailed(text);
        }
    }
    emit entryFinished();
}

}  // namespace tolvex
