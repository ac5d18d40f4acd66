// Broadcast messages on the station screen: the queue of received messages,
// the received-message dialog, saving a received picture, the error list's
// limit on invalid data, and the text on video with its message time.

#include "messages_station.h"
#include "picture_fixtures.h"

#include "station/received_message_dialog.h"
#include "station/video_text_dialog.h"

#include "foundation/app_error_log.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

BroadcastMessage textMessage(const QString &text) { return BroadcastMessage(text, std::nullopt); }

// Matches the end of an entry, because entries carry more in front of their text. The list belongs
// to the whole program, so callers compare the count before and after instead of expecting a fixed
// number.
int errorEntries(const QString &text)
{
    int count = 0;
    for (const QString &entry : AppErrorLog::entries())
        count += entry.endsWith(text) ? 1 : 0;
    return count;
}

// DVB over UDP on a channel with room for the carousel beside 480p.
void dataFits(StationScreenState &state)
{
    // Both settings are needed: without DVB mode, or with DVB but not over UDP, the video text
    // request reports no data at all, as videoTextData shows.
    state.settings.dvbtMode = true;
    state.settings.dvbtUdp = true;
}

}  // namespace

// The fixture stands in for the dialogs: messages shown are collected in station.shown with their
// callbacks, edits are answered from videoTextAnswer, and time moves when station.clock is
// advanced.
class StationMessagesTest : public QObject {
    Q_OBJECT
private slots:
    void fifthWaitingMessageIsDropped();
    void linkButtonsOnlyForTheWeb();
    void receivedTextIsPlain();
    void undecodablePictureSaysSo();
    void failedUrlOpenSaysSo();
    void savedPictureGetsItsExtension_data();
    void savedPictureGetsItsExtension();
    void unwritablePictureIsReported();
    void invalidDataEntersTheListEvery30s_data();
    void invalidDataEntersTheListEvery30s();
    void videoTextData_data();
    void videoTextData();
    void videoText_data();
    void videoText();
    void attachedPictureOutlastsTheText();
    void newerTextReplacesTheOlderMessage();
    void removeClearsTextAndMessage();
    void dialogRefusesLongDataText();
    void attachRefusesLargeOrUnreadablePictures_data();
    void attachRefusesLargeOrUnreadablePictures();
};

void StationMessagesTest::fifthWaitingMessageIsDropped()
{
    MessagesStation station;
    station.start();
    for (int i = 1; i <= 7; ++i)
        station.state->receivedBroadcastMessage(textMessage(QStringLiteral("message %1").arg(i)));
    // One on screen and four waiting; the sixth and seventh are dropped.
    QCOMPARE(station.shown.size(), size_t(1));
    QCOMPARE(station.state->receivedMessages.size(), 4);
    QCOMPARE(station.state->message, QStringLiteral("Too many broadcast messages; newest message discarded."));

    QStringList order;
    while (!station.shown.empty()) {
        // The entry is copied and removed before it is closed, because finish() lets the state
        // show the next message, which is added to the same queue. Closing one after another this
        // way brings out the five kept messages in order of arrival.
        const auto front = station.shown.front();
        station.shown.pop_front();
        order << front.message.text();
        front.close->finish();
    }
    QCOMPARE(order, (QStringList{"message 1", "message 2", "message 3", "message 4", "message 5"}));
    // After the last message is closed the flag has to be clear again; the message that follows
    // depends on it to be shown without waiting.
    QVERIFY(!station.state->showingMessages);

    // With the queue empty a new message is shown at once.
    station.state->receivedBroadcastMessage(textMessage(QStringLiteral("later")));
    QCOMPARE(station.shown.size(), size_t(1));
    QCOMPARE(station.shown.front().message.text(), QStringLiteral("later"));
}

