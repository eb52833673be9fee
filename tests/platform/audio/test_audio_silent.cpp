// The player without JACK: in the test sandbox there is no PulseAudio and no
// ALSA device either, so the player falls back to its clocked silent output,
// which must keep real time like a sound card. Also the command reports, the
// refused files and a file that stops answering, which do not depend on the
// output.
#include "AudioTestSupport.h"
#include "SlowShare.h"
#include "platform/audio/MediaPlayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdint>
#include <limits>
#include <cerrno>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace audiotest;

namespace {


bool resetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

} // namespace

class TestAudioSilent : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void playsInRealTime();
    void commandReports_data();
    void commandReports();
    void refusesBadFiles_data();
    void refusesBadFiles();
    void hangingFileBlocksNoCommand();
    void sampleRates_data();
    void sampleRates();
    void lengths_data();
    void lengths();

private:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir m_dir;
};

void TestAudioSilent::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeSound(path("short.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 13230,
                       sine(1000, 44100, {0.5}))); // 0.3 s
    QVERIFY(writeSound(path("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 5 * 48000,
                       sine(440, 48000, {0.5})));
    QVERIFY(writeSound(path("good.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100,
                       sine(1000, 44100, {0.5})));

    const QString name = MediaPlayer::OutputName();
    qInfo("output: %s at %d Hz, %d frames", qPrintable(name), MediaPlayer::OutputRate(),
          MediaPlayer::OutputPeriod());
    QVERIFY2(name != QLatin1String("jack"), "JACK_DEFAULT_SERVER names a server that does not run");
    // with no sound server and no sound card, only the silent output is left
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const bool pulse = !runtime.isEmpty() && QFile::exists(QString::fromLocal8Bit(runtime) + "/pulse/native");
    const bool cards = QFile::exists(QStringLiteral("/proc/asound/card0"));
    if (!pulse && !cards)
        QCOMPARE(name, QStringLiteral("silent"));
    else
        QVERIFY(name == QLatin1String("pulse") || name == QLatin1String("alsa") || name == QLatin1String("silent"));
    QVERIFY(MediaPlayer::OutputRate() > 0);
}

// A 0.3 s file takes its real length to play, position and end report
// included.
void TestAudioSilent::playsInRealTime()
{
    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(path("short.wav"));
    p.Open();
    QCOMPARE(p.Length(), 300);
    QElapsedTimer t;
    t.start();
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QTRY_VERIFY_WITH_TIMEOUT(p.Position() > 0, 2000);
    const int midway = p.Position();
    // never ahead of the clock by more than a period, plus what the silent
    // output renders back to back when its thread woke late (a loaded
    // machine); a player that counted what it decoded would be ~90 ms ahead
    QVERIFY2(midway <= t.elapsed() + 6 + 25, qPrintable(QString::number(midway)));
    QVERIFY(spy.wait(2000));
    const qint64 took = t.elapsed();
    QVERIFY2(took >= 250, qPrintable(QStringLiteral("played in %1 ms").arg(took)));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY2(std::abs(p.Position() - 300) <= 6, qPrintable(QString::number(p.Position())));
    // played again: from the beginning, in real time again
    t.restart();
    p.Play();
    QVERIFY(p.Position() < 100);
    QVERIFY(spy.wait(2000));
    QVERIFY2(t.elapsed() >= 250, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(spy.count(), 2);
}

// One report per command that asked for it (Notify), plus one for each play
// when it ends, cut short or not. Never from inside the command.
enum Script { StopPlaying, ClosePlaying, OpenOverPlaying, PlayOverPlaying, StopStopped, StopNothing, CloseNothing,
              OpenMissing };
Q_DECLARE_METATYPE(Script)

void TestAudioSilent::commandReports_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("notify");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("modeAfter");

    QTest::newRow("stop while playing, notify") << StopPlaying << true << false << 2 << int(mpStopped);
    QTest::newRow("stop while playing") << StopPlaying << false << false << 1 << int(mpStopped);
    QTest::newRow("close while playing, notify") << ClosePlaying << true << false << 2 << int(mpNotReady);
    QTest::newRow("close while playing") << ClosePlaying << false << false << 1 << int(mpNotReady);
    QTest::newRow("open over a play, notify") << OpenOverPlaying << true << false << 2 << int(mpStopped);
    QTest::newRow("play over a play") << PlayOverPlaying << false << false << 1 << int(mpPlaying);
    QTest::newRow("stop when stopped, notify") << StopStopped << true << false << 1 << int(mpStopped);
    QTest::newRow("stop when stopped") << StopStopped << false << false << 0 << int(mpStopped);
    QTest::newRow("stop with nothing open, notify") << StopNothing << true << true << 1 << int(mpNotReady);
    QTest::newRow("stop with nothing open") << StopNothing << false << true << 0 << int(mpNotReady);
    QTest::newRow("close with nothing open, notify") << CloseNothing << true << false << 1 << int(mpNotReady);
    QTest::newRow("open a missing file, notify") << OpenMissing << true << true << 1 << int(mpNotReady);
}

void TestAudioSilent::commandReports()
{
    QFETCH(Script, script);
    QFETCH(bool, notify);
    QFETCH(bool, throws);
    QFETCH(int, reports);
    QFETCH(int, modeAfter);

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    if (script != StopNothing && script != CloseNothing && script != OpenMissing) {
        p.SetFileName(path("long.wav"));
        p.Open();
        if (script != StopStopped) {
            p.Play();
            QTest::qWait(50);
            QCOMPARE(p.Mode(), mpPlaying);
        }
    }
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);

    p.SetNotify(notify);
    bool threw = false;
    try {
        switch (script) {
        case StopPlaying:
        case StopStopped:
        case StopNothing: p.Stop(); break;
        case ClosePlaying:
        case CloseNothing: p.Close(); break;
        case OpenOverPlaying: p.SetFileName(path("short.wav")); p.Open(); break;
        case PlayOverPlaying: p.Play(); break;
        case OpenMissing: p.SetFileName(path("no-such-file.wav")); p.Open(); break;
        }
    } catch (const MediaError& e) {
        threw = true;
        QVERIFY(*e.what());
    }
    QCOMPARE(threw, throws);
    QCOMPARE(spy.count(), 0); // queued, never from inside the command
    QCOMPARE(p.Notify(), false);
    QCOMPARE(int(p.Mode()), modeAfter);
    QTest::qWait(100); // well short of any file's end
    QCOMPARE(spy.count(), reports);
}

