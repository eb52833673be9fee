// A main machine and its backup, as two programs on this machine: the
// backup is the real window of this test, on the tests' private JACK server,
// its sound captured; the main is the real program started beside it, with
// a JACK server of its own. The backup started alone takes the air, keeps it
// when the main comes, and follows the main once handed back: muted, it
// plays what the main plays and refuses its own triggers. The main killed
// with SIGKILL in the middle of a 10 s sound: the backup's output carries
// that sound on from where it had come to, by itself, and the wall says so.
// The backup's log names the play it aired, as "secours", and none of the
// plays it followed in silence.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "BackupPair.h"
#include "CsvRead.h"
#include "JackCapture.h"
#include "OscTestClient.h"

#include "app/frmMain.h"
#include "app/uRemote.h"
#include "player/uAirLog.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/MediaPlayer.h"
#include "platform/audio/SoundStarter.h"

#include <QAction>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace audiotest;
using namespace backuppair;

class TestBackup : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    std::unique_ptr<JackCapture> cap;
    std::unique_ptr<Main> mainProgram;
    int mainPort = 0, backupPort = 0;
    std::vector<float> longSound;   // the long card's sound as the output plays it (stereo)

    QString sub(const QString& name) const { return dir->filePath(name); }
    bool playing() const { return w->Controls().ActCardStop->isEnabled(); }
    std::uint64_t starts() const
    {
        const SoundStarter::Figures f = SoundStarter::instance().figures();
        return f.started + f.opened + f.failedOpens;
    }
    // The backup's window plays the card at that place (1 = first) and has
    // played at least ms of it.
    bool backupPlays(int place, int ms)
    {
        MediaPlayer* view = w->Player()->MediaPlayer1;
        return QTest::qWaitFor([&] {
            return playing() && w->Controls().lstCards->PlayingIndex() == place - 1 && view->Mode() == mpPlaying &&
                   view->Position() >= ms;
        }, 30000);
    }
    bool fireOnMain(int place) { return FireOnMain(*w, mainPort, place); }
    // The records of the backup's log, in order (each file whole).
    QList<QStringList> records(QString* problem = nullptr)
    {
        QList<QStringList> rows;
        const QString folder = w->Journal()->Folder();
        for (const QString& f : QDir(folder).entryList({QStringLiteral("*.csv")}, QDir::Files, QDir::Name)) {
            const csvtest::Table t = csvtest::Read(ReadFileBytes(folder + QLatin1Char('/') + f));
            if ((!t.ok || !t.endsWhole || t.rows.isEmpty()) && problem)
                *problem += f + QStringLiteral(": ") + t.problem + QLatin1Char(' ');
            rows += t.rows.mid(1);
        }
        return rows;
    }
