// The player's sound as it reaches JACK: a private JACK server (dummy driver,
// 48 kHz, 256 frames) and a recording client connected to the player's ports.
#include "AudioTestSupport.h"
#include "JackCapture.h"
#include "JackMidiSource.h"
#include "ResendOnXruns.h"
#include "platform/audio/MediaPlayer.h"
#include "platform/midi/MidiInput.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sndfile.h>

using namespace audiotest;

namespace {

constexpr int kPeriod = 256;
// A stopped sound fades out within 5 ms, over no less than 2 ms: from one
// frame to the next its level falls by at most 1/96 of the full level.
constexpr long kMaxFadeFrames = 48000 * 5 / 1000;
constexpr long kMinFadeFrames = 48000 * 2 / 1000;
constexpr int kAttempts = 8;
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// Records every report: how many, whether on the GUI thread, and the mode the
// end-of-play handler of the program would read.
struct ReportLog {
    explicit ReportLog(MediaPlayer& p)
    {
        QObject::connect(&p, &MediaPlayer::OnNotify, &p, [this, &p] {
            ++count;
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
            modes.push_back(p.Mode());
        });
    }
    int count = 0;
    bool onGuiThread = true;
    std::vector<TMPModes> modes;
};

bool waitFor(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace

class TestAudioJack : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void playsTone_data();
    void playsTone();
    void secondFileCutsFirst();
    void stopFadesOut();
    void fileChangedWhilePlaying_data();
    void fileChangedWhilePlaying();
    void soundAndMidiShareOneClient();

private:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    // plays the open file to its end while recording
    std::vector<float> playRecorded(MediaPlayer& p, ReportLog& log, int timeoutMs);
    // Waits for a few more periods recorded (a time would not do on a loaded
    // machine, where the capture lags): what was played before the call has
    // reached the recording, and so has the notice of an xrun meanwhile.
    void settleCapture()
    {
        const std::size_t at = m_capture->frames();
        if (!waitFor([&] { return m_capture->frames() >= at + 6 * 256; }, 10000))
            qWarning("the capture records no more");
    }
    // Judges the analysis of the last recording: true when it found nothing
    // wrong. A problem in a recording during which the JACK server had xruns
    // (the machine is shared and the server does not run realtime) proves
    // nothing, as periods get lost between the clients: the case is run
    // again, a few times at most. A problem without xruns fails at once.
    bool judge(const QString& problem, int attempt) const
    {
        if (problem.isEmpty())
            return true;
        const int xruns = m_capture->xruns(), skipped = m_capture->skippedCycles();
        if (xruns == 0 && skipped == 0)
            QTest::qFail(qPrintable(problem), __FILE__, __LINE__);
        else if (attempt >= kAttempts)
            QTest::qFail(qPrintable(QStringLiteral("%1 (JACK xruns in every attempt)").arg(problem)), __FILE__,
                         __LINE__);
        else
            qInfo("%s, with %d JACK xruns: once more", qPrintable(problem), xruns + skipped);
        return QTest::currentTestFailed();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<MediaPlayer> m_player;
    std::unique_ptr<JackCapture> m_capture;
};

void TestAudioJack::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
    m_player = std::make_unique<MediaPlayer>();
    // on a busy machine the server may answer after the start-up wait: JACK
    // then takes over as soon as it answers
    QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
    QCOMPARE(MediaPlayer::OutputRate(), 48000);
    QCOMPARE(MediaPlayer::OutputPeriod(), kPeriod);

    m_capture = std::make_unique<JackCapture>();
    QVERIFY(m_capture->isOpen());
    QCOMPARE(m_capture->connectFrom("Spotdeck"), 2);

    // the player's two ports go to the system playback ports by themselves
    const char** ports =
        jack_get_ports(m_capture->client(), "^Spotdeck:outport", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    QVERIFY(ports && ports[0] && ports[1]);
    for (int i = 0; i < 2; ++i) {
        const char** conns = jack_port_get_all_connections(m_capture->client(),
                                                           jack_port_by_name(m_capture->client(), ports[i]));
        QVERIFY(conns);
        bool toSystem = false;
        for (int k = 0; conns[k]; ++k)
            toSystem = toSystem || QByteArray(conns[k]) == "system:playback_" + QByteArray::number(i + 1);
        jack_free(conns);
        QVERIFY2(toSystem, ports[i]);
    }
    jack_free(ports);
}

std::vector<float> TestAudioJack::playRecorded(MediaPlayer& p, ReportLog& log, int timeoutMs)
{
    m_capture->start();
    QTest::qWait(20);
    const int before = log.count;
    p.Play();
    waitFor([&] { return log.count > before; }, timeoutMs);
    settleCapture(); // a few more periods of silence after the end
    return m_capture->stop();
}

// Each file plays to its end as a 1 kHz tone of the file's length and level,
// whatever its format, rate (converted to 48 kHz) and channel count, and
// whatever its name says: the decoder is chosen from the content.
void TestAudioJack::playsTone_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("ampL");
    QTest::addColumn<double>("ampR");

    const int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    QTest::newRow("wav 48k stereo") << "tone48.wav" << wav << 48000 << 2 << 0.5 << 0.3;
    QTest::newRow("mp3 44.1k stereo") << "tone44.mp3" << kMp3 << 44100 << 2 << 0.5 << 0.3;
    QTest::newRow("mono wav 44.1k on both sides") << "mono.wav" << wav << 44100 << 1 << 0.4 << 0.4;
    // channels 3 and 4 carry a loud 3 kHz tone that must not be heard
    QTest::newRow("4 channels, first two played") << "quad.wav" << wav << 48000 << 4 << 0.5 << 0.25;
    QTest::newRow("flac named .mp3") << "flac.mp3" << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << 48000 << 2 << 0.3
                                     << 0.5;
    QTest::newRow("mp3 named .wav") << "mp3.wav" << kMp3 << 48000 << 2 << 0.4 << 0.4;
}

void TestAudioJack::playsTone()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(double, ampL);
    QFETCH(double, ampR);

