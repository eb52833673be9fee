// Real sound from the real window: a card fired by a click or a function key
// is captured on the private JACK server's ports.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"

#include "app/frmMain.h"

#include <QAction>
#include <QLabel>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QtTest>
#include <sndfile.h>

using namespace audiotest;

class TestPlayerSound : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    std::unique_ptr<JackCapture> cap;
    QString tone1k, tone1kMp3, tone2k;

    CardViewCard* addCard(const QString& name, const QString& sound, const QString& shortcut = QString())
    {
        CardViewCard* c = w->Controls().lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, true);
        c->SetAsBoolean(ctiTrigEventKeyboard, true);
        c->SetAsString(ctiTrigEventKeyboardShortcut, shortcut);
        return c;
    }
    // Starts recording and waits until the capture really records: on a
    // busy machine its first cycles come late.
    void recordFromNow()
    {
        cap->start();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 10000));
    }
    // Records until the window is back in the stopped state (or the time
    // runs out, which the callers' checks then show).
    std::vector<float> recordUntilIdle(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        QTest::qWait(50);
        while (w->Controls().ActCardStop->isEnabled() && t.elapsed() < timeoutMs)
            QTest::qWait(10);
        // the last periods reach the capture: a few more of its cycles (a
        // time would not do on a loaded machine, where the capture lags)
        const std::size_t at = cap->frames();
        if (!QTest::qWaitFor([&] { return cap->frames() >= at + 4 * 256; }, 10000))
            qWarning("the capture records no more");
        return cap->stop();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        tone1k = dir->filePath(QStringLiteral("tone1k.wav"));
        tone1kMp3 = dir->filePath(QStringLiteral("tone1k.mp3"));
        tone2k = dir->filePath(QStringLiteral("tone2k.wav"));
        QVERIFY(writeSound(tone1k, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 24000, sine(1000, 48000, {0.5})));
        QVERIFY(writeSound(tone2k, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 24000, sine(2000, 48000, {0.25})));
        QString err;
        QVERIFY2(writeSound(tone1kMp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, 22050,
                            sine(1000, 44100, {0.5}), &err),
                 qPrintable(err));
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // on a busy machine the server may answer after the start-up wait: JACK
        // then takes over as soon as it answers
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
        w->Player()->Audio_FileStop(true);
        w->Controls().lstCards->Clear();
        w->Card_DeselectAll();
    }

private:
    // A recording made while the private server had xruns (it does not run
    // realtime, and the machine is shared) may miss periods: a problem found
    // in such a recording is tried again, a few times at most. A problem in
    // a clean recording fails at once.
    bool judge(const QString& problem, int attempt)
    {
        if (problem.isEmpty())
            return true;
        const int lost = cap->xruns() + cap->skippedCycles();
        if (lost == 0 || attempt >= kAttempts) {
            QTest::qFail(qPrintable(lost ? problem + QStringLiteral(" (xruns in every attempt)") : problem),
                         __FILE__, __LINE__);
            return true;
        }
        qInfo("%s, with %d lost cycles: once more", qPrintable(problem), lost);
        return false;
    }
    static constexpr int kAttempts = 6;

    // The first tone (1 kHz, peaks at 0.5) cut by the second (2 kHz, 0.25),
    // which plays whole from its beginning: what is wrong with the
    // recording, or nothing; *again when the first sound ended before the
    // key could cut it (try once more).
    static QString cutProblem(const std::vector<float>& x, bool firstPlaying, int attempt, bool* again)
    {
        *again = false;
        const Span s = soundSpan(x, 0.05f);
        // the last sample above 0.3 marks the cut (within half a period of 1 kHz)
        long switchAt = -1;
        for (long i = s.last; s.length() > 0 && i >= s.first; --i)
            if (std::abs(x[size_t(i)]) > 0.3f) {
                switchAt = i + 1;
                break;
            }
        if (switchAt < 0)
            return QStringLiteral("the first sound is missing");
        // the second tone starts after the cut and plays whole
        long onset2 = switchAt;
        while (onset2 < s.last && std::abs(x[size_t(onset2)]) < 0.05f)
            ++onset2;
        const long secondLength = s.last - onset2 + 1;
        const double f2 = zeroCrossingFrequency(x, onset2 + 1200, s.last - 1200, 48000);
        const double level2 = dB(rms(x, onset2 + 1200, s.last - 1200) / (0.25 / std::sqrt(2.0)));
        // the first sound played until the key, not to its end
        const long firstLength = switchAt - s.first;
        if (std::abs(secondLength - 24000) > 256)
            return QStringLiteral("second sound length %1").arg(secondLength);
        if (std::abs(f2 - 2000) >= 10)
            return QStringLiteral("second sound frequency %1").arg(f2);
        if (std::abs(level2) >= 1.0)
            return QStringLiteral("second sound level %1 dB").arg(level2);
        if (firstLength <= 4800 || (firstPlaying && firstLength >= 24000 - 256))
            return QStringLiteral("first sound length %1").arg(firstLength);
        if (!firstPlaying && attempt < kAttempts) {
            *again = true;
            return QString();
        }
        if (!firstPlaying)
            return QStringLiteral("the first sound ended before the second key in every attempt");
        qInfo("silence between the two sounds: %ld frames", onset2 - switchAt);
        return QString();
    }

