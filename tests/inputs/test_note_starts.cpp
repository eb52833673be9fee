// Notes whose card's sound the output's callback starts itself, at the
// note's frame, through the private JACK server: a note sent at a frame of
// its period is captured from Spotdeck's ports, and the captured sound is
// compared with the card's file from the note's frame on. The note table
// follows the cards as they are loaded, added, changed and deleted, and a
// card whose MIDI flag is off ends the search for its note.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"
#include "JackMidiSource.h"
#include "ResendOnXruns.h"

#include "app/frmMain.h"
#include "cards/CardRules.h"
#include "cards/uCardSet.h"
#include "inputs/uComm.h"
#include "platform/midi/MidiInput.h"
#include "platform/audio/SoundStarter.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QLabel>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <sndfile.h>
#include <sys/stat.h>

using namespace audiotest;

namespace {
constexpr int kRate = 48000;
} // namespace

class TestNoteStarts : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<JackMidiSource> keys;
    std::unique_ptr<JackCapture> cap;
    std::unique_ptr<TfmMain> w;
    QStringList levels;   // sound k holds the level (k + 1) / 10 throughout
    QString varied;       // a sound whose every frame differs, longer than a head
    int velocity = 0;

    // What a note did at the output: the sound whose first frame came out at
    // the note's own frame (its level, 1-4; 0: silence from the note on up
    // to well after the window handled it), or -1 for any other outcome.
    struct Heard {
        int level = 0;
        long late = 0;              // frames from the note's frame to the first sound
        std::vector<float> left;    // from the note's frame on
    };

    // The window's label once it handled that note.
    static QString shownFor(int channel, int note, int vel)
    {
        const auto hex = [](int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); };
        return QStringLiteral("Réception note MIDI [%1-%2-%3]").arg(hex(0x90 | (channel - 1)), hex(note)).arg(vel);
    }

    Heard fire(int channel, int note, uint16_t frame, double seconds)
    {
        constexpr int kAttempts = 8;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            Heard h;
            w->Player()->Audio_FileStop(true);
            // the sound that played fades out within the periods after the
            // Stop: two whole periods recorded, then the recording starts
            cap->start();
            if (!QTest::qWaitFor([&] { return cap->frames() >= 2 * 256; }, 5000))
                continue;
            cap->start();
            if (!QTest::qWaitFor([&] { return cap->frames() > 0; }, 5000))
                continue;
            // a velocity of its own: the window's label tells this note
            // apart, for the lamp timer's whole time
            w->Controls().TimerMidiIn->stop();
            velocity = velocity % 126 + 1;
            const uint64_t before = keys->Written();
            if (!keys->SendAt({uint8_t(0x90 | (channel - 1)), uint8_t(note), uint8_t(velocity)}, frame) ||
                !keys->WaitWritten(before + 1, 5000))
                continue;
            const QString shown = shownFor(channel, note, velocity);
            const bool handled =
                QTest::qWaitFor([&] { return w->Controls().lblMidiInNote->text() == shown; }, 10000);
            const long noteAt = long(keys->LastWriteFrame()) - long(cap->startFrame());
            const auto want = std::size_t(noteAt + long(seconds * kRate));
            (void)QTest::qWaitFor([&] { return cap->frames() >= want; }, 20000);   // checked below
            const std::vector<float> x = cap->stop();
            // the server dropped periods: not a faithful copy; the last
            // attempt is judged all the same
            if ((cap->xruns() > 0 || cap->skippedCycles() > 0) && attempt + 1 < kAttempts)
                continue;
            if (!handled || noteAt < 0 || x.size() / 2 < want)
                return {-1, 0, {}};
            for (std::size_t i = std::size_t(noteAt); i < x.size() / 2; ++i)
                h.left.push_back(x[2 * i]);
            // silence before the note, from the start of the recording
            for (long i = 0; i < noteAt; ++i)
                if (std::fabs(x[2 * std::size_t(i)]) > 1e-4f)
                    return {-1, 0, {}};
            h.level = 0;
            for (std::size_t i = 0; i < h.left.size(); ++i)
                if (std::fabs(h.left[i]) > 1e-4f) {
                    h.late = long(i);
                    h.level = int(std::lround(h.left[i] * 10));
                    break;
                }
            return h;
        }
        return {-1, 0, {}};
    }

    // The level a note starts at its own frame (0: nothing plays).
    int levelOf(int channel, int note)
    {
        const Heard h = fire(channel, note, uint16_t(37 + 53 * (velocity % 4)), 0.1);
        if (h.level > 0 && h.late != 0)
            return -2;   // it played, but not from the callback at the note's frame
        return h.level;
    }

    TCard cardValues(int level, int channel, int note, bool midi = true)
    {
        TCard t;
        t.CardName = QStringLiteral("Niveau %1").arg(level);
        t.AudioFileName = levels.at(level - 1);
        t.TrigEventMidiIn = midi;
        t.TrigEventMidiInChannel = channel;
        t.TrigEventMidiInNote = note;
        t.TrigEventClick = true;
        return t;
    }
    CardViewCard* addCard(const TCard& t)
    {
        CardViewCard* c = w->CardSet()->Card_New();
        w->CardSet()->Card_SetParams(c, t);
        return c;
    }
    void loadSet(const QList<TCard>& cards)
    {
        QByteArray set = "[CardsCount]\r\nCount=" + QByteArray::number(cards.size()) + "\r\n";
        for (int i = 0; i < cards.size(); ++i)
            set += QStringLiteral("[Card_%1]\r\nName=%2\r\nAudioFileName=%3\r\nTrigEventMidiIn=%4\r\n"
                                  "TrigEventMidiInChannel=%5\r\nTrigEventMidiInNote=%6\r\n")
                       .arg(i + 1, 3, 10, QLatin1Char('0'))
                       .arg(cards[i].CardName, cards[i].AudioFileName)
                       .arg(cards[i].TrigEventMidiIn ? 1 : 0)
                       .arg(cards[i].TrigEventMidiInChannel)
                       .arg(cards[i].TrigEventMidiInNote)
                       .toUtf8();
        const QString file = dir->filePath(QStringLiteral("set%1.dat").arg(velocity));
        WriteFileBytes(file, set);
        w->CardSet()->Cards_LoadFromFile(file);
    }
    bool headsReady() { return SoundStarter::instance().WaitHeads(std::chrono::seconds(20)); }
    // Sends a note-on on channel 1 at frame 10 of its period, with a
    // velocity of its own, and waits until the window's label shows it. A
    // note written in a cycle the program missed (an xrun, on a loaded
    // machine) never reaches it: sent again then (with another velocity),
    // and only then; without xruns the window has the whole ten seconds.
    void sendShown(int note)
    {
        QString shown;
        const auto send = [&] {
            // the label shows a note until the lamp's timer (started by the
            // first note of a burst) ends: stopped here, the note starts it
            // again and shows for the timer's whole time, long enough to be
            // seen on a busy machine
            w->Controls().TimerMidiIn->stop();
            velocity = velocity % 126 + 1;
            shown = shownFor(1, note, velocity);
            const uint64_t before = keys->Written();
            return keys->SendAt({0x90, uint8_t(note), uint8_t(velocity)}, 10) && keys->WaitWritten(before + 1, 5000);
        };
        const auto seen = [&] { return w->Controls().lblMidiInNote->text() == shown; };
        QVERIFY(SendUntilArrived(*keys, send, seen, 7000, "the note") >= 0);
        QCOMPARE(w->Controls().lblMidiInNote->text(), shownFor(1, note, velocity));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        for (int k = 1; k <= 4; ++k) {
            const QString f = dir->filePath(QStringLiteral("level%1.wav").arg(k));
            const float level = float(k) / 10;
            QVERIFY(writeSound(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 2,
                               [level](long, int) { return level; }));
            levels << f;
        }
        // half a second, longer than a head: the frames after the head come
        // from the file as it streams
        varied = dir->filePath(QStringLiteral("varied.wav"));
        QVERIFY(writeSound(varied, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 2, [](long i, int) {
            return float(0.3 + 0.2 * std::sin(double(i) * 0.013) + 0.05 * std::sin(double(i) * 0.41));
        }));
        keys = std::make_unique<JackMidiSource>(QStringLiteral("notekeys"), QStringList{QStringLiteral("a")});
        MidiInPort().SetDelayMs(200);
        ComMidiIn_Create();
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        QCOMPARE(MediaPlayer::OutputRate(), kRate);
        cap = std::make_unique<JackCapture>(10.0);
        QVERIFY(cap->isOpen());
        QCOMPARE(cap->connectFrom("Spotdeck"), 2);
        // the window opened the controller's port at its start
        QVERIFY(keys->WaitConnected(0, 10000));
    }
    void cleanupTestCase()
    {
        w->Player()->Audio_FileStop(true);
        Cards.Modified = false;
        cap.reset();
        CloseMainWindow(w);
        ComMidiIn_Destroy();
        keys.reset();
    }

    // The note's card sounds from the note's own frame, sample for sample
    // as its file holds it, the head and then the rest the file streams;
    // the window takes the play over (countdown, playing mark) without
    // starting the sound again, and hears of its end.
    void noteStartsItsCardAtItsFrame()
    {
        TCard a = cardValues(1, 1, 60);
        TCard b = cardValues(2, 1, 62);
        b.AudioFileName = varied;
        loadSet({a, b});
        QVERIFY(headsReady());
        QCOMPARE(w->Controls().lstCards->Count(), 2);
        const Heard h = fire(1, 62, 100, 0.6);
        QVERIFY2(h.level != -1, "the note was handled and recorded");
        QCOMPARE(h.late, 0L);
        const std::vector<float> file = readMono(varied);
        QVERIFY(file.size() > SoundStarter::HeadFrames(kRate));
        QVERIFY(h.left.size() > file.size());
        for (std::size_t i = 0; i < file.size(); ++i)
            if (std::fabs(h.left[i] - file[i]) > 1e-4f)
                QFAIL(qPrintable(QStringLiteral("frame %1 of the sound: %2 heard, %3 in the file")
                                     .arg(i)
                                     .arg(h.left[i])
                                     .arg(file[i])));
        // and nothing after the end: no second start
        for (std::size_t i = file.size() + 256; i < h.left.size(); ++i)
            QVERIFY2(std::fabs(h.left[i]) < 1e-4f, "silence after the sound's end");
        QCOMPARE(w->Player()->MediaPlayer1->FileName(), varied);
        QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Mode() != mpPlaying, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(w->Controls().lstCards->PlayingIndex(), -1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(w->Controls().ActCardPlay->isEnabled(), 5000);
    }

    // The table follows loads, additions, changes and deletions; the first
    // card of a note in collection order is the one, and with its MIDI flag
    // off the note plays nothing (the next card with that note neither).
    void tableFollowsCards()
    {
        loadSet({cardValues(1, 1, 60), cardValues(2, 1, 61)});
        QVERIFY(headsReady());
        QCOMPARE(levelOf(1, 60), 1);
        QCOMPARE(levelOf(1, 61), 2);
        QCOMPARE(levelOf(2, 60), 0);   // another channel

        CardViewCard* c = addCard(cardValues(3, 1, 63));
        QVERIFY(headsReady());
        QCOMPARE(levelOf(1, 63), 3);

        CardViewCard* first = w->Controls().lstCards->Item(0);
        TCard moved = TCardSet::Card_Values(first);
        moved.TrigEventMidiInNote = 64;
        w->CardSet()->Card_SetParams(first, moved);
        QCOMPARE(levelOf(1, 64), 1);
        QCOMPARE(levelOf(1, 60), 0);

        w->CardSet()->Card_Delete(w->Controls().lstCards->Item(1));
        QCOMPARE(levelOf(1, 61), 0);

        // a second card on note 63, after the first one
        addCard(cardValues(4, 1, 63));
        QVERIFY(headsReady());
        QCOMPARE(levelOf(1, 63), 3);
        TCard off = TCardSet::Card_Values(c);
        off.TrigEventMidiIn = false;
        w->CardSet()->Card_SetParams(c, off);
        QCOMPARE(levelOf(1, 63), 0);
        QCOMPARE(w->Player()->MediaPlayer1->Mode() == mpPlaying, false);

        // another set: its notes, and none of the old ones
        loadSet({cardValues(4, 1, 60), cardValues(2, 3, 10)});
        QVERIFY(headsReady());
        QCOMPARE(levelOf(1, 60), 4);
        QCOMPARE(levelOf(3, 10), 2);
        QCOMPARE(levelOf(1, 64), 0);
    }

    // The note table the callback starts from is the window's own note
    // rule: over random sets (colliding channels and notes, flags on and
    // off) and edits of them, the card each note-on starts is the card the
    // window's rule fires, for every channel and note.
    void snapshotIsTheNoteRule()
    {
        const auto mismatch = [this]() -> QString {
            const CardListView* wall = w->Controls().lstCards;
            for (int channel = 1; channel <= 16; ++channel)
                for (int note = 0; note <= 127; ++note) {
                    const CardFiring f = CardRules::MidiEvent(w->CardSet()->CardTriggers(),
                                                              uint8_t(0x90 | (channel - 1)), uint8_t(note), 100);
                    const uint64_t want = f.Plays ? wall->Item(f.Card)->Id() : 0;
                    const uint64_t got = SoundStarter::instance().NoteCard(channel, note);
                    if (got != want)
                        return QStringLiteral("channel %1 note %2: card %3 starts, the rule fires %4")
                            .arg(channel).arg(note).arg(got).arg(want);
                }
            return {};
        };
        QRandomGenerator rng(1217);
        const int channels[] = {1, 1, 2, 16};
        const int notes[] = {0, 60, 60, 61, 127};
        for (int round = 0; round < 12; ++round) {
            QList<TCard> set;
            for (int i = rng.bounded(1, 12); i > 0; --i)
                set << cardValues(rng.bounded(1, 5), channels[rng.bounded(4)], notes[rng.bounded(5)],
                                  rng.bounded(3) != 0);
            loadSet(set);
            QTRY_COMPARE_WITH_TIMEOUT(mismatch(), QString(), 5000);
            // an edit: a flag flipped, a card deleted or one added
            CardListView* wall = w->Controls().lstCards;
            CardViewCard* c = wall->Item(rng.bounded(wall->Count()));
            switch (round % 3) {
            case 0: {
                TCard t = TCardSet::Card_Values(c);
                t.TrigEventMidiIn = !t.TrigEventMidiIn;
                w->CardSet()->Card_SetParams(c, t);
                break;
            }
            case 1:
                w->CardSet()->Card_Delete(c);
                break;
            default:
                addCard(cardValues(1, channels[rng.bounded(4)], notes[rng.bounded(5)]));
            }
            QTRY_COMPARE_WITH_TIMEOUT(mismatch(), QString(), 5000);
        }
    }

    // A card whose sound was missing when the set loaded: once the file
    // appears in its folder, its note starts it from the callback at the
    // note's own frame (its head is decoded then, not left failed).
    void soundThatAppearsGetsAHead()
    {
        const QString later = dir->filePath(QStringLiteral("later.wav"));
        QFile::remove(later);
        TCard t = cardValues(3, 1, 66);
        t.AudioFileName = later;
        loadSet({t});
        QTRY_VERIFY_WITH_TIMEOUT(w->Controls().lstCards->Item(0)->FileMissing(), 10000);
        QVERIFY(QFile::copy(levels.at(2), later));
        QTRY_VERIFY_WITH_TIMEOUT(!w->Controls().lstCards->Item(0)->FileMissing(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(SoundStarter::instance().NoteCard(1, 66) != 0 && headsReady() &&
                                     SoundStarter::instance().figures().failed == 0,
                                 10000);
        QCOMPARE(levelOf(1, 66), 3);
    }

    // Stop reaches a sound a note started before the window came to that
    // note (the window was busy): the sound stops, and the note, once the
    // window comes to it, does not start it again.
    void stopReachesANoteNotYetHandled()
    {
        loadSet({cardValues(2, 1, 65)});
        QVERIFY(headsReady());
        for (int attempt = 0; attempt < 8; ++attempt) {
            w->Player()->Audio_FileStop(true);
            cap->start();   // two periods for the fade of what played
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= 2 * 256; }, 5000));
            cap->start();
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 5000));
            w->Controls().TimerMidiIn->stop();   // the label shows this note for the timer's whole time
            velocity = velocity % 126 + 1;
            const uint64_t before = keys->Written();
            QVERIFY(keys->SendAt({0x90, 65, uint8_t(velocity)}, 10));
            // no event loop from here: the window does not come to the note
            QVERIFY(keys->WaitWritten(before + 1, 5000));
            const long noteAt = long(keys->LastWriteFrame()) - long(cap->startFrame());
            QElapsedTimer t;
            t.start();
            while (cap->frames() < std::size_t(noteAt + kRate / 20) && t.elapsed() < 5000)
                QThread::msleep(2);
            w->Player()->Audio_FileStop(true);
            const std::size_t stopAt = cap->frames();   // the Stop is made by now
            // a note written in a cycle the program missed (an xrun, on a
            // loaded machine) never reaches it: tried again then, and only then
            const QString shown = shownFor(1, 65, velocity);
            const auto seen = [&] { return w->Controls().lblMidiInNote->text() == shown; };
            if (!QTest::qWaitFor(seen, 3000) && cap->xruns() > 0) {
                qInfo("note not shown, with %d JACK xruns meanwhile: once more", cap->xruns());
                continue;
            }
            (void)QTest::qWaitFor(seen, 7000);   // compared below
            QCOMPARE(w->Controls().lblMidiInNote->text(), shown);
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= stopAt + kRate * 3 / 10; }, 20000));
            const std::vector<float> x = cap->stop();
            if (cap->xruns() > 0 || cap->skippedCycles() > 0)
                continue;
            QCOMPARE(std::lround(x[2 * std::size_t(noteAt)] * 10), 2L);   // it played from its frame
            // silent from a period and a fade after the Stop on
            for (std::size_t i = stopAt + 1024; i < x.size() / 2; ++i)
                if (std::fabs(x[2 * i]) > 1e-4f)
                    QFAIL(qPrintable(QStringLiteral("sound %1 frames after the Stop").arg(i - stopAt)));
            QVERIFY(w->Player()->MediaPlayer1->Mode() != mpPlaying);
            return;
        }
        QSKIP("the server dropped periods in every attempt");
    }

    // A sound changed on disk under its card: its next notes play the new
    // sound from its own head, not the beginning of the old one.
    void changedSoundGetsNewHead()
    {
        const QString file = dir->filePath(QStringLiteral("edited.wav"));
        QVERIFY(QFile::copy(levels.at(0), file));
        TCard t = cardValues(1, 1, 70);
        t.AudioFileName = file;
        loadSet({t});
        QVERIFY(headsReady());
        QCOMPARE(levelOf(1, 70), 1);
        const auto decoded = SoundStarter::instance().figures().decodedEver;
        QTest::qWait(20);   // another modification time
        QVERIFY(writeSound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 2, [](long, int) { return 0.3f; }));
        // seen without a note: the first note after it plays the new sound
        QTRY_VERIFY_WITH_TIMEOUT(SoundStarter::instance().figures().decodedEver > decoded, 20000);
        QVERIFY(headsReady());
        QCOMPARE(levelOf(1, 70), 3);
    }

    // A card's sound deleted while another card plays: once the window sees
    // the folder change, the card's note starts nothing and cuts nothing
    // (its old head is not played), without waiting for the starter's own
    // look at the files (set to an hour here). A FIFO in place of a sound
    // among the set holds nothing (the other heads are decoded, the deletion
    // is seen) and fired by its note or its function key it starts nothing
    // and cuts nothing either.
    void deletedSoundStartsNothing()
    {
        const QString longer = dir->filePath(QStringLiteral("long-a.wav"));
        QVERIFY(writeSound(longer, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 20, [](long, int) { return 0.1f; }));
        const QString doomed = dir->filePath(QStringLiteral("doomed.wav"));
        QVERIFY(QFile::copy(levels.at(1), doomed));
        TCard a = cardValues(1, 1, 80);
        a.AudioFileName = longer;
        TCard b = cardValues(2, 1, 81);
        b.AudioFileName = doomed;
        const QString fifo = dir->filePath(QStringLiteral("fifo.wav"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
        auto unlinkFifo = qScopeGuard([fifo] { QFile::remove(fifo); });
        TCard p = cardValues(3, 1, 82);
        p.AudioFileName = fifo;
        // the FIFO's head comes before the deleted sound's in the heads' order
        loadSet({a, p, b});
        QVERIFY2(headsReady(), "the heads are decoded, the FIFO's aside");
        {
            CardViewCard* fifoCard = w->Controls().lstCards->Item(1);
            TCard keyed = TCardSet::Card_Values(fifoCard);
            keyed.TrigEventKeyboard = true;
            keyed.TrigEventKeyboardShortcut = QStringLiteral("F9");
            w->CardSet()->Card_SetParams(fifoCard, keyed);
        }
        QVERIFY(headsReady());
        SoundStarter::instance().SetRecheckInterval(std::chrono::hours(1));
        auto restore = qScopeGuard([] { SoundStarter::instance().SetRecheckInterval(std::chrono::seconds(5)); });

        w->Player()->Audio_FileStop(true);
        sendShown(80);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(w->Player()->MediaPlayer1->FileName(), longer);
        QCOMPARE(w->Player()->MediaPlayer1->Mode(), mpPlaying);

        const int failedBefore = SoundStarter::instance().figures().failed;
        QVERIFY(QFile::remove(doomed));
        // the starter has tried to decode the sound again, and could not
        QTRY_VERIFY_WITH_TIMEOUT(SoundStarter::instance().figures().failed > failedBefore, 10000);

        cap->start();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 5000));
        sendShown(81);
        if (QTest::currentTestFailed())
            return;
        const long noteAt = long(keys->LastWriteFrame()) - long(cap->startFrame());
        QVERIFY(noteAt >= 0);
        // the FIFO's card, by its note and by its function key
        sendShown(82);
        if (QTest::currentTestFailed())
            return;
        w->Controls().lstCards->setFocus();
        QTest::keyClick(w->Controls().lstCards, Qt::Key_F9);
        QCOMPARE(w->Controls().lstCards->SelectedIndex(), 1);   // the key reached the FIFO's card
        const std::size_t lastAt = cap->frames();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() >= std::max(std::size_t(noteAt + kRate / 5), lastAt + kRate / 5); },
                                20000));
        const std::vector<float> x = cap->stop();
        // the first card's sound goes on through the note, as it was (a
        // recording with periods the server dropped is no faithful copy:
        // the window's side is checked all the same)
        if (cap->xruns() > 0 || cap->skippedCycles() > 0)
            qInfo("the server dropped periods: the recording is not checked");
        else
            for (std::size_t i = std::size_t(noteAt); i < x.size() / 2; ++i)
                if (std::fabs(x[2 * i] - 0.1f) > 1e-3f)
                    QFAIL(qPrintable(QStringLiteral("frame %1 after the note: %2").arg(long(i) - noteAt).arg(x[2 * i])));
        QCOMPARE(w->Player()->MediaPlayer1->FileName(), longer);
        QCOMPARE(w->Player()->MediaPlayer1->Mode(), mpPlaying);
        w->Player()->Audio_FileStop(true);
    }
};

QTEST_MAIN(TestNoteStarts)
#include "test_note_starts.moc"
