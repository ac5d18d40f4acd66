/*
 * Reads, makes and drops a board's pairing in coroutines over the secure store and the board
 * client, and derives what a panel shows from the result. refresh() loads the stored token and
 * asks the board about it; pair() and unpair() turn to the board first and change the store after
 * its answer. A shared alive flag tells a resumed coroutine whether the state object still exists.
 * PairingRequests counts running pair() and unpair() calls, lets others wait for them and takes a
 * failure that arrives after the panel went away.
 */
#include "sdr_pairing_panel_state.h"

#include <foundation/platform_text.h>
#include <foundation/settings.h>

#include <QCoreApplication>
#include <QRegularExpression>

namespace tolvex {

namespace {

// A StationError carries its text in message(); for other exceptions what() is read as UTF-8.
QString failureText(const std::exception &error)
{
    if (const auto *station = dynamic_cast<const StationError *>(&error))
        return station->message();
    return QString::fromUtf8(error.what());
}

// Deletes the stored pairing and says so. Needs nothing of the panel, so it
// also ends what a panel that went away had started.
QCoro::Task<> forgetPairing(SecureStore &secrets, QString boardUuid,
                            SdrPairingPanelState::OnPairingChanged onPairingChanged)
{
    co_await StationSettings::clearBoardPairing(secrets, boardUuid);
    if (onPairingChanged)
        onPairingChanged(std::nullopt);
}

}  // namespace

// Returns a token that points to nothing: testing it gives false, yet its deleter runs when the
// last copy goes, and that ends the count. The deleter owns a reference to this object, which must
// itself be held by a shared_ptr for shared_from_this() to work.
std::shared_ptr<void> PairingRequests::hold()
{
    if (m_running++ == 0)
        m_idle = std::make_shared<SharedCompletion>();
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void *) { self->released(); });
}

void PairingRequests::released()
{
    if (--m_running == 0) {
        // m_idle is emptied before finish(), so a hold() made by whoever wakes up starts a
        // completion of its own.
        if (const std::shared_ptr<SharedCompletion> idle = std::exchange(m_idle, nullptr))
            idle->finish();
    }
}

QCoro::Task<> PairingRequests::settled()
{
    // Returns at once when nothing runs. The local copy keeps the completion alive through the
    // wait, because released() drops the member.
    if (const std::shared_ptr<SharedCompletion> idle = m_idle)
        co_await *idle;
}

// Without shared requests the state makes its own, so pair() and unpair() can use m_requests
// unchecked.
SdrPairingPanelState::SdrPairingPanelState(QUrl origin, QString boardUuid, SecureStore &secrets, TimerSource &timers,
                                           OnPairingChanged onPairingChanged,
                                           std::shared_ptr<PairingRequests> requests)
    : name(pairingDeviceName()),
      m_origin(std::move(origin)),
      m_boardUuid(std::move(boardUuid)),
      m_secrets(secrets),
      m_timers(timers),
      m_onPairingChanged(std::move(onPairingChanged)),
      m_requests(requests ? std::move(requests) : std::make_shared<PairingRequests>())
{
}

SdrPairingPanelState::~SdrPairingPanelState()
{
    *m_alive = false;
}

std::shared_ptr<SdrBoardClient> SdrPairingPanelState::client()
{
    if (!m_client) {
        // The last holder may be a request ending inside its reply's signal:
        // the client and its connections go once that has returned.
        m_client = std::shared_ptr<SdrBoardClient>(new SdrBoardClient(m_origin, m_timers), [](SdrBoardClient *c) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [c] { delete c; }, Qt::QueuedConnection);
        });
    }
    return m_client;
}

void SdrPairingPanelState::changed()
{
    if (onChanged)
        onChanged();
}

QCoro::Task<> SdrPairingPanelState::forget()
{
    return forgetPairing(m_secrets, m_boardUuid, m_onPairingChanged);
}