private slots:

    // A click fires the card: a 1 kHz tone of 0.5 s (within one period) at
    // the file's level, on both channels; WAV and a 44.1 kHz MP3.
    void clickPlaysTone_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("toleranceFrames");
        QTest::newRow("wav 48 kHz") << "tone1k.wav" << 256;
        // the MP3 encoder's padding and the resampler's filter smear the
        // edges a little more than a period
        QTest::newRow("mp3 44.1 kHz") << "tone1k.mp3" << 1200;
    }
    void clickPlaysTone()
    {
        QFETCH(QString, file);
        QFETCH(int, toleranceFrames);
        addCard(QStringLiteral("Tone"), dir->filePath(file));
        for (int attempt = 1;; ++attempt) {
            w->Card_DeselectAll();
            cap->start();
            QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, w->Controls().lstCards->VisualCardRect(0).center());
            QVERIFY(SettlePlays());
            QVERIFY(!w->Controls().ActCardPlay->isEnabled());
            QVERIFY(w->Controls().ActCardStop->isEnabled());
            const std::vector<float> rec = recordUntilIdle(5000);
            QVERIFY(w->Controls().ActCardPlay->isEnabled());
            QVERIFY(!w->Controls().ActCardStop->isEnabled());
            QString problem;
            for (int ch = 0; ch < 2 && problem.isEmpty(); ++ch) {
                const std::vector<float> x = channel(rec, ch);
                const Span s = soundSpan(x, 0.05f);
                if (s.length() == 0) {
                    problem = QStringLiteral("no sound captured");
                    break;
                }
                const long a = s.first + 2400, b = s.last - 2400;
                const double f = zeroCrossingFrequency(x, a, b, 48000);
                const double level = dB(rms(x, a, b) / (0.5 / std::sqrt(2.0)));
                if (std::abs(s.length() - 24000) > toleranceFrames)
                    problem = QStringLiteral("length %1").arg(s.length());
                else if (std::abs(f - 1000) >= 5)
                    problem = QStringLiteral("frequency %1").arg(f);
                else if (std::abs(level) >= 1.0)
                    problem = QStringLiteral("level %1 dB").arg(level);
            }
            if (judge(problem, attempt))
                break;
        }
    }

    // A function key during the first sound cuts it off at once; the second
    // plays whole, from its beginning.
    void secondCardCutsFirst()
    {
        addCard(QStringLiteral("One"), tone1k, QStringLiteral("F1"));
        addCard(QStringLiteral("Two"), tone2k, QStringLiteral("F2"));
        w->Controls().lstCards->setFocus();
        for (int attempt = 1;; ++attempt) {
            recordFromNow();
            // the view shows the key's play before its position counts (it
            // keeps the position of the sound before, which ended)
            QSignalSpy started(w->Player(), &TPlayer::PlayStarted);
            QTest::keyClick(w->Controls().lstCards, Qt::Key_F1);
            QTRY_VERIFY_WITH_TIMEOUT(!started.isEmpty(), 5000);
            // the second key once the first sound has played a while (0.2 s
            // of its 0.5 s)
            QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Position() >= 200 ||
                                         w->Player()->MediaPlayer1->Mode() != mpPlaying,
                                     5000);
            const bool firstPlaying = w->Player()->MediaPlayer1->Mode() == mpPlaying;
            QTest::keyClick(w->Controls().lstCards, Qt::Key_F2);
            QCOMPARE(w->CurrentCard(), nullptr);   // keys select without making current
            QCOMPARE(w->Controls().lstCards->SelectedIndex(), 1);
            const std::vector<float> x = channel(recordUntilIdle(5000), 0);
            bool again = false;
            const QString problem = cutProblem(x, firstPlaying, attempt, &again);
            if (again)
                continue;   // the first sound ended before the key could cut it: once more
            if (judge(problem, attempt))
                break;
        }
    }

    // Two targets on the wall: the arrows make a card current (marked as
    // such, also for screen readers), a function key then fires and selects
    // another, which leaves the current card where it was. While that sound
    // plays "Jouer" stays disabled, and Enter fires the current card as a
    // function key would: the first sound is cut, the second plays whole.
    void enterFiresCurrentCardWhilePlaying()
    {
        addCard(QStringLiteral("One"), tone1k, QStringLiteral("F1"));
        CardViewCard* two = addCard(QStringLiteral("Two"), tone2k, QStringLiteral("F2"));
        CardListView* wall = w->Controls().lstCards;
        wall->setFocus();
        QTest::keyClick(wall, Qt::Key_Home);
        QTest::keyClick(wall, Qt::Key_Down);
        QCOMPARE(w->CurrentCard(), two);
        QCOMPARE(wall->CurrentCard(), two);
        QVERIFY(wall->CardDescription(two).startsWith(QStringLiteral("Carte courante")));
        for (int attempt = 1;; ++attempt) {
            recordFromNow();
            // the view shows the key's play before its position counts (it
            // keeps the position of the sound before, which ended)
            QSignalSpy started(w->Player(), &TPlayer::PlayStarted);
            QTest::keyClick(wall, Qt::Key_F1);
            QTRY_VERIFY_WITH_TIMEOUT(!started.isEmpty(), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Position() >= 200 ||
                                         w->Player()->MediaPlayer1->Mode() != mpPlaying,
                                     5000);
            const bool firstPlaying = w->Player()->MediaPlayer1->Mode() == mpPlaying;
            QCOMPARE(wall->SelectedIndex(), 0);      // the key's card is selected
            QCOMPARE(wall->CurrentCard(), two);      // the current card stays, marked
            QVERIFY(!wall->CardDescription(wall->Item(0)).startsWith(QStringLiteral("Carte courante")));
            if (firstPlaying)
                QVERIFY(!w->Controls().ActCardPlay->isEnabled());
            QTest::keyClick(wall, Qt::Key_Return);
            QVERIFY(SettlePlays());
            QCOMPARE(wall->PlayingIndex(), 1);
            const std::vector<float> x = channel(recordUntilIdle(5000), 0);
            bool again = false;
            const QString problem = cutProblem(x, firstPlaying, attempt, &again);
            if (again)
                continue;
            if (judge(problem, attempt))
                break;
        }
        QCOMPARE(w->CurrentCard(), two);
    }
};

SPOTDECK_TEST_MAIN(TestPlayerSound)
#include "test_player_sound.moc"
