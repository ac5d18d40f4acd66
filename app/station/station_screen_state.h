#pragma once

#include "station_dialogs.h"
#include "station_player.h"

#include "board/dvb_acquisition_timeline.h"
#include "board/dvb_client.h"
#include "board/dvb_device.h"
#include "board/dvb_receiver.h"
#include "board/dvb_tx_heartbeat.h"
#include "board/dvb_tx_status.h"
#include "board/onair_dvb_receiver.h"
#include "board/receive_buffer.h"
#include "board/sdr_board.h"
#include "foundation/clock.h"
#include "foundation/completion.h"
#include "foundation/no_receive.h"
#include "foundation/retry_policy.h"
#include "foundation/settings.h"
#include "foundation/stall_watchdog.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/broadcast_data_receiver.h"
#include "transmit/broadcast_media.h"
#include "transmit/broadcast_message.h"
#include "transmit/broadcast_overlay.h"
#include "transmit/camera_feed.h"
#include "transmit/host_publisher.h"
#include "transmit/latency_stamp.h"
#include "transmit/ptt_controller.h"
#include "transmit/stream_recorder.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSize>
#include <QUrl>
#include <QWidget>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvex {

class Messenger;
class WindowPreview;

enum class LifecycleState { resumed, inactive, hidden, paused, detached };

// The sentences the start-up shows as its toast.
inline const QString keyringToast =
    QStringLiteral("Audio setup or secure storage unavailable. Check permissions and unlock your keyring.");
inline const QString boardToast =
    QStringLiteral("Could not connect to the configured DVB board. Check its address and network.");
inline const QString cameraToast =
    QStringLiteral("Camera device discovery failed. Check FFmpeg and capture permissions.");
inline const QString orientationToast = QStringLiteral("Could not update camera orientation.");
inline const QString overlayToast = QStringLiteral("Broadcast overlay failed; transmission stopped.");
inline const QString hlsPlaybackToast = QStringLiteral("HLS playback failed. Check the URL and network.");
// The sentences of the reception road.
inline const QString dvbPlaybackToast = QStringLiteral("DVB board playback failed. Check the board and network.");
inline const QString boardReceiverUnavailableToast =
    QStringLiteral("DVB board receiver is unavailable. Check board settings.");
inline const QString liveEdgeToast = QStringLiteral("Could not return to the live stream. Retrying playback.");
inline const QString broadcastDataToast =
    QStringLiteral("Broadcast data reception unavailable; video playback continues.");

// The station screen's one state object: it owns the station's services,
// runs the start-up, the periodic timers and the player's events, follows
// the application's lifecycle and tears everything down in a fixed order.
// The widgets read it through the view model and never change it, except to
// dismiss the toast. The operations of the reception road, the board
// connection and the transmit road are seams here that do nothing yet.
class StationScreenState : public QObject {
    Q_OBJECT
public:
    // What the screen runs on; tests hand in fakes and virtual time.
    struct Services {
        Clock *clock = nullptr;
        TimerSource *timers = nullptr;
        PreferencesStore *preferences = nullptr;
        SecureStore *secrets = nullptr;
        Messenger *messenger = nullptr;
        std::unique_ptr<StationPlayer> player;
        std::unique_ptr<StationPlayer> effects;
        std::function<QCoro::Task<QList<CaptureDevice>>()> cameraDevices;
        // Application log lines; AppLog by default.
        std::function<void(const QString &tag, const QString &text)> log;
        // Errors nobody else handles, with where they happened (empty for a
        // timer's body); the uncaught-error hook by default.
        std::function<void(std::exception_ptr error, const QString &context)> reportError;
        // Whatever the services above live in; kept until the state goes.
        std::shared_ptr<void> resources;
        // Reception road.
        // Reception off for the whole process ("TOLVEX_NO_RECEIVE" is "1").
        bool receptionOff = noReceive();
        // The repeater's HLS playlist; the service's own when empty.
        QUrl repeaterHls;
        // The outside receiver's tool; found as usual when empty.
        QString onAirCli;
        // Wall-clock milliseconds since 1970, which the latency stamp counts in.
        std::function<qint64()> wallClockMs;
    };

