/*
 * Stands in for a media engine by giving each operation a fixed outcome. Operations that would
 * produce media throw through missing, while registration, stopping and waiting succeed at once,
 * so the publisher can still be initialized and disposed.
 */
#include "no_media_engine.h"

#include <stdexcept>

namespace tolvex {

namespace {

[[noreturn]] void missing()
{
    throw std::runtime_error("the media engine is not built into this program");
}

}  // namespace

QCoro::Task<> NoMediaEngine::registerSessionFactory() { co_return; }
// The unreachable co_return makes this a coroutine: the exception is stored in the task and
// surfaces where the caller awaits it, not at the call itself.
QCoro::Task<> NoMediaEngine::start(QVariantMap, StartAttempt &) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::updateOverlay(QByteArray) { missing(); co_return; }
QCoro::Task<qint64> NoMediaEngine::previewStart(bool) { missing(); co_return 0; }
QCoro::Task<> NoMediaEngine::previewStop() { co_return; }
QCoro::Task<> NoMediaEngine::attachCamera(bool) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::setSlideshow(bool) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::identification(QByteArray) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::click(bool) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::playLocalClick(bool) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::playVideo(QString, bool) { missing(); co_return; }
QCoro::Task<> NoMediaEngine::stopVideo() { co_return; }
QCoro::Task<QVariantList> NoMediaEngine::windows() { missing(); co_return QVariantList(); }
// Null means that nothing was picked, so this is an ordinary answer.
QCoro::Task<QVariant> NoMediaEngine::pick(double) { co_return QVariant(); }
QCoro::Task<bool> NoMediaEngine::release() { co_return false; }
QCoro::Task<> NoMediaEngine::stop() { co_return; }
QCoro::Task<> NoMediaEngine::waitForTeardown() { co_return; }

}  // namespace tolvex