QCoro::Task<> SdrPairingPanelState::refresh()
{
    loading = true;
    errorText.reset();
    changed();

    // After a wait this object may be gone. What is needed then is copied into the coroutine
    // first, and members are touched only after *alive has been checked. The secure store is held
    // by reference and must outlive the coroutine.
    const auto alive = m_alive;
    SecureStore &secrets = m_secrets;
    const QString uuid = m_boardUuid;
    const OnPairingChanged onPairingChanged = m_onPairingChanged;
    std::optional<QString> failure;
    try {
        std::optional<SdrPairing> stored = co_await StationSettings::loadBoardPairing(secrets, uuid);
        if (!*alive)
            co_return;
        // Locals, not temporaries, cross the wait: the compiler mishandles
        // temporaries inside a co_await expression.
        const QString token = stored ? stored->token : QString();
        const std::shared_ptr<SdrBoardClient> board = client();
        const SdrPairStatus status = co_await board->status(token);
        // A stored pairing is dropped only if the board enforces pairing and denies this token.
        // With pairing switched off on the board, the token stays for later.
        if (stored && status.pairing && !status.paired) {
            // The board dropped this station: the stored token is worthless.
            co_await forgetPairing(secrets, uuid, onPairingChanged);
            stored.reset();
        }
        if (!*alive)
            co_return;
        // Both values are set together, so the panel does not see a new pairing beside an old
        // status. If either read fails, the previous values stay and the error text is added.
        pairing = stored;
        pairStatus = status;
        changed();
    } catch (const SdrBoardException &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QStringLiteral("Could not read pairing: ") + failureText(error);
    }
    if (!*alive)
        co_return;
    if (failure)
        errorText = failure;
    loading = false;
    changed();
}

QCoro::Task<> SdrPairingPanelState::pair()
{
    const bool codeRequired = pairStatus && pairStatus->codeRequired;
    // Surrounding blanks are forgiven: " 123456 " passes, "12345" does not. Without a known status
    // no code is demanded, and the board decides.
    const QString typedCode = code.trimmed();
    if (sdrDeviceName(name).isEmpty()) {
        errorText = QStringLiteral("Enter a device name.");
        changed();
        co_return;
    }
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    if (codeRequired && !sixDigits.match(typedCode).hasMatch()) {
        errorText = QStringLiteral("Enter the 6-digit code from ") + pairPage() + u'.';
        changed();
        co_return;
    }
    busy = true;
    errorText.reset();
    changed();

    const auto alive = m_alive;
    const std::shared_ptr<PairingRequests> requests = m_requests;
    // Held until the coroutine ends, so settled() also waits for the save and finds lateFailure
    // already written.
    const std::shared_ptr<void> running = requests->hold();
    SecureStore &secrets = m_secrets;
    const QString uuid = m_boardUuid;
    const OnPairingChanged onPairingChanged = m_onPairingChanged;
    std::optional<QString> failure;
    try {
        // Copied because the user can go on typing while the request is under way.
        const QString sentName = name;
        std::optional<QString> sentCode;
        if (codeRequired)
            sentCode = typedCode;
        const std::shared_ptr<SdrBoardClient> board = client();
        const SdrPairing made = co_await board->pair(sentName, sentCode);
        // Kept even when the panel went away meanwhile: the board now knows
        // this station, so the station must keep its token.
        co_await StationSettings::saveBoardPairing(secrets, uuid, made);
        if (onPairingChanged)
            onPairingChanged(made);
        if (*alive) {
            code.clear();
            pairing = made;
            changed();
        }
    } catch (const SdrBoardException &error) {
        // The board wants a code that the last status did not mention. Correcting the status makes
        // showsCodeField() offer the field for the next try.
        if (*alive && error.kind() == SdrBoardError::codeRequired && pairStatus) {
            SdrPairStatus asked = *pairStatus;
            asked.paired = false;
            asked.codeRequired = true;
            pairStatus = asked;
        }
        failure = error.message();
        if (const auto delay = error.retryAfter())
            *failure += QStringLiteral(" Try again in ") + wait(*delay) + u'.';
    } catch (const std::exception &error) {
        failure = QStringLiteral("Could not save the pairing: ") + failureText(error);
    }
    if (!*alive) {
        // Nobody sees this panel's error line any more.
        if (failure)
            requests->lateFailure = failure;
        co_return;
    }
    if (failure)
        errorText = failure;
    busy = false;
    changed();
}