    static constexpr Nanos tickPeriod = std::chrono::seconds(1);
    static constexpr Nanos rxPollPeriod = std::chrono::milliseconds(1500);
    static constexpr Nanos timelinePeriod = std::chrono::milliseconds(250);
    static constexpr Nanos latencyScanPeriod = std::chrono::milliseconds(350);
    static constexpr Nanos flashDuration = std::chrono::seconds(6);

    explicit StationScreenState(Services services, QObject *parent = nullptr);
    ~StationScreenState() override;

    // The creation hook: observers, player subscriptions, the load and the
    // four timers.
    void create();
    void lifecycleChanged(LifecycleState state);
    void metricsChanged(QSize windowSize);
    // The teardown hook: the screen goes away; shutdown starts unless begun.
    void teardown();
    // Runs once; every later call waits for the same end.
    QCoro::Task<> beginShutdown();
    // Shows `text` as the toast and clears it 6 s later if it still shows.
    void flash(const QString &text);
    // The toast's own action.
    void dismissMessage();

    bool dvbMode() const { return settings.dvbtMode; }
    bool transmitting() const;
    bool shown() const { return m_shown; }
    // Ended: shutdown finished, successfully or not.
    bool shutdownFinished() const { return m_shutdownEnd && m_shutdownEnd->isFinished(); }

    // The fields, as the rest of the station screen knows them.
    StationSettings settings;
    DvbClient dvb;
    std::optional<DvbDevice> dvbDevice;
    std::unique_ptr<DvbReceiver> dvbReceiver;
    std::unique_ptr<OnAirDvbReceiver> iqReceiver;
    std::optional<SdrPairing> pairing;
    std::shared_ptr<SdrBoardClient> boardClient;
    std::unique_ptr<SdrBoardMonitor> boardMonitor;
    std::optional<SdrBoardReadout> boardReadout;
    bool boardReadoutSeen = false;
    bool pairingLost = false;
    std::optional<int> pendingRxPort;
    bool dvbTransmitting = false;
    DvbTxHeartbeats heartbeats;
    bool boardWasOnAir = false;
    std::optional<DvbTxSafety> txSafety;
    bool txStatusInFlight = false;
    bool transmissionActive = false;
    std::unique_ptr<StationPlayer> player;
    std::unique_ptr<StationPlayer> effects;
    std::shared_ptr<SharedCompletion> receiveOpening;
    double receiveLevel = 100.0;
    bool speakerMuted = false;
    CameraFeed camera;
    QList<CaptureDevice> cameras;
    bool cameraEnlarged = false;
    Qt::Corner pipAlignment = Qt::BottomRightCorner;
    bool identifying = false;
    bool dvbPttDown = false;
    bool dvbPttLatched = false;
    bool dvbPttUnlatching = false;
    std::optional<QString> txLatencySummary;
    LatencyMeter latencyMeter;
    DvbAcquisitionTimeline timeline;
    std::optional<bool> rxWasSilent;
    bool scanningLatency = false;
    std::optional<qint64> shownLatencyMs;
    std::optional<qint64> shownBufferMs;
    std::optional<qint64> videoLatencyMs;
    QString overlayLatencyText;
    std::optional<DvbTxSession> txSummary;
    int txSummaryGeneration = 0;
    std::optional<DvbDevice> panelBoard;
    QMap<QString, QPointer<QProcess>> taskManagers;
    LifecycleState lifecycle = LifecycleState::resumed;
    bool wasBackgrounded = false;
    QString cwText;
    QString videoText;
    std::optional<BroadcastMessage> broadcastMessage;
    std::unique_ptr<BroadcastDataReceiver> dataReceiver;
    QList<BroadcastMessage> receivedMessages;
    bool showingMessages = false;
    double zoomBase = 1.0;
    HostPublisher publisher;
    PttController ptt;
    StallWatchdog stallWatchdog;
    QList<QMetaObject::Connection> playerSubscriptions;
    std::unique_ptr<BroadcastMedia> media;
    bool cameraOn = true;
    bool frontCamera = true;
    bool switchingCamera = false;
    StreamRecorder recorder;
    std::unique_ptr<Timer> recordingClock;
    // A press of record waits for the stop before it: further presses meanwhile do nothing.
    bool recordingStarting = false;
    bool capturing = false;
    bool loaded = false;
    bool reconnecting = false;
    bool shuttingDown = false;
    std::unique_ptr<OverlayUpdates> overlayUpdates;
    bool receiveFailed = false;
    std::optional<QUrl> receiveUri;
    bool pttBusy = false;
    qint64 reconnectAttempt = 0;
    Nanos nextReconnectAt{};
    std::optional<QString> message;
    bool warningDeadman = false;

