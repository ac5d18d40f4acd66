/*
 * Holds the slides and the chosen video, and brings the overlay, the publisher and the host's
 * slideshow layout into line with them. State changes first, then changed() is emitted, then the
 * slower asynchronous work is awaited. playIfReady() and syncNativeLayout() are loops guarded by a
 * flag: a second call returns at once, and the running loop notices the new state when it comes
 * round. The object may be deleted during a wait, so the coroutines check a QPointer before they
 * touch members again.
 */
#include "broadcast_media.h"

#include "host_publisher.h"

#include "foundation/errors.h"
#include "foundation/profiles.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace tolvex {

// m_clock is a reference that may bind to *m_ownClock, so m_ownClock has to stay declared before
// it. A clock passed in must outlive this object.
BroadcastMedia::BroadcastMedia(CanPlay canPlay, ShowMessage showMessage, SetSlideshow setSlideshow,
                               UpdateOverlay updateOverlay, HostPublisher *publisher, const Clock *clock,
                               QObject *parent)
    : QObject(parent), m_canPlay(std::move(canPlay)), m_showMessage(std::move(showMessage)),
      m_setSlideshow(std::move(setSlideshow)), m_updateOverlay(std::move(updateOverlay)), m_publisher(publisher),
      m_ownClock(clock ? nullptr : std::make_unique<SteadyClock>()), m_clock(clock ? *clock : *m_ownClock)
{
}

BroadcastMedia::~BroadcastMedia() = default;

void BroadcastMedia::notify()
{
    if (!m_disposed)
        emit changed();
}

Nanos BroadcastMedia::slideElapsed() const
{
    return m_slideClockStart ? m_clock.now() - *m_slideClockStart : Nanos::zero();
}

// Silences changed() and lets both loops stop at their next check; it does not interrupt a call
// already being awaited.
void BroadcastMedia::dispose()
{
    m_disposed = true;
    m_slideClockStart.reset();
}

QCoro::Task<> BroadcastMedia::showSlides(QList<QByteArray> pictures)
{
    if (pictures.isEmpty()) {
        co_await stopSlides();
        co_return;
    }
    QPointer<BroadcastMedia> self(this);
    if (m_videoPath || m_videoPlaying) {
        co_await stopVideo();
        if (!self)
            co_return;
    }
    // The native layout depends only on whether there are slides, so replacing one set with
    // another needs no sync.
    const bool hadSlides = !m_slides.isEmpty();
    m_slides = std::move(pictures);
    m_index = 0;
    m_slideClockStart = m_clock.now();
    notify();
    co_await m_updateOverlay();
    if (self && !hadSlides)
        co_await syncNativeLayout();
}

QCoro::Task<> BroadcastMedia::stopSlides()
{
    if (m_slides.isEmpty())
        co_return;
    QPointer<BroadcastMedia> self(this);
    m_slides.clear();
    m_index = 0;
    m_slideClockStart.reset();
    notify();
    co_await m_updateOverlay();
    if (self)
        co_await syncNativeLayout();
}

QCoro::Task<> BroadcastMedia::tick()
{
    if (m_slides.isEmpty())
        co_return;
    // Derived from the time since the slides started, not from counting ticks, so irregular ticks
    // do not add up to a drift.
    const int index = slideIndex(slideElapsed(), static_cast<int>(m_slides.size()));
    if (index == m_index)
        co_return;
    m_index = index;
    notify();
    // While a video plays the overlay is left alone; playIfReady() redraws it once playback is
    // over.
    if (!m_videoPlaying)
        co_await m_updateOverlay();
}

QCoro::Task<> BroadcastMedia::chooseVideo(QString path)
{
    m_videoPath = path;
    // Marks the path held by a running loop as outdated. If that loop is at generation 3, this
    // makes it 4, and the loop goes round again with the new path.
    ++m_videoGeneration;
    notify();
    co_await playIfReady();
}

QCoro::Task<> BroadcastMedia::stopVideo()
{
    if (!m_videoPath && !m_videoPlaying)
        co_return;
    m_videoPath.reset();
    ++m_videoGeneration;
    notify();
    if (m_videoPlaying)
        co_await m_publisher->stopVideo();
}

QCoro::Task<> BroadcastMedia::playIfReady()
{
    if (m_playLoopRunning)
        co_return;
    QPointer<BroadcastMedia> self(this);
    m_playLoopRunning = true;
    try {
        while (self && !m_disposed) {
            if (!m_videoPath || !m_canPlay())
                break;
            const int generation = m_videoGeneration;
            const QString path = *m_videoPath;
            // Set before the overlay update, so that the overlay is drawn with the video already
            // counted as playing.
            m_videoPlaying = true;
            notify();

            bool failed = false;
            bool played = false;
            try {
                co_await m_updateOverlay();
                // The choice or the transmission may have changed during the overlay update. If
                // nothing was played, the loop goes round and decides afresh; a path that cannot
                // play yet is kept for a later call.
                if (self && m_videoGeneration == generation && m_canPlay()) {
                    played = true;
                    co_await m_publisher->playVideo(path);
                }
            } catch (const MediaFailure &failure) {
                failed = true;
                if (self)
                    m_showMessage(failure.message());
            } catch (...) {
                failed = true;
                if (self)
                    m_showMessage(u"Could not play the video file."_s);
            }
            if (!self)
                co_return;
            m_videoPlaying = false;
            // A failed video is forgotten, but not when a newer choice has replaced it. After a
            // normal end the path stays set.
            if (failed && m_videoGeneration == generation)
                m_videoPath.reset();
            notify();
            co_await m_updateOverlay();
            if (!self)
                co_return;
            if ((played || failed) && m_videoGeneration == generation)
                break;
        }
    } catch (...) {
        // Left set, the flag would make later calls return at once and no video would play again.
        if (self)
            m_playLoopRunning = false;
        throw;
    }
    if (self)
        m_playLoopRunning = false;
}

QCoro::Task<> BroadcastMedia::syncNativeLayout()
{
    if (m_syncing)
        co_return;
    QPointer<BroadcastMedia> self(this);
    m_syncing = true;
    try {
        // Runs again after a successful switch, because slides may have come or gone meanwhile.
        // Without a value in m_nativeSlideshow there is no layout to change.
        while (self && !m_disposed && m_nativeSlideshow && m_canPlay()) {
            const bool want = !m_slides.isEmpty();
            if (want == *m_nativeSlideshow)
                break;
            try {
                co_await m_setSlideshow(want);
            } catch (...) {
                // The recorded layout stays as it was, so a later sync tries the switch again.
                break;
            }
            if (self)
                m_nativeSlideshow = want;
        }
    } catch (...) {
        if (self)
            m_syncing = false;
        throw;
    }
    if (self)
        m_syncing = false;
}

}  // namespace tolvex
