// The engine's pre-listen bus with no device: a PullOutput with a cue bus is
// put in use and the test pulls both buses into plain buffers. An output
// without a cue bus asks for no pre-listen; a pre-listen plays on the cue
// bus alone, sample by sample as its file has it; and when the output in
// use loses its cue bus (JACK gone, the silent output in its place), the
// pre-listen plays on into nowhere and ends in time, never on the main bus.
#include "platform/audio/AudioOutput.h"
#include "AudioTestSupport.h"
#include "platform/audio/PullOutput.h"
#include "platform/audio/SoundStarter.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <sndfile.h>

#include <algorithm>

using namespace audiotest;

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 256;

bool allZero(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
}

} // namespace

class TestAudioCue : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    PullOutput* m_out = nullptr;
    std::vector<PlayEvent> m_events;

    void use(bool cue)
    {
        auto backend = std::make_unique<PullOutput>(AudioOutput::instance(), kRate, kPeriod, cue);
        m_out = backend.get();
        AudioOutput::instance().useBackend(std::move(backend));
    }
    // Pulls a period of both buses, appended to main and cue, and takes the
    // engine's events.
    void pullPeriod(std::vector<float>& main, std::vector<float>& cue)
    {
        std::vector<float> m(kPeriod * 2), c(kPeriod * 2);
        m_out->process(m.data(), kPeriod, c.data());
        main.insert(main.end(), m.begin(), m.end());
        cue.insert(cue.end(), c.begin(), c.end());
        for (PlayEvent& e : SoundStarter::instance().TakeEvents())
            m_events.push_back(std::move(e));
    }
    // Pulls until the engine told that event of the pre-listen (the file
    // opens on a thread of its own: waits for it, never for a set time).
    bool pullUntil(PlayEvent::Kind kind, std::vector<float>& main, std::vector<float>& cue)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            for (const PlayEvent& e : m_events)
                if (e.kind == kind && e.cue)
                    return true;
            pullPeriod(main, cue);
            QTest::qWait(1);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        use(false);
        (void)SoundStarter::instance();
    }

    // No cue bus: nothing is asked for.
    void noCueBusNoPrelisten()
    {
        use(false);
        QVERIFY(!AudioOutput::instance().hasCue());
        QCOMPARE(SoundStarter::instance().Cue(0, m_dir.filePath(QStringLiteral("any.wav")), PlaySource::Test),
                 std::uint32_t(0));
    }

    // On the cue bus alone, the file's samples; when the cue bus goes, the
    // pre-listen plays on into nowhere and ends when its sound does.
    void prelistenOnTheCueBus_data()
    {
        QTest::addColumn<bool>("busGoes");
        QTest::newRow("cue bus kept") << false;
        QTest::newRow("cue bus gone while it plays") << true;
    }
    void prelistenOnTheCueBus()
    {
        QFETCH(bool, busGoes);
        const QString file = m_dir.filePath(QStringLiteral("tone.wav"));
        const long frames = kRate / 2;
        QVERIFY(writeSound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, frames,
                           [](long i, int) { return float(0.1 + 0.4 * double(i % 100) / 100.0); }));
        const std::vector<float> want = readMono(file);
        use(true);
        QVERIFY(AudioOutput::instance().hasCue());
        m_events.clear();
        QVERIFY(SoundStarter::instance().Cue(0, file, PlaySource::Test) != 0);
        std::vector<float> main, cue;
        QVERIFY(pullUntil(PlayEvent::Started, main, cue));
        if (busGoes) {
            use(false);
            QVERIFY(!AudioOutput::instance().hasCue());
        }
        QVERIFY(pullUntil(PlayEvent::Ended, main, cue));
        QVERIFY2(allZero(main), "the main bus carried nothing");
        const std::vector<float> left = channel(cue, 0), right = channel(cue, 1);
        long onset = 0;
        while (onset < long(left.size()) && left[size_t(onset)] == 0.0f)
            ++onset;
        if (!busGoes) {
            QVERIFY(onset + frames <= long(left.size()));
            for (long i = 0; i < frames; ++i) {
                QCOMPARE(left[size_t(onset + i)], want[size_t(i)]);
                QCOMPARE(right[size_t(onset + i)], want[size_t(i)]);
            }
        } else {
            QVERIFY2(onset < long(left.size()), "it played on the cue bus before the bus went");
        }
        QVERIFY(SettlePlaysHere());
    }

private:
    bool SettlePlaysHere()
    {
        std::vector<float> main, cue;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (SoundStarter::instance().Settled())
                return true;
            pullPeriod(main, cue);
            QTest::qWait(1);
        }
        return false;
    }
};

QTEST_GUILESS_MAIN(TestAudioCue)
#include "test_audio_cue.moc"