    // Reception road.
    std::unique_ptr<Timer> latencyChase;
    std::unique_ptr<BroadcastDataDecoder> dataDecoder;  // made at the first DVB stream
    std::optional<Nanos> overlayLatencyAt;
    std::optional<Nanos> latencyLoggedAt;
    int hlsLiveStartIndex = -3;
    // "RX latency 1.2s" with the latency tools on and a latency known, else empty.
    QString videoLatencyText() const;
    // The transmit road's part in IQ reception: before the board transmits,
    // IQ reception from the board's own IQ output stops (waited for); after,
    // any IQ reception may run again.
    QCoro::Task<> suspendBoardIqReception();
    void resumeIqReception();

    // The operations the controls and the other roads call; each lives in
    // its road's file.
    // Reception.
    virtual QCoro::Task<> stopReceive();
    virtual QCoro::Task<> setReceiveVolume(double level);
    QCoro::Task<> setRxPort(int port);
    // The board connection and what is kept of the air.
    QCoro::Task<> editSettings();
    void boardAuthLost(std::optional<QString> host = std::nullopt);
    QCoro::Task<> reloadDvbDevice();
    QCoro::Task<> toggleRecording();
    QCoro::Task<> captureSignal();
    // Transmission.
    QCoro::Task<> togglePtt();
    void pressDvbPtt();
    void dvbPttUp();
    virtual void stopTxHeartbeats();
    // Forgets a pending check that the board stopped transmitting.
    virtual void clearTxStopCheck();
    // Media controls, messages and text on video.
    QCoro::Task<> toggleCamera();
    QCoro::Task<> switchCamera();
    QCoro::Task<> pickSlides();
    QCoro::Task<> pickVideo();
    QCoro::Task<> shareWindow();
    QCoro::Task<> selectSpeaker(const QString &device);
    QCoro::Task<> toggleSpeaker();
    QCoro::Task<> editVideoText();
    // What the broadcast-data reader of the reception road hands on.
    virtual void receivedBroadcastMessage(const BroadcastMessage &message);
    virtual void logInvalidBroadcastData();
    virtual void dataError(const QString &text);
    // The speakers' names for the settings dialog, and its volume preview.
    QCoro::Task<QStringList> speakerNames();
    void previewSpeakerVolume(double volume);

    // The board connection, the task manager and what is kept of the air
    // (station_board.cpp, station_recording.cpp).
    // Dialogs open over this widget; the screen sets it.
    QPointer<QWidget> dialogParent;
    // The program a task manager runs as; empty: this very program.
    QString taskManagerProgram;
    // The local time that names captures.
    std::function<QDateTime()> localTime = [] { return QDateTime::currentDateTime(); };
    // What the settings control does: the settings dialog and its return.
    void pressSettings();
    // What the task-manager control does for `board`, and whether it shows
    // the board's task manager open (a process or the in-window panel).
    void openBoardTaskManager(const DvbDevice &board);
    bool taskManagerOpen(const DvbDevice &board) const;
    QString taskManagerTooltip(const DvbDevice &board) const;
    // The recording and capture controls' texts and state.
    QString recordingTooltip() const;
    QString captureTooltip() const;
    bool captureEnabled() const;
    // A stream is set and has not failed: the player's open returns before
    // the stream loads, and a stream that failed to load plays nothing.
    bool receivePlaying() const { return receiveUri.has_value() && !receiveFailed; }

    // The timers the screen's own widgets run on.
    TimerSource &timerSource() const { return m_timers; }

    // The size the operator left the station's window at, kept with the
    // preferences; none before the first close.
    std::optional<QSize> windowSize() const;
    void rememberWindowSize(QSize size);

