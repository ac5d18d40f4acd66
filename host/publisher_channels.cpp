/*
 * Connects the publisher and the preview events to the app: method calls go through a handler that
 * looks up the publisher each time, and the two event channels use the objects as their stream
 * handlers.
 */
#include "publisher_channels.h"

#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"

#include "app_view.h"
#include "event_channel.h"
#include "method_channel.h"

#include <QPointer>

namespace tolvex {

void openPublisherChannels(PluginRegistrar &registrar, NativePublisher *publisher, PreviewEvents *previewEvents)
{
    MethodChannel methods(registrar.messenger(), publisherMethodChannel);
    QPointer<NativePublisher> weak(publisher);
    methods.setMethodCallHandler([weak](const MethodCall &call, MethodResult result) {
        // QPointer turns null when the publisher is destroyed, so this test decides between
        // forwarding and the fixed error.
        if (NativePublisher *strong = weak.data()) {
            strong->handle(call, std::move(result));
            return;
        }
        result.error("media_failure", NativeError::genericMessage());
    });
    EventChannel(registrar.messenger(), publisherStateChannel).setStreamHandler(publisher);
    EventChannel(registrar.messenger(), publisherPreviewChannel).setStreamHandler(previewEvents);
}

}  // namespace tolvex
