// What the settings dialog does to the DVB board through its own client:
// connecting, discovery, selection, the time-out timer, stop and inhibit.
// These act on the board at once; nothing here waits for Save.

#include "settings_dialog_state.h"

#include <algorithm>

namespace tolvex {

namespace {

bool isBoardAddress(const QString &host)
{
    // A port, a URL or an IPv6 literal is no bare address.
    return !host.isEmpty() && !host.contains(u'/') && !host.contains(u':')
           && std::none_of(host.cbegin(), host.cend(), [](QChar c) { return c.isSpace(); });
}

}  // namespace

// The API exception is tested first because it alone can report that the board refused the
// credentials. Other errors come back with authRequired false, and txTimeoutFailed then keeps the
// stored pairing.
SettingsDialogState::BoardFailure SettingsDialogState::boardFailure(const std::exception &error)
{
    if (const auto *api = dynamic_cast<const DvbApiException *>(&error))
        return {api->message(), api->authRequired()};
    if (const auto *station = dynamic_cast<const StationError *>(&error))
        return {station->message(), false};
    return {QString::fromUtf8(error.what()), false};
}

// An address passed in wins over the one in the text field. Once the board answers, selectBoard
// does the rest and replaces boardHost with the board's own host.
QCoro::Task<> SettingsDialogState::connectBoard(std::optional<QString> requested)
{
    const QString host = requested.value_or(boardHost).trimmed();
    if (!isBoardAddress(host)) {
        boardError = QStringLiteral("Enter a board IP address or hostname.");
        changed();
        co_return;
    }
    connecting = true;
    boardError.reset();
    changed();

    // The flag is copied before the first co_await, so the test after each resumption reads the
    // coroutine's own copy. After a false flag no member may be touched.
    const auto alive = m_alive;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(8087);
    url.setPath(QStringLiteral("/device.json"));
    // Stays empty whatever the connection throws, so refusal, time-out and a bad reply all end in
    // the one message below.
    std::optional<DvbDevice> board;
    try {
        board = co_await dvbClient.connect(url);
    } catch (...) {
    }
    if (!*alive)
        co_return;
    if (board) {
        co_await selectBoard(*board);
        if (!*alive)
            co_return;
    } else {
        boardError = QStringLiteral("Could not connect to a DVB board at ") + host
                     + QStringLiteral(". Check the address and network.");
    }
    connecting = false;
    changed();
}

// The board is taken by value because callers pass elements of the boards list, which discovery
// can replace while this coroutine is suspended. The steps build on each other: the pairing gives
// the token, and the token must be set before status and time-out are requested.
QCoro::Task<> SettingsDialogState::selectBoard(DvbDevice board)
{
    if (!*m_alive)
        co_return;
    device = board;
    boardHost = board.host();
    connecting = true;
    // These belong to the board selected before. They are cleared before the first wait so the
    // panel does not show them under the new board's name.
    txStatus.reset();
    txTimeoutSeconds.reset();
    txTimeoutMessage.reset();
    changed();

    const auto alive = m_alive;
    bool paired = false;
    QString token;
    try {
        if (const auto pairing = co_await StationSettings::loadBoardPairing(m_settings.secureStore(), board.uuid())) {
            paired = true;
            token = pairing->token;
        }
    } catch (...) {
    }
    if (!*alive)
        co_return;
    // Also done without a pairing: the empty token then replaces whatever the client was given for
    // this host earlier.
    dvbClient.setToken(board.txStatus().host(), token);

    std::optional<DvbTxStatus> status;
    std::optional<QString> failure;
    if (board.txPresent()) {
        try {
            status = co_await dvbClient.txStatus(board);
        } catch (const std::exception &error) {
            failure = boardFailure(error).text;
        }
    }
    if (!*alive)
        co_return;
    txStatus = status;
    changed();
    // The time-out is read only from a paired board that has just answered a status request.
    // Otherwise txTimeoutSeconds stays empty and the panel shows its hint or message in place of
    // the dropdown.
    if (status && paired) {
        co_await loadTxTimeout(board);
        if (!*alive)
            co_return;
    }
    if (failure)
        boardError = QStringLiteral("Connected to board, but TX status failed: ") + *failure;
    connecting = false;
    changed();
}

// Finding boards also selects one, so the dialog goes from search to connected without another
// click. The empty list and a failed search get separate messages, both pointing to manual entry.
QCoro::Task<> SettingsDialogState::discoverBoards()
{
    discovering = true;
    boardError.reset();
    changed();

    const auto alive = m_alive;
    bool failed = false;
    try {
        const QList<DvbDevice> found = co_await m_inputs.discoverBoards();
        if (!*alive)
            co_return;
        boards = found;
        changed();
        if (found.isEmpty()) {
            boardError = QStringLiteral("No DVB boards found. Enter the board IP address below to connect manually.");
        } else {
            // A selected board that was not found gives way to the first one
            // found, not to the saved one.
            const QString wanted = device ? device->uuid() : m_settings.dvbtUuid;
            const auto match = std::find_if(found.cbegin(), found.cend(),
                                            [&](const DvbDevice &board) { return board.uuid() == wanted; });
            // With boards A and B found and C wanted, A is chosen. first() needs a filled list,
            // which the branch above has ensured.
            const DvbDevice chosen = match != found.cend() ? *match : found.first();
            co_await selectBoard(chosen);
        }
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    if (failed)
        boardError = QStringLiteral("Network discovery is unavailable. Enter the board IP address below to connect "
                                    "manually.");
    discovering = false;
    changed();
}

QCoro::Task<> SettingsDialogState::loadTxTimeout(DvbDevice board)
{
    // The failure is carried out of the catch block because co_await is not allowed inside a
    // handler.
    std::optional<BoardFailure> failure;
    qint64 seconds = 0;
    try {
        seconds = co_await dvbClient.txTimeout(board);
    } catch (const std::exception &error) {
        failure = boardFailure(error);
    }
    if (failure) {
        co_await txTimeoutFailed(board, QStringLiteral("Could not read the time-out timer"), *failure);
        co_return;
    }
    if (!stillSelected(board))
        co_return;
    txTimeoutSeconds = seconds;
    // Zero seconds means the timer is off. The permission to turn it off is then ticked too, so
    // the checkbox agrees with the board.
    if (seconds == 0)
        allowTimeoutOff = true;
    changed();
}

QCoro::Task<> SettingsDialogState::txTimeoutFailed(DvbDevice board, QString prefix, BoardFailure failure)
{
    if (!stillSelected(board))
        co_return;
    // Only a refused credential costs the pairing. A network fault or another board error is just
    // shown, with the prefix saying which action failed.
    if (!failure.authRequired) {
        txTimeoutMessage = prefix + QStringLiteral(": ") + failure.text;
        changed();
        co_return;
    }
    // The board forgot this station: the pairing is of no use any more.
    const auto alive = m_alive;
    // A store that cannot be cleared does not stop the rest: the client still drops the token and
    // the operator is still asked to pair again.
    try {
        co_await StationSettings::clearBoardPairing(m_settings.secureStore(), board.uuid());
    } catch (...) {
    }
    if (!*alive)
        co_return;
    dvbClient.setToken(board.txStatus().host(), QString());
    if (!stillSelected(board))
        co_return;
    txTimeoutSeconds.reset();
    // The number is part of pairingPanelKey, so raising it makes the panel replace its pairing
    // widget with a new one for the same board.
    ++pairingKeySeq;
    txTimeoutMessage = QStringLiteral("The board no longer accepts this app. Pair it again above.");
    changed();
}

QCoro::Task<> SettingsDialogState::setTxTimeout(qint64 seconds)
{
    // An empty txTimeoutSeconds does not equal any number, so an unknown current value does not
    // block the change.
    if (!device || txTimeoutSeconds == seconds)
        co_return;
    const DvbDevice board = *device;
    const auto alive = m_alive;

    if (txStatus && txStatus->onAir) {
        const double onAirSec = txStatus->safety ? txStatus->safety->onAirSec : 0.0;
        // With 200 s on the air, a new limit of 180 s gives the definite warning, one of 300 s the
        // conditional one. Zero turns the timer off and is kept out of the definite case by the
        // test for at least 1; without safety data the air time counts as 0.
        const QString consequence =
            seconds >= 1 && onAirSec >= double(seconds)
                ? QStringLiteral("It has been on the air longer than that, so transmission stops at once.")
                : QStringLiteral("If it is shorter than the time already on the air, transmission stops at once.");
        const QString title = QStringLiteral("Change the time-out while on air?");
        const QString text = QStringLiteral("The board applies the new time-out (") + dvbTimeoutLength(seconds)
                             + QStringLiteral(") immediately. ") + consequence;
        // Consent has to be given: a missing confirm handler or one that throws leaves this false,
        // and nothing is sent.
        bool yes = false;
        try {
            if (m_inputs.confirm)
                yes = co_await m_inputs.confirm(title, text);
        } catch (...) {
        }
        if (!yes || !stillSelected(board)) {
            if (*alive) {
                ++txTimeoutKeySeq;  // the dropdown shows the old value again
                changed();
            }
            co_return;
        }
    }

    settingTxTimeout = true;
    txTimeoutMessage.reset();
    changed();
    std::optional<BoardFailure> failure;
    try {
        // The board answers with the value it stored, which may differ from the request. That
        // value is shown, with a message if it is not the one asked for.
        const qint64 stored = co_await dvbClient.setTxTimeout(board, seconds);
        if (stillSelected(board)) {
            txTimeoutSeconds = stored;
            if (stored != seconds)
                txTimeoutMessage =
                    QStringLiteral("The board stored ") + dvbTimeoutLength(stored) + QStringLiteral(" instead.");
            changed();
            // The new limit may have ended the transmission, so the status is read again.
            const DvbTxStatus status = co_await dvbClient.txStatus(board);
            if (stillSelected(board)) {
                txStatus = status;
                changed();
            }
        }
    } catch (const std::exception &error) {
        failure = boardFailure(error);
    }
    if (failure)
        co_await txTimeoutFailed(board, QStringLiteral("Could not change the time-out timer"), *failure);
    if (*alive) {
        settingTxTimeout = false;
        ++txTimeoutKeySeq;
        changed();
    }
}

QCoro::Task<> SettingsDialogState::stopDvbTx()
{
    if (!device)
        co_return;
    const DvbDevice board = *device;
    const auto alive = m_alive;
    std::optional<QString> failure;
    // The status is read back after the stop, so the panel shows what the board reports and not
    // what was requested.
    try {
        co_await dvbClient.stopTx(board);
        if (!*alive)
            co_return;
        const DvbTxStatus status = co_await dvbClient.txStatus(board);
        if (stillSelected(board)) {
            txStatus = status;
            changed();
        }
    } catch (const std::exception &error) {
        failure = boardFailure(error).text;
    }
    if (failure && *alive) {
        boardError = QStringLiteral("Could not stop DVB transmission: ") + *failure;
        changed();
    }
}

QCoro::Task<> SettingsDialogState::setDvbInhibit(bool inhibit)
{
    if (!device)
        co_return;
    const DvbDevice board = *device;
    const auto alive = m_alive;
    std::optional<QString> failure;
    try {
        // The request does not change txStatus itself. The switch follows the status read
        // afterwards, so a refused change leaves it as it was.
        co_await dvbClient.setInhibit(board, inhibit);
        if (!*alive)
            co_return;
        const DvbTxStatus status = co_await dvbClient.txStatus(board);
        if (stillSelected(board)) {
            txStatus = status;
            changed();
        }
    } catch (const std::exception &error) {
        failure = boardFailure(error).text;
    }
    if (failure && *alive) {
        boardError = QStringLiteral("Could not change TX inhibit: ") + *failure;
        changed();
    }
}

void SettingsDialogState::pairingChanged(const DvbDevice &board, const std::optional<SdrPairing> &pairing)
{
    // A pairing that ends after the dialog closed is stored all the same, but
    // the closed dialog's client is left alone.
    if (!*m_alive)
        return;
    dvbClient.setToken(board.txStatus().host(), pairing ? pairing->token : QString());
    // Selecting the same board again reloads its pairing, status and time-out timer, which is how
    // the time-out controls appear after pairing.
    if (stillSelected(board))
        selectBoard(board);
}

QString SettingsDialogState::pairingPanelKey() const
{
    // A board "ab12" with sequence 3 gives "pair-ab12-3". Either part changing gives the pairing
    // panel a new identity.
    return QStringLiteral("pair-") + (device ? device->uuid() : QString()) + u'-' + QString::number(pairingKeySeq);
}

}  // namespace tolvex