void StationMessagesTest::linkButtonsOnlyForTheWeb()
{
    // Four addresses stand in the text, and two get a button: the https and the http one. The
    // other two schemes must not be offered for a click.
    QStringList opened;
    const BroadcastMessage message(
        QStringLiteral("see https://example.org/a?b=1&c=2 or file:///etc/passwd, javascript:alert(1) and "
                       "http://qsl.test/log"),
        std::nullopt);
    ReceivedMessageDialog dialog(message, [&](QUrl url) { opened << url.toString(); }, [](QByteArray) {});
    const QList<QPushButton *> links = dialog.findChildren<QPushButton *>(QStringLiteral("received-link"));
    QCOMPARE(links.size(), 2);
    // '&' stays in the label instead of marking a shortcut.
    QCOMPARE(links[0]->text(), QStringLiteral("https://example.org/a?b=1&&c=2"));
    QCOMPARE(links[1]->text(), QStringLiteral("http://qsl.test/log"));
    links[0]->click();
    links[1]->click();
    // The doubled ampersand belongs to the label alone; the address handed on has a single one.
    QCOMPARE(opened, (QStringList{"https://example.org/a?b=1&c=2", "http://qsl.test/log"}));
    // A message without a picture offers nothing to save.
    QVERIFY(!dialog.findChild<QPushButton *>(QStringLiteral("save-picture")));
    QCOMPARE(dialog.width(), 480);
}

void StationMessagesTest::receivedTextIsPlain()
{
    const BroadcastMessage message(QStringLiteral("<b>73</b> <img src=x>"), std::nullopt);
    ReceivedMessageDialog dialog(message, [](QUrl) {}, [](QByteArray) {});
    auto *text = dialog.findChild<QLabel *>(QStringLiteral("received-text"));
    QVERIFY(text);
    // Plain text format makes the label show the tags as characters and keeps it from loading the
    // image they name.
    QCOMPARE(text->textFormat(), Qt::PlainText);
    QCOMPARE(text->text(), message.text());
}

void StationMessagesTest::undecodablePictureSaysSo()
{
    // Forty bytes keep the PNG signature and the size header, 33 bytes together, and end inside
    // the next chunk. The picture is recognisable by its start but has no image data.
    QByteArray broken = pngPicture(64, 48).left(40);
    const BroadcastMessage message(QString(), broken);
    QByteArray saved;
    ReceivedMessageDialog dialog(message, [](QUrl) {}, [&](QByteArray bytes) { saved = bytes; });
    auto *picture = dialog.findChild<QLabel *>(QStringLiteral("received-picture"));
    QVERIFY(picture);
    QCOMPARE(picture->text(), QStringLiteral("Received picture could not be decoded."));
    auto *save = dialog.findChild<QPushButton *>(QStringLiteral("save-picture"));
    QVERIFY(save);
    save->click();
    // Saving hands over the received bytes as they came, so a picture that cannot be shown here
    // can still be kept.
    QCOMPARE(saved, broken);

    // A header that claims a picture far beyond the broadcast's size is not
    // decoded, whatever it would allocate.
    QVERIFY(!decodeReceivedPicture(withPngSize(pngPicture(16, 16), 60000, 60000)));
    // The counterpart to the refusal above: 60000 by 60000 pixels at four bytes each would take
    // about 14.4 GB, whereas 64 by 48 passes.
    QVERIFY(decodeReceivedPicture(pngPicture(64, 48)));
}

void StationMessagesTest::failedUrlOpenSaysSo()
{
    MessagesStation station;
    station.start();
    // The fixture still records the address but reports failure, so the attempt and its message
    // can both be checked.
    station.openSucceeds = false;
    station.state->receivedBroadcastMessage(textMessage(QStringLiteral("https://example.org")));
    QCOMPARE(station.shown.size(), size_t(1));
    station.shown.front().openLink(QUrl(QStringLiteral("https://example.org")));
    QCOMPARE(station.opened.size(), 1);
    QCOMPARE(station.state->message, QStringLiteral("Could not open the received URL."));
    // Nothing but the web's own schemes reaches the opener.
    station.state->message.reset();
    station.shown.front().openLink(QUrl(QStringLiteral("file:///etc/passwd")));
    // The count stays at one: the file address is turned away before the opener is called, yet the
    // operator sees the same message as for a failed opening.
    QCOMPARE(station.opened.size(), 1);
    QCOMPARE(station.state->message, QStringLiteral("Could not open the received URL."));
}

// The extension follows the format of the bytes and not the typed name. A fitting one is accepted
// in any case, and a JPEG typed as shack.png becomes shack.png.jpg instead of losing what was
// typed.
void StationMessagesTest::savedPictureGetsItsExtension_data()
{
    QTest::addColumn<bool>("png");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("png without extension") << true << "shack" << "shack.png";
    QTest::newRow("png in capitals") << true << "SHACK.PNG" << "SHACK.PNG";
    QTest::newRow("jpeg without extension") << false << "shack" << "shack.jpg";
    QTest::newRow("jpeg named png") << false << "shack.png" << "shack.png.jpg";
}

