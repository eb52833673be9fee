// Where a card's file is, for sets made elsewhere: the stored name first,
// then its trailing components below the set's folder, exactly, then
// letter case aside; never outside the set's folder. Real files in a
// temporary folder.
#include "cards/CardFileLocator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Runs the card file locator against a small tree of real files in a temporary folder. The tree is
// built once in initTestCase, before the data functions run, so their rows can use the folder's
// path. One test covers the splitting of a stored name into components, and the others cover the
// file that is found and the folders reported with it. Rows give paths relative to the temporary
// folder, and at() makes them absolute just before the comparison. Later tests rely on the tree
// staying as built, so a test that adds a file must remove it again.
class TestCardFileLocator : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    // The folder handed to the locator as the set's own. The "outside" folder lies beside it, so a
    // search below the set must not reach it.
    QString set() const { return m_tmp.filePath(QStringLiteral("Jingles")); }
    // An empty name stays an empty string, which is how the rows say that no file is expected.
    // Without this case filePath would give the temporary folder's path instead.
    QString at(const QString& rel) const { return rel.isEmpty() ? QString() : m_tmp.filePath(rel); }

    // Returns void because QVERIFY leaves the function with a plain return when it fails.
    static void touch(const QString& path)
    {
        // Opening a file for writing does not create missing parent folders, so they are made
        // first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // Mix/a.wav and mix/A.wav differ in letter case alone, so the rows about them need a
        // case-sensitive file system. Intro.mp3 exists at two depths to show which suffix is tried
        // first.
        for (const char* f : {"Jingles/sons/Intro.mp3", "Jingles/Intro.mp3", "Jingles/Météo.wav",
                              "Jingles/sons/générique.wav", "Jingles/Mix/a.wav", "Jingles/mix/A.wav",
                              "Jingles/pubs/Été/Spot 1.WAV", "outside/secret.wav"})
            touch(at(QString::fromUtf8(f)));
        // A folder without any file, which touch() cannot make; the "empty folder" row of
        // folders_data needs it.
        QVERIFY(QDir().mkpath(at(QStringLiteral("Jingles/vide"))));
    }

    void components_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("components");
        // The drive goes, the other components keep their letter case; matching case aside is left
        // to the search.
        QTest::newRow("drive and backslashes") << "D:\\Radio\\Jingles\\sons\\Intro.MP3"
                                               << QStringList{"Radio", "Jingles", "sons", "Intro.MP3"};
        QTest::newRow("drive-relative") << "c:Intro.mp3" << QStringList{"Intro.mp3"};
        QTest::newRow("network share") << "\\\\serveur\\partage\\a.wav"
                                       << QStringList{"serveur", "partage", "a.wav"};
        QTest::newRow("mixed separators, empty and dot") << "C:/a//./b\\c.wav" << QStringList{"a", "b", "c.wav"};
        // Components before the last ".." are dropped, not resolved: the next row gives an empty
        // list for a\b\.. where resolving it would leave "a".
        QTest::newRow("nothing before ..") << "C:\\a\\..\\..\\b\\c.wav" << QStringList{"b", "c.wav"};
        QTest::newRow("ends with ..") << "a\\b\\.." << QStringList{};
        QTest::newRow("colon later is a name") << "a\\C:\\b.wav" << QStringList{"a", "C:", "b.wav"};
        QTest::newRow("unix path") << "/home/x/sons/a.wav" << QStringList{"home", "x", "sons", "a.wav"};
        // The name has 40 components, 0 to 39, so the last 32 are 8 to 39.
        QStringList last32;
        for (int i = 8; i < 40; ++i)
            last32 << QString::number(i);
        QString deep;
        for (int i = 0; i < 40; ++i)
            deep += QString::number(i) + QLatin1Char('\\');
        deep.chop(1);
        QTest::newRow("only the last 32") << deep << last32;
    }
    void components()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, components);
        QCOMPARE(CardFileNameComponents(stored), components);
    }

    // The file found (relative to the temporary folder; empty: none).
    void locate_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        const QString sets = m_tmp.path();
        QTest::newRow("exact, in the set") << sets + "/Jingles/Intro.mp3" << "Jingles/Intro.mp3";
        QTest::newRow("exact, outside the set") << sets + "/outside/secret.wav" << "outside/secret.wav";
        // The suffixes Radio/Jingles/sons/Intro.MP3 and Jingles/sons/Intro.MP3 find nothing below
        // the set; sons/Intro.MP3 then matches case aside, before the bare Intro.MP3 could reach
        // Jingles/Intro.mp3.
        QTest::newRow("Windows name: longest suffix first") << "D:\\Radio\\Jingles\\sons\\Intro.MP3"
                                                            << "Jingles/sons/Intro.mp3";
        QTest::newRow("folder gone: shorter suffix") << "D:\\Radio\\Jingles\\anciens\\Intro.mp3"
                                                     << "Jingles/Intro.mp3";
        QTest::newRow("drive-relative") << "E:Intro.mp3" << "Jingles/Intro.mp3";
        QTest::newRow("folder case") << "E:\\X\\SONS\\intro.MP3" << "Jingles/sons/Intro.mp3";
        QTest::newRow("accents in any case") << "C:\\Sons\\GÉNÉRIQUE.WAV" << "Jingles/sons/générique.wav";
        QTest::newRow("accented folder and space") << "C:\\PUBS\\été\\spot 1.wav" << "Jingles/pubs/Été/Spot 1.WAV";
        // Mix/a.wav would match too with case aside, but the exact mix/A.wav is taken.
        QTest::newRow("exact case wins") << "Z:\\mix\\A.wav" << "Jingles/mix/A.wav";
        // Neither folder matches exactly here, so the order decides, and Mix comes before mix.
        QTest::newRow("case aside: first in order") << "Z:\\MIX\\a.WAV" << "Jingles/Mix/a.wav";
        QTest::newRow("dots skipped") << "C:\\.\\sons\\.\\Intro.mp3" << "Jingles/sons/Intro.mp3";
        QTest::newRow("old machine's absolute path") << "/home/y/Jingles/Météo.wav" << "Jingles/Météo.wav";
        QTest::newRow("relative name") << "sons/Intro.mp3" << "Jingles/sons/Intro.mp3";
        // What follows the ".." is outside/secret.wav, which exists beside the set but not below
        // it, so nothing is found.
        QTest::newRow(".. refused") << "..\\outside\\secret.wav" << "";
        QTest::newRow(".. deeper refused") << "sons\\..\\..\\outside\\secret.wav" << "";
        QTest::newRow("absolute escape refused") << "C:\\outside\\..\\..\\secret.wav" << "";
        // Jingles/sons exists, yet a match must be a file.
        QTest::newRow("a folder is no file") << "C:\\Radio\\sons" << "";
        QTest::newRow("missing everywhere") << "C:\\Sons\\absent.wav" << "";
        QTest::newRow("empty") << "" << "";
        // The empty components vanish and Intro.mp3 alone remains, however long the stored name
        // is.
        QTest::newRow("100,000 separators") << QString(100000, QLatin1Char('\\')) + "Intro.mp3"
                                            << "Jingles/Intro.mp3";
    }
    void locate()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        QCOMPARE(ResolveCardFile(stored, set()), at(expected));
        // the listings shared between calls give the same answers
        CardFolderListings listings;
        // The first call starts with empty listings and the second runs with what the first left
        // in them; both must agree with the call that has none.
        QCOMPARE(LocateCardFile(stored, set(), &listings).file, at(expected));
        QCOMPARE(LocateCardFile(stored, set(), &listings).file, at(expected));
    }

    // A relative name is the set's first: the same name below the working
    // folder is taken only when the set's folder has none.
    void relativeNamesPreferTheSet()
    {
        touch(at("sons/Intro.mp3"));   // a decoy beside the set
        // The working folder belongs to the whole process, so it is kept here to be put back.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_tmp.path()));
        const QString inSet = ResolveCardFile(QStringLiteral("sons/Intro.mp3"), set());
        const QString elsewhere = ResolveCardFile(QStringLiteral("outside/secret.wav"), set());
        // The working folder and the decoy are put right before the comparisons, because a failing
        // QCOMPARE returns at once and would leave both to the tests that follow.
        QVERIFY(QDir::setCurrent(before));
        QVERIFY(QFile::remove(at("sons/Intro.mp3")));
        QCOMPARE(inSet, at("Jingles/sons/Intro.mp3"));
        // A name found from the working folder comes back as stored, still relative.
        QCOMPARE(elsewhere, QStringLiteral("outside/secret.wav"));
    }

    // A set without a file has no folder: only the name as stored counts.
    void noSetFolder()
    {
        QCOMPARE(ResolveCardFile(at("Jingles/Intro.mp3"), QString()), at("Jingles/Intro.mp3"));
        QCOMPARE(ResolveCardFile(QStringLiteral("D:\\Jingles\\Intro.mp3"), QString()), QString());
        QCOMPARE(ResolveCardFile(QStringLiteral("D:\\Jingles\\Intro.mp3"), at("no-such-folder")), QString());
    }

    // The folders whose change may change the answer: the file's own, or
    // for a file not found the deepest existing folder of each search and
    // the closest existing parent of the stored folder.
    void folders_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("folders");
        const QString sets = m_tmp.path();
        QTest::newRow("found as stored") << sets + "/outside/secret.wav" << QStringList{"outside"};
        QTest::newRow("found below the set") << "C:\\SONS\\intro.mp3" << QStringList{"Jingles/sons"};
        // The suffix Sons/absent.wav gets as far as Jingles/sons, and absent.wav alone gets as far
        // as Jingles. The longer suffix's folder comes first.
        QTest::newRow("missing in an existing folder") << "C:\\Sons\\absent.wav"
                                                       << QStringList{"Jingles/sons", "Jingles"};
        // Both suffixes stop at Jingles, which is listed once.
        QTest::newRow("folder not made yet") << "C:\\nouveau\\absent.wav" << QStringList{"Jingles"};
        QTest::newRow("empty folder") << "C:\\vide\\absent.wav" << QStringList{"Jingles/vide", "Jingles"};
        // The stored folder's closest existing parent, outside, comes before the folder of the
        // searches below the set.
        QTest::newRow("absolute, its folder not made yet")
            << sets + "/outside/plus tard/a.wav" << QStringList{"outside", "Jingles"};
    }
    void folders()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, folders);
        QStringList expected;
        for (const QString& f : folders)
            expected << at(f);
        // Compares the lists in order, so a change in the order of the searches fails here as
        // well.
        QCOMPARE(LocateCardFile(stored, set()).folders, expected);
    }
};

QTEST_GUILESS_MAIN(TestCardFileLocator)
#include "test_cardfilelocator.moc"
