// Levels through the real window and the private JACK server: a card's trim
// scales its samples, "Arrêter en fondu" ramps the sound down to silence and
// then stops, a card that cuts in with the cut-in fade overlaps the old
// sound by the set time, and Stop during a fade stops at once.
//
// The gains are checked sample by sample against the file's own samples:
// the trim is the factor 10^(tenths / 200) (SoundStarter::TrimGain), the
// fades straight lines of gain, frame k of a fade of L frames at
// (L - 1 - k) / L of the level it starts from.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"

#include "app/frmMain.h"
#include "dialogs/frmLevels.h"
#include "platform/audio/SoundStarter.h"
#include "player/uPlayer.h"
#include "prefs/uUserPrefs.h"

#include <QAction>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

#include <cmath>

using namespace audiotest;

namespace {
constexpr int kRate = 48000;
constexpr double kLsb = 1.0 / 32768.0;

long firstAbove(const std::vector<float>& x, long from, float threshold)
{
    for (long i = std::max(0L, from); i < long(x.size()); ++i)
        if (std::abs(x[size_t(i)]) > threshold)
            return i;
    return -1;
}
}  // namespace

class TestLevels : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    std::unique_ptr<JackCapture> cap;
    QString wave, dc, left, right;

    CardViewCard* addCard(const QString& name, const QString& sound, const QString& gain = QString())
    {
        CardViewCard* c = w->Controls().lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, true);
        c->SetAsString(ctiAudioGain, gain);
        return c;
    }
    void click(int index)
    {
        w->Card_DeselectAll();
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {},
                          w->Controls().lstCards->VisualCardRect(index).center());
    }
    // Waits until the capture has recorded a sample above threshold on the
    // channel, and returns how many frames it holds then.
    bool waitSound(int ch, float threshold)
    {
        return QTest::qWaitFor(
            [&] {
                const std::vector<float> now = cap->peek();
                for (size_t i = size_t(ch); i < now.size(); i += 2)
                    if (std::abs(now[i]) > threshold)
                        return true;
                return false;
            },
            10000);
    }
    std::vector<float> recordUntilIdle(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (w->Controls().ActCardStop->isEnabled() && t.elapsed() < timeoutMs)
            QTest::qWait(10);
        // the last periods reach the capture: a few more of its cycles (a
        // time would not do on a loaded machine, where the capture lags)
        const std::size_t at = cap->frames();
        if (!QTest::qWaitFor([&] { return cap->frames() >= at + 4 * 256; }, 10000))
            qWarning("the capture records no more");
        return cap->stop();
    }
    // A problem in a recording that lost cycles is tried again (a few times);
    // in a clean one it fails at once.
    bool judge(const QString& problem, int attempt)
    {
        if (problem.isEmpty())
            return true;
        const int lost = cap->xruns() + cap->skippedCycles();
        if (lost == 0 || attempt >= 5) {
            QTest::qFail(qPrintable(lost ? problem + QStringLiteral(" (xruns in every attempt)") : problem), __FILE__,
                         __LINE__);
            return true;
        }
        qInfo("%s, with %d lost cycles: once more", qPrintable(problem), lost);
        return false;
    }
    int period() const { return MediaPlayer::OutputPeriod(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        wave = dir->filePath(QStringLiteral("wave.wav"));
        dc = dir->filePath(QStringLiteral("dc.wav"));
        left = dir->filePath(QStringLiteral("left.wav"));
        right = dir->filePath(QStringLiteral("right.wav"));
        // never zero, so that its first frame marks where it starts
        QVERIFY(writeSound(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 3 / 10, [](long i, int) {
            return float(0.25 + 0.2 * std::sin(2 * M_PI * 440.0 * double(i) / kRate));
        }));
        QVERIFY(writeSound(dc, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, kRate * 4, [](long, int) { return 0.5f; }));
        QVERIFY(writeSound(left, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, kRate * 2,
                           [](long, int ch) { return ch == 0 ? 0.5f : 0.0f; }));
        QVERIFY(writeSound(right, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, kRate * 2,
                           [](long, int ch) { return ch == 1 ? 0.5f : 0.0f; }));
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        cap = std::make_unique<JackCapture>();
        QVERIFY(cap->isOpen());
        QCOMPARE(cap->connectFrom("Spotdeck"), 2);
    }
    void cleanupTestCase()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        cap.reset();
    }
    void cleanup()
    {
        SoundStarter::instance().SetCutInFade(0);
        w->Player()->Audio_FileStop(true);
        QVERIFY(SettlePlays());
        w->Controls().lstCards->Clear();
        w->Card_DeselectAll();
    }

    // A card's trim scales every sample of its file by 10^(tenths / 200),
    // within one 16-bit step; a card without the key plays the file as it is.
    void trimScalesSamples_data()
    {
        QTest::addColumn<QString>("gain");
        QTest::addColumn<double>("factor");
        QTest::newRow("no key") << QString() << 1.0;
        QTest::newRow("-6.0 dB") << QStringLiteral("-60") << std::pow(10.0, -6.0 / 20.0);
        QTest::newRow("+3.5 dB") << QStringLiteral("35") << std::pow(10.0, 3.5 / 20.0);
        QTest::newRow("-45 dB, clamped to -30") << QStringLiteral("-450") << std::pow(10.0, -30.0 / 20.0);
    }
    void trimScalesSamples()
    {
        QFETCH(QString, gain);
        QFETCH(double, factor);
        const std::vector<float> file = readMono(wave);
        QCOMPARE(long(file.size()), long(kRate * 3 / 10));
        addCard(QStringLiteral("Wave"), wave, gain);
        QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(30)));
        for (int attempt = 1;; ++attempt) {
            cap->start();
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 10000));
            click(0);
            QVERIFY(SettlePlays());
            const std::vector<float> rec = recordUntilIdle(5000);
            QString problem;
            for (int ch = 0; ch < 2 && problem.isEmpty(); ++ch) {
                const std::vector<float> x = channel(rec, ch);
                const long onset = firstAbove(x, 0, 1e-6f);
                if (onset < 0 || onset + long(file.size()) > long(x.size())) {
                    problem = QStringLiteral("channel %1: no whole sound captured").arg(ch);
                    break;
                }
                double worst = 0;
                for (size_t i = 0; i < file.size(); ++i)
                    worst = std::max(worst, std::abs(double(x[size_t(onset) + i]) - double(file[i]) * factor));
                if (worst > kLsb)
                    problem = QStringLiteral("channel %1: %2 LSB off the file times %3")
                                  .arg(ch).arg(worst / kLsb).arg(factor);
                else if (std::abs(x[size_t(onset) + file.size()]) > 1e-6f)
                    problem = QStringLiteral("channel %1: sound after the file's end").arg(ch);
            }
            if (judge(problem, attempt))
                break;
        }
    }

    // "Arrêter en fondu": the sound goes down a straight line to silence
    // over the set time (within a period), the window plays on meanwhile,
    // then stops as Stop does.
    void fadeOutThenStops()
    {
        UserPrefs.FadeOutMs = 2000;
        const long length = kRate * 2;
        addCard(QStringLiteral("DC"), dc);
        QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(30)));
        for (int attempt = 1;; ++attempt) {
            cap->start();
            click(0);
            QVERIFY(waitSound(0, 0.25f));
            // the capture may hear the sound before the window has shown it
            QTRY_VERIFY_WITH_TIMEOUT(w->Controls().ActCardFadeOut->isEnabled(), 10000);
            w->Controls().ActCardFadeOut->trigger();
            QVERIFY(SettlePlays());
            // the view plays on while the sound fades
            QVERIFY(w->Controls().ActCardStop->isEnabled());
            QElapsedTimer t;
            t.start();
            const std::vector<float> rec = recordUntilIdle(10000);
            qInfo("stopped %lld ms after the fade-out was asked for", (long long)t.elapsed());
            QVERIFY(!w->Controls().ActCardStop->isEnabled());
            QVERIFY(w->Controls().ActCardPlay->isEnabled());
            QVERIFY(!w->Controls().ActCardFadeOut->isEnabled());
            QVERIFY(!w->Player()->Playing());
            QString problem;
            for (int ch = 0; ch < 2 && problem.isEmpty(); ++ch) {
                const std::vector<float> x = channel(rec, ch);
                const long onset = firstAbove(x, 0, 0.25f);
                long start = -1;   // the first frame below full level
                for (long i = std::max(0L, onset); onset >= 0 && i < long(x.size()); ++i)
                    if (x[size_t(i)] < 0.5f) {
                        start = i;
                        break;
                    }
                if (start < 0) {
                    problem = QStringLiteral("channel %1: no fade").arg(ch);
                    break;
                }
                long silent = -1;
                for (long i = start; i < long(x.size()); ++i)
                    if (x[size_t(i)] == 0.0f) {
                        silent = i;
                        break;
                    }
                double worst = 0;
                bool rises = false;
                for (long i = start; silent > 0 && i < silent; ++i) {
                    const double want = 0.5 * double(length - 1 - (i - start)) / double(length);
                    worst = std::max(worst, std::abs(double(x[size_t(i)]) - want));
                    rises = rises || (i > start && x[size_t(i)] > x[size_t(i - 1)]);
                }
                const long after = silent < 0 ? -1 : firstAbove(x, silent, 0.0f);
                if (silent < 0)
                    problem = QStringLiteral("channel %1: never silent").arg(ch);
                else if (std::abs(silent - start - length) > period())
                    problem = QStringLiteral("channel %1: silent after %2 frames, not %3").arg(ch).arg(silent - start).arg(length);
                else if (rises || worst > 1e-4)
                    problem = QStringLiteral("channel %1: not a straight falling line (%2 off)").arg(ch).arg(worst);
                else if (after >= 0)
                    problem = QStringLiteral("channel %1: sound again at %2 after the fade").arg(ch).arg(after - start);
            }
            if (judge(problem, attempt))
                break;
        }
    }

    // Stop during a fade-out stops at once: from where the line had come,
    // down to silence within the short ramp.
    void stopDuringFade()
    {
        UserPrefs.FadeOutMs = 3000;
        const long length = kRate * 3;
        addCard(QStringLiteral("DC"), dc);
        QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(30)));
        for (int attempt = 1;; ++attempt) {
            cap->start();
            click(0);
            QVERIFY(waitSound(0, 0.25f));
            // the capture may hear the sound before the window has shown it
            QTRY_VERIFY_WITH_TIMEOUT(w->Controls().ActCardFadeOut->isEnabled(), 10000);
            w->Controls().ActCardFadeOut->trigger();
            // well into the fade, far from its end
            QVERIFY(QTest::qWaitFor(
                [&] {
                    const std::vector<float> now = cap->peek();
                    return now.size() >= 2 && now[now.size() - 2] < 0.45f && now[now.size() - 2] > 0.0f;
                },
                10000));
            w->Controls().ActCardStop->trigger();
            QVERIFY(!w->Controls().ActCardStop->isEnabled());
            const std::vector<float> rec = recordUntilIdle(1000);
            QString problem;
            const std::vector<float> x = channel(rec, 0);
            const long onset = firstAbove(x, 0, 0.25f);
            long start = -1, lastOnLine = -1, silent = -1;
            for (long i = std::max(0L, onset); onset >= 0 && i < long(x.size()); ++i) {
                if (start < 0 && x[size_t(i)] < 0.5f)
                    start = i;
                if (start >= 0 && std::abs(double(x[size_t(i)]) - 0.5 * double(length - 1 - (i - start)) / length) < 1e-4)
                    lastOnLine = i;
                if (start >= 0 && x[size_t(i)] == 0.0f) {
                    silent = i;
                    break;
                }
            }
            const long shortFade = kRate * 4 / 1000;
            if (start < 0 || silent < 0)
                problem = QStringLiteral("no fade, or never silent");
            else if (silent - start > length / 2)
                problem = QStringLiteral("silent only %1 frames into the fade").arg(silent - start);
            else if (silent - lastOnLine > shortFade + 1)
                problem = QStringLiteral("%1 frames from the line to silence").arg(silent - lastOnLine);
            else if (firstAbove(x, silent, 0.0f) >= 0)
                problem = QStringLiteral("sound after the stop");
            if (judge(problem, attempt))
                break;
        }
        QVERIFY(w->Controls().ActCardPlay->isEnabled());
    }

    // With the cut-in fade on, a card that cuts in starts at once and the
    // old sound fades under it over exactly the set time, starting at the
    // new sound's first frame. The old sound plays on the left channel
    // only, the new one on the right only.
    void cutInFadeOverlaps_data()
    {
        QTest::addColumn<int>("ms");
        QTest::newRow("500 ms") << 500;
        QTest::newRow("1000 ms (default)") << 1000;
    }
    void cutInFadeOverlaps()
    {
        QFETCH(int, ms);
        UserPrefs.CutInFade = true;
        UserPrefs.CutInFadeMs = ms;
        Levels_Apply();
        const long length = long(ms) * kRate / 1000;
        addCard(QStringLiteral("Left"), left);
        addCard(QStringLiteral("Right"), right);
        QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(30)));
        for (int attempt = 1;; ++attempt) {
            cap->start();
            click(0);
            QVERIFY(waitSound(0, 0.25f));
            click(1);
            QVERIFY(waitSound(1, 0.25f));
            const std::vector<float> rec = recordUntilIdle(5000);
            const std::vector<float> l = channel(rec, 0), r = channel(rec, 1);
            QString problem;
            const long cut = firstAbove(r, 0, 0.25f);
            if (cut < 1 || cut + length + 10 > long(l.size())) {
                problem = QStringLiteral("no cut-in captured");
            } else if (l[size_t(cut - 1)] != 0.5f) {
                problem = QStringLiteral("the old sound was not at full level just before: %1").arg(l[size_t(cut - 1)]);
            } else {
                double worst = 0;
                for (long k = 0; k < length; ++k)
                    worst = std::max(worst, std::abs(double(l[size_t(cut + k)]) - 0.5 * double(length - 1 - k) / length));
                const long lastOld = [&] {
                    long last = -1;
                    for (long i = cut; i < long(l.size()); ++i)
                        if (l[size_t(i)] != 0.0f)
                            last = i;
                    return last;
                }();
                if (worst > 1e-4)
                    problem = QStringLiteral("the old sound's fade is %1 off the line").arg(worst);
                else if (lastOld - cut + 2 != length)
                    problem = QStringLiteral("overlap of %1 frames, not %2").arg(lastOld - cut + 2).arg(length);
                else if (r[size_t(cut)] != 0.5f || r[size_t(cut + length)] != 0.5f)
                    problem = QStringLiteral("the new sound is not at its full level from its first frame");
            }
            if (judge(problem, attempt))
                break;
        }
        UserPrefs.CutInFade = false;
        Levels_Apply();
    }

};

SPOTDECK_TEST_MAIN(TestLevels)
#include "test_levels.moc"
