// The log of what aired, from the real window playing through the private
// JACK server: cards fired by a click, a function key and a MIDI note sent
// through JACK, each logged once its play is over with what fired it, how
// long it played and how it ended; the editor's test listening and the
// pre-listen on the cue ports (editor and pop-up) left out; the
// Fichier menu opening the log's folder; a read-only log folder said once
// while the cards play on.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "CsvRead.h"
#include "JackCapture.h"
#include "JackMidiSource.h"
#include "ResendOnXruns.h"
#include "SlowShare.h"

#include "app/frmMain.h"
#include "dialogs/DialogControls.h"
#include "dialogs/frmCard.h"
#include "prefs/uUserPrefs.h"
#include "app/uAppCore.h"
#include "inputs/uComm.h"
#include "platform/ui/CardListView.h"
#include "player/uAirLog.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

using namespace audiotest;

namespace {

const QStringList kHeader = {QStringLiteral("date et heure locales"), QStringLiteral("date et heure UTC"),
                             QStringLiteral("cartouche"),             QStringLiteral("fichier son"),
                             QStringLiteral("déclenchement"),         QStringLiteral("durée jouée (s)"),
                             QStringLiteral("fin")};

// What a record must hold: its card and file, trigger and end, and the
// range its duration must fall in (ms).
struct Expected {
    QString card, file, trigger, end;
    qint64 minMs = 0, maxMs = 0;
};

// A period of the private server and the rounding of the duration.
constexpr qint64 kSlackMs = 30;

} // namespace

