/*
 * Holds the newest accepted picture under the lock; a null picture, or one of the kind not shown,
 * leaves the stored one in place.
 */
#include "camera_texture.h"

#include <QMutexLocker>

namespace tolvex {

void CameraTexture::accept(const QImage &picture, bool composited)
{
    if (picture.isNull())
        return;
    {
        QMutexLocker locked(&m_lock);
        if (!m_active || composited != m_composited)
            return;
        m_picture = picture;
    }
    // The lock is released by now, so the notice may call copyFrame or shows.
    if (m_onFrame)
        m_onFrame(picture.width(), picture.height(), composited);
}

QImage CameraTexture::copyFrame()
{
    QMutexLocker locked(&m_lock);
    return m_picture;
}

void CameraTexture::deactivate()
{
    QMutexLocker locked(&m_lock);
    m_active = false;
    m_picture = QImage();
}

bool CameraTexture::shows(bool composited)
{
    QMutexLocker locked(&m_lock);
    return m_active && m_composited == composited;
}

}  // namespace tolvex