    const long frames = rate / 2; // 0.5 s
    const auto tone = sine(1000, rate, {ampL, ampR});
    const auto loud3k = sine(3000, rate, {0.8});
    const QString file = m_dir.filePath(name);
    QString err;
    QVERIFY2(writeSound(file, format, rate, channels, frames,
                        [&](long i, int c) { return c < 2 ? tone(i, c) : loud3k(i, c); }, &err),
             qPrintable(err));

    const double expected[2] = {ampL, ampR};
    const long expectedFrames = 24000; // 0.5 s at the output's 48 kHz
    auto analyse = [&](const std::vector<float>& rec) -> QString {
        for (int ch = 0; ch < 2; ++ch) {
            const auto x = channel(rec, ch);
            // a tenth of the level: the sine passes it on its first output
            // sample or two, well past the converter's ripple before the onset
            const Span s = soundSpan(x, float(0.1 * expected[ch]));
            if (s.first < 0)
                return QStringLiteral("channel %1: no sound recorded").arg(ch);
            if (std::abs(s.length() - expectedFrames) > kPeriod)
                return QStringLiteral("channel %1 sounds %2 frames").arg(ch).arg(s.length());
            const long margin = s.length() / 10;
            const double level = rms(x, s.first + margin, s.last - margin);
            if (std::abs(dB(level / (expected[ch] / std::sqrt(2.0)))) >= 1.0)
                return QStringLiteral("channel %1 level %2").arg(ch).arg(level);
            const double f = zeroCrossingFrequency(x, s.first + margin, s.last - margin, 48000);
            if (std::abs(f - 1000.0) >= 10.0)
                return QStringLiteral("channel %1 at %2 Hz").arg(ch).arg(f);
            // nothing but silence outside the sound
            if (rms(x, 0, s.first - kPeriod) >= 1e-3 || rms(x, s.last + kPeriod, long(x.size())) >= 1e-3)
                return QStringLiteral("channel %1: sound outside the tone").arg(ch);
        }
        return {};
    };