class TestAirLogPlay : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<JackMidiSource> keys;
    std::unique_ptr<TfmMain> w;
    QString shortTone, longTone, missing;
    QList<Expected> expected;   // the records so far, in the order their plays ended
    QDateTime testStart;
    int shown = 0;   // records whose durations were printed

    CardViewCard* addCard(const QString& name, const QString& sound, const QString& shortcut = QString(),
                          int note = -1)
    {
        CardViewCard* c = w->Controls().lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, true);
        c->SetAsBoolean(ctiTrigEventKeyboard, !shortcut.isEmpty());
        c->SetAsString(ctiTrigEventKeyboardShortcut, shortcut);
        c->SetAsBoolean(ctiTrigEventMidiIn, note >= 0);
        c->SetAsInteger(ctiTrigEventMidiChannel, 1);
        c->SetAsInteger(ctiTrigEventMidiNote, std::max(note, 0));
        return c;
    }
    void click(int index)
    {
        CardListView* wall = w->Controls().lstCards;
        QTest::mouseClick(wall->viewport(), Qt::LeftButton, {}, wall->VisualCardRect(index).center());
    }
    bool waitIdle(int ms = 20000)
    {
        return QTest::qWaitFor([&] { return SettlePlays(100) && !w->Controls().ActCardStop->isEnabled(); }, ms);
    }
    // Waits until the card at that place plays and has played at least ms
    // (the view keeps the position of a sound that ended); its position then.
    // `since`, if given, is started just before the position is read: the
    // time it measures from then on covers all the card played after it.
    qint64 playedAtLeast(int index, qint64 ms, QElapsedTimer* since = nullptr)
    {
        MediaPlayer* view = w->Player()->MediaPlayer1;
        if (!QTest::qWaitFor([&] {
                return w->Controls().lstCards->PlayingIndex() == index && view->Mode() == mpPlaying &&
                       view->Position() >= ms;
            }, 20000))
            return -1;
        if (since)
            since->start();
        return view->Position();
    }
    // Every record of the log folder's files, each file checked whole and
    // with its header.
    QList<QStringList> records(const QString& folder)
    {
        QList<QStringList> all;
        const QStringList files = QDir(folder).entryList({QStringLiteral("*.csv")}, QDir::Files, QDir::Name);
        for (const QString& f : files) {
            const csvtest::Table t = csvtest::Read(ReadFileBytes(folder + QLatin1Char('/') + f));
            if (!t.ok || !t.endsWhole || t.rows.isEmpty() || t.rows[0] != kHeader) {
                qWarning("%s: %s", qPrintable(f), qPrintable(t.problem));
                return {};
            }
            all += t.rows.mid(1);
        }
        return all;
    }
    QString journal() const { return dir->filePath(QStringLiteral("journal")); }
    // The log holds the records expected so far, and nothing else.
    void checkLog()
    {
        QVERIFY(w->Journal()->WaitIdle(30000));
        // the count is compared below, with the records shown when it is wrong
        (void)QTest::qWaitFor([&] { return w->Journal()->Written() >= quint64(expected.size()); }, 10000);
        const QList<QStringList> rows = records(journal());
        if (rows.size() != expected.size())
            for (const QStringList& r : rows)
                qInfo("logged: %s", qPrintable(r.join(QLatin1Char('|')).replace(QLatin1Char('\n'), QLatin1Char('/'))));
        QCOMPARE(w->Journal()->Written(), quint64(expected.size()));
        QCOMPARE(rows.size(), expected.size());
        const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
        for (int i = 0; i < rows.size(); ++i) {
            const QStringList& r = rows[i];
            const Expected& e = expected[i];
            QCOMPARE(r.size(), kHeader.size());
            QCOMPARE(r[2], e.card);
            QCOMPARE(r[3], e.file);
            QCOMPARE(r[4], e.trigger);
            QCOMPARE(r[6], e.end);
            const qint64 ms = qRound64(r[5].toDouble() * 1000);
            if (i >= shown)
                qInfo("%s %s: %lld ms (%lld to %lld)", qPrintable(e.trigger), qPrintable(e.end), ms, e.minMs, e.maxMs);
            QVERIFY2(ms >= e.minMs && ms <= e.maxMs, qPrintable(r.join(QLatin1Char('|'))));
            // when it started, in local time and in UTC, within the test
            const QDateTime local = QDateTime::fromString(r[0], format);
            QDateTime utc = QDateTime::fromString(r[1], format);
            utc.setTimeSpec(Qt::UTC);
            QVERIFY2(local.isValid() && utc.isValid(), qPrintable(r.join(QLatin1Char('|'))));
            QCOMPARE(local, utc.toLocalTime());
            QVERIFY(utc.addSecs(1) >= testStart && utc <= QDateTime::currentDateTimeUtc());
        }
        shown = int(rows.size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        testStart = QDateTime::currentDateTimeUtc();
        dir = std::make_unique<QTemporaryDir>();
        shortTone = dir->filePath(QStringLiteral("court, \"un\".wav"));
        longTone = dir->filePath(QStringLiteral("long.wav"));
        missing = dir->filePath(QStringLiteral("absent.wav"));
        QVERIFY(writeSound(shortTone, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 24000, sine(1000, 48000, {0.5})));
        QVERIFY(writeSound(longTone, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 * 10, sine(2000, 48000, {0.25})));
        keys = std::make_unique<JackMidiSource>(QStringLiteral("airlogkeys"), QStringList{QStringLiteral("a")});
        MidiInPort().SetDelayMs(200);
        ComMidiIn_Create();
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        QVERIFY(w->Journal());
        QCOMPARE(w->Journal()->Folder(), journal());
        QTRY_VERIFY(MidiInPort().bMidiInOpen());
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), QStringLiteral("airlogkeys:a"));
    }
    void cleanupTestCase()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        ComMidiIn_Destroy();
        keys.reset();
    }
    void cleanup()
    {
        if (!w)
            return;
        w->Controls().lstCards->Clear();
        w->Card_DeselectAll();
    }

    // Plays by click, key and note: one record each once the play is over,
    // with its trigger, how long it played and how it ended (to its end,
    // cut by another card, stopped, its file missing).
    void playsAreLogged()
    {
        const QString oneName = QStringLiteral("Court, \"un\"\navec une ligne");
        addCard(oneName, shortTone);                                                 // 0
        addCard(QStringLiteral("Long"), longTone, QStringLiteral("F1"));            // 1
        addCard(QStringLiteral("Court deux"), shortTone, QStringLiteral("F2"));     // 2
        addCard(QStringLiteral("Note, longue"), longTone, QString(), 60);           // 3
        addCard(QStringLiteral("Absent"), missing);                                 // 4
        w->Cards_PublishSounds();
        CardListView* wall = w->Controls().lstCards;

        // a click, to the sound's end: 0.5 s
        click(0);
        QVERIFY(waitIdle());
        expected << Expected{oneName, shortTone, QStringLiteral("clic"), QStringLiteral("fin"), 500 - kSlackMs,
                             500 + kSlackMs};
        checkLog();

        // a key, cut by another key: as long as it played until the cut
        wall->setFocus();
        QTest::keyClick(wall, Qt::Key_F1);
        QElapsedTimer sinceKey;
        const qint64 before = playedAtLeast(1, 300, &sinceKey);
        QVERIFY(before > 0);
        qint64 untilStart = -1;
        const QMetaObject::Connection started = connect(w->Player(), &TPlayer::PlayStarted, this,
            [&](quint64, const QString&) { untilStart = sinceKey.elapsed(); });
        QTest::keyClick(wall, Qt::Key_F2);
        QVERIFY(QTest::qWaitFor([&] { return untilStart >= 0; }, 20000));
        disconnect(started);
        QVERIFY(waitIdle());
        expected << Expected{QStringLiteral("Long"), longTone, QStringLiteral("touche"), QStringLiteral("coupure"),
                             before - kSlackMs, before + untilStart + kSlackMs};
        expected << Expected{QStringLiteral("Court deux"), shortTone, QStringLiteral("touche"), QStringLiteral("fin"),
                             500 - kSlackMs, 500 + kSlackMs};
        checkLog();

        // a note through JACK MIDI, then Stop; a note written in a cycle
        // the program missed (an xrun, on a loaded machine) never reaches
        // it: sent again then, and only then
        QVERIFY(keys->WaitConnected(0, 10000));
        const auto noteCame = [&] {
            return wall->PlayingIndex() == 3 && w->Player()->MediaPlayer1->Mode() == mpPlaying;
        };
        // (the rest of the wait is playedAtLeast's)
        QVERIFY(SendUntilArrived(*keys, [&] { return keys->Send({0x90, 60, 100}); }, noteCame, 0, "the note") >= 0);
        QElapsedTimer sinceStop;
        const qint64 noteBefore = playedAtLeast(3, 300, &sinceStop);
        QVERIFY(noteBefore > 0);
        RunCommand(w->Controls().ActCardStop);
        QVERIFY(SettlePlays());
        const qint64 untilSettled = sinceStop.elapsed();
        QVERIFY(waitIdle());
        expected << Expected{QStringLiteral("Note, longue"), longTone, QStringLiteral("MIDI"), QStringLiteral("arrêt"),
                             noteBefore - kSlackMs, noteBefore + untilSettled + kSlackMs};
        checkLog();

        // a key, then a fade-out (Arrêter en fondu) to silence
        const int fadeKept = UserPrefs.FadeOutMs;
        auto fadeBack = qScopeGuard([fadeKept] { UserPrefs.FadeOutMs = fadeKept; });
        UserPrefs.FadeOutMs = 300;
        wall->setFocus();
        QTest::keyClick(wall, Qt::Key_F1);
        QElapsedTimer sinceFade;
        const qint64 fadeBefore = playedAtLeast(1, 300, &sinceFade);
        QVERIFY(fadeBefore > 0);
        RunCommand(w->Controls().ActCardFadeOut);
        QVERIFY(QTest::qWaitFor([&] { return SettlePlays(100) && !w->Controls().ActCardStop->isEnabled(); }, 20000));
        const qint64 untilFaded = sinceFade.elapsed();
        QVERIFY(waitIdle());
        expected << Expected{QStringLiteral("Long"), longTone, QStringLiteral("touche"), QStringLiteral("fondu"),
                             fadeBefore + 300 - kSlackMs, fadeBefore + untilFaded + kSlackMs};
        checkLog();

        // a card whose file is missing: nothing played
        click(4);
        QVERIFY(SettlePlays());
        QVERIFY(waitIdle());
        expected << Expected{QStringLiteral("Absent"), missing, QStringLiteral("clic"), QStringLiteral("échec"), 0, 0};
        checkLog();
    }

    // The editor's test listening is never logged, alone or cutting a card
    // on air (which is logged as cut).
    void testListeningLeftOut()
    {
        addCard(QStringLiteral("Long"), longTone, QStringLiteral("F1"));
        w->Cards_PublishSounds();
        const qint64 writtenBefore = qint64(w->Journal()->Written());
        QVERIFY(w->Player()->Audio_FilePlay(shortTone, 0, PlaySource::Test));
        QTRY_VERIFY_WITH_TIMEOUT(w->Controls().ActCardStop->isEnabled(), 20000);
        QVERIFY(waitIdle());
        QVERIFY(w->Journal()->WaitIdle(30000));
        QCOMPARE(qint64(w->Journal()->Written()), writtenBefore);

        CardListView* wall = w->Controls().lstCards;
        wall->setFocus();
        QTest::keyClick(wall, Qt::Key_F1);
        QElapsedTimer sinceTest;
        const qint64 before = playedAtLeast(0, 300, &sinceTest);
        QVERIFY(before > 0);
        QVERIFY(w->Player()->Audio_FilePlay(shortTone, 0, PlaySource::Test));
        QVERIFY(SettlePlays());
        const qint64 untilSettled = sinceTest.elapsed();
        QVERIFY(waitIdle());
        expected << Expected{QStringLiteral("Long"), longTone, QStringLiteral("touche"), QStringLiteral("coupure"),
                             before - kSlackMs, before + untilSettled + kSlackMs};
        checkLog();
    }

    // Pre-listen never goes in the log, from the editor's test or the
    // pop-up's "Pré-écouter", and it leaves the card on air, logged as
    // stopped by Stop, not as cut.
    void prelistenLeftOut()
    {
        addCard(QStringLiteral("Long"), longTone, QStringLiteral("F1"));
        addCard(QStringLiteral("Court"), shortTone);
        w->Cards_PublishSounds();
        QVERIFY(w->Player()->Audio_CueAvailable());
        QVERIFY(w->Journal()->WaitIdle(30000));
        const qint64 writtenBefore = qint64(w->Journal()->Written());
        CardListView* wall = w->Controls().lstCards;
        wall->setFocus();
        QTest::keyClick(wall, Qt::Key_F1);
        const qint64 before = playedAtLeast(0, 300);
        QVERIFY(before > 0);
        // the pop-up's entry on the short card, then the editor's test, each
        // to its end while the card plays on
        w->Card_Select(wall->Item(1));
        w->puCards_Update();
        w->Controls().puMnuCardCue->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w->Player()->CuePlaying(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Player()->CuePlaying(), 20000);
        {
            TfmCard ed(w.get(), w->Player());
            ed.Card_NewParams();
            ed.edAudioFileName->setText(shortTone);
            QTest::mouseClick(ed.btnTestPlayFile, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(w->Player()->CuePlaying(), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!w->Player()->CuePlaying(), 20000);
        }
        QVERIFY(SettlePlays());
        QCOMPARE(wall->PlayingIndex(), 0);
        QVERIFY(w->Journal()->WaitIdle(30000));
        QCOMPARE(qint64(w->Journal()->Written()), writtenBefore);
        QElapsedTimer sinceStop;
        sinceStop.start();
        const qint64 atStop = w->Player()->MediaPlayer1->Position();
        RunCommand(w->Controls().ActCardStop);
        QVERIFY(SettlePlays());
        const qint64 untilSettled = sinceStop.elapsed();
        QVERIFY(waitIdle());
        expected << Expected{QStringLiteral("Long"), longTone, QStringLiteral("touche"), QStringLiteral("arrêt"),
                             atStop - kSlackMs, atStop + untilSettled + kSlackMs};
        checkLog();
    }

    // "Fichier" > "Ouvrir le dossier du journal" hands the log's folder to
    // the desktop's opener.
    void menuOpensLogFolder()
    {
        QAction* entry = w->Controls().ActAirLogFolder;
        QVERIFY(entry);
        QCOMPARE(entry->text(), QStringLiteral("Ouvrir &le dossier du journal"));
        QCOMPARE(QString(entry->text()).remove(QLatin1Char('&')), QStringLiteral("Ouvrir le dossier du journal"));
        QVERIFY(w->Controls().mnuFile->actions().contains(entry));
        QTemporaryDir bin;
        const QString xdgOpen = bin.filePath(QStringLiteral("xdg-open"));
        WriteFileBytes(xdgOpen, "#!/bin/sh\necho \"$1\" > \"$0.seen\"\nexit 0\n");
        QVERIFY(QFile::setPermissions(xdgOpen, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        RunCommand(entry);
        qputenv("PATH", path);
        QTRY_COMPARE(ReadFileBytes(xdgOpen + QStringLiteral(".seen")), QFile::encodeName(journal()) + "\n");
        QVERIFY(QFileInfo(journal()).isDir());
        QTRY_COMPARE(w->findChildren<QProcess*>().size(), 0);
        QCOMPARE(w->Controls().lstCards->Alert(), QString());
    }

    // A log folder that cannot be written (a read-only mount): said once
    // across the wall, while every card plays as ever (heard on the
    // capture).
    void readOnlyFolderSaidOnce()
    {
        Cards.Modified = false;
        QVERIFY(CloseMainWindow(w));
        QTemporaryDir other;
        const QString folder = other.filePath(QStringLiteral("journal"));
        std::unique_ptr<slowshare::Share> share;
        if (slowshare::Unavailable().isEmpty()) {
            share = std::make_unique<slowshare::Share>(other.filePath(QStringLiteral("share")),
                                                       QStringList{QStringLiteral("-o"), QStringLiteral("ro")});
            QVERIFY(share->mounted());
            QVERIFY(QFile::link(share->Mount(), folder));
        } else if (::geteuid() != 0) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            QSKIP("no FUSE, and the folder's rights do not hold for root");
        }
        w = StartMainWindow(other.path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        QCOMPARE(w->Journal()->Folder(), folder);
        QSignalSpy failed(w->Journal(), &AirLogWriter::Failed);
        addCard(QStringLiteral("Court"), shortTone);
        w->Cards_PublishSounds();
        JackCapture cap;
        QVERIFY(cap.isOpen());
        QCOMPARE(cap.connectFrom("Spotdeck"), 2);
        const QString said =
            QStringLiteral("Journal de diffusion non écrit dans « %1 » : dossier en lecture seule").arg(folder);
        for (int play = 1; play <= 2; ++play) {
            cap.start();
            QVERIFY(QTest::qWaitFor([&] { return cap.frames() > 0; }, 10000));
            click(0);
            QVERIFY(waitIdle());
            QTest::qWait(100);   // the last periods reach the capture
            const std::vector<float> x = channel(cap.stop(), 0);
            const Span s = soundSpan(x, 0.05f);
            qInfo("play %d: %ld frames heard, %d xruns", play, s.length(), cap.xruns() + cap.skippedCycles());
            // a whole sound, or one with periods lost to the server's xruns
            QVERIFY(s.length() > 0);
            if (cap.xruns() + cap.skippedCycles() == 0)
                QVERIFY2(std::abs(s.length() - 24000) <= 256, qPrintable(QString::number(s.length())));
            QVERIFY(w->Journal()->WaitIdle(30000));
            QTRY_COMPARE(w->Controls().lstCards->Alert(), said);
        }
        QCOMPARE(w->Journal()->Dropped(), 2u);
        QCOMPARE(w->Journal()->Written(), 0u);
        QCOMPARE(failed.size(), 1);
        QVERIFY(!w->findChild<QMessageBox*>());
        Cards.Modified = false;
        QVERIFY(CloseMainWindow(w));
        share.reset();
    }
};

SPOTDECK_TEST_MAIN(TestAirLogPlay)
#include "test_airlog_play.moc"
