// Real sound from the real window: a card fired by a click or a function key
// is captured on the private JACK server's ports.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"

#include "app/frmMain.h"

#include <QAction>
#include <QLabel>
#include <QTemporaryDir>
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
        CardViewCard* c = w->lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, true);
        c->SetAsBoolean(ctiTrigEventKeyboard, true);
        c->SetAsString(ctiTrigEventKeyboardShortcut, shortcut);
        return c;
    }
    // Records until the window is back in the stopped state (or the time
    // runs out, which the callers' checks then show).
    std::vector<float> recordUntilIdle(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        QTest::qWait(50);
        while (w->ActCardStop->isEnabled() && t.elapsed() < timeoutMs)
            QTest::qWait(10);
        QTest::qWait(100);   // the last periods reach the capture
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
        QCOMPARE(MediaPlayer::OutputName(), QStringLiteral("jack"));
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
        w->Audio_FileStop(true);
        w->lstCards->Clear();
        w->Card_DeselectAll();
    }

    // A click fires the card: a 1 kHz tone of 0.5 s (within one period) at
    // the file's level, on both channels; WAV and a 44.1 kHz MP3.
    void clickPlaysTone_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("toleranceFrames");
        // within two periods: the private server is not realtime, and on a
        // loaded machine it may drop a period between two clients
        QTest::newRow("wav 48 kHz") << "tone1k.wav" << 512;
        // the MP3 encoder's padding and the resampler's filter smear the
        // edges a little more than a period
        QTest::newRow("mp3 44.1 kHz") << "tone1k.mp3" << 1200;
    }
    void clickPlaysTone()
    {
        QFETCH(QString, file);
        QFETCH(int, toleranceFrames);
        addCard(QStringLiteral("Tone"), dir->filePath(file));
        cap->start();
        QTest::mouseClick(w->lstCards->viewport(), Qt::LeftButton, {}, w->lstCards->VisualCardRect(0).center());
        QVERIFY(!w->ActCardPlay->isEnabled());
        QVERIFY(w->ActCardStop->isEnabled());
        const std::vector<float> rec = recordUntilIdle(5000);
        QVERIFY(w->ActCardPlay->isEnabled());
        QVERIFY(!w->ActCardStop->isEnabled());
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float> x = channel(rec, ch);
            const Span s = soundSpan(x, 0.05f);
            QVERIFY2(s.length() > 0, "no sound captured");
            QVERIFY2(std::abs(s.length() - 24000) <= toleranceFrames, qPrintable(QString::number(s.length())));
            const long a = s.first + 2400, b = s.last - 2400;
            const double f = zeroCrossingFrequency(x, a, b, 48000);
            QVERIFY2(std::abs(f - 1000) < 5, qPrintable(QString::number(f)));
            const double level = dB(rms(x, a, b) / (0.5 / std::sqrt(2.0)));
            QVERIFY2(std::abs(level) < 1.0, qPrintable(QString::number(level)));
        }
    }

    // A function key during the first sound cuts it off at once; the second
    // plays whole, from its beginning.
    void secondCardCutsFirst()
    {
        addCard(QStringLiteral("One"), tone1k, QStringLiteral("F1"));
        addCard(QStringLiteral("Two"), tone2k, QStringLiteral("F2"));
        w->lstCards->setFocus();
        cap->start();
        QTest::keyClick(w->lstCards, Qt::Key_F1);
        QTest::qWait(200);
        QTest::keyClick(w->lstCards, Qt::Key_F2);
        const std::vector<float> x = channel(recordUntilIdle(5000), 0);
        const Span s = soundSpan(x, 0.05f);
        QVERIFY(s.length() > 0);
        // The first tone peaks at 0.5, the second at 0.25: the last sample
        // above 0.3 marks the cut (within half a period of 1 kHz).
        long switchAt = -1;
        for (long i = s.last; i >= s.first; --i)
            if (std::abs(x[size_t(i)]) > 0.3f) {
                switchAt = i + 1;
                break;
            }
        QVERIFY(switchAt > 0);
        // the second tone starts after the cut and plays whole
        long onset2 = switchAt;
        while (onset2 < s.last && std::abs(x[size_t(onset2)]) < 0.05f)
            ++onset2;
        qInfo("silence between the two sounds: %ld frames", onset2 - switchAt);
        const long secondLength = s.last - onset2 + 1;
        QVERIFY2(std::abs(secondLength - 24000) <= 512, qPrintable(QString::number(secondLength)));
        const double f2 = zeroCrossingFrequency(x, onset2 + 1200, s.last - 1200, 48000);
        QVERIFY2(std::abs(f2 - 2000) < 10, qPrintable(QString::number(f2)));
        const double level2 = dB(rms(x, onset2 + 1200, s.last - 1200) / (0.25 / std::sqrt(2.0)));
        QVERIFY2(std::abs(level2) < 1.0, qPrintable(QString::number(level2)));
        // the first sound played roughly until the key (0.2 s), not to its end
        const long firstLength = switchAt - s.first;
        QVERIFY2(firstLength > 4800 && firstLength < 20000, qPrintable(QString::number(firstLength)));
        QCOMPARE(w->CurrentCard, nullptr);   // keys select without making current
        QCOMPARE(w->lstCards->SelectedIndex(), 1);
    }
};

SPOTDECK_TEST_MAIN(TestPlayerSound)
#include "test_player_sound.moc"