    // Player errors counted over the screen's life.
    qint64 playerErrors() const { return m_playerErrors; }

    // Controls road's own.
    // Runs what a control started; a failure nobody handled is reported
    // like the screen's own work.
    void runControl(QCoro::Task<> task, const QString &context = {});
    // The channel choice: the transmit frequency becomes `mhz` at once and is
    // saved; a failed save shows on the toast.
    QCoro::Task<> selectDvbChannel(double mhz);

    // Transmit road's own (station_transmit*.cpp).
    // A pending check that the board really stopped transmitting; compared
    // by identity, so a poll applies its answer only to the check it asked for.
    struct TxStopCheck {
        DvbDevice board;
        bool retry = false;
        Nanos deadline{};
    };
    std::shared_ptr<const TxStopCheck> txStopCheck;
    // When the accepted DVB press went down, on the screen's clock.
    std::optional<Nanos> pttPressedAt;
    // The summary generation at which the shown summary was fetched.
    int txSummaryShownAt = 0;
    // The dead-man warning sound; the program's "assets/ptt_off.wav" when empty.
    QUrl deadmanSound;
    static constexpr Nanos latchWindow = std::chrono::milliseconds(400);
    static constexpr Nanos stopConfirmation = std::chrono::seconds(30);
    static constexpr Nanos stopRetryWindow = std::chrono::seconds(600);
    static constexpr Nanos summaryAutoClose = std::chrono::seconds(30);
    static constexpr Nanos morseProgressPeriod = std::chrono::milliseconds(40);
    // Where the programme is published; a FormatError with the operator's
    // sentence when it cannot be.
    QUrl publishEndpoint() const;
    // The transmission as the settings and the screen describe it now.
    PublishRequest publishRequest(QByteArray overlayPng, bool slideshow) const;
    // The sentence shown for a failed start.
    static QString startFailureSentence(std::exception_ptr error, bool dvb);
    std::shared_ptr<const TxStopCheck> stopCheck(const DvbDevice &board, bool retry) const;
    // The last-transmission panel: a press or a start drops it (and a fetch
    // under way); the panel's own close drops only the summary it showed.
    void closeTxSummary();
    void txSummaryClosed(int shownAt);
    QCoro::Task<> showTxSummary();
    QCoro::Task<> warnDeadman();
    void txHeartbeatUnauthorized();
    // The board's dead-man time has passed since the last heartbeat it
    // accepted: it has cut the carrier, whether or not it can say so.
    void txDeadmanPassed(Nanos deadmanSpan);

    // Messages road's own: broadcast messages, text on video, the media
    // controls and the window picker (station_messages.cpp, station_media.cpp).
    using WallTime = std::chrono::system_clock::time_point;
    // The dialogs the screen waits on; the system's own unless a test
    // answers them.
    StationDialogs dialogs = StationDialogs::system();
    // The wall clock of the error list's 30 s limit on invalid-data entries.
    std::function<WallTime()> wallClock = [] { return std::chrono::system_clock::now(); };
    std::optional<WallTime> invalidDataLoggedAt;
    // The preview of a chosen window while it waits to go on the air, and its
    // newest frame.
    std::shared_ptr<WindowPreview> windowPreview;
    std::optional<QByteArray> windowPreviewFrame;
    // The window list, pick-by-click, thumbnails and capture preparation of
    // the picker; the host's by default.
    WindowPickerOperations windowOperations;
    std::function<QCoro::Task<std::optional<CaptureWindow>>()> windowByClick;
    // "m:ss" since the recording started, "" while not recording.
    QString recordingElapsed() const;
    // "m:ss" from `start` to `now`, "0:00" when the clock was set back.
    static QString recordingElapsedText(const QDateTime &start, const QDateTime &now);
    // Shows `text` on the video for 30 s and, with room for data, sends it
    // with `picture` as a broadcast message.
    void setVideoText(const QString &text, std::optional<QByteArray> picture);
    // Whether the text on video can go out as data: DVB over UDP, and room
    // for the carousel beside the chosen profile.
    VideoTextData videoTextData() const;
    bool sharingWindow() const;
    // The folder the video picker opens in; empty for the dialog's default.
    QString videosPath() const;
    // The player's output devices without the automatic one.
    QCoro::Task<QList<AudioOutput>> mpvSpeakers();
    static constexpr Nanos videoTextPeriod = std::chrono::seconds(30);
    static constexpr Nanos speakerListWait = std::chrono::seconds(2);
    static constexpr int slideLimit = 20;

signals:
    // The view is to be rebuilt from the fields.
    void rebuild();
    // The shutdown has run all its steps.
    void shutdownEnded();

protected:
    // The roads other parts of the screen drive, each in its own file. The
    // screen's life calls them; a test may override one to watch it.