// Files that cannot be played are refused by Open with a message; the player
// stays without a file.
void TestAudioSilent::refusesBadFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");

    QFile mp3(path("good.mp3"));
    QVERIFY(mp3.open(QIODevice::ReadOnly));
    const QByteArray goodMp3 = mp3.readAll();
    QVERIFY(goodMp3.size() > 1000);

    QTest::newRow("text renamed .wav") << "text.wav" << QByteArray("This is not a sound file.\nJust text.\n");
    QTest::newRow("zero bytes") << "empty.wav" << QByteArray();
    QTest::newRow("mp3 cut in its first frame") << "cut.mp3" << goodMp3.left(100);
    QTest::newRow("mp3 cut after its header frame") << "cut2.mp3" << goodMp3.left(600);
    QTest::newRow("wav header only") << "header.wav" << QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16);
}

void TestAudioSilent::refusesBadFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString file = m_dir.filePath(name);
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), qint64(content.size()));
    f.close();

    MediaPlayer p;
    p.SetFileName(file);
    QString message;
    try {
        p.Open();
    } catch (const MediaError& e) {
        message = QString::fromUtf8(e.what());
    }
    QVERIFY2(!message.isEmpty(), "Open accepted the file");
    QVERIFY2(message.contains(name), qPrintable(message));
    QCOMPARE(p.Mode(), mpNotReady);
    QVERIFY_THROWS_EXCEPTION(MediaError, p.Length());
    QVERIFY_THROWS_EXCEPTION(MediaError, p.Stop());
    p.Play(); // no error of its own
    QCOMPARE(p.Mode(), mpNotReady);
}