void StationMessagesTest::savedPictureGetsItsExtension()
{
    QFETCH(bool, png);
    QFETCH(QString, typed);
    QFETCH(QString, written);
    MessagesStation station;
    station.start();
    // A fixed time makes the proposed name exact. Each part is padded to two digits, and the time
    // uses dashes: 05-06-07.
    station.state->localTime = [] { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)); };
    const QByteArray picture = png ? pngPicture(32, 24) : jpegPicture(32, 24);
    station.savePath = station.folder.filePath(typed);
    station.state->receivedBroadcastMessage(BroadcastMessage(QString(), picture));
    station.shown.front().savePicture(picture);
    // Saving goes on after the callback returns, so the file is read once the message has
    // appeared.
    QTRY_VERIFY(station.state->message.has_value());

    QCOMPARE(station.saveProposals,
             QStringList{QStringLiteral("tolvex-received 2026-03-04 05-06-07.") + (png ? "png" : "jpg")});
    const QString path = station.folder.filePath(written);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Byte for byte the received picture; encoding it again would change a JPEG.
    QCOMPARE(file.readAll(), picture);
    QCOMPARE(station.state->message, QStringLiteral("Picture saved to ") + path + ".");
}

void StationMessagesTest::unwritablePictureIsReported()
{
    MessagesStation station;
    station.start();
    // The folder in this path does not exist, so opening the file for writing fails.
    station.savePath = station.folder.filePath(QStringLiteral("no such folder/picture.png"));
    station.state->receivedBroadcastMessage(BroadcastMessage(QString(), pngPicture(8, 8)));
    station.shown.front().savePicture(pngPicture(8, 8));
    QTRY_COMPARE(station.state->message, QStringLiteral("Could not save the received picture."));
    // The failure goes to two places, a short message for the operator and an entry in the error
    // list. The entry is searched for its middle part, since the reason follows the text and can
    // differ between systems.
    bool entered = false;
    for (const QString &entry : AppErrorLog::entries())
        entered = entered || entry.contains(QStringLiteral(" Saving received picture failed: "));
    QVERIFY(entered);
}

// The rows stand one microsecond apart around the limit: at 29.999999 s the second report is left
// out, at exactly 30 s it is entered.
void StationMessagesTest::invalidDataEntersTheListEvery30s_data()
{
    QTest::addColumn<qint64>("secondAfterUs");
    QTest::addColumn<int>("entries");
    QTest::newRow("29.999999 s later") << qint64(29'999'999) << 1;
    QTest::newRow("30 s later") << qint64(30'000'000) << 2;
}