QCoro::Task<> SdrPairingPanelState::unpair()
{
    if (!pairing)
        co_return;
    busy = true;
    errorText.reset();
    changed();

    const auto alive = m_alive;
    const std::shared_ptr<PairingRequests> requests = m_requests;
    const std::shared_ptr<void> running = requests->hold();
    SecureStore &secrets = m_secrets;
    const QString uuid = m_boardUuid;
    const OnPairingChanged onPairingChanged = m_onPairingChanged;
    // Copied because a refresh during the wait may replace or clear the pairing.
    const QString token = pairing->token;
    std::optional<QString> failure;
    try {
        // Only authRequired is swallowed here, and the stored pairing is then deleted as after a
        // success. Other errors skip the deletion, so the token remains for another attempt.
        try {
            const std::shared_ptr<SdrBoardClient> board = client();
            co_await board->unpair(token);
        } catch (const SdrBoardException &error) {
            // A board that no longer knows the token has already dropped it.
            if (error.kind() != SdrBoardError::authRequired)
                throw;
        }
        co_await forgetPairing(secrets, uuid, onPairingChanged);
        if (*alive) {
            pairing.reset();
            changed();
            // Asks the board again for what it now requires. refresh() handles its own failures,
            // so an error it leaves in errorText survives the lines below.
            co_await refresh();
        }
    } catch (const SdrBoardException &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QStringLiteral("Could not unpair: ") + failureText(error);
    }
    if (!*alive) {
        if (failure)
            requests->lateFailure = failure;
        co_return;
    }
    if (failure)
        errorText = failure;
    busy = false;
    changed();
}

// Rounds up so the user is not told to retry too early: 1500 ms gives "2 s", 121 s gives (121 +
// 59) / 60 = "3 min". Minutes start at 120 s, and negative delays count as 0.
QString SdrPairingPanelState::wait(std::chrono::milliseconds delay)
{
    const qint64 seconds = (std::max<qint64>(delay.count(), 0) + 999) / 1000;
    if (seconds >= 120)
        return QString::number((seconds + 59) / 60) + QStringLiteral(" min");
    return QString::number(seconds) + QStringLiteral(" s");
}

QString SdrPairingPanelState::pairPage() const
{
    QUrl page = sdrBoardOrigin(m_origin);
    const int standard = page.scheme() == QLatin1String("https") ? 443 : 80;
    // Port -1 removes the port from the address, so a standard 80 or 443 is not shown; 8080 would
    // stay.
    if (page.port() == standard)
        page.setPort(-1);
    page.setPath(QStringLiteral("/pair"));
    return page.toString();
}

QString SdrPairingPanelState::stateText() const
{
    // Tested first, so it wins even when a pairing is still stored.
    if (pairStatus && !pairStatus->pairing)
        return QStringLiteral("Pairing not required");
    if (!pairing)
        return QStringLiteral("Not paired");
    return QStringLiteral("Paired as ") + (pairing->name.isEmpty() ? pairing->id : pairing->name);
}

SdrPairingPanelState::Icon SdrPairingPanelState::icon() const
{
    // Before a status arrives pairing does not count as off, so a station without a stored pairing
    // starts with linkOff.
    const bool pairingOff = pairStatus && !pairStatus->pairing;
    if (!pairing && !pairingOff)
        return Icon::linkOff;
    return pairing ? Icon::paired : Icon::link;
}

bool SdrPairingPanelState::showsNameField() const
{
    return enforced() && !pairing;
}

bool SdrPairingPanelState::showsCodeField() const
{
    // Reading pairStatus unchecked relies on enforced() being false while no status is known.
    return showsNameField() && pairStatus->codeRequired;
}

QString SdrPairingPanelState::codeNote() const
{
    return QStringLiteral("Open ") + pairPage() + QStringLiteral(" in a browser on your network to see the code");
}

SdrPairingPanelState::Action SdrPairingPanelState::action() const
{
    if (!enforced())
        return Action::none;
    return pairing ? Action::unpair : Action::pair;
}

}  // namespace tolvex
