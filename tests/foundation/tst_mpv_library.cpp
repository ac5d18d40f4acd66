/*
 * Checks how MpvLibrary picks the shared library it loads: candidates are tried in order, and a
 * path from the environment comes before the system library. The tests of load() use explicit
 * lists, and the later ones go through LIBMPV_LIBRARY_PATH and the library kept for the whole
 * process. A real libmpv must be installed for the loading tests to pass.
 */
#include "foundation/errors.h"
#include "foundation/mpv_library.h"

#include <QtTest>

using namespace tolvex;

class MpvLibraryTest : public QObject {
    Q_OBJECT
private slots:
    void firstCandidateThatLoadsIsUsed_data();
    void firstCandidateThatLoadsIsUsed();
    void missingLibraryIsNamedInTheError();
    void environmentComesBeforeTheSystemLibrary_data();
    void environmentComesBeforeTheSystemLibrary();
    void processLibraryFallsBackFromTheEnvironment();
};

void MpvLibraryTest::firstCandidateThatLoadsIsUsed_data()
{
    QTest::addColumn<QStringList>("candidates");
    const QString system = MpvLibrary::systemLibrary;
    QTest::newRow("only the system library") << QStringList{system};
    QTest::newRow("missing file first") << QStringList{"/nonexistent/libmpv.so.2", system};
    // This source file exists but cannot be loaded, so finding a file is not enough to stop the
    // search.
    QTest::newRow("not a library first") << QStringList{QFINDTESTDATA("tst_mpv_library.cpp"), system};
    QTest::newRow("loads first") << QStringList{system, "libmpv-absent.so.9"};
}

void MpvLibraryTest::firstCandidateThatLoadsIsUsed()
{
    QFETCH(QStringList, candidates);
    const MpvLibrary library = MpvLibrary::load(candidates);
    QCOMPARE(library.path(), QString(MpvLibrary::systemLibrary));
    // Resolving a known function shows that a real library stands behind the reported path.
    QVERIFY(library.symbol("mpv_create"));
}

void MpvLibraryTest::missingLibraryIsNamedInTheError()
{
    QTemporaryDir empty;
    try {
        MpvLibrary::load({"/nonexistent/libmpv.so", empty.filePath("libmpv.so.2")});
        QFAIL("loaded a library that does not exist");
    } catch (const StationError &error) {
        // The message gives the bare file name, without the temporary directory.
        QCOMPARE(error.message(), QString("Could not load the media player library libmpv.so.2."));
    }
}

void MpvLibraryTest::environmentComesBeforeTheSystemLibrary_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QStringList>("candidates");
    QTest::newRow("unset") << QByteArray() << QStringList{"libmpv.so.2"};
    QTest::newRow("empty") << QByteArray("") << QStringList{"libmpv.so.2"};
    QTest::newRow("a path") << QByteArray("/opt/mpv/libmpv.so") << QStringList{"/opt/mpv/libmpv.so", "libmpv.so.2"};
}

void MpvLibraryTest::environmentComesBeforeTheSystemLibrary()
{
    QFETCH(QByteArray, environment);
    QFETCH(QStringList, candidates);
    // A null QByteArray stands for an unset variable and an empty one for a variable set to
    // nothing. Both must give the system library alone, with no empty path in the list.
    if (environment.isNull())
        qunsetenv("LIBMPV_LIBRARY_PATH");
    else
        qputenv("LIBMPV_LIBRARY_PATH", environment);
    QCOMPARE(MpvLibrary::defaultCandidates(), candidates);
}

void MpvLibraryTest::processLibraryFallsBackFromTheEnvironment()
{
    QTemporaryDir empty;
    // A failed load is not kept: the next call may still succeed.
    QVERIFY_THROWS_EXCEPTION(StationError, MpvLibrary::ensureInitialized({empty.filePath("libmpv.so.2")}));
    qputenv("LIBMPV_LIBRARY_PATH", "/nonexistent/libmpv.so");
    MpvLibrary &library = MpvLibrary::ensureInitialized();
    QCOMPARE(library.path(), QString(MpvLibrary::systemLibrary));
    // Equal addresses show that the second call returns the same object and does not load a new
    // one.
    QCOMPARE(&MpvLibrary::ensureInitialized(), &library);
}

QTEST_GUILESS_MAIN(MpvLibraryTest)
#include "tst_mpv_library.moc"