void StationMessagesTest::invalidDataEntersTheListEvery30s()
{
    QFETCH(qint64, secondAfterUs);
    QFETCH(int, entries);
    MessagesStation station;
    station.start();
    const QString text = QStringLiteral("Invalid broadcast data was discarded.");
    // Earlier rows may have left the same entry in the shared list, so only the difference counts.
    const int before = errorEntries(text);
    StationScreenState::WallTime now{std::chrono::hours(500'000)};
    // The lambda reads now by reference, so adding to the variable moves the station's time. This
    // is the wall clock, separate from the station.clock that drives the timers.
    station.state->wallClock = [&] { return now; };
    station.state->logInvalidBroadcastData();
    now += std::chrono::microseconds(secondAfterUs);
    station.state->logInvalidBroadcastData();
    QCOMPARE(errorEntries(text) - before, entries);
    // Invalid data goes to the error list alone and does not interrupt the operator with a
    // message.
    QVERIFY(!station.state->message);
}

// The repeater row leaves UDP on to show that UDP without DVB mode is not enough. The last two
// rows differ in bandwidth alone: 2 MHz leaves room for the data, 1 MHz does not.
void StationMessagesTest::videoTextData_data()
{
    QTest::addColumn<bool>("dvb");
    QTest::addColumn<bool>("udp");
    QTest::addColumn<double>("bandwidthMhz");
    QTest::addColumn<int>("data");
    QTest::newRow("repeater") << false << true << 2.0 << int(VideoTextData::none);
    QTest::newRow("dvb over rtmp") << true << false << 2.0 << int(VideoTextData::none);
    QTest::newRow("dvb over udp, 2 MHz") << true << true << 2.0 << int(VideoTextData::fits);
    QTest::newRow("dvb over udp, 1 MHz") << true << true << 1.0 << int(VideoTextData::noRoom);
}

void StationMessagesTest::videoTextData()
{
    QFETCH(bool, dvb);
    QFETCH(bool, udp);
    QFETCH(double, bandwidthMhz);
    QFETCH(int, data);
    MessagesStation station;
    station.start();
    station.state->settings.dvbtMode = dvb;
    station.state->settings.dvbtUdp = udp;
    DvbTxConfig::Fields fields;
    fields.bandwidthMhz = bandwidthMhz;
    station.state->settings.dvbtTx = DvbTxConfig(fields);
    // No answer means a cancelled dialog. The request is recorded all the same, and its data field
    // is what this test looks at.
    station.videoTextAnswer.reset();
    test::awaitTask(station.state->editVideoText());
    QCOMPARE(station.videoTextRequests.size(), 1);
    QCOMPARE(int(station.videoTextRequests[0].data), data);
}

void StationMessagesTest::videoText_data()
{
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("message");
    QTest::addColumn<bool>("messagePicture");

    // left() cuts the 171 characters to 128, which makes 128 times 3 plus 200 bytes, above the 512
    // a data message may carry.
    const QString long513 = QString(171, QChar(0x20AC)).left(128) + QString(200, QLatin1Char('x'));  // 584 bytes
    QTest::newRow("text only") << true << "  CQ de DL1ABC  " << false << "CQ de DL1ABC" << true << false;
    QTest::newRow("text and picture") << true << "QSL?" << true << "QSL?" << true << true;
    QTest::newRow("picture alone") << true << "   " << true << "" << true << true;
    QTest::newRow("blanks alone") << true << "   " << false << "" << false << false;
    // The publisher keeps the text for a transport stream; only a picture
    // needs the room that is not there.
    QTest::newRow("no data: picture dropped") << false << "hello" << true << "hello" << true << false;
    // A text that is too long is still shown on the video in full; what is missing is the
    // broadcast message, whether or not there is room for data.
    QTest::newRow("too long, data not possible") << false << long513 << false << long513 << false << false;
    QTest::newRow("too long, data fits") << true << long513 << false << long513 << false << false;
}

void StationMessagesTest::videoText()
{
    QFETCH(bool, fits);
    QFETCH(QString, typed);
    QFETCH(bool, attached);
    QFETCH(QString, shown);
    QFETCH(bool, message);
    QFETCH(bool, messagePicture);
    MessagesStation station;
    station.start();
    if (fits)
        dataFits(*station.state);
    const QByteArray picture = jpegPicture(64, 48);
    station.videoTextAnswer = VideoTextAnswer{typed, attached ? std::optional(picture) : std::nullopt};
    test::awaitTask(station.state->editVideoText());

    // The text is compared after trimming, so blanks around it are gone and a text of blanks
    // counts as none.
    QCOMPARE(station.state->videoText, shown);
    QCOMPARE(station.state->broadcastMessage.has_value(), message);
    if (message) {
        QCOMPARE(station.state->broadcastMessage->text(), shown);
        // In the row without room for data a message exists, but without the picture the operator
        // attached.
        QCOMPARE(station.state->broadcastMessage->picture().has_value(), messagePicture);
    }
    // The stored starting text follows what was shown.
    if (!shown.isEmpty())
        QCOMPARE(station.state->settings.videoText, shown);
    // Without a text or picture nothing runs; otherwise the text leaves
    // after 30 s.
    station.clock.advance(30s);
    QCOMPARE(station.state->videoText, QString());
}

void StationMessagesTest::attachedPictureOutlastsTheText()
{
    MessagesStation station;
    station.start();
    dataFits(*station.state);
    // The largest picture allowed gives the longest pass. Its bytes are mere filler, as this path
    // does not decode them.
    const QByteArray picture(broadcast::maxPictureBytes, 'p');
    station.videoTextAnswer = VideoTextAnswer{QStringLiteral("QSL card"), picture};
    test::awaitTask(station.state->editVideoText());
    QVERIFY(station.state->broadcastMessage);
    const auto pass = broadcastPassTime(*station.state->broadcastMessage);
    // About 46 s a pass for 1 MiB: the message runs for two passes.
    QVERIFY(pass > 40s && pass < 50s);
    // At about 46 s a pass, two passes last some 92 s, so the message outlives its text by about a
    // minute.
    const Nanos messageTime = 2 * pass;

    // Stops one nanosecond before the text is due to leave, so the next single step shows the
    // exact moment.
    station.clock.advance(30s - 1ns);
    QCOMPARE(station.state->videoText, QStringLiteral("QSL card"));
    station.clock.advance(1ns);
    QCOMPARE(station.state->videoText, QString());
    QVERIFY(station.state->broadcastMessage);
    // Thirty seconds have already passed, so they are taken off. This step ends one nanosecond
    // before the second pass does, and the one after it completes the time.
    station.clock.advance(messageTime - 30s - 1ns);
    QVERIFY(station.state->broadcastMessage);
    station.clock.advance(1ns);
    QVERIFY(!station.state->broadcastMessage);
}

void StationMessagesTest::newerTextReplacesTheOlderMessage()
{
    MessagesStation station;
    station.start();
    dataFits(*station.state);
    station.videoTextAnswer = VideoTextAnswer{QStringLiteral("first"), QByteArray(broadcast::maxPictureBytes, 'p')};
    test::awaitTask(station.state->editVideoText());
    // Both end times count from the start of the test: the first message ends at about 92 s, the
    // second, begun at 40 s, at about 132 s.
    const Nanos firstEnds = 2 * broadcastPassTime(*station.state->broadcastMessage);
    // Between the two limits: the first text has left the video after 30 s, while its message is
    // still being sent.
    station.clock.advance(40s);
    station.videoTextAnswer = VideoTextAnswer{QStringLiteral("second"), QByteArray(broadcast::maxPictureBytes, 'q')};
    test::awaitTask(station.state->editVideoText());
    QCOMPARE(station.state->broadcastMessage->text(), QStringLiteral("second"));
    // The dialog is offered the older text although it is no longer on the video, and removal is
    // possible because the message still runs.
    QCOMPARE(station.videoTextRequests.last().text, QStringLiteral("first"));
    QVERIFY(station.videoTextRequests.last().removable);
    const Nanos secondEnds = 40s + 2 * broadcastPassTime(*station.state->broadcastMessage);

    // Where the first message would have ended, the second stays.
    station.clock.advance(firstEnds - 40s);
    QVERIFY(station.state->broadcastMessage);
    QCOMPARE(station.state->broadcastMessage->text(), QStringLiteral("second"));
    station.clock.advance(secondEnds - firstEnds);
    QVERIFY(!station.state->broadcastMessage);
    QCOMPARE(station.state->videoText, QString());
}

void StationMessagesTest::removeClearsTextAndMessage()
{
    MessagesStation station;
    station.start();
    dataFits(*station.state);
    station.videoTextAnswer = VideoTextAnswer{QStringLiteral("net control"), jpegPicture(32, 32)};
    test::awaitTask(station.state->editVideoText());
    QVERIFY(station.state->broadcastMessage);

    // Fills the request by hand from what the station holds at this moment, so that the real
    // dialog can supply the answer instead of the fixture.
    VideoTextRequest request;
    request.text = station.state->videoText;
    request.picture = station.state->broadcastMessage->picture();
    request.data = VideoTextData::fits;
    request.removable = true;
    VideoTextDialog dialog(request, PictureAttachActions{});
    // open() returns at once, which lets the test click the button; exec() would block here.
    dialog.open();
    auto *remove = dialog.findChild<QPushButton *>(QStringLiteral("remove"));
    QVERIFY(remove);
    remove->click();
    // Removing counts as an answer, unlike cancelling, which leaves none and would change nothing
    // in the station.
    QVERIFY(dialog.answer());
    station.videoTextAnswer = dialog.answer();
    test::awaitTask(station.state->editVideoText());
    QCOMPARE(station.state->videoText, QString());
    QVERIFY(!station.state->broadcastMessage);
    // The stored starting text stays for the next edit.
    QCOMPARE(station.state->settings.videoText, QStringLiteral("net control"));
    // Well past the 30 s of the text, so a timer still running from the removed message would have
    // had its chance.
    station.clock.advance(120s);
    QVERIFY(!station.state->broadcastMessage);
}

void StationMessagesTest::dialogRefusesLongDataText()
{
    VideoTextRequest request;
    request.data = VideoTextData::fits;
    VideoTextDialog dialog(request, PictureAttachActions{});
    dialog.open();
    auto *field = dialog.findChild<QLineEdit *>(QStringLiteral("video-text"));
    // The field limits characters, while a data message is limited in bytes; the two are checked
    // separately.
    QCOMPARE(field->maxLength(), 128);
    // 128 characters of three UTF-8 bytes each: 384 bytes, accepted.
    field->setText(QString(128, QChar(0x20AC)));
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(dialog.answer());

    // 128 characters cannot exceed 384 bytes; the byte check still guards
    // the submit, shown here with a field that takes more.
    VideoTextDialog longer(request, PictureAttachActions{});
    longer.open();
    auto *longField = longer.findChild<QLineEdit *>(QStringLiteral("video-text"));
    // Widened because the field would otherwise cut the text to 128 characters and the byte check
    // could not be reached: 171 times 3 is 513, one above the limit.
    longField->setMaxLength(1000);
    longField->setText(QString(171, QChar(0x20AC)));  // 513 bytes
    longer.submit();
    QVERIFY(!longer.answer());
    QCOMPARE(longer.notice(), QStringLiteral("Data messages support at most 512 UTF-8 text bytes."));
    // The dialog stays open with its notice, so the operator can shorten the text instead of
    // typing it again.
    QVERIFY(longer.isVisible());
}

// 8 MiB is 8 times 1024 times 1024, or 8388608 bytes; that size is accepted and one byte more is
// refused. The small file passes the size check and fails in preparation.
void StationMessagesTest::attachRefusesLargeOrUnreadablePictures_data()
{
    QTest::addColumn<qint64>("size");  // -1: no such file
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("attached");
    QTest::newRow("missing") << qint64(-1) << "Could not read the chosen picture." << false;
    QTest::newRow("one byte over 8 MiB") << qint64(8'388'609) << "Choose a picture smaller than 8 MiB." << false;
    QTest::newRow("exactly 8 MiB") << qint64(8'388'608) << "" << true;
    QTest::newRow("not a picture") << qint64(100) << "Could not decode the picture." << false;
}

void StationMessagesTest::attachRefusesLargeOrUnreadablePictures()
{
    QFETCH(qint64, size);
    QFETCH(QString, notice);
    QFETCH(bool, attached);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("picture.jpg"));
    // A size of -1 skips the writing, so the chosen path names no file.
    if (size >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'j'));
    }
    // Stays at -1 unless the preparation is called, so the value shows how many bytes reached it.
    qint64 prepared = -1;
    // Both coroutines reach the local variables through their lambda objects, which therefore have
    // to live until the awaited task has ended.
    PictureAttachActions actions;
    actions.choose = [&](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return path; };
    actions.prepare = [&](QByteArray bytes) -> QCoro::Task<QByteArray> {
        prepared = bytes.size();
        // Stands in for the decoder: fewer than 1000 bytes are refused with the error whose text
        // the dialog shows as its notice. Larger input counts as a picture, so the file may hold a
        // repeated letter.
        if (bytes.size() < 1000)
            throw FormatError(QStringLiteral("Could not decode the picture."));
        co_return QByteArray("jpeg");
    };
    VideoTextRequest request;
    request.data = VideoTextData::fits;
    VideoTextDialog dialog(request, actions);
    dialog.open();
    auto *attach = dialog.findChild<QPushButton *>(QStringLiteral("attach-picture"));
    QCOMPARE(attach->text(), QStringLiteral("Attach picture (1 MiB)"));
    // Called directly instead of through a click, so that the test can wait for the task to end
    // before it looks at the notice.
    test::awaitTask(dialog.choosePicture());
    QCOMPARE(dialog.notice(), notice);
    QCOMPARE(dialog.picture().has_value(), attached);
    if (attached) {
        QCOMPARE(prepared, size);
        // With a picture attached the same button takes it away again, so its text changes and the
        // next click leaves the dialog without one.
        QCOMPARE(attach->text(), QStringLiteral("Remove attached picture"));
        attach->click();
        QVERIFY(!dialog.picture());
    }
}

QTEST_MAIN(StationMessagesTest)
#include "tst_station_messages.moc"
