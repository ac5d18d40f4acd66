/*
 * Exercises photo preparation and upload from pixels to HTTP answer. Helpers build forms and run
 * the preparation task, and the test class checks multipart bytes, type sniffing, re-encoding,
 * error mapping and whole uploads against local servers. Uploads go through one private helper,
 * which ties the form to a fake secret store, a clock, a fixed boundary and a server address.
 * Because the boundary is fixed, a test can build the expected body itself and compare it with
 * what arrived. The log file is shared by the whole class, while the scripted server and the
 * stored key are set up again before each test.
 */
#include <settings/photo_upload.h>

#include <foundation/app_log.h>
#include <foundation/settings.h>

#include "photo_fixtures.h"

#include <fake_secure_store.h>
#include <scripted_http_server.h>
#include <task_outcome.h>

#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using sim::Fault;
using sim::Reply;

// Lets the enum be a column type in the data tables below. The macro has to stand at global scope,
// outside the namespaces.
Q_DECLARE_METATYPE(tolvex::PhotoUploadError)

namespace {

// A loopback address shared by the servers and the clients here. The TLS test repeats it as text
// in its certificate request and extension file, so all of these must change together.
const QHostAddress address(QStringLiteral("127.0.61.1"));
// Has the same shape as a random boundary, the prefix and 32 hex digits, so body lengths computed
// with it match those of a real upload.
const QByteArray boundary = "tolvex-00112233445566778899aabbccddeeff";

// The blanks around callsign and caption and the lower-case callsign are deliberate: the expected
// bodies hold the trimmed, upper-case forms. The photo bytes need not be a picture, because the
// upload tests send them without decoding them.
PhotoUploadForm sampleForm(QByteArray imageBytes = QByteArray(1000, 'p'))
{
    return PhotoUploadForm{QStringLiteral(" dl1abc "), QStringLiteral(" Antenna day "), true,
                           PhotoUploadImage{imageBytes, QStringLiteral("image/jpeg"), true}};
}

// Applies a stored orientation, so the result has the size a viewer would show. Bytes that cannot
// be decoded give a null image, whose size matches none of the expected ones.
QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read();
}

// Waits for the preparation to end. A PhotoUploadException from the task comes out of this call,
// which prepareError() relies on.
PhotoUploadImage prepared(const QByteArray &bytes)
{
    return test::awaitTask(preparePhotoForUpload(bytes));
}

// Turns the thrown error into a value that a test can compare. An empty result means the
// preparation succeeded; exceptions of other types pass through to the caller.
std::optional<PhotoUploadError> prepareError(const QByteArray &bytes)
{
    try {
        prepared(bytes);
    } catch (const PhotoUploadException &e) {
        return e.error();
    }
    return std::nullopt;
}

}  // namespace

