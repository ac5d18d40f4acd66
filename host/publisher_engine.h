#pragma once

#include "publisher_state.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace tolvex {

class NativePublisher;

// The media operations behind the publisher's channel methods. The
// dispatch decodes and checks the arguments, runs one of these on the main
// thread and answers with its result; an operation reads and writes the
// publisher's shared state and fails with a NativeError or any other error.
class PublisherEngine {
public:
    virtual ~PublisherEngine() = default;

    // Makes sessions for "rtmp" and "rtmps" URLs available; run once per
    // initialisation of the publisher.
    virtual QCoro::Task<> registerSessionFactory() = 0;

    // Starts a transmission from the "start" argument map. A start that
    // advances the generation does so through `attempt`.
    virtual QCoro::Task<> start(QVariantMap arguments, StartAttempt &attempt) = 0;
    virtual QCoro::Task<> updateOverlay(QByteArray picture) = 0;

    virtual QCoro::Task<qint64> previewStart(bool front) = 0;
    virtual QCoro::Task<> previewStop() = 0;
    virtual QCoro::Task<> attachCamera(bool front) = 0;
    virtual QCoro::Task<> setSlideshow(bool enabled) = 0;

    virtual QCoro::Task<> identification(QByteArray samples) = 0;
    virtual QCoro::Task<> click(bool on) = 0;
    virtual QCoro::Task<> playLocalClick(bool on) = 0;

    virtual QCoro::Task<> playVideo(QString path, bool loop) = 0;
    virtual QCoro::Task<> stopVideo() = 0;
    // Each window as a map: "id" (int), "title", "app".
    virtual QCoro::Task<QVariantList> windows() = 0;
    // The picked window's map, or null when nothing was picked.
    virtual QCoro::Task<QVariant> pick(double timeoutSeconds) = 0;

    virtual QCoro::Task<bool> release() = 0;
    virtual QCoro::Task<> stop() = 0;
    // Waits for the background teardown; fails once with its stored failure.
    virtual QCoro::Task<> waitForTeardown() = 0;
};

// Makes the engine for a publisher; the engine keeps the reference.
using PublisherEngineFactory = std::function<std::unique_ptr<PublisherEngine>(NativePublisher &)>;

}  // namespace tolvex
