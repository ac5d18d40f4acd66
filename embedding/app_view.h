#pragma once

#include "messenger.h"
#include "texture_registry.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

namespace tolvex {

class AppView;

// What a plugin gets from the view: the messenger for its channels and the
// texture registry for its frames.
class PluginRegistrar {
public:
    PluginRegistrar(QString key, Messenger *messenger, TextureRegistry *textures);

    const QString &key() const { return m_key; }
    Messenger *messenger() const { return m_messenger; }
    TextureRegistry *textures() const { return m_textures; }

private:
    QString m_key;
    Messenger *m_messenger;
    TextureRegistry *m_textures;
};

// The toolkit's view in the host window: it runs the app library's entry on
// the event loop once the window is set up, shows the root view that the
// entry gives it, and is the plugin registry of the host.
class AppView : public QWidget {
    Q_OBJECT
public:
    // The app library's entry: it receives this view and the process's
    // arguments as they were before the toolkit read any.
    using Entry = std::function<void(AppView &, const QStringList &)>;

    AppView(Entry entry, QStringList arguments, QWidget *parent = nullptr);
    ~AppView() override;

    Messenger *messenger() const { return m_messenger; }
    TextureRegistry *textures() const { return m_textures; }
    // One registrar per key, made at first request.
    PluginRegistrar *registrarForPlugin(const QString &key);

    // Shows `root` as the whole content; the window takes `title`.
    void setRoot(QWidget *root, const QString &title);
    QWidget *root() const { return m_root; }

signals:
    // The entry could not start the app; entryFinished follows.
    void entryFailed(const QString &error);
    // The entry has returned or failed.
    void entryFinished();

private:
    void runEntry();

    Messenger *m_messenger;
    TextureRegistry *m_textures;
    std::map<QString, std::unique_ptr<PluginRegistrar>> m_registrars;
    QPointer<QWidget> m_root;
    Entry m_entry;
    QStringList m_arguments;
};

}  // namespace tolvex