    for (int attempt = 1;; ++attempt) {
        MediaPlayer p;
        ReportLog log(p);
        p.SetFileName(file);
        p.Open();
        QCOMPARE(p.Mode(), mpStopped);
        QCOMPARE(p.Length(), 500);
        const auto rec = playRecorded(p, log, 3000);

        // the end report: once, on the GUI thread, with the player stopped
        QCOMPARE(log.count, 1);
        QVERIFY(log.onGuiThread);
        QCOMPARE(log.modes.front(), mpStopped);
        QCOMPARE(p.Mode(), mpStopped);
        QVERIFY2(std::abs(p.Position() - p.Length()) <= 6, qPrintable(QString::number(p.Position())));
        if (judge(analyse(rec), attempt))
            break;
    }
}

// A second file opened and played while the first plays (firing a card:
// Close, Open, Play): the first is not cut dead but fades out within 5 ms,
// and the second plays whole from its first sample, at once. Both are ramps
// of distinct values stored as float at the output's rate, so each recorded
// sample tells its file and place: once the second file is taken out of the
// recording, what is left must be the first one's continuation, faded.
void TestAudioJack::secondFileCutsFirst()
{
    const long framesA = 96000, framesB = 24000;
    auto a = [&](long i) { return float(0.1 + 0.1 * double(i) / double(framesA)); };  // 0.1 .. 0.2
    auto b = [&](long i) { return float(-0.4 - 0.4 * double(i) / double(framesB)); }; // -0.4 .. -0.8
    const int fmt = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    QVERIFY(writeSound(path("a.wav"), fmt, 48000, 2, framesA, [&](long i, int) { return a(i); }));
    QVERIFY(writeSound(path("b.wav"), fmt, 48000, 2, framesB, [&](long i, int) { return b(i); }));

    auto analyse = [&](const std::vector<float>& rec) -> QString {
        const auto left = channel(rec, 0);
        if (channel(rec, 1) != left)
            return QStringLiteral("the two channels differ");
        const long n = long(left.size());
        // a and its faded tail are never below 0, b with that tail always
        // below -0.2
        long switchAt = -1;
        for (long i = 0; i < n && switchAt < 0; ++i)
            if (left[std::size_t(i)] < -0.1f)
                switchAt = i;
        if (switchAt < 0)
            return QStringLiteral("the second file was not heard");
        if (switchAt + framesB > n)
            return QStringLiteral("the second file was cut");
        // before: a's samples in order from its first, at full level
        long i = 0, k = 0;
        while (i < switchAt && left[std::size_t(i)] == 0.0f)
            ++i;
        for (; i < switchAt && left[std::size_t(i)] == a(k); ++i, ++k) {
        }
        if (k < 48000 / 10)
            return QStringLiteral("the first file played %1 frames only").arg(k);
        // from there on, without b: a's continuation fading out, then silence
        std::vector<float> residue(std::size_t(n - i));
        for (long j = i; j < n; ++j) {
            const bool inB = j >= switchAt && j < switchAt + framesB;
            residue[std::size_t(j - i)] = left[std::size_t(j)] - (inB ? b(j - switchAt) : 0.0f);
        }
        const QString fade = checkFadeOut(residue, [&](long j) { return double(a(k + j)); }, kMaxFadeFrames,
                                          1.0 / kMinFadeFrames);
        if (!fade.isEmpty())
            return QStringLiteral("after %1 frames of the first file: %2").arg(k).arg(fade);
        return {};
    };

    for (int attempt = 1;; ++attempt) {
        MediaPlayer p;
        ReportLog log(p);
        p.SetFileName(path("a.wav"));
        p.Open();
        m_capture->start();
        p.Play();
        QVERIFY(waitFor([&] { return p.Position() >= 300; }, 10000));
        QCOMPARE(p.Mode(), mpPlaying);
        p.Close();
        p.SetFileName(path("b.wav"));
        p.Open();
        p.Play();
        QCOMPARE(p.Mode(), mpPlaying);
        QVERIFY(waitFor([&] { return log.count >= 2; }, 10000)); // the cut play, then b's end
        settleCapture();
        const auto rec = m_capture->stop();
        QCOMPARE(log.count, 2);
        QCOMPARE(p.Mode(), mpStopped);
        if (judge(analyse(rec), attempt))
            break;
    }
}

