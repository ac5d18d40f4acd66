/*
 * Works out how far a live player should jump forward when it has cached too much, and supplies
 * the player options that go with it. A buffer object turns cached seconds into a wanted skip;
 * liveChaseSkip reads the player's state, asks that object, and trims the answer to what can be
 * reached. Nothing is remembered between calls, and input that cannot be used gives no skip.
 */
#include "receive_buffer.h"

#include <foundation/number_text.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tolvex {

namespace {

QList<std::pair<QString, QString>> startWithoutFilling(const QString &pauseWait)
{
    return {{QStringLiteral("cache-pause-initial"), QStringLiteral("no")},
            {QStringLiteral("cache-pause-wait"), pauseWait}};
}

// A skip never lands closer than this to the end of what is buffered...
constexpr double kEdgeMargin = 0.02;
// ...and is not worth a seek with less room than this.
constexpr double kLeastRoom = 0.05;

}  // namespace

const DvbReceiveBuffer &DvbReceiveBuffer::forLowLatency(bool lowLatency)
{
    static const DvbReceiveBuffer low(0.35, 0.1);
    static const DvbReceiveBuffer normal(0.9, 0.25);
    return lowLatency ? low : normal;
}

std::optional<double> DvbReceiveBuffer::chase(double cacheSeconds) const
{
    // The gap between the two values keeps one skip from calling for the next: with 0.35 and 0.1,
    // a cache of 0.5 s skips 0.4 s and leaves 0.1 s, while exactly 0.35 s skips nothing.
    if (cacheSeconds > m_threshold)
        return cacheSeconds - m_target;
    return std::nullopt;
}

QList<std::pair<QString, QString>> DvbReceiveBuffer::mpvOptions() const
{
    return startWithoutFilling(shortestText(m_target));
}

std::optional<double> RepeaterReceiveBuffer::chase(double cacheSeconds) const
{
    if (cacheSeconds > 5)
        return cacheSeconds - 2.5;
    return std::nullopt;
}

QList<std::pair<QString, QString>> RepeaterReceiveBuffer::mpvOptions() const
{
    return startWithoutFilling(QStringLiteral("0.5"));
}

std::optional<double> liveChaseSkip(const LiveReceiveBuffer &buffer, const QString &cacheStateJson,
                                    const QString &timePos)
{
    bool isNumber = false;
    const double position = timePos.trimmed().toDouble(&isNumber);
    if (!isNumber || !std::isfinite(position))
        return std::nullopt;
    const auto state = nlohmann::json::parse(cacheStateJson.toStdString(), nullptr, false);
    if (state.is_discarded() || !state.is_object())
        return std::nullopt;
    const auto duration = state.find("cache-duration");
    if (duration == state.end() || !duration->is_number())
        return std::nullopt;
    const auto wanted = buffer.chase(duration->get<double>());
    if (!wanted)
        return std::nullopt;
    const auto ranges = state.find("seekable-ranges");
    if (ranges == state.end() || !ranges->is_array())
        return std::nullopt;
    for (const auto &range : *ranges) {
        if (!range.is_object())
            continue;
        const auto start = range.find("start");
        const auto end = range.find("end");
        if (start == range.end() || end == range.end() || !start->is_number() || !end->is_number())
            continue;
        if (position < start->get<double>() || position > end->get<double>())
            continue;
        // With position 10.0, range end 10.5 and a wanted skip of 0.75, room is 0.48 and the skip
        // is cut to that; with range end 10.06 room is 0.04 and nothing is skipped.
        const double room = end->get<double>() - position - kEdgeMargin;
        if (room < kLeastRoom)
            return std::nullopt;
        return std::min(*wanted, room);
    }
    return std::nullopt;
}

}  // namespace tolvex
