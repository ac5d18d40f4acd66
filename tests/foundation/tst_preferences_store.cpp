/*
 * Checks the JSON preferences store against real files in temporary folders. Values go in through
 * set, apply or remove, and are then read from memory, from the raw bytes on disk, or through a
 * second store opened on the same folder. The cases cover value kinds, a failed write, unreadable
 * files that are set aside, the nesting limit, and members the store does not offer as
 * preferences.
 */
#include "foundation/json_nesting.h"
#include "foundation/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;

namespace {

// Gives an empty array when the file cannot be opened, so a missing file shows up as a mismatch
// with the expected bytes.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces any earlier content. QVERIFY returns from this helper alone, so after a failed open the
// calling test carries on, already marked as failed.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

}  // namespace

class TestPreferencesStore : public QObject {
    Q_OBJECT

private slots:
    void keepsEachKindApartAcrossReopening()
    {
        QTemporaryDir dir;
        // Neither level of this folder exists yet, so the store has to create both.
        const QString folder = dir.filePath(QStringLiteral("config/nested"));
        {
            auto store = JsonPreferencesStore::open(folder);
            QVERIFY(!store->contains(QStringLiteral("wpm")));
            // The kinds are easy to confuse on purpose: 100.0 must not come back as an integer,
            // nor the text "25" as a number. The explicit qint64 selects the integer kind.
            QVERIFY(store->apply({{QStringLiteral("cwEnabled"), true},
                                  {QStringLiteral("wpm"), qint64(25)},
                                  {QStringLiteral("speakerVolume"), 100.0},
                                  {QStringLiteral("callsign"), QStringLiteral("25")},
                                  {QStringLiteral("videoText"), QStringLiteral("Grüße \"73\"")}}));
        }
        // The first store is gone by now, so these values can come only from the file.
        auto store = JsonPreferencesStore::open(folder);
        QCOMPARE(store->value(QStringLiteral("cwEnabled")), std::optional<PreferenceValue>(true));
        QCOMPARE(store->value(QStringLiteral("wpm")), std::optional<PreferenceValue>(qint64(25)));
        QCOMPARE(store->value(QStringLiteral("speakerVolume")),
                 std::optional<PreferenceValue>(100.0));
        QCOMPARE(store->value(QStringLiteral("callsign")),
                 std::optional<PreferenceValue>(QStringLiteral("25")));
        QCOMPARE(store->value(QStringLiteral("videoText")),
                 std::optional<PreferenceValue>(QStringLiteral("Grüße \"73\"")));

        // The decimal point in the file is what keeps a whole real apart from an integer on
        // reading.
        const QByteArray text = readBytes(store->filePath());
        QVERIFY(text.contains("\"speakerVolume\": 100.0"));
        // The character after 25 rules out 25.0 or 250; it is a comma or a line end depending on
        // whether the member comes last.
        QVERIFY(text.contains("\"wpm\": 25\n") || text.contains("\"wpm\": 25,"));

        // The removal must reach the disk at once, as a second store reads the file while the
        // first is still open.
        QVERIFY(store->remove(QStringLiteral("wpm")));
        QVERIFY(!JsonPreferencesStore::open(folder)->contains(QStringLiteral("wpm")));
    }

    // A change is all or nothing: if the write fails, apply returns false and memory keeps the old
    // callsign and gains no wpm.
    void keepsEverythingWhenAWriteFails()
    {
        QTemporaryDir dir;
        auto store = JsonPreferencesStore::open(dir.path());
        QVERIFY(store->set(QStringLiteral("callsign"), QStringLiteral("N0CALL")));
        const QByteArray before = readBytes(store->filePath());

        // A folder where the new file would be renamed to: the commit fails,
        // even for root.
        QVERIFY(QFile::remove(store->filePath()));
        QVERIFY(QDir(dir.path()).mkdir(QString::fromLatin1(JsonPreferencesStore::fileName)));
        QVERIFY(!store->apply({{QStringLiteral("callsign"), QStringLiteral("OTHER")},
                               {QStringLiteral("wpm"), qint64(30)}}));
        QCOMPARE(store->value(QStringLiteral("callsign")),
                 std::optional<PreferenceValue>(QStringLiteral("N0CALL")));
        QVERIFY(!store->contains(QStringLiteral("wpm")));
        // Shows that the first set really wrote a file, so the later failure comes from the folder
        // in its place.
        QVERIFY(!before.isEmpty());
    }

    void keepsAnInvalidFileAsideAndStartsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"callsign\": ");
        QTest::newRow("a list") << QByteArray("[1, 2]");
        // The byte 0xFF never occurs in valid UTF-8.
        QTest::newRow("bad utf-8") << QByteArray("{\"callsign\": \"\xff\"}");
        // No file the station writes nests like this; copying or writing out
        // such a tree, as every change does, could exhaust the stack.
        QTest::newRow("nested 200,000 deep") << "{\"callsign\":\"DL0TV\",\"x\":" + QByteArray(200000, '[')
                                                  + QByteArray(200000, ']') + "}";
        // The enclosing object is a level of its own, so this makes maxJsonNesting + 1 levels.
        QTest::newRow("nested one past the limit")
            << "{\"callsign\":\"DL0TV\",\"x\":" + QByteArray(maxJsonNesting, '[') + QByteArray(maxJsonNesting, ']') + "}";
    }
    // The rejected file must survive byte for byte under the added suffix. No member is salvaged
    // from it, not even a well-formed callsign before the deep part, and the store stays writable
    // afterwards.
    void keepsAnInvalidFileAsideAndStartsEmpty()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QString::fromLatin1(JsonPreferencesStore::fileName));
        writeBytes(path, content);
        auto store = JsonPreferencesStore::open(dir.path());
        QVERIFY(!store->contains(QStringLiteral("callsign")));
        QCOMPARE(readBytes(path + QStringLiteral(".invalid")), content);
        QVERIFY(store->set(QStringLiteral("callsign"), QStringLiteral("N0CALL")));
        QCOMPARE(JsonPreferencesStore::open(dir.path())->value(QStringLiteral("callsign")),
                 std::optional<PreferenceValue>(QStringLiteral("N0CALL")));
    }

    // The object plus maxJsonNesting - 1 lists reach the limit exactly, which is still accepted:
    // the callsign is read and nothing is set aside.
    void keepsAFileAtTheNestingLimit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QString::fromLatin1(JsonPreferencesStore::fileName));
        const int inner = maxJsonNesting - 1;
        writeBytes(path, "{\"callsign\":\"DL0TV\",\"x\":" + QByteArray(inner, '[') + QByteArray(inner, ']') + "}");
        auto store = JsonPreferencesStore::open(dir.path());
        QCOMPARE(store->value(QStringLiteral("callsign")), std::optional<PreferenceValue>(QStringLiteral("DL0TV")));
        QVERIFY(!QFile::exists(path + QStringLiteral(".invalid")));
    }

    // Lists, null, objects and integers beyond qint64 are no preference values, so contains denies
    // them. They must still be written out again with the next change, or saving one setting would
    // erase them.
    void keepsMembersOfOtherKindsUntouched()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QString::fromLatin1(JsonPreferencesStore::fileName));
        writeBytes(path, R"({"list": [1, 2], "nothing": null, "map": {"a": 1}, "big": 18446744073709551615})");
        auto store = JsonPreferencesStore::open(dir.path());
        for (const char *key : {"list", "nothing", "map", "big"})
            QVERIFY2(!store->contains(QString::fromLatin1(key)), key);
        // Forces the file to be rewritten; without it the checks below would just see the original
        // text.
        QVERIFY(store->set(QStringLiteral("wpm"), qint64(20)));
        const QByteArray text = readBytes(path);
        QVERIFY(text.contains("\"list\": ["));
        QVERIFY(text.contains("\"nothing\": null"));
        QVERIFY(text.contains("\"big\": 18446744073709551615"));
    }
};

// Creates a core application without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "tst_preferences_store.moc"
