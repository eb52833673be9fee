// The player without JACK: in the test sandbox there is no PulseAudio and no
// ALSA device either, so the player falls back to its clocked silent output,
// which must keep real time like a sound card. Also the command reports, the
// refused files and a file that stops answering, which do not depend on the
// output.
#include "AudioTestSupport.h"
#include "MediaPlayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace audiotest;

namespace {

// Opens the named pipe for writing once a reader has it open (waiting up to
// waitMs for one), writes data and closes it; false when no reader came.
bool feedPipe(const QString& fifo, const QByteArray& data, int waitMs)
{
    const QByteArray name = QFile::encodeName(fifo);
    QElapsedTimer t;
    t.start();
    int fd;
    while ((fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || t.elapsed() > waitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n <= 0)
            break;
        p += n;
        left -= n;
    }
    ::close(fd);
    return left == 0;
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
    QTest::qWait(100);
    const int midway = p.Position();
    QVERIFY2(midway > 0 && midway < 300, qPrintable(QString::number(midway)));
    QVERIFY(spy.wait(2000));
    const qint64 took = t.elapsed();
    QVERIFY2(took >= 290, qPrintable(QStringLiteral("played in %1 ms").arg(took)));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY2(std::abs(p.Position() - 300) <= 6, qPrintable(QString::number(p.Position())));
    // played again: from the beginning, in real time again
    t.restart();
    p.Play();
    QVERIFY(p.Position() < 100);
    QVERIFY(spy.wait(2000));
    QVERIFY2(t.elapsed() >= 290, qPrintable(QString::number(t.elapsed())));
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
// network share does: here a named pipe whose writer has gone, so that
// opening it again waits for a writer. Getting back to its beginning for the
// next play then hangs, but never a command: the end is reported, a Play
// comes back and ends at once with its report, and once the file answers
// again the next Play plays it whole.
void TestAudioSilent::hangingFileBlocksNoCommand()
{
    std::signal(SIGPIPE, SIG_IGN); // a reader that gives up must not kill the test
    QFile wav(path("short.wav"));
    QVERIFY(wav.open(QIODevice::ReadOnly));
    const QByteArray sound = wav.readAll();
    QVERIFY(sound.size() > 50000 && sound.size() < 65536); // fits in the pipe at once
    const QString fifo = path("pipe.wav");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(fifo);
    bool fed = false;
    std::thread writer([&] { fed = feedPipe(fifo, sound, 5000); });
    QString error;
    try {
        p.Open();
    } catch (const MediaError& e) {
        error = QString::fromUtf8(e.what());
    }
    writer.join();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(fed);

    {
        // should a command wait for the pipe, this feeds it so that the test
        // ends, and fails it
        Watchdog watchdog(8000, [&] { feedPipe(fifo, sound, 5000); });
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

    // the file answers again
    QVERIFY(feedPipe(fifo, sound, 2000));
    QTest::qWait(100);
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 3);
    QVERIFY2(std::abs(p.Position() - 300) <= 6, qPrintable(QString::number(p.Position())));

    // the decoder thread waits for the pipe once more: Close lets it go, and
    // a last writer lets it end
    p.Close();
    QCOMPARE(p.Mode(), mpNotReady);
    feedPipe(fifo, QByteArray(), 1000);
}

QTEST_GUILESS_MAIN(TestAudioSilent)
#include "test_audio_silent.moc"
