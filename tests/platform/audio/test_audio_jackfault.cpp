// The JACK server stops while a sound plays: no crash, no frozen GUI thread,
// the sound's end is reported, and the next Open plays again on whatever
// output is then left. Runs against a JACK server of its own, started and
// stopped here, so that the shared test server is never touched.
#include "AudioTestSupport.h"
#include "MediaPlayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sndfile.h>

using namespace audiotest;

class TestAudioJackFault : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void serverStopsDuringSound();
    void cleanupTestCase();

private:
    bool jackctl(const char* cmd);
    QTemporaryDir m_dir;
    QString m_server;
};

bool TestAudioJackFault::jackctl(const char* cmd)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh"),
            {QString::fromLatin1(cmd), m_server, m_dir.filePath(QStringLiteral("jack.pid"))});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void TestAudioJackFault::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // one name per build, so that runs reuse the same server entry
    m_server = QStringLiteral("spotdeck-fault-%1").arg(QStringLiteral(SPOTDECK_BINARY_DIR).size());
    QVERIFY(jackctl("start"));
    qputenv("JACK_DEFAULT_SERVER", m_server.toLocal8Bit()); // before the output opens
    QVERIFY(writeSound(m_dir.filePath("long.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 10 * 48000,
                       sine(1000, 48000, {0.5})));
    QVERIFY(writeSound(m_dir.filePath("short.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 13230,
                       sine(1000, 44100, {0.5})));
}

void TestAudioJackFault::serverStopsDuringSound()
{
    MediaPlayer p;
    QCOMPARE(MediaPlayer::OutputName(), QStringLiteral("jack"));
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(m_dir.filePath("long.wav"));
    p.Open();
    p.Play();
    QTest::qWait(300);
    QCOMPARE(p.Mode(), mpPlaying);
    const int before = p.Position();
    QVERIFY2(before > 100, qPrintable(QString::number(before)));

    QVERIFY(jackctl("stop"));
    // the GUI thread keeps running: the report comes as a queued call
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY(p.Position() < p.Length());

    // the next Open finds another output and plays to the end again
    QElapsedTimer t;
    t.start();
    p.SetFileName(m_dir.filePath("short.mp3"));
    p.Open();
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(MediaPlayer::OutputName() != QLatin1String("jack"));
    QCOMPARE(p.Length(), 300);
    t.restart();
    p.Play();
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 2);
    QVERIFY2(t.elapsed() >= 290, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(p.Mode(), mpStopped);
    QVERIFY(std::abs(p.Position() - 300) <= 6);
}

void TestAudioJackFault::cleanupTestCase()
{
    jackctl("stop");
}

QTEST_GUILESS_MAIN(TestAudioJackFault)
#include "test_audio_jackfault.moc"