// Stop in the middle of a loud constant sound (0.3, where a cut steps by
// 0.3 in one sample): the recording at a JACK port shows it fading to
// silence within 5 ms, never stepping by more than a 2 ms ramp allows
// (0.3 / 96 = 0.0031, a hundredth of the step of a cut).
void TestAudioJack::stopFadesOut()
{
    static constexpr float kLevel = 0.3f;
    const QString file = path("constant.wav");
    QVERIFY(writeSound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 3 * 48000, [](long, int) { return kLevel; }));

    auto analyse = [&](const std::vector<float>& rec) -> QString {
        for (int ch = 0; ch < 2; ++ch) {
            const auto x = channel(rec, ch);
            const Span full = soundSpan(x, kLevel);
            if (full.length() < 48000 / 10)
                return QStringLiteral("channel %1: %2 frames at full level").arg(ch).arg(full.length());
            if (soundSpan(x, 1e-6f).first != full.first)
                return QStringLiteral("channel %1: sound before the file's").arg(ch);
            const double step = largestStep(x, full.last - kPeriod, long(x.size()));
            qInfo("channel %d: largest step around the stop %.5f (a cut: %.2f)", ch, step, double(kLevel));
            if (step > double(kLevel) / kMinFadeFrames)
                return QStringLiteral("channel %1: step of %2 at the stop").arg(ch).arg(step);
            const std::vector<float> tail(x.begin() + full.last + 1, x.end());
            const QString fade = checkFadeOut(tail, [](long) { return double(kLevel); }, kMaxFadeFrames,
                                              1.0 / kMinFadeFrames);
            if (!fade.isEmpty())
                return QStringLiteral("channel %1: %2").arg(ch).arg(fade);
        }
        return {};
    };

    for (int attempt = 1;; ++attempt) {
        MediaPlayer p;
        ReportLog log(p);
        p.SetFileName(file);
        p.Open();
        m_capture->start();
        p.Play();
        QVERIFY(waitFor([&] { return p.Position() >= 200; }, 10000));
        p.Stop();
        QCOMPARE(p.Mode(), mpStopped);
        const int position = p.Position();
        // a tenth of a second recorded after the Stop, well past any fade
        const std::size_t at = m_capture->frames();
        QVERIFY(waitFor([&] { return m_capture->frames() >= at + 4800; }, 10000));
        const auto rec = m_capture->stop();
        QVERIFY(waitFor([&] { return log.count >= 1; }, 10000));
        QCOMPARE(log.count, 1);
        QCOMPARE(log.modes.front(), mpStopped);
        QCOMPARE(p.Position(), position);
        if (judge(analyse(rec), attempt))
            break;
    }
}

// The file changes under the player while it plays: no crash; a truncated
// file ends early (what was already decoded, up to the ring's size, still
// plays), a deleted one plays on from the descriptor still open; the end is
// reported either way.
void TestAudioJack::fileChangedWhilePlaying_data()
{
    QTest::addColumn<bool>("truncate");
    QTest::newRow("truncated") << true;
    QTest::newRow("deleted") << false;
}

void TestAudioJack::fileChangedWhilePlaying()
{
    QFETCH(bool, truncate);
    const QString file = path(truncate ? "long-truncated.wav" : "long-deleted.wav");
    for (int attempt = 1;; ++attempt) {
        QVERIFY(writeSound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 4 * 48000, sine(1000, 48000, {0.5})));
        MediaPlayer p;
        ReportLog log(p);
        p.SetFileName(file);
        p.Open();
        QCOMPARE(p.Length(), 4000);
        m_capture->start();
        p.Play();
        QTest::qWait(200);
        if (truncate)
            QVERIFY(QFile::resize(file, 44 + 48000 / 4 * 4)); // a quarter of a second left
        else
            QVERIFY(QFile::remove(file));
        QVERIFY(waitFor([&] { return log.count >= 1; }, 6000));
        settleCapture();
        const auto rec = m_capture->stop();
        QCOMPARE(log.count, 1);
        QCOMPARE(p.Mode(), mpStopped);
        if (truncate)
            QVERIFY2(p.Position() < 2000, qPrintable(QString::number(p.Position())));
        else
            QVERIFY2(std::abs(p.Position() - 4000) <= 6, qPrintable(QString::number(p.Position())));
        // the player still works afterwards
        p.Close();
        QCOMPARE(p.Mode(), mpNotReady);

        const long heard = soundSpan(channel(rec, 0), 0.05f).length();
        QString problem;
        if (truncate ? heard >= 2 * 48000 : std::abs(heard - 4 * 48000) > kPeriod)
            problem = QStringLiteral("%1 frames heard").arg(heard);
        if (judge(problem, attempt))
            break;
    }
}

