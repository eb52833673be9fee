// The output's mix with no device and no clock: a PullOutput is put in use,
// files written here are played through MediaPlayer, and the test pulls the
// sound into a plain buffer, as many frames at a time as it likes. What the
// player sends can then be checked sample by sample: a file's content, its
// end, the position, and what happens to the old sound when it is stopped or
// another one cuts in.
#include "platform/audio/AudioOutput.h"
#include "AudioTestSupport.h"
#include "platform/audio/MediaPlayer.h"
#include "platform/audio/PullOutput.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <sndfile.h>

using namespace audiotest;

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 256;
// A stopped sound fades out within 5 ms...
constexpr long kMaxFadeFrames = kRate * 5 / 1000;
// ...over no less than 2 ms: from one frame to the next its level falls by
// at most 1/96 of the full level. A sound cut dead falls by all of it.
constexpr long kMinFadeFrames = kRate * 2 / 1000;

// The file's content as libsndfile reads it, in interleaved stereo (mono on
// both channels, as the player plays it).
std::vector<float> readBack(const QString& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<float> in(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, in.data(), info.frames);
    sf_close(f);
    std::vector<float> out(std::size_t(got) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
        const float* frame = &in[std::size_t(i) * std::size_t(info.channels)];
        out[2 * std::size_t(i)] = frame[0];
        out[2 * std::size_t(i) + 1] = info.channels > 1 ? frame[1] : frame[0];
    }
    return out;
}

bool allZero(const std::vector<float>& x, std::size_t from = 0)
{
    for (std::size_t i = from; i < x.size(); ++i)
        if (x[i] != 0.0f)
            return false;
    return true;
}

} // namespace

class TestAudioPull : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void playsFileContent_data();
    void playsFileContent();
    void stopFadesOut_data();
    void stopFadesOut();
    void cutInStartsAtOnce_data();
    void cutInStartsAtOnce();
    void mutedOutputPlaysOn();

private:
    // the next frames of the output, pulled chunk frames at a time
    std::vector<float> pull(long frames, long chunk = kPeriod)
    {
        std::vector<float> out(std::size_t(frames) * 2);
        for (long at = 0; at < frames; at += chunk)
            m_out->process(&out[std::size_t(at) * 2], int(std::min(chunk, frames - at)));
        return out;
    }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    PullOutput* m_out = nullptr;
};

void TestAudioPull::initTestCase()
{
    QVERIFY(m_dir.isValid());
    auto backend = std::make_unique<PullOutput>(AudioOutput::instance(), kRate, kPeriod);
    m_out = backend.get();
    AudioOutput::instance().useBackend(std::move(backend));
    QCOMPARE(MediaPlayer::OutputName(), QStringLiteral("pull"));
    QCOMPARE(MediaPlayer::OutputRate(), kRate);
    QCOMPARE(MediaPlayer::OutputPeriod(), kPeriod);
    QVERIFY(AudioOutput::instance().alive());
    QVERIFY(allZero(pull(1000))); // nothing plays
    qInfo("fade: %d frames at %d Hz", AudioOutput::instance().fadeFrames(), kRate);
}

// Once a test's player is gone, and its sound's fade is over, the output is
// silent: nothing is left in the mix.
void TestAudioPull::cleanup()
{
    AudioOutput::instance().SetMuted(false);
    pull(kMaxFadeFrames);
    QVERIFY(allZero(pull(kPeriod)));
}

// A file plays sample for sample as libsndfile reads it, whatever its sample
// format and channel count, and whatever number of frames is pulled at a
// time; the position is the number of frames output so far; after its last
// frame comes silence, the player stops and reports the end once. Played
// again, it starts from its first frame.
void TestAudioPull::playsFileContent_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("channels");
    QTest::addColumn<long>("frames");
    QTest::addColumn<QList<int>>("chunks"); // frames per pull, in turn

    const int wav = SF_FORMAT_WAV;
    QTest::newRow("float stereo, a period at a time") << (wav | SF_FORMAT_FLOAT) << 2 << 12000L << QList<int>{256};
    QTest::newRow("16-bit mono on both channels, odd pulls")
        << (wav | SF_FORMAT_PCM_16) << 1 << 7001L << QList<int>{1, 37, 300, 1000};
    // longer than the ring: the decoder refills it while the test pulls
    QTest::newRow("24-bit stereo, 1.5 s in pulls of 4000")
        << (wav | SF_FORMAT_PCM_24) << 2 << 72000L << QList<int>{4000};
}

