#include "foundation/errors.h"
#include "foundation/mpv_library.h"

#include <QtTest>

using namespace tolvex;

class MpvLibraryTest : public QObject {
    Q_OBJECT
private slots:
    void configuredPathThatLoadsIsUsed();
    void badConfiguredPathFallsBackToTheSystemLibrary_data();
    void badConfiguredPathFallsBackToTheSystemLibrary();
    void missingLibraryIsNamedInTheError();
    void processLibraryFallsBackFromTheEnvironment();
};

void MpvLibraryTest::configuredPathThatLoadsIsUsed()
{
    // A path to a library that loads, whatever its name.
    const QString configured = "libmpv.so.2";
    const MpvLibrary library = MpvLibrary::load(configured, "libmpv-absent.so.9");
    QCOMPARE(library.path(), configured);
    QVERIFY(library.symbol("mpv_create"));
}

void MpvLibraryTest::badConfiguredPathFallsBackToTheSystemLibrary_data()
{
    QTest::addColumn<std::optional<QString>>("configured");
    QTest::newRow("unset") << std::optional<QString>();
    QTest::newRow("empty") << std::optional<QString>("");
    QTest::newRow("missing file") << std::optional<QString>("/nonexistent/libmpv.so.2");
    QTest::newRow("not a library") << std::optional<QString>(QFINDTESTDATA("tst_mpv_library.cpp"));
}

void MpvLibraryTest::badConfiguredPathFallsBackToTheSystemLibrary()
{
    QFETCH(std::optional<QString>, configured);
    const MpvLibrary library = MpvLibrary::load(configured, MpvLibrary::systemLibrary);
    QCOMPARE(library.path(), QString(MpvLibrary::systemLibrary));
    QVERIFY(library.symbol("mpv_create"));
}

void MpvLibraryTest::missingLibraryIsNamedInTheError()
{
    try {
        MpvLibrary::load(QString("/nonexistent/libmpv.so.2"), "libmpv-absent.so.9");
        QFAIL("loaded a library that does not exist");
    } catch (const StationError &error) {
        QCOMPARE(error.message(), QString("Could not load the media player library libmpv-absent.so.9."));
    }
}

void MpvLibraryTest::processLibraryFallsBackFromTheEnvironment()
{
    qputenv("LIBMPV_LIBRARY_PATH", "/nonexistent/libmpv.so");
    MpvLibrary &library = MpvLibrary::ensureInitialized();
    QCOMPARE(library.path(), QString(MpvLibrary::systemLibrary));
    QCOMPARE(&MpvLibrary::ensureInitialized(), &library);
}

QTEST_GUILESS_MAIN(MpvLibraryTest)
#include "tst_mpv_library.moc"
