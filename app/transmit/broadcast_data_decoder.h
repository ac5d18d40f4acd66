#pragma once

#include "broadcast_message.h"
#include "foundation/clock.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace tolvex {

// Rebuilds broadcast messages from a received transport stream fed in blocks
// of any size: picks the sections of PID 1603, collects each message's pieces
// across carousel passes and checks them. Every newly completed message goes
// to the message callback once; anything malformed is dropped and reported
// through the invalid-data callback, and decoding carries on.
class BroadcastDataDecoder {
public:
    using MessageCallback = std::function<void(const BroadcastMessage &)>;
    using InvalidDataCallback = std::function<void()>;

    // `clock` times how long a message's pieces may take to come together;
    // it must outlive the decoder.
    BroadcastDataDecoder(MessageCallback onMessage, InvalidDataCallback onInvalidData,
                         const Clock &clock);

    // Calls the callbacks from within. A callback must not destroy the decoder;
    // bytes it adds are decoded after the current ones.
    void add(QByteArrayView bytes);

private:
    struct Assembly {
        QString key;
        std::uint32_t totalLength = 0;
        std::uint32_t payloadCrc = 0;
        int count = 0;
        Nanos firstSeen{};
        std::vector<QByteArray> pieces;
        int held = 0;
    };

    void section(const QByteArray &section);
    void complete(const Assembly &assembly, const QByteArray &id);
    void expireAssemblies(Nanos now);
    void invalid();

    MessageCallback m_onMessage;
    InvalidDataCallback m_onInvalidData;
    const Clock &m_clock;
    std::vector<Assembly> m_assemblies;  // oldest first
    std::deque<QString> m_rememberedOrder;
    QSet<QString> m_remembered;
    QByteArray m_buffer;
    bool m_decoding = false;
};

}  // namespace tolvex
