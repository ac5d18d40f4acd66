#pragma once

#include <board/sdr_board.h>
#include <foundation/clock.h>
#include <foundation/completion.h>
#include <foundation/secure_store.h>
#include <foundation/sdr_pairing.h>

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// The pair and unpair requests of one settings dialog, as they outlive it:
// whoever reads the stored pairing after the dialog closed waits for them
// first, so a pairing the board grants late is not missed, and learns of a
// request that failed when no panel was left to show it.
class PairingRequests : public std::enable_shared_from_this<PairingRequests> {
public:
    // Held by a request while it runs.
    std::shared_ptr<void> hold();
    bool running() const { return m_running > 0; }
    // Waits until no request runs.
    QCoro::Task<> settled();
    // The last failure of a request that ended after its panel went.
    std::optional<QString> lateFailure;

private:
    void released();

    int m_running = 0;
    std::shared_ptr<SharedCompletion> m_idle;
};

// The pairing of this station with one board, through the board's management
// API; the pairing itself lives in the secure store under the board's uuid.
// A pairing made or dropped is stored and reported to `onPairingChanged` even
// when the panel went away while the request ran; the panel's own state is
// then left alone.
class SdrPairingPanelState {
public:
    using OnPairingChanged = std::function<void(const std::optional<SdrPairing> &)>;

    // `timers` must outlive every request, which may outlive the panel.
    SdrPairingPanelState(QUrl origin, QString boardUuid, SecureStore &secrets, TimerSource &timers,
                         OnPairingChanged onPairingChanged,
                         std::shared_ptr<PairingRequests> requests = std::make_shared<PairingRequests>());
    // Requests still running finish, on their own, without changing any view.
    ~SdrPairingPanelState();

    SdrPairingPanelState(const SdrPairingPanelState &) = delete;
    SdrPairingPanelState &operator=(const SdrPairingPanelState &) = delete;

    std::function<void()> onChanged;

    QString name;
    QString code;
    std::optional<SdrPairing> pairing;
    std::optional<SdrPairStatus> pairStatus;
    bool loading = true;
    bool busy = false;
    std::optional<QString> errorText;

    QCoro::Task<> refresh();
    QCoro::Task<> pair();
    QCoro::Task<> unpair();
    QCoro::Task<> forget();

    // "90 s", or whole minutes rounded up from 120 s on ("3 min" for 121 s).
    static QString wait(std::chrono::milliseconds delay);
    // The board's pairing page, where it shows its code.
    QString pairPage() const;

    enum class Icon { linkOff, link, paired };
    enum class Action { none, pair, unpair };
    QString stateText() const;
    Icon icon() const;
    bool showsNameField() const;
    bool showsCodeField() const;
    QString codeNote() const;
    Action action() const;
    bool actionEnabled() const { return !loading && !busy; }

    static constexpr int maxNameLength = 39;
    static constexpr int codeLength = 6;

private:
    // Each request holds the client until it ends, so a pairing the panel
    // started still reaches the board and the store after the panel went.
    std::shared_ptr<SdrBoardClient> client();
    void changed();
    bool enforced() const { return pairStatus && pairStatus->pairing; }

    QUrl m_origin;
    QString m_boardUuid;
    SecureStore &m_secrets;
    TimerSource &m_timers;
    OnPairingChanged m_onPairingChanged;
    std::shared_ptr<SdrBoardClient> m_client;
    std::shared_ptr<PairingRequests> m_requests;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