    // Reception (station_receive.cpp).
    virtual QCoro::Task<> openReceive();
    virtual QCoro::Task<> resumeReceive();
    virtual QCoro::Task<> pollRxStatus();
    virtual QCoro::Task<> scanRxLatency();
    virtual QCoro::Task<> closeDvbReceiver();
    virtual void stopLatencyChase();
    // One open from scratch; the DVB stream open the supervisor asks for.
    virtual QCoro::Task<> openReceiveOnce();
    virtual QCoro::Task<> openDvbStream(QUrl url);
    virtual QCoro::Task<> tuneBoardReceiver(DvbDevice board);

    // The board connection (station_board.cpp).
    virtual QCoro::Task<> applyBoardPairing();
    virtual QCoro::Task<> stopBoardMonitor();
    virtual QCoro::Task<> loadDvbDevice();
    // Shows the settings dialog over the screen and returns once it has
    // closed; a test may stand in for the operator here.
    virtual QCoro::Task<> runSettingsDialog();

    // Transmission (station_transmit.cpp).
    virtual QCoro::Task<> pollTxStatus();
    virtual QCoro::Task<> restoreDvbPreview();
    virtual QCoro::Task<> releaseDvbPtt();
    virtual QCoro::Task<> stopDvbTransmission(bool force = false);
    virtual QCoro::Task<> updateOverlay();
    virtual QCoro::Task<QByteArray> overlay();

    // Media controls (station_media.cpp).
    virtual QCoro::Task<> applySpeaker();
    virtual void syncWindowPreview();
    virtual void disposeWindowPreview();

    virtual void checkForUpdate();
    // Runs one step of the shutdown; a test may watch or fail steps.
    virtual QCoro::Task<> runShutdownStep(const QString &name, std::function<QCoro::Task<>()> step);

    void log(const QString &tag, const QString &text) const;
    void rebuildIfShown();
    // The toast, set by anything but a flash.
    void setMessage(std::optional<QString> text);

private:
    QCoro::Task<> load();
    QCoro::Task<> loadSettings();
    QCoro::Task<> connectBoard();
    QCoro::Task<> findCameras();
    QCoro::Task<> tick();
    void timelineCheck();
    void refresh();
    QCoro::Task<> endTransmission();
    QCoro::Task<> runShutdown();
    QCoro::Task<> endRepeaterTransmission();
    QCoro::Task<> stopPttForOverlayFailure();
    QCoro::Task<> orientCamera(bool portrait);
    void run(QCoro::Task<> task, const QString &context = {});

    void onPlayerError(const QString &text);
    void onEndOfStream(bool ended);
    void onPosition(double position);
    void onBuffering(bool buffering);

    // The board connection's own.
    QCoro::Task<> launchTaskManagerWindow(DvbDevice board);
    void taskManagerEnded(const QString &uuid, QProcess *process);
    void onBoardReadout(const std::weak_ptr<SdrBoardClient> &madeFor, const std::optional<SdrBoardReadout> &readout);
    quint64 m_pairingGeneration = 0;

    Services m_services;
    Clock &m_clock;
    TimerSource &m_timers;
    RetryPolicy m_retry;
    bool m_shown = true;
    bool m_created = false;
    std::unique_ptr<Timer> m_tickTimer;
    std::unique_ptr<Timer> m_rxPollTimer;
    std::unique_ptr<Timer> m_timelineTimer;
    std::unique_ptr<Timer> m_latencyScanTimer;
    std::unique_ptr<Timer> m_videoTextTimer;
    std::map<quint64, std::unique_ptr<Timer>> m_flashTimers;
    quint64 m_messageSerial = 0;  // the flash that set the shown message, 0 for others
    quint64 m_nextSerial = 0;
    qint64 m_playerErrors = 0;
    std::optional<Nanos> m_bufferingSince;
    bool m_ticking = false;
    std::shared_ptr<SharedCompletion> m_shutdownEnd;
    std::exception_ptr m_shutdownError;

