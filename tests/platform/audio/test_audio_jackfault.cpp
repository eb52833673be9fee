// The JACK server hangs when the program starts: the player comes up on
// another output without waiting for it, and moves to JACK once the server
// answers again. The JACK server stops while a sound plays: no crash, no
// frozen GUI thread, the sound's end is reported (a sound a note started in
// the output's callback, as the program's notes do), and the next Open plays
// again on whatever output is then left. Runs against a JACK server of its
// own, started and stopped here, so that the shared test server is never
// touched.
#include "AudioTestSupport.h"
#include "JackMidiSource.h"
#include "ResendOnXruns.h"
#include "platform/audio/MediaPlayer.h"
#include "platform/audio/SoundStarter.h"
#include "platform/midi/MidiInput.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sndfile.h>
#include <sys/types.h>

namespace {

// Waits for what the engine tells of a play (the other news are let go).
bool waitPlayEvent(PlayEvent::Kind kind, std::uint32_t play, PlayEvent* out, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        for (PlayEvent& e : SoundStarter::instance().TakeEvents())
            if (e.kind == kind && e.play == play) {
                *out = std::move(e);
                return true;
            }
        QTest::qWait(5);
    }
    return false;
}

} // namespace

using namespace audiotest;

class TestAudioJackFault : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void hungServerAtStart();
    void serverHangsWhileIdle();
    void serverStopsDuringSound();
    void cleanupTestCase();

private:
    OwnJackServer m_jack;
    QTemporaryDir m_dir;
    QString m_server;
};

void TestAudioJackFault::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // one name per build, so that runs reuse the same server entry
    m_server = QStringLiteral("spotdeck-fault-%1").arg(QStringLiteral(SPOTDECK_BINARY_DIR).size());
    m_jack = {m_server, m_dir.filePath(QStringLiteral("jack.pid"))};
    QVERIFY(m_jack.control("start"));
    qputenv("JACK_DEFAULT_SERVER", m_server.toLocal8Bit()); // before the output opens
    QVERIFY(writeSound(m_dir.filePath("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 10 * 48000,
                       sine(1000, 48000, {0.5})));
    QVERIFY(writeSound(m_dir.filePath("short.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 13230,
                       sine(1000, 44100, {0.5})));
}

// The server is alive but does not answer (stopped by SIGSTOP) when the
// first player comes up: the output is opened without waiting for JACK, and
// sound is timed on what is left. Once the server answers again, JACK takes
// over by itself while nothing plays.
void TestAudioJackFault::hungServerAtStart()
{
    const pid_t pid = m_jack.pid();
    QVERIFY(pid > 0);
    ServerHang hang(pid);
    QVERIFY(hang.stopped());
    // libjack waits for a stopped server for ever: should the player wait
    // for it, this wakes the server so that the test ends, and fails it
    Watchdog watchdog(15000, [&hang] { hang.resume(); });

    MediaPlayer p;
    const QString fallback = MediaPlayer::OutputName();
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(m_dir.filePath("short.mp3"));
    p.Open();
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QVERIFY(spy.wait(3000));
    QCOMPARE(p.Mode(), mpStopped);
    watchdog.disarm();
    QVERIFY2(!watchdog.fired(), "the player waited for the hung JACK server");
    QVERIFY2(fallback != QLatin1String("jack"), qPrintable(fallback));
    QVERIFY(std::abs(p.Position() - 300) <= 6);

    // the server answers again: JACK takes over by itself, nothing playing
    // and nothing fired
    QVERIFY(hang.resume());
    QElapsedTimer t;
    t.start();
    QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
    qInfo("JACK in use %lld ms after the server was resumed", t.elapsed());
    QCOMPARE(MediaPlayer::OutputRate(), 48000);
    // the open file plays on JACK now, to its end
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY2(std::abs(p.Position() - 300) <= 6, qPrintable(QString::number(p.Position())));
}

// The server stops answering (SIGSTOP) while JACK is in use and nothing
// plays: the sound fired then is lost with the stream, and the next one
// plays at once on the silent output, without waiting for the server. Once
// the server answers again, JACK takes over by itself, with nothing fired.
void TestAudioJackFault::serverHangsWhileIdle()
{
    QCOMPARE(MediaPlayer::OutputName(), QStringLiteral("jack"));
    const pid_t pid = m_jack.pid();
    QVERIFY(pid > 0);
    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(m_dir.filePath("short.mp3"));
    p.Open();

    ServerHang hang(pid);
    QVERIFY(hang.stopped());
    Watchdog watchdog(15000, [&hang] { hang.resume(); });
    // played into the stalled stream: ends when the stream is seen dead
    p.Play();
    QVERIFY(spy.wait(5000));
    QCOMPARE(p.Mode(), mpStopped);

    // the next firing plays at once, on the silent output, to its end
    QElapsedTimer t;
    t.start();
    p.Open();
    p.Play();
    const qint64 fired = t.elapsed();
    QCOMPARE(p.Mode(), mpPlaying);
    qInfo("firing on the hung server took %lld ms", fired);
    QCOMPARE(MediaPlayer::OutputName(), QStringLiteral("silent"));
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 2);
    QVERIFY2(std::abs(p.Position() - 300) <= 6, qPrintable(QString::number(p.Position())));
    watchdog.disarm();
    QVERIFY2(!watchdog.fired(), "firing waited for the hung JACK server");

    // the server answers again: JACK takes over while nothing plays, with
    // no firing to make it
    QVERIFY(hang.resume());
    t.restart();
    QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
    qInfo("JACK back in use %lld ms after the server was resumed; firing took %lld ms", t.elapsed(), fired);
    QCOMPARE(MediaPlayer::OutputRate(), 48000);
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 3);
    QVERIFY2(std::abs(p.Position() - 300) <= 6, qPrintable(QString::number(p.Position())));
}