private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        mainPort = OscTestClient::freePort();
        do
            backupPort = OscTestClient::freePort();
        while (backupPort == mainPort);
        QVERIFY(Prepare(dir->path(), mainPort, backupPort, &longSound));
        mainProgram = std::make_unique<Main>(dir->path());

        // the backup, alone: it takes the air
        w = StartMainWindow(sub(QStringLiteral("backup")));
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->Controls().lstCards->Count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        cap = std::make_unique<JackCapture>(40.0);
        QVERIFY(cap->isOpen());
        QCOMPARE(cap->connectFrom("Spotdeck"), 2);
        QVERIFY(w->Remote()->Listening());
        QVERIFY(QTest::qWaitFor([&] { return w->Remote()->PeerText().contains(QStringLiteral("ne répond plus")); }, 10000));
        QVERIFY(!AudioOutput::instance().Muted());
        QVERIFY(!w->Remote()->RefusesTriggers());
        QVERIFY(!w->Controls().ActBackupHandBack->isEnabled());
        QVERIFY(w->Controls().lstCards->Alert().contains(QStringLiteral("Secours à l'antenne")));
    }
    void cleanupTestCase()
    {
        mainProgram.reset();   // killed, and its server stopped
        if (w) {
            Cards.Modified = false;
            CloseMainWindow(w);
        }
        cap.reset();
    }

    // The main comes: the backup keeps the air until handed back, then
    // follows, muted, and refuses its own triggers (said on the wall).
    void handedBackFollows()
    {
        QVERIFY(mainProgram->Start());
        QVERIFY(QTest::qWaitFor([&] { return w->Remote()->CanHandBack(); }, 60000));
        QVERIFY(w->Controls().ActBackupHandBack->isEnabled());
        QVERIFY(w->Remote()->PeerText().contains(QStringLiteral("répond de nouveau")));
        QVERIFY(!AudioOutput::instance().Muted());
        // the same set on both (the main's own is known once it loaded it)
        QVERIFY(QTest::qWaitFor([&] { return !w->Remote()->PeerText().contains(QStringLiteral("différents")); }, 10000));

        RunCommand(w->Controls().ActBackupHandBack);
        QVERIFY(AudioOutput::instance().Muted());
        QVERIFY(w->Remote()->RefusesTriggers());
        QVERIFY(!w->Controls().ActBackupHandBack->isEnabled());
        QVERIFY(w->Remote()->PeerText().contains(QStringLiteral("Secours en attente")));

        // its own trigger: refused and said, nothing asked of the engine
        const std::uint64_t before = starts();
        QVERIFY(SettlePlays());
        w->Card_Play(w->Controls().lstCards->Item(0), PlaySource::Key);
        QVERIFY(w->Remote()->PeerText().contains(QStringLiteral("déclenchement refusé")));
        QVERIFY(w->Controls().lstCards->Alert().contains(QStringLiteral("déclenchement refusé")));
        QVERIFY(SettlePlays());
        QCOMPARE(starts(), before);
        QVERIFY(!playing());
    }

    // What the main plays the backup plays too, in silence; the main killed
    // in the middle of the long sound, the backup's output carries it on
    // from where it had come to; its log names that play alone.
    void mainKilledBackupGoesOn()
    {
        QVERIFY(mainProgram->Running());
        // A process stalled for the heartbeats' 100 ms (a loaded machine)
        // makes the backup take the air while the main lives, as it must;
        // then it is handed back and the following is done once more. The
        // records of what it aired meanwhile are left out of the check.
        qsizetype recordsBefore = 0;
        for (int attempt = 1;; ++attempt) {
            const std::uint64_t takeoversBefore = w->Remote()->Server().Peer().takeovers;
            const auto tookAir = [&] { return w->Remote()->Server().Peer().takeovers != takeoversBefore; };
            cap->start();
            // the short card, followed to its end in silence; the long one:
            // followed, silent, for a second and a half
            const bool followed = fireOnMain(1) && QTest::qWaitFor([&] { return !playing(); }, 20000) &&
                                  fireOnMain(2) && backupPlays(2, 1500) && AudioOutput::instance().Muted();
            if (followed && !tookAir())
                break;
            QVERIFY2(tookAir() && attempt < 3, "the backup did not follow its main in silence");
            qInfo("the backup took the air while its main lived (heartbeats held back 100 ms): handed back, once more");
            cap->stop();
            w->Player()->Audio_FileStop(true);
            QTRY_VERIFY_WITH_TIMEOUT(!playing(), 10000);
            QVERIFY(QTest::qWaitFor([&] { return w->Remote()->CanHandBack(); }, 30000));
            RunCommand(w->Controls().ActBackupHandBack);
            QVERIFY(AudioOutput::instance().Muted());
            QVERIFY(w->Journal()->WaitIdle(30000));
            recordsBefore = records().size();
        }
        const std::size_t killedAt = cap->frames();
        QVERIFY(mainProgram->Kill());

        // the backup takes the air by itself and says so
        QVERIFY(QTest::qWaitFor([&] { return !AudioOutput::instance().Muted(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return w->Remote()->PeerText().contains(QStringLiteral("ne répond plus")); }, 10000));
        QVERIFY(!w->Remote()->RefusesTriggers());
        const std::size_t openedAt = cap->frames();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() > openedAt + kRate / 2; }, 20000));
        const std::vector<float> rec = cap->stop();
        QVERIFY(playing());

        // silent while it followed; then the long sound, from where it was
        std::size_t first = 0;
        while (first < rec.size() && rec[first] == 0.0f)
            ++first;
        QVERIFY2(first / 2 >= killedAt, qPrintable(QStringLiteral("sound at frame %1, the main was killed at %2")
                                                       .arg(first / 2)
                                                       .arg(killedAt)));
        QVERIFY(first < rec.size());
        const std::size_t from = first / 2 + std::size_t(AudioOutput::instance().fadeFrames()) + 2;
        constexpr std::size_t kMatch = 1024;
        QVERIFY(rec.size() / 2 >= from + kMatch);
        const long found = FindInLong(rec, from, longSound);
        QVERIFY2(found >= 0, "the backup's sound after the takeover is not the long card's");
        qInfo("takeover: sound %.1f ms of capture after the kill (at %.1f ms of the sound)",
              double(first / 2 - killedAt) * 1000.0 / kRate, double(found) * 1000.0 / kRate);
        // the sound goes on from well into it, not from its start
        QVERIFY2(found >= kRate, qPrintable(QString::number(found)));
        if (cap->xruns() == 0 && cap->skippedCycles() == 0)
            QVERIFY(std::equal(rec.begin() + long(2 * from), rec.begin() + long(2 * (from + kMatch)),
                               longSound.begin() + 2 * found));
        else
            qInfo("%d xruns, %d skipped cycles: the recording is not whole after the first frames", cap->xruns(),
                  cap->skippedCycles());

        // stopped on the backup: its log holds that play alone, as the
        // backup's
        w->Player()->Audio_FileStop(true);
        QTRY_VERIFY(!playing());
        QVERIFY(w->Journal()->WaitIdle(30000));
        QVERIFY(QTest::qWaitFor([&] { return records().size() > recordsBefore; }, 10000));
        QString problem;
        const QList<QStringList> rows = records(&problem).mid(recordsBefore);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].size(), 7);
        QCOMPARE(rows[0][2], QStringLiteral("Long"));
        QCOMPARE(rows[0][4], QStringLiteral("secours"));
        QCOMPARE(rows[0][6], QStringLiteral("arrêt"));
    }
};

SPOTDECK_TEST_MAIN(TestBackup)
#include "test_backup.moc"
