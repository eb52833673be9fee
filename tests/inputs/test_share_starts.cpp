// Sound files on a share that is slow or hangs, through the private JACK
// server: a FUSE folder (tests/fuse/slowfs) mirrors a real one and makes
// every call wait while a flag file exists (a dead share) or take some
// milliseconds more (a slow share). What reaches Spotdeck's ports is
// captured.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"
#include "JackMidiSource.h"
#include "SlowShare.h"

#include "app/frmMain.h"
#include "cards/uCardSet.h"
#include "inputs/uComm.h"
#include "platform/audio/FileGate.h"
#include "platform/audio/SoundStarter.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace audiotest;
using slowshare::Share;

namespace {
constexpr int kRate = 48000;
} // namespace

class TestShareStarts : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<JackMidiSource> keys;
    std::unique_ptr<JackCapture> cap;
    std::unique_ptr<TfmMain> w;
    std::unique_ptr<Share> share;
    QString local, other, hung, slow;
    int velocity = 0;
    std::unique_ptr<QSignalSpy> cuts;   // sounds ended because the output died

    // The sound on show still plays, unless the output died under it
    // meanwhile (on a loaded machine the server may leave the program's
    // callback silent for a second, which ends the sound as a dead server
    // does): that is said, and the sound is not checked.
    bool playsOrOutputLost(int cutsBefore)
    {
        if (w->Player()->MediaPlayer1->Mode() == mpPlaying)
            return true;
        const QString wall = w->Controls().lstCards->Alert();
        if (cuts->count() > cutsBefore) {
            qInfo("the output died under the sound (%s): not checked further", qPrintable(wall));
            return true;
        }
        qWarning("not playing, and the output did not die; the wall says: %s", qPrintable(wall));
        return false;
    }

    static QString shownFor(int note, int vel)
    {
        const auto hex = [](int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); };
        return QStringLiteral("Réception note MIDI [%1-%2-%3]").arg(hex(0x90), hex(note)).arg(vel);
    }
    // Sends a note and waits until the window has handled it; the frame of
    // the recording it fell on (-1 when not recording or not sent).
    long note(int n)
    {
        // A note written in a cycle the program missed (an xrun, on a
        // loaded machine) never reaches it: sent again then, and only then.
        for (int attempt = 0; attempt < 4; ++attempt) {
            // the label shows a note until the lamp's timer (started by the
            // first note of a burst) ends: stopped here, the note starts it
            // again and shows for the timer's whole time, seen on a busy
            // machine too
            w->Controls().TimerMidiIn->stop();
            velocity = velocity % 126 + 1;
            const int xrunsBefore = cap->xruns();
            const uint64_t before = keys->Written();
            if (!keys->SendAt({0x90, uint8_t(n), uint8_t(velocity)}, 10) || !keys->WaitWritten(before + 1, 5000))
                return -1;
            const auto shown = [&] { return w->Controls().lblMidiInNote->text() == shownFor(n, velocity); };
            if (QTest::qWaitFor(shown, 3000) || (cap->xruns() == xrunsBefore && QTest::qWaitFor(shown, 17000)))
                return long(keys->LastWriteFrame()) - long(cap->startFrame());
            if (cap->xruns() == xrunsBefore)
                return -1;
            qInfo("note %d not seen, with %d xruns meanwhile: sent again", n, cap->xruns() - xrunsBefore);
        }
        return -1;
    }
    // Stops what plays, records from after its fade, and sends the note:
    // its frame in the recording, -1 when it was not handled.
    long noteAfterSilence(int n)
    {
        w->Player()->Audio_FileStop(true);
        cap->start();   // two periods for the fade of what played
        if (!QTest::qWaitFor([&] { return cap->frames() >= 2 * 256; }, 5000))
            return -1;
        recordFromNow();
        return note(n);
    }
    TCard card(const QString& name, const QString& file, int note, const QString& key = QString())
    {
        TCard t;
        t.CardName = name;
        t.AudioFileName = file;
        t.TrigEventMidiIn = true;
        t.TrigEventMidiInChannel = 1;
        t.TrigEventMidiInNote = note;
        t.TrigEventKeyboard = !key.isEmpty();
        t.TrigEventKeyboardShortcut = key;
        return t;
    }
    void setCards(const QList<TCard>& cards)
    {
        while (w->Controls().lstCards->Count() > 0)
            w->CardSet()->Card_Delete(w->Controls().lstCards->Item(0));
        for (const TCard& t : cards)
            w->CardSet()->Card_SetParams(w->CardSet()->Card_New(), t);
    }
    bool headsReady() { return SoundStarter::instance().WaitHeads(std::chrono::seconds(30)); }
    void recordFromNow()
    {
        cap->start();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 5000));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        if (const QString why = slowshare::Unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("local")));
        share = std::make_unique<Share>(dir->filePath(QStringLiteral("share")));
        QVERIFY2(share->mounted(), "the FUSE folder is mounted");
        local = dir->filePath(QStringLiteral("local/long.wav"));
        QVERIFY(writeSound(local, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 30, [](long, int) { return 0.1f; }));
        other = dir->filePath(QStringLiteral("local/other.wav"));
        QVERIFY(writeSound(other, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 30, [](long, int) { return 0.2f; }));
        QVERIFY(writeSound(share->Source() + QStringLiteral("/hung.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate,
                           1, kRate / 2, [](long, int) { return 0.3f; }));
        // every frame differs, never silent, longer than a head
        QVERIFY(writeSound(share->Source() + QStringLiteral("/slow.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate,
                           1, kRate / 2, [](long i, int) {
                               return float(0.3 + 0.2 * std::sin(double(i) * 0.013) + 0.05 * std::sin(double(i) * 0.41));
                           }));
        hung = share->Mount() + QStringLiteral("/hung.wav");
        slow = share->Mount() + QStringLiteral("/slow.wav");
        QVERIFY(QFileInfo(hung).isFile());

        keys = std::make_unique<JackMidiSource>(QStringLiteral("sharekeys"), QStringList{QStringLiteral("a")});
        MidiInPort().SetDelayMs(200);
        ComMidiIn_Create();
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        QCOMPARE(MediaPlayer::OutputRate(), kRate);
        cap = std::make_unique<JackCapture>(20.0);
        QVERIFY(cap->isOpen());
        QCOMPARE(cap->connectFrom("Spotdeck"), 2);
        QVERIFY(keys->WaitConnected(0, 10000));
        cuts = std::make_unique<QSignalSpy>(w->Player(), &TPlayer::PlayCut);
    }
    void cleanupTestCase()
    {
        if (share)
            share->Release();
        if (w) {
            w->Player()->Audio_FileStop(true);
            Cards.Modified = false;
            cap.reset();
            CloseMainWindow(w);
            ComMidiIn_Destroy();
        }
        keys.reset();
        share.reset();
    }

    // A share that hangs: its card, fired by note and by function key while
    // another card plays, plays nothing, cuts nothing and shows the
    // missing-file band; the window goes on (another card fires and plays,
    // Stop stops), and once the share answers again nothing plays late.
    void hungShareHoldsNothing()
    {
        const int cutsBefore = cuts->count();
        setCards({card(QStringLiteral("Local"), local, 90), card(QStringLiteral("Partage"), hung, 91, QStringLiteral("F8")),
                  card(QStringLiteral("Autre"), other, 92)});
        QVERIFY(headsReady());
        QCOMPARE(SoundStarter::instance().figures().unreachable, 0);
        w->Player()->Audio_FileStop(true);
        recordFromNow();
        QVERIFY(note(90) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(w->Player()->MediaPlayer1->Mode(), mpPlaying, 5000);
        QCOMPARE(w->Player()->MediaPlayer1->FileName(), local);

        share->Hang();
        auto release = qScopeGuard([this] { share->Release(); });
        SoundStarter::instance().SetRecheckInterval(std::chrono::milliseconds(200));
        auto restore = qScopeGuard([] { SoundStarter::instance().SetRecheckInterval(std::chrono::seconds(5)); });
        // the starter's look at the files finds the share silent
        QTRY_VERIFY_WITH_TIMEOUT(SoundStarter::instance().figures().unreachable >= 1, 30000);

        recordFromNow();
        QElapsedTimer t;
        t.start();
        const long noteAt = note(91);
        QVERIFY2(noteAt >= 0, "the window handled the note");
        qInfo("the hung card's note handled in %lld ms", t.restart());
        w->Controls().lstCards->setFocus();
        QTest::keyClick(w->Controls().lstCards, Qt::Key_F8);
        qInfo("its function key handled in %lld ms", t.elapsed());
        QVERIFY(SettlePlays(20000));   // the engine tried its file, and gave up
        QCOMPARE(w->Controls().lstCards->SelectedIndex(), 1);   // the key reached that card
        QVERIFY(w->Controls().lstCards->Item(1)->FileMissing());
        QCOMPARE(w->Player()->MediaPlayer1->FileName(), local);
        QVERIFY(playsOrOutputLost(cutsBefore));
        const std::size_t keyAt = cap->frames();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= keyAt + kRate / 5; }, 20000));
        // another card fires and plays meanwhile
        const long otherAt = note(92);
        QVERIFY(otherAt > noteAt);
        QTRY_COMPARE_WITH_TIMEOUT(w->Player()->MediaPlayer1->FileName(), other, 5000);
        QVERIFY(playsOrOutputLost(cutsBefore));
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= std::size_t(otherAt + kRate / 5); }, 20000));
        const std::vector<float> x = cap->stop();
        if (cap->xruns() > 0 || cap->skippedCycles() > 0) {
            qInfo("the server dropped periods: the recording is not checked");
        } else {
            // the first sound went on, unbroken, until the other card cut it
            for (long i = noteAt; i < otherAt; ++i)
                if (std::fabs(x[2 * std::size_t(i)] - 0.1f) > 1e-3f)
                    QFAIL(qPrintable(QStringLiteral("frame %1 after the hung card's note: %2").arg(i - noteAt).arg(x[2 * std::size_t(i)])));
            QCOMPARE(std::lround(x[2 * std::size_t(otherAt + kRate / 10)] * 10), 2L);
        }
        // Stop works
        w->Controls().ActCardStop->trigger();
        QCOMPARE(w->Player()->MediaPlayer1->Mode() == mpPlaying, false);
        QVERIFY(w->Controls().ActCardPlay->isEnabled());

        // the share answers again: the calls still out come back, the head
        // is decoded anew, and nothing starts late (recorded from two
        // periods after the Stop: its fade is over)
        cap->start();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= 2 * 256; }, 5000));
        recordFromNow();
        share->Release();
        QTRY_COMPARE_WITH_TIMEOUT(FileGate::instance().Holding(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(SoundStarter::instance().figures().unreachable, 0, 30000);
        QVERIFY(headsReady());
        const std::size_t releasedAt = cap->frames();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= releasedAt + kRate / 2; }, 20000));
        const std::vector<float> after = cap->stop();
        for (std::size_t i = 0; i < after.size() / 2; ++i)
            if (std::fabs(after[2 * i]) > 1e-4f)
                QFAIL(qPrintable(QStringLiteral("sound %1 frames after the share answered again: %2").arg(i).arg(after[2 * i])));
        QCOMPARE(w->Player()->MediaPlayer1->Mode() == mpPlaying, false);
        // and the card plays again
        QVERIFY(note(91) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(w->Player()->MediaPlayer1->FileName(), hung, 5000);
        w->Player()->Audio_FileStop(true);
    }

    // A share that hangs before the starter has looked at it: the card's
    // note starts its head, which is never taken back: the window takes the
    // play over while the file opens; the file does not answer in time, so
    // the play ends once its head has played, once and whole, and the card
    // shows the missing-file band.
    void hungAfterHeadPlaysHeadOnce()
    {
        setCards({card(QStringLiteral("Partage"), hung, 91)});
        QVERIFY(headsReady());
        SoundStarter::instance().SetRecheckInterval(std::chrono::hours(1));
        auto restore = qScopeGuard([] { SoundStarter::instance().SetRecheckInterval(std::chrono::seconds(5)); });
        CardViewCard* c = w->Controls().lstCards->Item(0);
        QVERIFY(!c->FileMissing());
        share->Hang();
        auto release = qScopeGuard([this] { share->Release(); });
        const long noteAt = noteAfterSilence(91);
        QVERIFY(noteAt >= 0);
        QVERIFY(SettlePlays(20000));
        QCOMPARE(w->Player()->MediaPlayer1->FileName(), hung);
        QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Mode() != mpPlaying, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(c->FileMissing(), 5000);
        QVERIFY(w->Controls().ActCardPlay->isEnabled());
        const std::size_t endAt = cap->frames();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= endAt + kRate / 2; }, 20000));
        const std::vector<float> x = cap->stop();
        if (cap->xruns() > 0 || cap->skippedCycles() > 0) {
            qInfo("the server dropped periods: the recording is not checked");
        } else {
            long heard = 0;
            for (std::size_t i = std::size_t(noteAt); i < x.size() / 2; ++i)
                if (std::fabs(x[2 * i]) > 1e-4f) {
                    QVERIFY2(std::fabs(x[2 * i] - 0.3f) < 1e-3f, "the head as it was decoded, never faded");
                    ++heard;
                }
            QCOMPARE(heard, long(SoundStarter::HeadFrames(kRate)));
        }
        share->Release();
        QTRY_COMPARE_WITH_TIMEOUT(FileGate::instance().Holding(), 0, 30000);
    }

    // A slow share (30 ms more for every call): a note plays its card's
    // sound once, from the note's frame: its head, then (after a silence
    // while the file opens, if the head ran out) the rest, never the start
    // of the sound again.
    // A set just loaded, whose sounds the set has not found yet (its look is
    // held by a share that hangs): keys fire cards whose names are still to
    // be found. The window never looks for them itself: a key is handled
    // while the share still hangs; the card of a local folder, fired while
    // the share's card is still being looked for, plays (the player finds
    // its file); the share's card fails without cutting it and carries the
    // missing-file band.
    void setJustLoadedOnHungShare()
    {
        const int cutsBefore = cuts->count();
        w->Player()->Audio_FileStop(true);
        share->Hang();
        // the share answers again after 20 s at the latest: a window that
        // waited for it ends then, too late for the key's check below
        std::atomic<bool> released{false}, done{false};
        std::thread releaser([&] {
            for (int i = 0; i < 200 && !done.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            released.store(true);
            share->Release();
        });
        auto join = qScopeGuard([&] {
            done.store(true);
            releaser.join();
        });
        // names as a set from another machine stores them: below its folder
        const QString set = dir->filePath(QStringLiteral("shared.dat"));
        WriteFileBytes(set, "[CardsCount]\r\nCount=2\r\n"
                            "[Card_001]\r\nName=Partage\r\nAudioFileName=share/mnt/hung.wav\r\n"
                            "CardTrigEventKeyboard=1\r\nCardTrigEventKeyboardShortcut=F8\r\n"
                            "[Card_002]\r\nName=Autre\r\nAudioFileName=local/other.wav\r\n"
                            "CardTrigEventKeyboard=1\r\nCardTrigEventKeyboardShortcut=F9\r\n");
        w->CardSet()->Cards_LoadFromFile(set);
        QCOMPARE(w->Controls().lstCards->Count(), 2);
        // the set's look is held by the first name: neither is known yet
        QCOMPARE(w->CardSet()->Card_SoundFileKnown(w->Controls().lstCards->Item(1)), QStringLiteral("local/other.wav"));

        // the share's card first: its search hangs, and holds nothing else
        recordFromNow();
        w->Controls().lstCards->setFocus();
        QElapsedTimer t;
        t.start();
        QTest::keyClick(w->Controls().lstCards, Qt::Key_F8);
        qInfo("the share's card's function key handled in %lld ms", t.elapsed());
        QVERIFY2(!released.load(), "the key was handled while the share still hung");
        QCOMPARE(w->Controls().lstCards->SelectedIndex(), 0);
        // once the engine took it (a later key in the same period would win
        // over it, and it would never be tried)
        QTRY_COMPARE_WITH_TIMEOUT(SoundStarter::instance().Opening(), 1, 10000);
        QTest::keyClick(w->Controls().lstCards, Qt::Key_F9);
        QTRY_COMPARE_WITH_TIMEOUT(w->Player()->MediaPlayer1->Mode(), mpPlaying, 10000);
        QVERIFY(w->Player()->MediaPlayer1->FileName().endsWith(QStringLiteral("local/other.wav")));
        QVERIFY(!released.load());
        const std::size_t playingAt = cap->frames();
        QVERIFY(SettlePlays(20000));   // the player looked for the share's file, and gave up
        QVERIFY(!released.load());
        QTRY_VERIFY_WITH_TIMEOUT(w->Controls().lstCards->Item(0)->FileMissing(), 5000);
        QVERIFY(w->Player()->MediaPlayer1->FileName().endsWith(QStringLiteral("local/other.wav")));
        QVERIFY(playsOrOutputLost(cutsBefore));
        const std::size_t settledAt = cap->frames();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= settledAt + kRate / 10; }, 20000));
        const std::vector<float> x = cap->stop();
        if (cap->xruns() > 0 || cap->skippedCycles() > 0) {
            qInfo("the server dropped periods: the recording is not checked");
        } else {
            // the local card's sound, unbroken from a period after it was seen
            // playing until after the share's card failed
            for (std::size_t i = playingAt + 256; i < x.size() / 2; ++i)
                if (std::fabs(x[2 * i] - 0.2f) > 1e-3f)
                    QFAIL(qPrintable(QStringLiteral("frame %1 after the local card started: %2").arg(i - playingAt).arg(x[2 * i])));
        }
        w->Player()->Audio_FileStop(true);
        done.store(true);
        QTRY_COMPARE_WITH_TIMEOUT(FileGate::instance().Holding(), 0, 30000);
        QVERIFY(SettlePlays(20000));
    }

    void slowShareStartsOnce()
    {
        share->SetDelay(30);
        auto fast = qScopeGuard([this] { share->SetDelay(0); });
        setCards({card(QStringLiteral("Lent"), slow, 93)});
        QVERIFY(headsReady());
        QCOMPARE(SoundStarter::instance().figures().unreachable, 0);
        const std::vector<float> file = readMono(share->Source() + QStringLiteral("/slow.wav"));
        for (int attempt = 0; attempt < 4; ++attempt) {
            const SoundStarter::Figures before = SoundStarter::instance().figures();
            const long noteAt = noteAfterSilence(93);
            QVERIFY(noteAt >= 0);
            QTRY_COMPARE_WITH_TIMEOUT(w->Player()->MediaPlayer1->FileName(), slow, 5000);
            // played to its end, and a while more
            QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Mode() != mpPlaying, 30000);
            const std::size_t endAt = cap->frames();
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= endAt + kRate / 2; }, 20000));
            const std::vector<float> x = cap->stop();
            // started once, from its head, and never opened anew from its start
            const SoundStarter::Figures after = SoundStarter::instance().figures();
            QCOMPARE(after.started - before.started, 1u);
            QCOMPARE(after.opened - before.opened, 0u);
            QCOMPARE(after.failedOpens - before.failedOpens, 0u);
            if (cap->xruns() > 0 || cap->skippedCycles() > 0) {
                if (attempt + 1 < 4)
                    continue;
                // a server starved of time on every try: its recording has
                // holes of its own and says nothing of the share
                qInfo("the server dropped periods on every try: the recording is not checked");
                return;
            }
            // a machine so busy that the share's 30 ms calls add up past the
            // gate's wait: the file counts as unreachable and its head plays
            // alone, as it must; that attempt says nothing of a slow share
            if (w->Controls().lstCards->Item(0)->FileMissing() && attempt + 1 < 4) {
                qInfo("the open did not answer in time on this busy machine: once more");
                QTRY_COMPARE_WITH_TIMEOUT(FileGate::instance().Holding(), 0, 30000);
                continue;
            }
            QVERIFY(std::fabs(x[2 * std::size_t(noteAt)]) > 1e-4f);   // from the note's own frame
            std::vector<float> heard;
            long silent = 0, gaps = 0;
            bool inGap = false;
            for (std::size_t i = std::size_t(noteAt); i < x.size() / 2; ++i) {
                if (std::fabs(x[2 * i]) > 1e-4f) {
                    heard.push_back(x[2 * i]);
                    inGap = false;
                } else if (heard.size() < file.size()) {
                    ++silent;
                    gaps += !inGap;
                    inGap = true;
                }
            }
            qInfo("heard %zu frames of %zu, %ld frames of silence in %ld gaps before its end", heard.size(),
                  file.size(), silent, gaps);
            for (std::size_t i = 0; i < std::min(heard.size(), file.size()); ++i)
                if (std::fabs(heard[i] - file[i]) > 1e-4f)
                    QFAIL(qPrintable(QStringLiteral("sound frame %1 heard as %2, the file has %3")
                                         .arg(i)
                                         .arg(heard[i])
                                         .arg(file[i])));
            QCOMPARE(heard.size(), file.size());   // once, whole, nothing more
            QVERIFY(w->Controls().ActCardPlay->isEnabled());
            return;
        }
    }
};

QTEST_MAIN(TestShareStarts)
#include "test_share_starts.moc"
