#pragma once

#include "capture_permission.h"
#include "publisher_engine.h"
#include "publisher_state.h"

#include "messenger.h"

#include <QObject>

#include <QCoroTask>

#include <memory>

namespace tolvex {

class PreviewEvents;
class TextureRegistry;

// The host's media engine as the app sees it: one object, kept by the main
// window, that receives every call of the publisher method channel, runs it
// on the main thread and answers it once. It is also the state channel's
// stream handler.
class NativePublisher : public QObject, public StreamHandler {
    Q_OBJECT
public:
    // Both the registry and the preview events are required.
    NativePublisher(TextureRegistry *registry, PreviewEvents *previewEvents, PublisherEngineFactory makeEngine,
                    CapturePermission permission = CapturePermission());
    ~NativePublisher() override;

    // Starts the call's own task and returns at once; the call is answered
    // when its operation ends.
    void handle(const MethodCall &call, MethodResult result);

    void onListen(const QVariant &arguments, EventSink sink) override;
    void onCancel(const QVariant &arguments) override;

    // For the engine's operations (main thread only).
    PublisherState &state() { return m_state; }
    const PublisherState &state() const { return m_state; }
    // Sends a state event ("connecting", "streaming", "failed") to the
    // listener, when one is attached.
    void sendState(const QString &event);
    // Registers the RTMP session factory once until "dispose".
    QCoro::Task<> initialize();
    QCoro::Task<bool> permission(MediaKind kind);

private:
    QCoro::Task<> dispatch(MethodCall call, MethodResult result);
    QCoro::Task<QVariant> perform(const MethodCall &call, StartAttempt &attempt);
    QCoro::Task<> dispose();

    PublisherState m_state;
    CapturePermission m_permission;
    std::unique_ptr<PublisherEngine> m_engine;
};

}  // namespace tolvex
