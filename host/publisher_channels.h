#pragma once

#include <QString>

namespace tolvex {

class NativePublisher;
class PluginRegistrar;
class PreviewEvents;

inline const QString publisherPluginKey = QStringLiteral("TOLVEXNativePublisher");
inline const QString publisherMethodChannel = QStringLiteral("net.quarn.prototype/publisher");
inline const QString publisherStateChannel = QStringLiteral("net.quarn.prototype/publisher/state");
inline const QString publisherPreviewChannel = QStringLiteral("net.quarn.prototype/publisher/preview");

// Opens the publisher's three channels on the registrar's messenger. The
// method handler holds the publisher weakly; a call that arrives after the
// publisher is gone gets the generic media failure rather than no answer,
// so the app never waits on it forever.
void openPublisherChannels(PluginRegistrar &registrar, NativePublisher *publisher, PreviewEvents *previewEvents);

}  // namespace tolvex