    // Reception road.
    QUrl repeaterHls() const;
    QString receivePlaybackError() const;
    QCoro::Task<> applyReceiveBuffer(const LiveReceiveBuffer &policy);
    QCoro::Task<> setMpvOptions(QList<std::pair<QString, QString>> options);
    void startLatencyChase(const LiveReceiveBuffer &policy);
    QCoro::Task<> chaseLiveEdge(quint64 chase);
    void logLatency(std::optional<qint64> medianMs, std::optional<qint64> bufferMs);
    void refreshVideoLatency();
    qint64 wallClockMs() const;
    const LiveReceiveBuffer *m_chasePolicy = nullptr;
    quint64 m_chase = 0;  // which chase runs; a check of an older one changes nothing
    Nanos m_chaseNextAt{};
    bool m_chaseInFlight = false;

    // Messages road's own.
    QCoro::Task<> showBroadcastMessages();
    // A DVB press, held or latched, keeps a transmission on the air or is
    // starting one.
    bool pressHoldsTransmission() const;
    QCoro::Task<> saveReceivedPicture(QByteArray picture);
    void openReceivedUrl(const QUrl &url);
    void videoTextPeriodEnded(std::optional<BroadcastMessage> message, Nanos messageTime);
    void endBroadcastMessage(std::optional<BroadcastMessage> message);
    void retireVideoTextTimer();
    QCoro::Task<> storeVideoText(QString text);
    QCoro::Task<QList<QByteArray>> prepareSlides(QList<PickedFile> files);
    // Fired text-on-video timers, freed outside their own callbacks.
    std::vector<std::unique_ptr<Timer>> m_spentVideoTextTimers;

    // Transmit road's own.
    QCoro::Task<> startTransmission();
    QCoro::Task<> prepareAndStart(bool dvb);
    QCoro::Task<> endTransmissionByToggle();
    QCoro::Task<> startDvbTransmission();
    QCoro::Task<> stopDvbAfterPttRelease();
    QCoro::Task<> dvbTeardown();
    QCoro::Task<> identify();
    void showMorseProgress(const QString &callsign, const std::vector<std::chrono::microseconds> &offsets,
                           Nanos startedAt);
    QCoro::Task<> click(bool on);
    void confirmTxStopped(const std::shared_ptr<const TxStopCheck> &check, const DvbTxStatus &status);
    QCoro::Task<> repeatStop(std::shared_ptr<const TxStopCheck> check);
    std::shared_ptr<DvbTxHeartbeat> makeHeartbeat(const DvbDevice &board);
    void showToast(const QString &text);
    // Control requests to the board go out one after another, each once
    // the one before has been answered, so the board sees starts and stops
    // in the order they were made.
    struct ControlTurn {
        std::shared_ptr<SharedCompletion> previous;
        std::shared_ptr<SharedCompletion> mine;
        std::shared_ptr<bool> alive;
    };
    ControlTurn takeControlTurn();
    QCoro::Task<> endControlTurn(ControlTurn turn, std::exception_ptr failure);
    std::shared_ptr<SharedCompletion> m_lastControlRequest;
    bool m_repeatingStop = false;
    // The board refused the pairing during a transmission: the client keeps
    // its token until the transmission's stop has gone out with it.
    void endTransmissionUnpaired();
    void releaseKeptToken();
    struct KeptToken {
        QString host;
        QString token;
    };
    std::optional<KeptToken> m_tokenKeptForStop;
    int m_stopsUnderWay = 0;
    // The station ended the transmission at the board's dead-man deadline.
    bool m_boardLinkLost = false;
    // Cleared first when the state is destroyed (declared last), while the
    // board client can still answer requests in flight by failing them.
    struct Life {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        ~Life() { *alive = false; }
    } m_transmitLife;
};

}  // namespace tolvex
