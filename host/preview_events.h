#pragma once

#include "messenger.h"

#include <QMap>
#include <QString>

#include <optional>

namespace tolvex {

// The preview channel's stream handler: it keeps the camera preview's last
// event ("textureId", "width", "height", "composited") and gives it to a
// listener at once when it attaches, so a view that opens mid-preview need
// not wait for the next frame.
class PreviewEvents : public StreamHandler {
public:
    using Event = QMap<QString, qint64>;

    void onListen(const QVariant &arguments, EventSink sink) override;
    void onCancel(const QVariant &arguments) override;

    // A camera frame's event: sent only when it differs from the last one.
    void publish(const Event &event);
    // The preview stopped: the last event is forgotten, nothing is sent.
    void clear();

    const std::optional<Event> &latest() const { return m_latest; }
    bool hasListener() const { return m_sink.has_value(); }

private:
    static QVariant encode(const Event &event);

    std::optional<EventSink> m_sink;
    std::optional<Event> m_latest;
};

}  // namespace tolvex