// A file that stops answering after it was played once, as one on a dead
// network share does: here a file on a FUSE folder that hangs every call
// (tests/fuse/slowfs) once the sound was read whole. Getting back to its
// beginning for the next play then hangs, but never a command: the end is
// reported, a Play comes back and ends at once with its report, and once the
// file answers again the next Play plays it whole. (A FIFO is no stand-in:
// sounds are read from regular files only.)
void TestAudioSilent::hangingFileBlocksNoCommand()
{
    if (const QString why = slowshare::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir root;
    slowshare::Share share(root.path());
    QVERIFY2(share.mounted(), "the FUSE folder is mounted");
    // 80 ms: Open's first buffer holds all of it, so the first play reads
    // nothing more from the share
    const QString real = share.Source() + QStringLiteral("/short.wav");
    QVERIFY(writeSound(real, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 3840, sine(1000, 48000, {0.5})));
    const QString file = share.Mount() + QStringLiteral("/short.wav");

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(file);
    QString error;
    try {
        p.Open();
    } catch (const MediaError& e) {
        error = QString::fromUtf8(e.what());
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(p.Length(), 80);   // the share served the file

    share.Hang();
    {
        // should a command wait for the share, this lets it answer so that
        // the test ends, and fails it
        Watchdog watchdog(8000, [&] { share.Release(); });
        p.Play();
        QCOMPARE(p.Mode(), mpPlaying);
        QVERIFY(spy.wait(3000)); // the end of the sound
        QCOMPARE(spy.count(), 1);
        QCOMPARE(p.Mode(), mpStopped);
        p.Play(); // cannot get back to the beginning: ends at once
        QCOMPARE(p.Mode(), mpStopped);
        QCOMPARE(spy.count(), 1);
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.count(), 2);
        p.Stop();
        QCOMPARE(p.Mode(), mpStopped);
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "a command waited for the hanging file");
    }

    // the file answers again: the next Play waits (bounded) for the way
    // back to the beginning, now over
    share.Release();
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 3);
    QVERIFY2(std::abs(p.Position() - 80) <= 6, qPrintable(QString::number(p.Position())));

    p.Close();
    QCOMPARE(p.Mode(), mpNotReady);
}

// A file declaring a rate the converter cannot take to the output's 48 kHz
// (a ratio beyond 256 either way) is refused by Open before anything is sized
// from that rate; the rates it can take play in real time to their end.
void TestAudioSilent::sampleRates_data()
{
    QTest::addColumn<unsigned>("rate");
    QTest::addColumn<bool>("playable");
    QTest::newRow("1 Hz") << 1u << false;
    QTest::newRow("100 Hz") << 100u << false;
    QTest::newRow("187 Hz (ratio 256.7)") << 187u << false;
    QTest::newRow("188 Hz (ratio 255.3)") << 188u << true;
    QTest::newRow("8 kHz") << 8000u << true;
    QTest::newRow("44.1 kHz") << 44100u << true;
    QTest::newRow("48 kHz") << 48000u << true;
    QTest::newRow("192 kHz") << 192000u << true;
    QTest::newRow("12.288 MHz (ratio 1/256)") << 12288000u << true;
    QTest::newRow("12.289 MHz") << 12289000u << false;
}

