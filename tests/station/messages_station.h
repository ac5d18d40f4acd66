/*
 * Builds a StationScreenState on scripted peers and replaces its dialogs with lambdas that work on
 * this struct's fields. A test sets the answer fields, calls start(), acts on the screen and then
 * reads what was recorded. Only the received-message dialog stays pending until its Completion is
 * completed; the others answer at once with whatever their field holds at that moment.
 */
#pragma once

// A station screen state on virtual time whose dialogs the test answers:
// each dialog call is noted and waits until the test lets it end.

#include "station/station_screen_state.h"
#include "station_peers.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QTemporaryDir>
#include <QtTest>

#include <deque>

namespace tolvex::testing {

struct MessagesStation : StationPeers {
    FakeSecureStore secrets;
    FakeStationPlayer *player = nullptr;
    FakeStationPlayer *effects = nullptr;
    QStringList log;
    // Declared after log and so destroyed before it, since the log service given to the screen
    // appends there.
    std::unique_ptr<StationScreenState> state;

    // Received-message dialogs shown, in order; each waits for its Completion.
    struct Shown {
        BroadcastMessage message;
        std::function<void(QUrl)> openLink;
        std::function<void(QByteArray)> savePicture;
        std::shared_ptr<Completion> close;
    };
    // Appending to a deque leaves references to earlier entries valid, so a test can hold one
    // entry while another dialog is shown.
    std::deque<Shown> shown;
    // The next answers of the other dialogs.
    std::optional<VideoTextAnswer> videoTextAnswer;
    QList<VideoTextRequest> videoTextRequests;
    std::optional<QString> savePath;
    QStringList saveProposals;
    std::optional<QList<PickedFile>> slides;
    std::optional<QString> videoPath;
    std::optional<WindowChoice> windowChoice;
    QList<QUrl> opened;
    // Returned by openUrl; the address is added to opened whether this is true or false.
    bool openSucceeds = true;

    MessagesStation()
    {
        // Set in the constructor so the answer is ready before start() creates the screen; a test
        // can still replace it in between.
        host.script[QStringLiteral("previewStart")] = {QVariant(qint64(7)), std::nullopt};
    }

    void start()
    {
        StationScreenState::Services services = stationServices(secrets, player, effects);
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> {
            co_return QList<CaptureDevice>{{QStringLiteral("front"), QStringLiteral("Built-in camera")},
                                           {QStringLiteral("back"), QStringLiteral("External camera")}};
        };
        services.log = [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.receptionOff = true;
        state = std::make_unique<StationScreenState>(std::move(services));
        // Needs state to exist, because it writes into state->dialogs, and comes before create()
        // so that a dialog raised during loading already meets these answers.
        answerDialogs();
        state->create();
        // Runs the event loop until loading is done. On a timeout the macro returns from start()
        // only, so the caller continues with the test marked as failed.
        QTRY_VERIFY(state->loaded);
    }

    void answerDialogs()
    {
        StationDialogs &dialogs = state->dialogs;
        dialogs.receivedMessage = [this](QWidget *, BroadcastMessage message, std::function<void(QUrl)> openLink,
                                         std::function<void(QByteArray)> savePicture) -> QCoro::Task<> {
            // The coroutine and the entry in shown share the Completion, so it outlives the wait
            // even if the test removes the entry first. The entry is added before the wait, which
            // lets the test find the dialog while it is open.
            auto close = std::make_shared<Completion>();
            shown.push_back({message, openLink, savePicture, close});
            co_await *close;
        };
        dialogs.videoText = [this](QWidget *,
                                   VideoTextRequest request) -> QCoro::Task<std::optional<VideoTextAnswer>> {
            videoTextRequests << request;
            // Copies: g++ 12 moves from a member named in co_return.
            std::optional<VideoTextAnswer> answer = videoTextAnswer;
            co_return answer;
        };
        dialogs.saveFile = [this](QWidget *, QString, QString proposed,
                                  QString) -> QCoro::Task<std::optional<QString>> {
            // Only the proposed name is recorded. An unset savePath goes back as an empty
            // optional, and a set one is given again on each call until the test changes it.
            saveProposals << proposed;
            std::optional<QString> path = savePath;
            co_return path;
        };
        dialogs.openSlides = [this](QWidget *) -> QCoro::Task<std::optional<QList<PickedFile>>> {
            std::optional<QList<PickedFile>> files = slides;
            co_return files;
        };
        dialogs.openVideo = [this](QWidget *, QString) -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> path = videoPath;
            co_return path;
        };
        dialogs.windowPicker = [this](QWidget *,
                                      WindowPickerOperations) -> QCoro::Task<std::optional<WindowChoice>> {
            std::optional<WindowChoice> choice = windowChoice;
            co_return choice;
        };
        dialogs.openUrl = [this](QUrl url) {
            opened << url;
            return openSucceeds;
        };
    }

    // Lines have the form "tag: text" and the match is case-sensitive. With "dvb: ready" and
    // "dvbt: ready" logged, the prefix "dvb" finds both, while "dvb:" finds only the first.
    QStringList logged(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : log)
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

    ~MessagesStation()
    {
        // State is null if start() was never called, and a test may already have shut the screen
        // down itself. This body runs before the members are destroyed, so the teardown still
        // finds the recorders and fakes in place.
        if (state && !state->shutdownFinished()) {
            state->teardown();
            ScriptedHost::settle(50);
        }
    }
};

}  // namespace tolvex::testing
