// The preferences file: write test, defaults, the three save groups,
// window position, read-only files and values in other letter cases.
#include "platform/ini/IniFile.h"
#include "cards/uCards.h"
#include "prefs/uUserPrefs.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readAll(const QString& f)
{
    QFile file(f);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}
// Writes the bytes untranslated, so the CRLF line ends reach the disk as given. A failing QVERIFY
// returns from this helper only; the calling test is marked as failed but runs on.
void writeAll(const QString& f, const QByteArray& b)
{
    QFile file(f);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(b);
}
}

// Runs the preferences code on a real file in a temporary folder and compares both the bytes on
// disk and the global objects filled from them. The write test comes before any position call or
// save, since its result decides whether those take effect; loading the values works without it.
class TestUserPrefs : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString file;
    // Messages the preferences code wanted to show, collected so that a test can require that
    // there were none.
    QStringList shown;
private slots:
    void init()
    {
        file = dir.filePath(QStringLiteral("spotdeck.ini"));
        QFile::remove(file);
        // These globals outlive a test. Starting from fresh objects ensures that a value checked
        // after a load comes from the file or from a default, not from the row before.
        bWriteTestOk = false;
        UserPrefs = TUserPrefs();
        AppLog = TAppLog();
        DebugOptions = TDebugOptions();
        Cards = TCards();
        shown.clear();
        uUserPrefs::ShowMessage = [this](const QString& s) { shown << s; };
    }

    // First start in a writable folder: defaults, 10/10/500/500, and after the
    // close the sections in their first-write order with the default values.
    void firstStart()
    {
        QVERIFY(uUserPrefs::WriteTest(file));
        QVERIFY(bWriteTestOk);
        // The write test creates the file and leaves its own key in it, which is why [Test] heads
        // the full text expected below.
        QCOMPARE(readAll(file), QByteArray("[Test]\r\nWriteTest=1\r\n"));
        uUserPrefs::LoadFromFile(file);
        QRect frame;
        // With no stored position the call still succeeds and gives the default frame; it returns
        // false after a failed write test, as readOnlyFile() shows.
        QVERIFY(uUserPrefs::PositionLoadFromFile(file, &frame));
        QCOMPARE(frame, QRect(10, 10, 500, 500));
        QVERIFY(AppLog.InsertDT);
        QVERIFY(!AppLog.AskForSave);
        QVERIFY(!Cards.LogoStretch);

        // Saved before the other groups, because new sections are added in the order of their
        // first write and [Position] is expected ahead of [AppLog].
        uUserPrefs::PositionSaveToFile(file, QRect(20, 30, 640, 480));
        uUserPrefs::SaveToFile(file);
        // Comparing the whole file fixes the order of sections and keys, the CRLF line ends and
        // booleans as 0 or 1. It also shows that an empty device name is still written.
        const QByteArray expected =
            "[Test]\r\nWriteTest=1\r\n"
            "[Position]\r\nLeft=20\r\nTop=30\r\nWidth=640\r\nHeight=480\r\n"
            "[AppLog]\r\nAskForSave=0\r\nInsertDT=1\r\nInsertComParams=1\r\nInsertTx=1\r\nInsertRx=1\r\n"
            "InsertParamVerify=0\r\nInsertExceptions=1\r\nInsertComWarning=1\r\nShowEventInMainStatusBar=1\r\n"
            "AcceptCommand=0\r\n"
            "[Cards]\r\nLogoStretch=0\r\n"
            "[Com]\r\nComMidiInDevName=\r\n"
            "[Debug]\r\nEnabled=0\r\nShowExceptions=0\r\n";
        QCOMPARE(readAll(file), expected);
        QVERIFY(shown.isEmpty());
    }

    // A preferences file that cannot be written: the write test fails even
    // when the file already says WriteTest=1, the values are read all the
    // same, no position is given, and nothing is written at close.
    void readOnlyFile_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("diskFull");
        QTest::newRow("read-only") << QByteArray() << false;
        QTest::newRow("read-only, WriteTest=1 already") << QByteArray("[Test]\r\nWriteTest=1\r\n") << false;
        QTest::newRow("disk full, WriteTest=1 already") << QByteArray("[Test]\r\nWriteTest=1\r\n") << true;
    }
    void readOnlyFile()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, diskFull);
        // The device name, LogoStretch and Enabled differ from their defaults, so a load that
        // skipped the file would be noticed.
        const QByteArray text = head + "[Position]\r\nLeft=5\r\n[Com]\r\nComMidiInDevName=Oxygen 25\r\n"
                                       "[Debug]\r\nEnabled=1\r\n[Cards]\r\nLogoStretch=1\r\n";
        writeAll(file, text);
        // a full disk: no file may grow past one byte (the signal that would
        // end the process is ignored, the write fails instead)
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
        if (diskFull) {
            // Only the soft limit is lowered. The hard limit stays, so the process may raise the
            // soft one again afterwards.
            struct rlimit tiny = old;
            tiny.rlim_cur = 1;
            QVERIFY(setrlimit(RLIMIT_FSIZE, &tiny) == 0);
        } else {
            QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        }
        // The result is kept and checked later: a failing QVERIFY here would return with the
        // one-byte limit and the ignored signal still in force for the following tests.
        const bool ok = uUserPrefs::WriteTest(file);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldSignal);
        QVERIFY(!ok);
        QVERIFY(!bWriteTestOk);
        uUserPrefs::LoadFromFile(file);
        QCOMPARE(UserPrefs.ComMidiInDevName, QStringLiteral("Oxygen 25"));
        QVERIFY(Cards.LogoStretch);
        QRect frame;
        QVERIFY(!uUserPrefs::PositionLoadFromFile(file, &frame));
        uUserPrefs::PositionSaveToFile(file, QRect(1, 2, 3, 4));
        UserPrefs.ComMidiInDevName = QStringLiteral("other");
        // In the disk-full row the limit is already lifted and the file is writable again, so the
        // unchanged text shows that saving obeys the failed write test rather than merely failing
        // itself.
        uUserPrefs::SaveToFile(file);
        QCOMPARE(readAll(file), text);
        QVERIFY(shown.isEmpty());   // Debug Enabled=1, and still no message
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }

    // Saving the three groups at close reads the file once.
    void saveReadsOnce()
    {
        writeAll(file, "[Test]\r\nWriteTest=1\r\n");
        QVERIFY(uUserPrefs::WriteTest(file));
        // Non-blocking, so that read() returns -1 once the queue is empty and ends the loop below
        // instead of waiting. The watch starts after the write test, whose own opens must not
        // count.
        const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watcher >= 0);
        // The folder is watched, not the file: a watch on the file would stay with the old inode
        // if a save replaced the file by renaming.
        QVERIFY(inotify_add_watch(watcher, QFile::encodeName(dir.path()).constData(), IN_OPEN) >= 0);
        uUserPrefs::SaveToFile(file);
        int opens = 0;
        // Event headers are read in place from this buffer, so it needs their alignment.
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(watcher, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                // An event on the folder itself carries no name and has len 0. Names are padded
                // with zero bytes, and QByteArray stops at the first.
                if (ev->len && QByteArray(ev->name) == "spotdeck.ini")
                    ++opens;
                // Records vary in length: a fixed header followed by len bytes of padded name.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        close(watcher);
        QCOMPARE(opens, 1);
        // readAll() opens the file too, so this check has to come after the events are counted.
        QVERIFY(readAll(file).contains("[Debug]\r\nEnabled=0\r\nShowExceptions=0\r\n"));
    }

    // Booleans read as integers, names in any letter case, other lines kept.
    void valuesAndCase_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("insertDT");   // default true
        QTest::addColumn<bool>("askForSave"); // default false
        QTest::newRow("2 is true") << QByteArray("2") << true << true;
        QTest::newRow("abc is the default") << QByteArray("abc") << true << false;
        QTest::newRow("0x0 is false") << QByteArray("0x0") << false << false;
        QTest::newRow("$0 is false") << QByteArray("$0") << false << false;
        QTest::newRow("empty is the default") << QByteArray("") << true << false;
        QTest::newRow("yes is the default") << QByteArray("yes") << true << false;
    }
    // Each value goes to two keys with opposite defaults, which tells a parsed value from a
    // fallback: "2" gives true and true, "0x0" false and false, while "abc" gives true and false,
    // the two defaults.
    void valuesAndCase()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, insertDT);
        QFETCH(bool, askForSave);
        writeAll(file, "; réglages\r\n[apploG]\r\ninsertdt=" + value + "\r\nASKFORSAVE=" + value +
                           "\r\n[Extra]\r\nKeep=me\r\n");
        uUserPrefs::LoadFromFile(file);
        QCOMPARE(AppLog.InsertDT, insertDT);
        QCOMPARE(AppLog.AskForSave, askForSave);
    }

    // The new value replaces the old one in place, under the section and key spelling found in the
    // file. Sections added by the write test and the save follow after these lines, hence the
    // check of the start only.
    void foreignLinesSurviveSave()
    {
        writeAll(file, "; comment\r\n[Extra]\r\nKeep=me\r\n[com]\r\ncommidiindevname=Old\r\n");
        QVERIFY(uUserPrefs::WriteTest(file));
        uUserPrefs::LoadFromFile(file);
        QCOMPARE(UserPrefs.ComMidiInDevName, QStringLiteral("Old"));
        UserPrefs.ComMidiInDevName = QStringLiteral("New");
        uUserPrefs::SaveToFile(file);
        const QByteArray after = readAll(file);
        QVERIFY(after.startsWith("; comment\r\n[Extra]\r\nKeep=me\r\n[com]\r\ncommidiindevname=New\r\n"));
    }

    // The section "Niveaux": read with its defaults (2000, 0, 1000, -230),
    // lengths brought within 10 ms .. 60 s; written alone by its dialog's
    // save, never by the save at close.
    void levelsSection_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<int>>("values");   // FadeOutMs, CutInFade, CutInFadeMs, LoudnessTarget
        QTest::newRow("no section") << QByteArray("[Com]\r\nComMidiInDevName=x\r\n") << QList<int>{2000, 0, 1000, -230};
        QTest::newRow("set") << QByteArray("[niveaux]\r\nfadeoutms=3500\r\nCutInFade=1\r\nCutInFadeMs=250\r\n"
                                           "LoudnessTarget=-180\r\n")
                             << QList<int>{3500, 1, 250, -180};
        // 0 is raised to 10 and 999999 lowered to 60000; the two keys left out take their
        // defaults, 0 and -230.
        QTest::newRow("out of range") << QByteArray("[Niveaux]\r\nFadeOutMs=0\r\nCutInFadeMs=999999\r\n")
                                      << QList<int>{10, 0, 60000, -230};
    }
    void levelsSection()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<int>, values);
        writeAll(file, text);
        QVERIFY(uUserPrefs::WriteTest(file));
        uUserPrefs::LoadFromFile(file);
        QCOMPARE((QList<int>{UserPrefs.FadeOutMs, int(UserPrefs.CutInFade), UserPrefs.CutInFadeMs,
                             UserPrefs.LoudnessTarget}),
                 values);
        const QByteArray before = readAll(file);
        uUserPrefs::SaveToFile(file);
        // Only key names are compared. In the row without the section both lists are empty, so the
        // save at close must not create it.
        QCOMPARE(IniFile(file).KeyNames(QStringLiteral("Niveaux")), IniFile::FromBytes(before).KeyNames(QStringLiteral("Niveaux")));
        UserPrefs.FadeOutMs = 1500;
        UserPrefs.CutInFade = true;
        UserPrefs.CutInFadeMs = 800;
        UserPrefs.LoudnessTarget = -160;
        uUserPrefs::LevelsSaveToFile(file);
        // Back to the defaults, so that the values compared next can only have come from the file;
        // all four saved ones differ from the defaults.
        UserPrefs = TUserPrefs();
        uUserPrefs::LoadFromFile(file);
        QCOMPARE((QList<int>{UserPrefs.FadeOutMs, int(UserPrefs.CutInFade), UserPrefs.CutInFadeMs,
                             UserPrefs.LoudnessTarget}),
                 (QList<int>{1500, 1, 800, -160}));
        // Saving the levels must leave the other sections alone: "x" stays in the first row, and
        // the rows without [Com] read as empty on both sides.
        QCOMPARE(IniFile(file).ReadString(QStringLiteral("Com"), QStringLiteral("ComMidiInDevName"), QString()),
                 IniFile::FromBytes(before).ReadString(QStringLiteral("Com"), QStringLiteral("ComMidiInDevName"), QString()));
    }

    // A position off every screen is applied as stored.
    void positionOffScreen()
    {
        // Numbers may be hexadecimal with either prefix: $7FFF is 32767 and 0x100 is 256.
        writeAll(file, "[Position]\r\nLeft=-5000\r\nTop=$7FFF\r\nWidth=0x100\r\nHeight=300\r\n");
        QVERIFY(uUserPrefs::WriteTest(file));
        QRect frame;
        QVERIFY(uUserPrefs::PositionLoadFromFile(file, &frame));
        QCOMPARE(frame, QRect(-5000, 0x7FFF, 256, 300));
    }

    // Values that would overflow a rectangle are brought within range.
    void positionHuge()
    {
        // QRect keeps its edges as int and the right one is left + width - 1, which would overflow
        // with both at 2147483647. The height of 100000 is within the limit and passes unchanged.
        writeAll(file, "[Position]\r\nLeft=2147483647\r\nTop=-2147483648\r\nWidth=2147483647\r\nHeight=100000\r\n");
        QVERIFY(uUserPrefs::WriteTest(file));
        QRect frame;
        QVERIFY(uUserPrefs::PositionLoadFromFile(file, &frame));
        QCOMPARE(frame, QRect(uUserPrefs::kMaxFrameCoord, -uUserPrefs::kMaxFrameCoord, uUserPrefs::kMaxFrameCoord, 100000));
        // The limit must also leave room for the sum: a wrapped right edge would be negative and
        // lie below the left one.
        QVERIFY(frame.right() > frame.left());
    }
};

QTEST_GUILESS_MAIN(TestUserPrefs)
#include "test_userprefs.moc"