void TestAudioPull::playsFileContent()
{
    QFETCH(int, format);
    QFETCH(int, channels);
    QFETCH(long, frames);
    QFETCH(QList<int>, chunks);

    // a tone on the left, a sawtooth on the right: channels and frames apart
    const auto tone = sine(441, kRate, {0.6});
    const QString file = path(QStringLiteral("content-%1-%2.wav").arg(format).arg(channels));
    QVERIFY(writeSound(file, format, kRate, channels, frames, [&](long i, int c) {
        return c == 0 ? tone(i, 0) : float(0.8 * (double(i % 1000) / 1000.0 - 0.5));
    }));
    const std::vector<float> expected = readBack(file);
    QCOMPARE(long(expected.size()), 2 * frames);

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetTimeFormat(tfFrames);
    p.SetFileName(file);
    p.Open();
    QCOMPARE(p.Mode(), mpStopped);
    QCOMPARE(p.Length(), int(frames));
    QVERIFY(allZero(pull(kPeriod))); // opened, not played: nothing in the mix
    QCOMPARE(p.Position(), 0);

    p.Play();
    std::vector<float> got;
    long pulled = 0;
    for (int c = 0; pulled < frames; ++c) {
        const long n = std::min<long>(chunks[c % chunks.size()], frames - pulled);
        const auto part = pull(n, n);
        got.insert(got.end(), part.begin(), part.end());
        pulled += n;
        if (p.Position() != int(pulled))
            QFAIL(qPrintable(QStringLiteral("position %1 after %2 frames").arg(p.Position()).arg(pulled)));
        if (pulled < frames && p.Mode() != mpPlaying)
            QFAIL(qPrintable(QStringLiteral("stopped after %1 frames").arg(pulled)));
    }
    QCOMPARE(p.Underruns(), 0u);
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (got[i] != expected[i])
            QFAIL(qPrintable(QStringLiteral("frame %1, channel %2: %3, the file has %4")
                                 .arg(i / 2)
                                 .arg(i % 2)
                                 .arg(got[i])
                                 .arg(expected[i])));

    // past the end: silence, stopped, the end reported once, at the end
    QVERIFY(allZero(pull(1000)));
    QCOMPARE(p.Mode(), mpStopped);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    QCOMPARE(p.Mode(), mpStopped);
    QCOMPARE(p.Position(), int(frames));

    // again, from the first frame
    p.Play();
    const auto again = pull(300, 100);
    QVERIFY(std::equal(again.begin(), again.end(), expected.begin()));
    QCOMPARE(p.Position(), 300);
    p.Stop();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
}

// Stop or Close in the middle of a loud sound: the old sound is not cut dead
// (a click) but fades to silence within 5 ms, never faster than a 2 ms ramp;
// meanwhile Mode and Position are what the program expects at once.
// Each case stops where a cut would step by nearly the whole level (a
// constant, or a sine at its crest), so that the bound below is many times
// smaller than the step of a cut: without the fade the step check fails.
enum class Command { Stop, Close };
Q_DECLARE_METATYPE(Command)

void TestAudioPull::stopFadesOut_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<double>("amp");
    QTest::addColumn<double>("freq"); // 0: a constant level
    QTest::addColumn<int>("fileRate");
    QTest::addColumn<long>("stopAt"); // frames output before the command

    QTest::newRow("constant 0.30, Stop") << Command::Stop << 0.3 << 0.0 << kRate << 4800L;
    QTest::newRow("constant 0.30, Close") << Command::Close << 0.3 << 0.0 << kRate << 4800L;
    // 48 frames per cycle: frame 4812 is a crest
    QTest::newRow("1 kHz sine 0.5 at its crest, Stop") << Command::Stop << 0.5 << 1000.0 << kRate << 4813L;
    // converted to 48 kHz: 480 frames per cycle, crest at frame 4920
    QTest::newRow("100 Hz sine 0.8 of a 44.1 kHz file, Stop") << Command::Stop << 0.8 << 100.0 << 44100 << 4921L;
}