class TestPhotoUpload : public QObject {
    Q_OBJECT

private slots:
    // Sends the application log to a temporary folder before any upload runs, so that logText()
    // can read back what the uploads wrote.
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        AppLogEnvironment environment;
        environment.folder = m_logDir.path();
        environment.version = [] { return QStringLiteral("1.0+1"); };
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
        AppLog::file().open();
    }

    // Runs before every test function and every data row. The store outlives a single test, so the
    // key and the failure flag are put back here after tests that change them. The key's
    // surrounding blanks show that uploads trim it: the expected bodies use it without them.
    void init()
    {
        m_server = std::make_unique<ScriptedHttpServer>(m_steady, m_steady, address);
        QVERIFY(m_server->isListening());
        m_store.entries.insert(streamKeySecretKey(), QStringLiteral("  live-key-1234 "));
        m_store.failReads = false;
    }
    void cleanup() { m_server.reset(); }

    // The body byte for byte, and what an independent parser makes of it.
    void multipartBodyIsTheWireFormat()
    {
        // Callsign, caption and key all go in with blanks around them, and the callsign in lower
        // case; the expected bytes below show the cleaned values.
        const PhotoMultipartBody body = buildPhotoMultipart(sampleForm("\xFF\xD8\xFF-jpeg-bytes"),
                                                            QStringLiteral(" key "), boundary);
        const QByteArray golden =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"callsign\"\r\n\r\nDL1ABC\r\n"
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nkey\r\n"
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\nAntenna day\r\n"
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"consent\"\r\n\r\nyes\r\n"
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF-jpeg-bytes\r\n--" + boundary + "--\r\n";
        QCOMPARE(body.bytes(), golden);
        QCOMPARE(body.length(), golden.size());
        QCOMPARE(body.contentType(), "multipart/form-data; boundary=" + boundary);

        QProcess python;
        // A multipart parser needs the content type to learn the boundary, so the script puts that
        // header in front of the raw body. Payloads come back as hex because the photo bytes are
        // not valid text and could not travel in JSON as they are.
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"py(
import sys, json, email
from email import policy
raw = sys.stdin.buffer.read()
msg = email.message_from_bytes(b"Content-Type: " + sys.argv[1].encode() + b"\r\n\r\n" + raw, policy=policy.HTTP)
out = []
for part in msg.iter_parts():
    out.append({"name": part.get_param("name", header="content-disposition"),
                "filename": part.get_filename(), "type": part.get_content_type(),
                "payload": part.get_payload(decode=True).hex()})
print(json.dumps(out))
)py"), QString::fromLatin1(body.contentType())});
        QVERIFY(python.waitForStarted());
        python.write(body.bytes());
        // The script reads its input to the end before parsing. Without closing the channel it
        // would keep waiting, and the next check would fail after 20 seconds.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(20000));
        const QJsonArray parts = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        // Also catches a script that failed: without valid JSON on its output the array is empty
        // and the size is 0.
        QCOMPARE(parts.size(), 5);
        const QStringList names{"callsign", "token", "caption", "consent", "photo"};
        const QList<QByteArray> payloads{"DL1ABC", "key", "Antenna day", "yes", "\xFF\xD8\xFF-jpeg-bytes"};
        for (int i = 0; i < 5; ++i) {
            const QJsonObject part = parts[i].toObject();
            QCOMPARE(part["name"].toString(), names[i]);
            QCOMPARE(QByteArray::fromHex(part["payload"].toString().toLatin1()), payloads[i]);
        }
        QCOMPARE(parts[4].toObject()["filename"].toString(), QStringLiteral("photo.jpg"));
        QCOMPARE(parts[4].toObject()["type"].toString(), QStringLiteral("image/jpeg"));
    }

    void blankCaptionHasNoPartAndPiecesNeverSpanParts()
    {
        PhotoUploadForm form = sampleForm(QByteArray(150'000, 'x'));
        form.caption = QStringLiteral("   ");
        form.consent = false;
        const PhotoMultipartBody body = buildPhotoMultipart(form, QStringLiteral("k"), boundary);
        // Callsign, token, consent, photo header, photo bytes and closing boundary make six. A
        // caption that is blank after trimming adds nothing, which moves the consent part up to
        // index 2.
        QCOMPARE(body.parts.size(), 6);
        QVERIFY(body.parts[2].endsWith("\r\n\r\nno\r\n"));
        const QList<QByteArray> pieces = body.chunks();
        // Four header parts, the photo as 64 KiB + 64 KiB + the rest, the closing part.
        QCOMPARE(pieces.size(), 4 + 3 + 1);
        // Index 4 is the first piece of the photo, after the four header parts. A piece that ran
        // across parts would have pulled header bytes in here and shifted the sizes.
        QCOMPARE(pieces[4].size(), 65'536);
        // The remainder is 150,000 - 131,072 = 18,928 bytes. It is not filled up with the closing
        // boundary, which stays a piece of its own.
        QCOMPARE(pieces[6].size(), 150'000 - 2 * 65'536);
        // Splitting must not lose, repeat or reorder bytes, since the declared length is that of
        // the whole body.
        QCOMPARE(pieces.join(), body.bytes());
    }

    void boundariesAreFreshAndHex()
    {
        const QByteArray a = randomBoundary();
        QVERIFY(QRegularExpression(QStringLiteral("^tolvex-[0-9a-f]{32}$")).match(QString::fromLatin1(a)).hasMatch());
        // Two calls in a row must differ; the pattern above would also accept a constant.
        QVERIFY(a != randomBoundary());
    }

    // An empty error column stands for an accepted callsign. The 16 and 17 character rows sit on
    // both sides of the length limit, and the umlaut row shows that a letter outside ASCII is
    // refused.
    void callsignChecks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("lower case, blanks") << " dl1abc/p " << "";
        QTest::newRow("umlaut") << "DÜ1ABC" << "Use only letters, digits and /.";
        QTest::newRow("17 characters") << "ABCDEFGHIJKLMNOPQ" << "Use at most 16 characters.";
        QTest::newRow("16 characters") << "ABCDEFGHIJKLMNOP" << "";
        QTest::newRow("blanks only") << "   " << "Enter your licensed callsign.";
    }
    void callsignChecks()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QCOMPARE(photoCallsignError(text).value_or(QString()), error);
    }

    // An empty type stands for bytes that are not recognised. Rows with zero bytes inside pass an
    // explicit length, because the constructor would otherwise stop at the first zero. Literals
    // such as "\x18" "ftyp" are split because a hex escape would swallow the following f as
    // another digit.
    void sniffing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("type");
        QTest::newRow("jpeg") << QByteArray("\xFF\xD8\xFF\xE0") << "image/jpeg";
        // Two of the three signature bytes are not enough to count as a JPEG.
        QTest::newRow("short jpeg") << QByteArray("\xFF\xD8") << "";
        QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1A\n", 8) << "image/png";
        QTest::newRow("webp") << QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16) << "image/webp";
        // RIFF is a general container, so the type is known only from the WEBP tag at offset 8.
        // With 8 bytes that tag is absent, and the sniffer must not read beyond the end.
        QTest::newRow("8-byte riff") << QByteArray("RIFF\0\0\0\0", 8) << "";
        QTest::newRow("heic") << QByteArray("\0\0\0\x18" "ftypheic", 12) << "image/heic";
        QTest::newRow("mif1") << QByteArray("\0\0\0\x18" "ftypmif1", 12) << "image/heif";
        // The brand takes bytes 8 to 11, so a recognisable header needs 12 bytes. This one ends
        // one byte short.
        QTest::newRow("11-byte ftyp") << QByteArray("\0\0\0\x18" "ftyphei", 11) << "";
        // A brand byte above 0x7F must simply fail to match, without upsetting the conversion of
        // the brand to text.
        QTest::newRow("high brand byte") << QByteArray("\0\0\0\x18" "ftyp\xE9" "eic", 12) << "";
        QTest::newRow("gif") << QByteArray("GIF89a\1\0\1\0") << "";
    }
    void sniffing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, type);
        QCOMPARE(sniffPhotoType(bytes).value_or(QString()), type);
    }

    // Every photo is sent as a fresh encoding of its pixels, whatever its size.
    void modestJpegIsReencodedAtItsSize()
    {
        // Noise compresses badly, which makes a file above 2 MB from a picture of moderate
        // dimensions. The size check guards that premise in case the encoder changes.
        const QByteArray jpeg = encodeImage(noisePicture(2000, 1500), "jpeg", 97);
        QVERIFY(jpeg.size() > 2'000'000);
        const PhotoUploadImage image = prepared(withExif(jpeg, exifWithGps(1)));
        QCOMPARE(image.mimeType, QStringLiteral("image/jpeg"));
        // The flag is set although the dimensions stay 2000 by 1500, so it cannot be read as a
        // sign that the picture became smaller.
        QVERIFY(image.resized);
        QCOMPARE(decode(image.bytes).size(), QSize(2000, 1500));
        // 0xE1 is the APP1 segment, where JPEG files keep Exif data. Its absence shows that the
        // position data went with the old encoding.
        QVERIFY(!jpegSegmentMarkers(image.bytes).contains(0xE1));
    }

    void largePhotoComesOutUprightWithoutItsMetadata()
    {
        const QByteArray source = withExif(encodeImage(markedPicture(6000, 4000), "jpeg"), exifWithGps(6));
        // Confirms that the source does carry the segment; otherwise its absence from the result
        // would prove nothing.
        QVERIFY(jpegSegmentMarkers(source).contains(0xE1));
        const PhotoUploadImage image = prepared(source);
        QVERIFY(image.resized);
        QCOMPARE(image.fileName(), QStringLiteral("photo.jpg"));
        QVERIFY(!jpegSegmentMarkers(image.bytes).contains(0xE1));
        QVERIFY(!image.bytes.contains("Exif"));

        QBuffer buffer;
        buffer.setData(image.bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // The rotation has to be in the pixels themselves. This reader does not apply orientation
        // on its own, so the size and colours read below are the stored ones.
        QCOMPARE(reader.transformation(), QImageIOHandler::TransformationNone);
        const QImage out = reader.read();
        // The 6000 by 4000 source stands upright as 4000 by 6000. Bringing the long side to 2560
        // gives a width of 2560 * 4000 / 6000 = 1706.7, hence 1707, with one pixel of tolerance
        // for rounding.
        QVERIFY(qAbs(out.height() - 2560) <= 1);
        QVERIFY(qAbs(out.width() - 1707) <= 1);
        // Turned clockwise: the stored top-left corner is now top-right.
        QVERIFY(qRed(out.pixel(out.width() - 5, 5)) > 200);
        QVERIFY(qBlue(out.pixel(5, 5)) > 200);
    }

    void pngAndWebpLoseTheirText()
    {
        QImage picture = markedPicture(400, 300);
        picture.setText(QStringLiteral("Location"), QStringLiteral("52.5N 13.4E"));
        const QByteArray png = encodeImage(picture, "png");
        // The text must be readable in the PNG itself, or the search in the result below would
        // succeed for the wrong reason.
        QVERIFY(png.contains("52.5N"));
        const PhotoUploadImage fromPng = prepared(png);
        QCOMPARE(fromPng.mimeType, QStringLiteral("image/jpeg"));
        QVERIFY(!fromPng.bytes.contains("52.5N"));

        // Stops with a clear message when the plugin is not installed, before the encoding below
        // would fail in a less obvious way.
        QVERIFY2(QImageReader::supportedImageFormats().contains("webp"), "Qt's WebP plugin is missing");
        const QByteArray webp = encodeImage(markedPicture(400, 300), "webp");
        QCOMPARE(sniffPhotoType(webp), std::optional<QString>(QStringLiteral("image/webp")));
        QCOMPARE(decode(prepared(webp).bytes).size(), QSize(400, 300));
    }

    void unreadablePhotosAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The signature passes the sniffer, so the refusal has to come from the failed decoding.
        QTest::newRow("jpeg signature, no picture") << QByteArray("\xFF\xD8\xFF\xE0 not a picture at all");
        QTest::newRow("heic") << QByteArray("\0\0\0\x18" "ftypheic", 12) + QByteArray(5000, '\0');
        // Overwrites the PNG signature with a GIF one, so that neither the sniffer nor the
        // leftover picture data makes the file acceptable.
        QTest::newRow("gif") << encodeImage(markedPicture(20, 20), "png").replace(0, 8, "GIF89a\1\0");
    }
    void unreadablePhotosAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QCOMPARE(prepareError(bytes), std::optional(PhotoUploadError::unsupported));
    }

    // Counterpart to the small HEIC above, which is unsupported. One byte over the limit the same
    // kind of file is reported as too large, so size decides which error the user gets.
    void oversizedHeicIsTooLarge()
    {
        QByteArray heic("\0\0\0\x18" "ftypheic", 12);
        heic.resize(photoUploadLimit + 1, '\0');
        QCOMPARE(prepareError(heic), std::optional(PhotoUploadError::tooLarge));
    }

    // Some codes have an error of their own. The remaining 4xx rows, such as 402 and 499, fall
    // back to invalidRequest, and the rows for 302 and 500 give unavailable.
    void statusMapping_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<PhotoUploadError>("error");
        QTest::newRow("400") << 400 << PhotoUploadError::invalidRequest;
        QTest::newRow("401") << 401 << PhotoUploadError::unauthorized;
        QTest::newRow("402") << 402 << PhotoUploadError::invalidRequest;
        QTest::newRow("403") << 403 << PhotoUploadError::unauthorized;
        QTest::newRow("404") << 404 << PhotoUploadError::invalidRequest;
        QTest::newRow("413") << 413 << PhotoUploadError::tooLarge;
        QTest::newRow("415") << 415 << PhotoUploadError::unsupported;
        QTest::newRow("429") << 429 << PhotoUploadError::throttled;
        QTest::newRow("499") << 499 << PhotoUploadError::invalidRequest;
        QTest::newRow("302") << 302 << PhotoUploadError::unavailable;
        QTest::newRow("500") << 500 << PhotoUploadError::unavailable;
        QTest::newRow("507") << 507 << PhotoUploadError::storageFull;
    }
    void statusMapping()
    {
        QFETCH(int, status);
        QFETCH(PhotoUploadError, error);
        const PhotoUploadException e = PhotoUploadException::fromStatus(status);
        QCOMPARE(e.error(), error);
        // The original status is kept beside the mapped error, since several codes share one error
        // and only the number tells them apart.
        QCOMPARE(e.statusCode(), std::optional(status));
        QCOMPARE(e.message(), photoUploadErrorMessage(error));
    }

    void acceptedWithLocationSendsFixedLengthBody()
    {
        // A 303 counts as success and its relative location is resolved against the server. The
        // 302 among the refusals below is a failure, so redirects are not treated alike.
        m_server->script(Reply{303, {{"location", "/photos/?id=7"}}, "see other"});
        // The photo of 200,000 bytes spans four pieces, three of 65,536 and one of 3,392, so
        // progress has steps between its first and last report.
        QList<double> progress;
        auto out = finish(upload(sampleForm(QByteArray(200'000, 'j')), [&](double f) { progress.append(f); }));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->location, m_server->url(QStringLiteral("/photos/?id=7")));

        const auto seen = m_server->server().requestsTo(QStringLiteral("/upload/"));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, QByteArray("POST"));
        // Rebuilt with the key already trimmed. Matching it shows that the upload trimmed the
        // stored key before building the body.
        const PhotoMultipartBody body = buildPhotoMultipart(sampleForm(QByteArray(200'000, 'j')),
                                                            QStringLiteral("live-key-1234"), boundary);
        QCOMPARE(seen[0].header("content-length"), std::optional(QByteArray::number(body.length())));
        // A chunked transfer would do without a declared length, so this confirms that the body
        // went out with a fixed one.
        QVERIFY(!seen[0].header("transfer-encoding"));
        QCOMPARE(seen[0].header("content-type"), std::optional(body.contentType()));
        // The server keeps only the first part of a body, so the expected bytes are cut to the
        // same length. The content length above covers the rest.
        QCOMPARE(seen[0].body, body.bytes().left(sim::SimHttpServer::loggedBodyBytes));

        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.first(), 0.0);
        QCOMPARE(progress.last(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        // The id in the log line comes from the query of the location, and the byte count is that
        // of the photo alone, not of the whole body.
        QVERIFY(logText().contains("[photo] upload accepted (HTTP 303, id 7, 200000 bytes)"));
    }

    void acceptedWithoutLocationGivesGallery()
    {
        m_server->script(Reply{200, {}, "{}"});
        auto out = finish(upload(sampleForm()));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->location, m_server->url(QStringLiteral("/photos/")));
    }

    void refusalsMapToTheirErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<PhotoUploadError>("error");
        QTest::newRow("401") << 401 << PhotoUploadError::unauthorized;
        QTest::newRow("507") << 507 << PhotoUploadError::storageFull;
        QTest::newRow("302") << 302 << PhotoUploadError::unavailable;
        QTest::newRow("404") << 404 << PhotoUploadError::invalidRequest;
    }
    void refusalsMapToTheirErrors()
    {
        QFETCH(int, status);
        QFETCH(PhotoUploadError, error);
        // The foreign location is sent with every refusal, so a client that followed it for the
        // 302 would end with a different result.
        m_server->script(Reply{status, {{"location", "https://elsewhere.invalid/"}}, "no"});
        auto out = finish(upload(sampleForm()));
        const auto failure = out->failure<PhotoUploadException>();
        QVERIFY2(failure, qPrintable(out->errorText()));
        QCOMPARE(failure->error(), error);
        QCOMPARE(failure->statusCode(), std::optional(status));
        // Exactly one request: a refusal is neither retried nor followed to another address.
        QCOMPARE(m_server->server().requestsTo(QStringLiteral("/upload/")).size(), 1);
        if (status == 401)
            QVERIFY(logText().contains("[photo] upload failed: unauthorized (HTTP 401)"));
    }

    void localChecksAndMissingKeySendNothing_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<int>("captionLength");
        QTest::addColumn<bool>("consent");
        QTest::addColumn<QString>("key");
        QTest::addColumn<PhotoUploadError>("error");
        QTest::newRow("bad callsign") << "DL1 ABC" << 0 << true << "k123" << PhotoUploadError::invalidRequest;
        QTest::newRow("241 caption") << "DL1ABC" << 241 << true << "k123" << PhotoUploadError::invalidRequest;
        QTest::newRow("no consent") << "DL1ABC" << 0 << false << "k123" << PhotoUploadError::invalidRequest;
        // Callsign, consent and a caption of exactly 240 characters are all valid here, which
        // leaves the blank key as the only reason to fail. It is treated like a missing one.
        QTest::newRow("blank key") << "DL1ABC" << 240 << true << "   " << PhotoUploadError::missingKey;
    }
    void localChecksAndMissingKeySendNothing()
    {
        QFETCH(QString, callsign);
        QFETCH(int, captionLength);
        QFETCH(bool, consent);
        QFETCH(QString, key);
        QFETCH(PhotoUploadError, error);
        m_store.entries.insert(streamKeySecretKey(), key);
        PhotoUploadForm form = sampleForm();
        form.callsign = callsign;
        // The added blanks make the raw text two characters longer than the column says. The limit
        // of 240 applies to the trimmed caption.
        form.caption = QStringLiteral(" ") + QString(captionLength, u'c') + QStringLiteral(" ");
        form.consent = consent;
        auto out = finish(upload(form));
        QCOMPARE(out->failure<PhotoUploadException>().value().error(), error);
        // The failures must be found before any connection is made, so the server has seen no
        // request of any kind.
        QVERIFY(m_server->server().requests().isEmpty());
    }

    void secureStoreFailurePassesThrough()
    {
        m_store.failReads = true;
        auto out = finish(upload(sampleForm()));
        // The store's own exception type reaches the caller and is not wrapped in a
        // PhotoUploadException, so callers have to handle both.
        QVERIFY(out->failure<SecureStoreError>());
        QVERIFY(m_server->server().requests().isEmpty());
    }

    // The body adds its header parts to the photo: the limit is on the body.
    void bodyLimitHoldsToTheByte_data()
    {
        QTest::addColumn<int>("over");
        QTest::newRow("at the limit") << 0;
        QTest::newRow("one byte over") << 1;
    }
    void bodyLimitHoldsToTheByte()
    {
        QFETCH(int, over);
        m_server->script(Reply{200, {}, {}});
        // Measures everything except the photo by building the body around an empty one. The key
        // must be the trimmed form that the upload sends, or the total would be off by its blanks.
        const qint64 overhead = buildPhotoMultipart(sampleForm(QByteArray()), QStringLiteral("live-key-1234"),
                                                    boundary).length();
        // The photo fills what the other parts leave, so the body is exactly photoUploadLimit
        // bytes, or one more in the second row. The longer wait allows for the transfer of a
        // full-size body.
        auto out = finish(upload(sampleForm(QByteArray(photoUploadLimit - overhead + over, 'b'))), 30000);
        if (over == 0) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
        } else {
            QCOMPARE(out->failure<PhotoUploadException>().value().error(), PhotoUploadError::tooLarge);
            QVERIFY(m_server->server().requests().isEmpty());
        }
    }

    void refusedConnectionIsUnavailable()
    {
        // Listening once and closing again yields a port number on which nothing accepts
        // connections.
        QTcpServer closed;
        QVERIFY(closed.listen(address));
        const quint16 port = closed.serverPort();
        closed.close();
        auto out = finish(upload(sampleForm(), {}, port));
        QCOMPARE(out->failure<PhotoUploadException>().value().error(), PhotoUploadError::unavailable);
    }

    void silentServerTimesOutAtOneStep()
    {
        m_server->script(Reply{200, {}, {}}, [] { Fault f; f.beforeHead = Fault::never; return f; }());
        // Declared before the outcome because the running upload holds a pointer to this clock,
        // which must outlive it.
        VirtualClock clock;
        auto out = launch(upload(sampleForm(), {}, -1, &clock));
        // Time moves only once the request has arrived, so the limit runs out while the upload
        // waits for the answer.
        QTRY_COMPARE(m_server->server().requests().size(), 1);
        clock.advance(30s - 1ms);
        // Gives an expiry that came too early the chance to show itself. Without it the next check
        // could pass merely because the event had not been handled yet.
        QCoreApplication::processEvents();
        QVERIFY(!out->done);
        clock.advance(1ms);
        QTRY_VERIFY(out->done);
        QCOMPARE(out->failure<PhotoUploadException>().value().error(), PhotoUploadError::timeout);
        // The line break directly after the word shows that no HTTP status is added when no answer
        // arrived.
        QVERIFY(logText().contains("[photo] upload failed: timeout\n"));
    }

    // A peer that takes the connection and never reads: the body stalls in
    // the socket buffers, and the cancellation drops it.
    void cancelMidBodyClosesTheConnection()
    {
        QTcpServer stalled;
        QVERIFY(stalled.listen(address));
        QTcpSocket *peer = nullptr;
        connect(&stalled, &QTcpServer::newConnection, this, [&] { peer = stalled.nextPendingConnection(); });
        auto cancellation = std::make_shared<PhotoUploadCancellation>();
        QList<double> progress;
        // The photo stays 2000 bytes below the limit to leave room for the header parts; otherwise
        // the size check would end the upload before it connected.
        auto out = launch(upload(sampleForm(QByteArray(photoUploadLimit - 2000, 'z')),
                                 [&](double f) { progress.append(f); }, stalled.serverPort(), nullptr,
                                 cancellation));
        QTRY_VERIFY(peer != nullptr);
        // Waits until part of the body has been handed over, so that the cancellation hits a
        // running transfer and not one that is still connecting.
        QTRY_VERIFY(!progress.isEmpty() && progress.last() > 0.0);
        QVERIFY(progress.last() < 1.0);
        cancellation->cancel();
        // A second cancel must change nothing: the upload still ends once, as cancelled.
        cancellation->cancel();
        QTRY_VERIFY(out->done);
        QCOMPARE(out->failure<PhotoUploadException>().value().error(), PhotoUploadError::cancelled);
        // Remembers the number of reports at the end of the upload. The comparison after the
        // disconnect shows that no late progress reaches the caller.
        const int reports = progress.size();
        // The peer now reads what was buffered and then sees the connection end.
        QTRY_VERIFY_WITH_TIMEOUT((peer->readAll(), peer->state() == QAbstractSocket::UnconnectedState), 10000);
        QCOMPARE(progress.size(), reports);
        QVERIFY(logText().contains("[photo] upload failed: cancelled"));
    }

    // An https service whose certificate comes from an authority that only
    // this test trusts.
    void tlsUploadTrustsTheGivenAuthority()
    {
        QTemporaryDir dir;
        // Reports failure when the tool cannot be started, runs longer than 30 seconds or exits
        // with an error. The calls build on each other's files, so the order is authority,
        // request, extension file, signing.
        const auto openssl = [&](const QStringList &arguments) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            process.start(QStringLiteral("openssl"), arguments);
            return process.waitForFinished(30000) && process.exitCode() == 0;
        };
        QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                         "-days", "2", "-subj", "/CN=Test photo authority"}));
        QVERIFY(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                         "-subj", "/CN=127.0.61.1"}));
        QFile ext(dir.filePath("ext.cnf"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        // The client connects by IP address, so the certificate has to carry it as an IP entry
        // among its alternative names.
        ext.write("subjectAltName=IP:127.0.61.1\n");
        ext.close();
        QVERIFY(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"}));
        const auto readAll = [&](const char *name) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        };

        QSslServer server;
        QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
        serverTls.setLocalCertificate(QSslCertificate(readAll("server.pem")));
        serverTls.setPrivateKey(QSslKey(readAll("server.key"), QSsl::Rsa));
        server.setSslConfiguration(serverTls);
        QVERIFY(server.listen(address));
        QByteArray received;
        // The body may arrive in several pieces, so they are collected until the text ends with
        // the closing boundary, and only then is the answer sent. Answering earlier could cut off
        // an upload still in progress.
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [&] {
            auto *socket = server.nextPendingConnection();
            connect(socket, &QIODevice::readyRead, socket, [&received, socket] {
                received += socket->readAll();
                if (received.endsWith("--\r\n")) {
                    socket->write("HTTP/1.1 303 See Other\r\nLocation: /photos/?id=9\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->flush();
                }
            });
        });

        ServiceAddress service;
        service.scheme = QStringLiteral("https");
        service.host = address.toString();
        service.port = server.serverPort();
        // Without a TLS configuration in the service the default authorities apply, and they do
        // not include the one made here. The failed handshake is reported as unavailable, like a
        // refused connection.
        auto untrusted = finish(upload(sampleForm(), {}, -1, nullptr, {}, service));
        QCOMPARE(untrusted->failure<PhotoUploadException>().value().error(), PhotoUploadError::unavailable);

        QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
        // Replaces the list of trusted authorities for this configuration only; the process-wide
        // default stays as it was.
        trust.setCaCertificates(QSslCertificate::fromData(readAll("ca.pem")));
        service.tls = trust;
        // Drops anything left from the first attempt, so the request line checked at the end
        // belongs to the second.
        received.clear();
        auto out = finish(upload(sampleForm(), {}, -1, nullptr, {}, service));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->location.toString(),
                 QStringLiteral("https://127.0.61.1:%1/photos/?id=9").arg(server.serverPort()));
        QVERIFY(received.startsWith("POST /upload/ HTTP/1.1\r\n"));
    }

    // Each of these would change the meaning of an address put together from text, by adding a
    // path or user information or by breaking the host. They have to raise FormatError, not be
    // repaired.
    void hostsAreTakenStrictly_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("path in host") << "example.net/evil";
        QTest::newRow("credentials") << "user@example.net";
        QTest::newRow("blank") << "exa mple.net";
    }
    void hostsAreTakenStrictly()
    {
        QFETCH(QString, host);
        ServiceAddress service;
        service.host = host;
        QVERIFY_THROWS_EXCEPTION(FormatError, photoUploadEndpoint(service));
    }

