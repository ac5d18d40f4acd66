/*
 * Takes broadcast messages and pictures off the air and shows them in dialogs, and puts the
 * operator's own text and picture on the transmitted video. Received messages join a short queue
 * that one coroutine empties, dialog by dialog. Outgoing text goes from the edit dialog through
 * setVideoText to the publisher and the overlay, and a timer later takes it down again. The screen
 * may be destroyed while a dialog is open, so the coroutines that wait for one test a QPointer
 * before touching members again.
 */
#include "station_screen_state.h"

#include "foundation/app_error_log.h"
#include "foundation/errors.h"
#include "transmit/broadcast_picture.h"
#include "transmit/publish_request.h"

#include <QFile>
#include <QPointer>
#include <QSaveFile>

#include <algorithm>

namespace tolvex {

// Broadcast messages and text on video.

namespace {

constexpr qsizetype _waitingMessageLimit = 4;
// Compared with <= in logInvalidBroadcastData: invalid data 29.999999 s after the last entry is
// dropped silently, at 30 s it is logged again.
constexpr auto _invalidDataEntryGap = std::chrono::microseconds(29'999'999);
constexpr auto _heldPressRecheck = std::chrono::milliseconds(250);

const QString tooManyMessagesToast = QStringLiteral("Too many broadcast messages; newest message discarded.");

}  // namespace

// The shared way to put a line of text on the screen; it carries good news too, such as where a
// picture was saved.
void StationScreenState::dataError(const QString &text)
{
    if (shuttingDown)
        return;
    setMessage(text);
    rebuildIfShown();
}

// With one message on screen and four waiting, the next one is dropped and the operator told. The
// list is cleared again by stopReceive.
void StationScreenState::receivedBroadcastMessage(const BroadcastMessage &message)
{
    if (shuttingDown || !shown())
        return;
    // The message on screen does not count: up to four wait behind it.
    if (receivedMessages.size() >= _waitingMessageLimit) {
        dataError(tooManyMessagesToast);
        return;
    }
    receivedMessages.append(message);
    run(showBroadcastMessages());
}

// At most one run of this loop is active, guarded by showingMessages; a message arriving meanwhile
// is just appended and picked up by the running loop. That is what keeps dialogs from stacking.
QCoro::Task<> StationScreenState::showBroadcastMessages()
{
    if (showingMessages)
        co_return;
    showingMessages = true;
    QPointer self(this);
    // Named, not temporaries of the awaited call: g++ 12 mishandles those.
    const std::function<void(QUrl)> openLink = [self](QUrl url) {
        // The dialog may call this after the screen is gone, so the QPointer is tested rather than
        // this captured.
        if (self)
            self->openReceivedUrl(url);
    };
    const std::function<void(QByteArray)> savePicture = [self](QByteArray picture) {
        if (self && !self->shuttingDown)
            self->run(self->saveReceivedPicture(std::move(picture)));
    };
    try {
        while (self && !shuttingDown && !receivedMessages.isEmpty()) {
            // A dialog takes the keyboard focus and blocks the window behind
            // it, which would end a push-to-talk hold or keep the operator
            // from the button: it waits until the press is let go.
            while (self && !shuttingDown && pressHoldsTransmission())
                co_await sleepFor(m_timers, _heldPressRecheck);
            if (!self || shuttingDown)
                break;
            const BroadcastMessage message = receivedMessages.takeFirst();
            QCoro::Task<> dialog = dialogs.receivedMessage(dialogParent, message, openLink, savePicture);
            co_await std::move(dialog);
        }
    } catch (...) {
        // Without this reset a failed dialog would block all later ones. The next message received
        // starts a new loop, which also shows those still queued.
        if (self)
            self->showingMessages = false;
        throw;
    }
    if (self)
        showingMessages = false;
}

// A held button alone does not count: the press must also have started a transmission, be starting
// or ending one, or find the board on the air.
bool StationScreenState::pressHoldsTransmission() const
{
    return dvbPttDown && (transmitting() || pttBusy || dvbTransmitting);
}

void StationScreenState::openReceivedUrl(const QUrl &url)
{
    bool opened = false;
    // The address came from the air: only the web's own schemes are opened.
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) {
        try {
            opened = dialogs.openUrl(url);
        } catch (...) {
            opened = false;
        }
    }
    if (!opened)
        dataError(QStringLiteral("Could not open the received URL."));
}

QCoro::Task<> StationScreenState::saveReceivedPicture(QByteArray picture)
{
    QPointer self(this);
    const QString extension = broadcastPictureExtension(picture);
    const QString proposed = QStringLiteral("tolvex-received ")
                             + localTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QLatin1Char('.')
                             + extension;
    try {
        const std::optional<QString> chosen =
            co_await dialogs.saveFile(dialogParent, QStringLiteral("Save received picture"), proposed, extension);
        if (!chosen || !self)
            co_return;
        QString path = *chosen;
        // The dialog may return a name without the extension. For png, "photo" becomes "photo.png"
        // while "photo.PNG" stays as it is.
        if (!path.toLower().endsWith(QLatin1Char('.') + extension))
            path += QLatin1Char('.') + extension;
        // QSaveFile writes to a temporary file and replaces the target at commit, so a short write
        // or a full disk leaves an existing file untouched.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw StateError(file.errorString());
        if (file.write(picture) != picture.size() || !file.commit())
            throw StateError(file.errorString());
        if (self)
            dataError(QStringLiteral("Picture saved to ") + path + QLatin1Char('.'));
    } catch (...) {
        AppErrorLog::record(QStringLiteral("Saving received picture failed: ") + failureText(std::current_exception()));
        if (self)
            self->dataError(QStringLiteral("Could not save the received picture."));
    }
}

