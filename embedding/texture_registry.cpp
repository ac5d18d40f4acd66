/*
 * Maps ids to shared textures, and moves frame notices from producer threads onto the registry's
 * own thread.
 */
#include "texture_registry.h"

#include <QMetaObject>

namespace tolvex {

TextureRegistry::TextureRegistry(QObject *parent) : QObject(parent) {}

qint64 TextureRegistry::registerTexture(std::shared_ptr<Texture> texture)
{
    const qint64 id = m_nextId++;
    m_textures[id] = std::move(texture);
    return id;
}

void TextureRegistry::unregisterTexture(qint64 id)
{
    m_textures.erase(id);
}

void TextureRegistry::textureFrameAvailable(qint64 id)
{
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // Checked when the queued call runs, not when it is posted: a texture unregistered in
            // between emits nothing, and the map is read on the registry's thread.
            if (contains(id))
                emit frameAvailable(id);
        },
        Qt::QueuedConnection);
}

QImage TextureRegistry::frame(qint64 id) const
{
    auto texture = m_textures.find(id);
    if (texture == m_textures.end() || !texture->second)
        return QImage();
    return texture->second->copyFrame();
}

}  // namespace tolvex