void TestAudioSilent::sampleRates()
{
    QFETCH(unsigned, rate);
    QFETCH(bool, playable);
    QCOMPARE(MediaPlayer::OutputRate(), 48000);
    // 0.2 s of sound, at least a few frames
    const unsigned frames = std::max(rate / 5, 4u);
    const QString name = QStringLiteral("rate%1.wav").arg(rate);
    QVERIFY(writeWavAnyRate(m_dir.filePath(name), rate, 1, frames));

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(m_dir.filePath(name));
    QVERIFY(resetPeakMemory());
    const long before = statusKb("VmRSS:");
    QString message;
    try {
        p.Open();
    } catch (const MediaError& e) {
        message = QString::fromUtf8(e.what());
    }
    const long grown = statusKb("VmHWM:") - before;
    QVERIFY(before > 0);
    // a ring of 0.7 s at 48 kHz, the converter and the decoder: a few MB
    QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("Open took %1 kB").arg(grown)));
    if (!playable) {
        QVERIFY2(message.contains(name), qPrintable(message));
        QCOMPARE(p.Mode(), mpNotReady);
        return;
    }
    QVERIFY2(message.isEmpty(), qPrintable(message));
    const int length = int(std::int64_t(frames) * 1000 / rate);
    QCOMPARE(p.Length(), length);
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QVERIFY(spy.wait(3000));
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY2(std::abs(p.Position() - length) <= 6, qPrintable(QString::number(p.Position())));
}

// Lengths that do not fit the millisecond count: a FLAC that does not tell
// its length (0 in its header) plays, and its length is counted meanwhile; a
// WAV longer than 2^31 ms is held at the largest count. Length and Position
// never go negative.
void TestAudioSilent::lengths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("length");   // ms once known
    QTest::addColumn<bool>("toTheEnd"); // played to its end, or stopped after a while

    const long half = 24000; // 0.5 s at 48 kHz
    QVERIFY(writeSound(path("told.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2, half, sine(440, 48000, {0.5})));
    QVERIFY(writeFlacOfUnknownLength(path("untold.flac"), 48000, 2, half, sine(440, 48000, {0.5})));
    QVERIFY(writeFlacOfUnknownLength(path("untold-44k.flac"), 44100, 1, 22050 * 3, sine(440, 44100, {0.5})));
    // 0xFFFFFEC0 bytes: 2147483488 frames at 500 Hz, 4294966976 ms
    QVERIFY(writeSparseWav(path("huge.wav"), 500, 0xFFFFFEC0u));

    QTest::newRow("FLAC that tells its length") << "told.flac" << 500 << true;
    QTest::newRow("FLAC of unknown length") << "untold.flac" << 500 << true;
    QTest::newRow("FLAC of unknown length, 44.1 kHz mono") << "untold-44k.flac" << 1500 << true;
    QTest::newRow("WAV of 2^32 ms") << "huge.wav" << std::numeric_limits<int>::max() << false;
}

void TestAudioSilent::lengths()
{
    QFETCH(QString, name);
    QFETCH(int, length);
    QFETCH(bool, toTheEnd);

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(m_dir.filePath(name));
    p.Open();
    QVERIFY(p.Length() >= 0);
    QVERIFY(p.Length() <= length);
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    // the countdown's view while it plays: never negative, never past the end
    QElapsedTimer t;
    t.start();
    while (p.Mode() == mpPlaying && t.elapsed() < (toTheEnd ? 5000 : 300)) {
        const int len = p.Length(), pos = p.Position();
        QVERIFY2(pos >= 0 && len >= pos, qPrintable(QStringLiteral("length %1, position %2").arg(len).arg(pos)));
        QTest::qWait(20);
    }
    QCOMPARE(p.Length(), length);
    if (!toTheEnd) {
        QCOMPARE(p.Mode(), mpPlaying);
        QVERIFY(p.Position() > 0);
        p.Stop();
        return;
    }
    QVERIFY(spy.count() == 1 || spy.wait(3000));
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY2(std::abs(p.Position() - length) <= 6, qPrintable(QString::number(p.Position())));
    QCOMPARE(p.Length(), length);
    // and again, from the beginning
    p.Play();
    QVERIFY(spy.wait(length + 3000));
    QCOMPARE(spy.count(), 2);
    QVERIFY2(std::abs(p.Position() - length) <= 6, qPrintable(QString::number(p.Position())));
}

QTEST_GUILESS_MAIN(TestAudioSilent)
#include "test_audio_silent.moc"