void StationScreenState::logInvalidBroadcastData()
{
    const WallTime now = wallClock();
    if (invalidDataLoggedAt && now - *invalidDataLoggedAt <= _invalidDataEntryGap)
        return;
    invalidDataLoggedAt = now;
    AppErrorLog::record(QStringLiteral("Invalid broadcast data was discarded."));
}

// Tells the dialog whether a picture or message can go out beside the video: none outside DVB-T
// over UDP, otherwise by whether the multiplex has room. The request is built just to be asked and
// is not sent.
VideoTextData StationScreenState::videoTextData() const
{
    if (!dvbMode() || !settings.dvbtUdp)
        return VideoTextData::none;
    // The very test a transmission applies before it runs the carousel.
    PublishRequest request;
    request.endpoint = QUrl(QStringLiteral("udp://127.0.0.1:5000"));
    request.dvbProfile = settings.dvbtProfile;
    request.muxBitrate = settings.dvbtTx.muxrateBps();
    request.dvbLowLatency = settings.dvbtLowLatency;
    return request.broadcastDataFits() ? VideoTextData::fits : VideoTextData::noRoom;
}

QCoro::Task<> StationScreenState::editVideoText()
{
    if (shuttingDown)
        co_return;
    QPointer self(this);
    VideoTextRequest request;
    // Text now on the air is offered first, then the last one stored.
    request.text = videoText.isEmpty() ? settings.videoText : videoText;
    if (broadcastMessage)
        request.picture = broadcastMessage->picture();
    request.data = videoTextData();
    request.removable = broadcastMessage.has_value() || !videoText.isEmpty();
    // Taken before the dialog opens, so the answer is judged by what the operator was shown.
    // Without room the picture is dropped and the text still goes out.
    const bool fits = request.data == VideoTextData::fits;

    const std::optional<VideoTextAnswer> answer = co_await dialogs.videoText(dialogParent, request);
    if (!self || shuttingDown || !answer)
        co_return;
    setVideoText(answer->text, fits ? answer->picture : std::nullopt);
    const QString trimmed = answer->text.trimmed();
    // Clearing the text keeps the stored one, which the next edit then offers again.
    if (!trimmed.isEmpty() && trimmed != settings.videoText) {
        settings.videoText = trimmed;
        run(storeVideoText(trimmed));
    }
}

QCoro::Task<> StationScreenState::storeVideoText(QString)
{
    try {
        co_await settings.saveVideoText();
    } catch (...) {
        // Only the next edit's starting text is lost.
    }
}

// Cancels the timer but keeps the object: this is also called from inside the timer's own
// callback, and destroying it there would destroy the running lambda with its captured message.
void StationScreenState::retireVideoTextTimer()
{
    if (m_videoTextTimer) {
        m_videoTextTimer->cancel();
        m_spentVideoTextTimers.push_back(std::move(m_videoTextTimer));
    }
}

// Replaces whatever is on the air. Empty text without a picture removes it: the publisher gets no
// message and no new timer starts.
void StationScreenState::setVideoText(const QString &text, std::optional<QByteArray> picture)
{
    retireVideoTextTimer();
    // Not inside a timer's callback here: the retired ones can go.
    m_spentVideoTextTimers.clear();
    const QString trimmed = text.trimmed();
    std::optional<BroadcastMessage> message;
    // The limit counts UTF-8 bytes, not characters, so "é" takes two. Longer text is still drawn
    // on the video, but goes out without a message.
    if ((!trimmed.isEmpty() || picture) && trimmed.toUtf8().size() <= broadcast::maxTextBytes) {
        try {
            message.emplace(trimmed, picture);
        } catch (const FormatError &) {
            // A picture beyond 1 MiB never reaches here prepared; without a
            // message only the text shows.
        }
    }
    broadcastMessage = message;
    publisher.updateBroadcastMessage(message);
    if (!trimmed.isEmpty() || picture) {
        Nanos messageTime = videoTextPeriod;
        // The message stays for at least two full passes of the carousel, so a receiver that joins
        // midway can still get a whole one. If the text period were 20 s and a pass 15 s, the text
        // would go at 20 s and the message at 30 s.
        if (message)
            messageTime = std::max<Nanos>(videoTextPeriod, 2 * broadcastPassTime(*message));
        m_videoTextTimer = m_timers.singleShot(videoTextPeriod, [this, message, messageTime] {
            videoTextPeriodEnded(message, messageTime);
        });
    }
    videoText = trimmed;
    rebuildIfShown();
    run(updateOverlay());
}

// First of two possible ends: the text leaves the video now, and the message follows at once or
// after the rest of its longer time.
void StationScreenState::videoTextPeriodEnded(std::optional<BroadcastMessage> message, Nanos messageTime)
{
    retireVideoTextTimer();
    if (shuttingDown)
        return;
    videoText.clear();
    rebuildIfShown();
    run(updateOverlay());
    if (messageTime > videoTextPeriod) {
        m_videoTextTimer = m_timers.singleShot(messageTime - videoTextPeriod, [this, message] {
            retireVideoTextTimer();
            endBroadcastMessage(message);
        });
    } else {
        endBroadcastMessage(message);
    }
}

void StationScreenState::endBroadcastMessage(std::optional<BroadcastMessage> message)
{
    // The operator may have removed the message in the meantime; then there is nothing left to
    // end.
    if (shuttingDown || !message || !broadcastMessage)
        return;
    // A newer message replaced this one: it runs on its own timer.
    if (broadcastMessage->id() != message->id())
        return;
    broadcastMessage.reset();
    rebuildIfShown();
    publisher.updateBroadcastMessage(std::nullopt);
}

}  // namespace tolvex