void TestAudioPull::stopFadesOut()
{
    QFETCH(Command, command);
    QFETCH(double, amp);
    QFETCH(double, freq);
    QFETCH(int, fileRate);
    QFETCH(long, stopAt);

    const QString file = path(QStringLiteral("loud-%1-%2-%3.wav").arg(amp).arg(freq).arg(fileRate));
    const auto tone = sine(freq, fileRate, {amp});
    QVERIFY(writeSound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, fileRate, 2, 2L * fileRate,
                       [&](long i, int c) { return freq == 0 ? float(amp) : tone(i, c); }));

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetFileName(file);
    p.Open();
    p.Play();
    std::vector<float> rec = pull(stopAt);
    const int position = p.Position();
    QCOMPARE(position, int(stopAt * 1000 / kRate));
    if (command == Command::Stop)
        p.Stop();
    else
        p.Close();
    // at once, before any sound is output or any event handled
    QCOMPARE(p.Mode(), command == Command::Stop ? mpStopped : mpNotReady);
    const auto after = pull(2048);
    rec.insert(rec.end(), after.begin(), after.end());
    QCOMPARE(p.Position(), command == Command::Stop ? position : 0);
    QCOMPARE(p.Mode(), command == Command::Stop ? mpStopped : mpNotReady);

    for (int ch = 0; ch < 2; ++ch) {
        const auto x = channel(rec, ch);
        // the sound's own largest step, plus a 2 ms ramp's
        const double bound = amp * 2.0 * M_PI * freq / kRate + amp / kMinFadeFrames;
        const double last = std::fabs(x[std::size_t(stopAt - 1)]);
        QVERIFY2(last > 4 * bound, qPrintable(QStringLiteral("a cut here would step by %1 only").arg(last)));
        const double step = largestStep(x, stopAt - kPeriod, long(x.size()));
        qInfo("channel %d: largest step around the stop %.5f, bound %.5f, a cut would step %.5f", ch, step, bound,
              last);
        QVERIFY2(step <= bound, qPrintable(QStringLiteral("step of %1 around the stop").arg(step)));
        QVERIFY2(allZero(x, std::size_t(stopAt + kMaxFadeFrames)), "sound left 5 ms after the stop");
        if (freq == 0) {
            // the file's constant level, scaled down frame by frame
            const std::vector<float> tail(x.begin() + stopAt, x.end());
            const QString problem = checkFadeOut(tail, [&](long) { return double(float(amp)); }, kMaxFadeFrames,
                                                 1.0 / kMinFadeFrames);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
    }
    // the play cut short is reported once
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
}

// A new sound cutting in (firing a card: Close, Open, Play; or Play over
// the sound's own play) starts at once, with its first frame in the very
// first frame output after the command, while the old one fades out under
// it within 5 ms. Both files are of float samples at the output's rate, so
// that the new sound can be taken out of the output exactly, leaving the
// old one's tail.
void TestAudioPull::cutInStartsAtOnce_data()
{
    QTest::addColumn<bool>("sameFile");
    QTest::newRow("another file: Close, Open, Play") << false;
    QTest::newRow("the same file: Play over its play") << true;
}