void TestAudioJackFault::serverStopsDuringSound()
{
    MediaPlayer p;
    QCOMPARE(MediaPlayer::OutputName(), QStringLiteral("jack"));
    // a JACK MIDI device open too: its port is on the output's client, and
    // the one shutdown notice serves both
    auto keys = std::make_unique<JackMidiSource>(QStringLiteral("sd-faultkeys"), QStringList{QStringLiteral("out")});
    MidiInput in;
    in.SetProductName(keys->FullPortName(0));
    in.Open();
    in.Start();
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    // the sound is a note's, started by the engine in the output's callback
    // from its head; the player shows it, as the program's window does
    const std::uint64_t card = 7;
    SoundStarter::NoteTable notes;
    notes[60] = {0, true};   // channel 1, note 60: the first card, which plays
    SoundStarter::instance().SetCards({{card, m_dir.filePath("long.wav")}}, notes);
    QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(10)));
    QTRY_VERIFY_WITH_TIMEOUT(SoundStarter::instance().figures().voicesWaiting > 0, 5000);
    QVERIFY(keys->WaitConnected(0, 10000));
    // a note written in a cycle the output's client missed (an xrun, on a
    // loaded machine) never reaches it: sent again then, and only then
    const auto received = [&] { return in.MessageCount() > 0; };
    QVERIFY(SendUntilArrived(*keys, [&] { return keys->Send({0x90, 60, 100}); }, received, 2000, "the note") >= 0);
    QVERIFY(received());
    const std::unique_ptr<TMyMidiEvent> note = in.GetMidiEvent();
    QVERIFY(note && note->Ticket != 0);
    PlayEvent started;
    QVERIFY(waitPlayEvent(PlayEvent::Started, note->Ticket, &started, 10000));
    QCOMPARE(started.card, card);
    p.ShowPlay(started.file, started.core, started.length);
    QCOMPARE(p.FileName(), m_dir.filePath("long.wav"));
    QTRY_VERIFY_WITH_TIMEOUT(p.Position() > 100, 10000);
    QCOMPARE(p.Mode(), mpPlaying);

    // the server is told to go and the GUI thread waits for the engine's
    // report alone: the play ended, its output lost
    QElapsedTimer stopClock;
    const pid_t server = m_jack.pid();
    QVERIFY(server > 0);
    stopClock.start();
    QCOMPARE(::kill(server, SIGTERM), 0);
    PlayEvent ended;
    QVERIFY(waitPlayEvent(PlayEvent::Ended, note->Ticket, &ended, 5000));
    const qint64 reportedAfter = stopClock.elapsed();
    QVERIFY(ended.lost);
    p.ShowEnded();
    QCOMPARE(spy.count(), 0);
    QVERIFY(m_jack.control("stop"));   // gone for good before the next Open
    qInfo("end report %lld ms after the server was told to stop", reportedAfter);
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY(p.Position() < p.Length());
    QVERIFY(in.IsOpen());
    // the controller's client hears of it too before another client opens
    QTRY_VERIFY_WITH_TIMEOUT(keys->ServerGone(), 10000);
    in.Close();
    QVERIFY(!in.IsOpen());
    QCOMPARE(MidiInput().NumDevs(), 0);
    QVERIFY_THROWS_EXCEPTION(MidiError, in.Open());
    keys.reset();

    // the next Open finds another output and plays to the end again
    QElapsedTimer t;
    t.start();
    p.SetFileName(m_dir.filePath("short.mp3"));
    p.Open();
    qInfo("the next Open took %lld ms", t.elapsed());
    QVERIFY(MediaPlayer::OutputName() != QLatin1String("jack"));
    QCOMPARE(p.Length(), 300);
    t.restart();
    p.Play();
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 1);
    // (the silent output renders what it is late by back to back: a little
    // less than the file's 300 ms of wall time, never much less)
    QVERIFY2(t.elapsed() >= 250, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY(std::abs(p.Position() - 300) <= 6);
}

void TestAudioJackFault::cleanupTestCase()
{
    m_jack.control("stop");
}

QTEST_GUILESS_MAIN(TestAudioJackFault)
#include "test_audio_jackfault.moc"