private:
    // Starts an upload with test defaults for whatever the caller leaves out. A port of -1 means
    // the scripted server's own port, and a given service takes precedence over the port
    // altogether. The context points to the store and the clock, so both must live until the task
    // has ended.
    QCoro::Task<PhotoUploadSuccess> upload(PhotoUploadForm form, std::function<void(double)> progress = {},
                                           int port = -1, TimerSource *timers = nullptr,
                                           std::shared_ptr<PhotoUploadCancellation> cancellation = {},
                                           std::optional<ServiceAddress> service = std::nullopt)
    {
        PhotoUploadContext context;
        context.secrets = &m_store;
        context.timers = timers ? timers : &m_idle;
        if (service) {
            context.service = *service;
        } else {
            context.service.scheme = QStringLiteral("http");
            context.service.host = address.toString();
            context.service.port = port >= 0 ? port : m_server->url().port();
        }
        // Replaces the random boundary, so that tests can rebuild the body that was sent and
        // compare it byte for byte.
        context.boundary = [] { return boundary; };
        if (!cancellation)
            cancellation = std::make_shared<PhotoUploadCancellation>();
        return uploadPhoto(cancellation, std::move(form), std::move(progress), context);
    }

    // Returns the whole log, including lines from earlier tests of the class, so a search should
    // use text that only its own test produces.
    QString logText() const
    {
        QFile file(QDir(m_logDir.path()).filePath(QStringLiteral("app.log")));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    QTemporaryDir m_logDir;
    SteadyClock m_steady;
    VirtualClock m_idle;  // nothing advances it: no limit runs out
    FakeSecureStore m_store;
    // Declared last so that it is destroyed before the clock it was built with, even when
    // cleanup() has not run.
    std::unique_ptr<ScriptedHttpServer> m_server;
};

QTEST_MAIN(TestPhotoUpload)
#include "tst_photo_upload.moc"