// The sound output and a JACK MIDI device opened together are one client,
// "Spotdeck": its two sound ports, its two pre-listen ports and a MIDI input
// port connected to the device, no other client of the program; notes come through while it
// plays, and closing the MIDI side leaves the sound playing.
void TestAudioJack::soundAndMidiShareOneClient()
{
    const QString wav = m_dir.filePath(QStringLiteral("one.wav"));
    QVERIFY(writeSound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 * 20, sine(1000, 48000, {0.5})));
    JackMidiSource keys(QStringLiteral("sd-onekeys"), {QStringLiteral("out")});
    MidiInput in;
    in.SetProductName(keys.FullPortName(0));
    in.Open();
    in.Start();
    jack_client_t* c = m_capture->client();
    auto portsOf = [c](const char* pattern) {
        QStringList names;
        if (const char** ports = jack_get_ports(c, pattern, nullptr, 0)) {
            for (int i = 0; ports[i]; ++i)
                names << QString::fromUtf8(ports[i]);
            jack_free(ports);
        }
        names.sort();
        return names;
    };
    QCOMPARE(portsOf("^Spotdeck"), (QStringList{QStringLiteral("Spotdeck:cue_1"), QStringLiteral("Spotdeck:cue_2"),
                                                QStringLiteral("Spotdeck:midi_in"), QStringLiteral("Spotdeck:outport 0"),
                                                QStringLiteral("Spotdeck:outport 1")}));
    for (const char* other : {"Spotdeck-watch", "Spotdeck-01", "Spotdeck-probe"}) {
        char* uuid = jack_get_uuid_for_client_name(c, other);
        QVERIFY2(!uuid, other);
    }
    const char** conns = jack_port_get_all_connections(c, jack_port_by_name(c, "Spotdeck:midi_in"));
    QVERIFY(conns && conns[0]);
    QCOMPARE(QByteArray(conns[0]), keys.FullPortName(0).toUtf8());
    QVERIFY(!conns[1]);
    jack_free(conns);

    MediaPlayer p;
    ReportLog log(p);
    p.SetFileName(wav);
    p.Open();
    m_capture->start();
    p.Play();
    QVERIFY(keys.WaitConnected(0, 10000));
    // a note written in a cycle the input missed (an xrun, on a loaded
    // machine) never reaches it: sent again then, and only then
    const auto received = [&] { return in.MessageCount() > 0; };
    QVERIFY(SendUntilArrived(keys, [&] { return keys.Send({0x90, 0x3C, 0x64}); }, received, 2000, "the note") >= 0);
    QVERIFY(received());
    auto e = in.GetMidiEvent();
    QVERIFY(e);
    QCOMPARE(int(e->MidiMessage), 0x90);
    QCOMPARE(int(e->Data1), 0x3C);
    in.Close();
    QCOMPARE(portsOf("^Spotdeck"), (QStringList{QStringLiteral("Spotdeck:cue_1"), QStringLiteral("Spotdeck:cue_2"),
                                                QStringLiteral("Spotdeck:outport 0"), QStringLiteral("Spotdeck:outport 1")}));
    // the sound goes on after the MIDI port went
    const size_t closedAt = m_capture->frames();
    QVERIFY(waitFor([&] { return m_capture->frames() > closedAt + 48000 / 4; }, 10000));
    const std::vector<float> rec = m_capture->stop();
    float peak = 0;
    for (size_t i = 2 * closedAt; i < rec.size(); ++i)
        peak = std::max(peak, std::fabs(rec[i]));
    QVERIFY2(peak > 0.3f, qPrintable(QString::number(peak)));
    QCOMPARE(log.count, 0);
    p.Stop();
}

QTEST_GUILESS_MAIN(TestAudioJack)
#include "test_audio_jack.moc"
