#pragma once

#include "dvb_rx_status.h"

#include <foundation/clock.h>
#include <foundation/completion.h>

#include <QCoroTask>

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace tolvex {

enum class DvbReceiveState { checking, waiting, receiving, failed };
enum class DvbBerGrade { good, marginal, poor };
enum class DvbMerGrade { good, marginal, poor };
enum class DvbMerState { unsupported, noSignal, measuring, value };

// The MER history of one reception, its margin over what the code rate
// needs, and a grade that also counts packet errors.
class DvbMerMonitor {
public:
    void add(const DvbRxStatus &status, Nanos at);
    void clear();

    std::optional<DvbMerState> state() const { return m_state; }
    std::optional<double> merDb() const { return m_merDb; }
    std::optional<double> badPacketRate() const { return m_badPacketRate; }
    // The MER values of the last 30 s, oldest first.
    QList<double> history() const;
    std::optional<double> marginDb() const;
    std::optional<DvbMerGrade> grade() const;
    std::optional<QString> label() const;

private:
    struct Counts {
        Nanos at;
        qint64 bad;
        qint64 good;
    };
    using Tuning = std::tuple<std::optional<qint64>, std::optional<qint64>, std::optional<int>>;

    void clearHistory();
    void countPackets(const DvbRxStatus &status, Nanos at);

    std::optional<DvbMerState> m_state;
    std::optional<double> m_merDb;
    std::optional<QString> m_fecRate;
    QList<std::pair<Nanos, double>> m_history;
    QList<double> m_margins;
    QList<Nanos> m_badPacketTimes;
    std::optional<Counts> m_lastCounts;
    std::optional<double> m_badPacketRate;
    Nanos m_lastAt{};
    std::optional<Tuning> m_tuning;
};

// Supervises one DVB reception: polled by the station screen, it reads the
// receiver status, opens the stream when the receiver locks, keeps it through
// short losses of lock and the station's own transmissions, closes it after
// a longer loss, reopens it when playback fails or stalls, and grades the
// signal. Every time is a reading of the station's monotonic clock. Its owner
// awaits close() before destroying it, so no poll outlives it.
class DvbReceiver {
public:
    struct Operations {
        std::function<QCoro::Task<DvbRxStatus>()> readStatus;
        std::function<QCoro::Task<>()> openStream;
        std::function<QCoro::Task<>()> stopStream;
        std::function<void()> onChanged;
        std::function<bool()> isTransmitting;
        std::function<void(const QString &)> log;
    };

    explicit DvbReceiver(Operations operations);
    ~DvbReceiver();

    DvbReceiver(const DvbReceiver &) = delete;
    DvbReceiver &operator=(const DvbReceiver &) = delete;

    // Never fails. A poll asked for while one runs shares it.
    QCoro::Task<> poll(Nanos now);
    // Waits for the poll in flight, then stops the stream.
    QCoro::Task<> close();
    void transmissionChanged(Nanos now);
    // The player reports its position in seconds.
    void playbackProgress(double position, Nanos now);
    void playbackError();

    bool holding() const;
    bool streamOpen() const { return m_streamOpen; }
    bool isClosed() const { return m_closed; }
    const std::optional<DvbRxStatus> &status() const { return m_status; }
    const DvbMerMonitor &merMonitor() const { return m_merMonitor; }

    DvbReceiveState state() const;
    QString message() const;
    std::optional<DvbBerGrade> berGrade() const;

private:
    QCoro::Task<> runPoll(Nanos now);
    QCoro::Task<> stop();
    bool holdingAt(Nanos now) const;
    void changed();

    Operations m_ops;
    std::optional<Nanos> m_holdUntil;
    std::optional<Nanos> m_lastHeldAt;
    std::optional<Nanos> m_unlockedSince;
    std::optional<bool> m_lastLocked;
    std::optional<DvbRxStatus> m_status;
    std::optional<QString> m_statusError;
    std::optional<QString> m_streamError;
    bool m_streamOpen = false;
    bool m_playbackFailed = false;
    bool m_closed = false;
    std::shared_ptr<SharedCompletion> m_pendingPoll;  // the poll in flight
    Nanos m_lastSeenAt{};
    std::optional<Nanos> m_openedAt;
    std::optional<Nanos> m_lastProgressAt;
    std::optional<double> m_lastPosition;
    Nanos m_nextOpenAt{};
    qint64 m_openAttempts = 0;
    DvbMerMonitor m_merMonitor;
};

}  // namespace tolvex
