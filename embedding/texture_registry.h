#pragma once

#include <QImage>
#include <QObject>

#include <map>
#include <memory>

namespace tolvex {

// A source of frames for the app's views. `copyFrame` is called on the main
// thread while producers may write from their own threads, so a texture
// guards its newest frame itself.
class Texture {
public:
    virtual ~Texture() = default;
    // The newest frame, or a null image when there is none yet.
    virtual QImage copyFrame() = 0;
};

// Hands the app the newest frame of each registered texture by its id.
// Registration happens on the main thread; frame notices may come from any.
class TextureRegistry : public QObject {
    Q_OBJECT
public:
    explicit TextureRegistry(QObject *parent = nullptr);

    // Ids start at 1 and are never reused within a process run.
    qint64 registerTexture(std::shared_ptr<Texture> texture);
    void unregisterTexture(qint64 id);
    bool contains(qint64 id) const { return m_textures.count(id) != 0; }
    // Thread-safe: tells the app a new frame is ready (on the main thread).
    void textureFrameAvailable(qint64 id);
    // The newest frame of texture `id`; null when unknown or empty.
    QImage frame(qint64 id) const;

signals:
    void frameAvailable(qint64 id);

private:
    std::map<qint64, std::shared_ptr<Texture>> m_textures;
    qint64 m_nextId = 1;
};

}  // namespace tolvex