void TestAudioPull::cutInStartsAtOnce()
{
    QFETCH(bool, sameFile);

    const long framesA = 2 * kRate, framesB = kRate / 2;
    auto a = [&](long i) { return float(0.25 + 0.05 * double(i) / double(framesA)); }; // 0.25 .. 0.3
    auto b = [&](long i) { return float(-0.5 + 0.2 * double(i) / double(framesB)); };  // -0.5 .. -0.3
    const int fmt = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    QVERIFY(writeSound(path("cut-a.wav"), fmt, kRate, 2, framesA, [&](long i, int) { return a(i); }));
    QVERIFY(writeSound(path("cut-b.wav"), fmt, kRate, 2, framesB, [&](long i, int) { return b(i); }));
    const std::function<float(long)> next = sameFile ? std::function<float(long)>(a) : b;

    MediaPlayer p;
    QSignalSpy spy(&p, &MediaPlayer::OnNotify);
    p.SetTimeFormat(tfFrames);
    p.SetFileName(path("cut-a.wav"));
    p.Open();
    p.Play();
    const long stopAt = 4800 + 77;
    const auto before = pull(stopAt);
    QCOMPARE(p.Position(), int(stopAt));
    QCOMPARE(before[2 * std::size_t(stopAt - 1)], a(stopAt - 1));

    if (!sameFile) {
        p.Close();
        p.SetFileName(path("cut-b.wav"));
        p.Open();
    }
    p.Play();
    QCOMPARE(p.Mode(), mpPlaying);
    const auto rec = pull(1024);
    QCOMPARE(p.Position(), 1024);

    for (int ch = 0; ch < 2; ++ch) {
        const auto x = channel(rec, ch);
        std::vector<float> residue(x.size());
        for (std::size_t k = 0; k < x.size(); ++k)
            residue[k] = x[k] - next(long(k));
        // the new sound from its first frame on leaves the old one's
        // continuation, faded; a new sound that started late would leave
        // its own frames with the wrong sign or level in the residue
        const QString problem = checkFadeOut(residue, [&](long k) { return double(a(stopAt + k)); }, kMaxFadeFrames,
                                             1.0 / kMinFadeFrames);
        QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("channel %1: %2").arg(ch).arg(problem)));
    }
    // the old play was reported once, as cut short; the new one plays on
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    QCOMPARE(p.Mode(), mpPlaying);
    p.Stop();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
}

QTEST_GUILESS_MAIN(TestAudioPull)
#include "test_audio_pull.moc"

// A muted output (a backup machine following its main) carries silence
// while the sound goes on: its position moves as ever. Opened again, it
// carries the sound from where it has come to, at full level once a ramp of
// the fade's length is over; the ramps never make the sound louder.
void TestAudioPull::mutedOutputPlaysOn()
{
    constexpr long kFrames = 24000, kBefore = 1000, kMuted = 8000, kAfter = 2000;
    const QString file = path(QStringLiteral("muted.wav"));
    const auto tone = sine(441, kRate, {0.7});
    QVERIFY(writeSound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, kFrames, [&](long i, int c) { return tone(i, c); }));
    const std::vector<float> expected = readBack(file);
    QCOMPARE(long(expected.size()), 2 * kFrames);

    MediaPlayer p;
    p.SetTimeFormat(tfFrames);
    p.SetFileName(file);
    p.Open();
    p.Play();
    const auto before = pull(kBefore);
    QVERIFY(std::equal(before.begin(), before.end(), expected.begin()));

    AudioOutput::instance().SetMuted(true);
    QVERIFY(AudioOutput::instance().Muted());
    const auto down = pull(kPeriod);
    for (std::size_t i = 0; i < down.size(); ++i)
        QVERIFY2(std::fabs(down[i]) <= std::fabs(expected[2 * kBefore + i]), qPrintable(QString::number(i / 2)));
    const long fade = AudioOutput::instance().fadeFrames();
    QVERIFY(fade > 0 && fade < kPeriod);
    QVERIFY(allZero(down, std::size_t(fade + 1) * 2));
    QVERIFY(allZero(pull(kMuted)));
    QCOMPARE(p.Mode(), mpPlaying);
    QCOMPARE(p.Position(), int(kBefore + kPeriod + kMuted));

    AudioOutput::instance().SetMuted(false);
    const long at = kBefore + kPeriod + kMuted;
    const auto up = pull(kAfter);
    for (long i = 0; i < kAfter; ++i)
        for (int c = 0; c < 2; ++c) {
            const float want = expected[std::size_t(2 * (at + i) + c)], got = up[std::size_t(2 * i + c)];
            if (i > fade + 1 ? got != want : std::fabs(got) > std::fabs(want))
                QFAIL(qPrintable(QStringLiteral("frame %1 after the output opened: %2, the file has %3").arg(i).arg(got).arg(want)));
        }
    QCOMPARE(p.Position(), int(at + kAfter));
    p.Stop();
}
