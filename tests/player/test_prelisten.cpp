// Pre-listen through the real window and the private JACK server: the
// program's client has two more ports, "cue_1" and "cue_2", connected to
// nothing by themselves. One capture records the main ports, another the
// cue ports. The editor's "Tester / écouter" and the pop-up's "Pré-écouter"
// play there while a bed plays on air: the bed goes on sample by sample, the
// main ports never carry the test sound, the bed's card stays marked; the
// pre-listen's sound is the file's, sample by sample. Stop on air leaves the
// pre-listen, the editor's Stop leaves the bed, a card cutting in and a
// fade-out on air leave the pre-listen.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"

#include "app/frmMain.h"
#include "dialogs/frmCard.h"
#include "platform/audio/SoundStarter.h"
#include "dialogs/DialogControls.h"
#include "player/uPlayer.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

#include <cmath>
#include <functional>

using namespace audiotest;

namespace {
constexpr int kRate = 48000;
constexpr float kBed = 0.5f;     // the bed on air: a constant, so any change shows
constexpr float kLong = 0.25f;   // a long pre-listen, constant too
constexpr float kCutIn = 0.125f; // a card that cuts in on air

long firstAbove(const std::vector<float>& x, long from, float threshold)
{
    for (long i = std::max(0L, from); i < long(x.size()); ++i)
        if (std::abs(x[size_t(i)]) > threshold)
            return i;
    return -1;
}

// From its first sound to the end of the recording, every sample is value
// (a constant bed, untouched); empty when so, else what is wrong.
// lenient: periods the server left silent (0) are let through
QString constantFromOnset(const std::vector<float>& x, float value, const char* what, bool lenient = false)
{
    const long onset = firstAbove(x, 0, 1e-6f);
    if (onset < 0)
        return QStringLiteral("%1: nothing recorded").arg(what);
    for (long i = onset; i < long(x.size()); ++i)
        if (x[size_t(i)] != value && !(lenient && x[size_t(i)] == 0.0f))
            return QStringLiteral("%1: frame %2 after its start is %3, not %4")
                .arg(what).arg(i - onset).arg(x[size_t(i)]).arg(value);
    return QString();
}

// The last frames of a recording are all value (lenient: or 0, a period
// the server left silent, as long as value is there too).
bool endsWith(const std::vector<float>& x, long frames, float value, bool lenient = false)
{
    if (long(x.size()) < frames)
        return false;
    bool seen = false;
    for (long i = long(x.size()) - frames; i < long(x.size()); ++i) {
        if (x[size_t(i)] == value)
            seen = true;
        else if (!(lenient && x[size_t(i)] == 0.0f))
            return false;
    }
    return seen;
}
}  // namespace

class TestPrelisten : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    std::unique_ptr<JackCapture> air, cue;
    QString bed, tone, longCue, cutIn;

    CardViewCard* addCard(const QString& name, const QString& sound)
    {
        CardViewCard* c = w->Controls().lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, true);
        return c;
    }
    void click(int index)
    {
        w->Card_DeselectAll();
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {},
                          w->Controls().lstCards->VisualCardRect(index).center());
    }
    static bool heard(const JackCapture& c, float threshold = 1e-6f)
    {
        const std::vector<float> now = c.peek();
        return firstAbove(now, 0, threshold) >= 0;
    }
    void recordBoth()
    {
        air->start();
        cue->start();
        QVERIFY(QTest::qWaitFor([&] { return air->frames() > 0 && cue->frames() > 0; }, 10000));
    }
    // A few more periods reach both captures after a state was seen.
    void settleCaptures()
    {
        const std::size_t a = air->frames(), c = cue->frames();
        QVERIFY(QTest::qWaitFor([&] { return air->frames() > a + 4096 && cue->frames() > c + 4096; }, 10000));
    }
    // A problem in recordings that lost cycles is tried again (a few times);
    // in clean ones it fails at once. When every attempt lost cycles, what
    // holds through lost and silent periods is checked (check(true)): the
    // buses stay apart, the sound starts as the file does.
    bool judge(const std::function<QString(bool lenient)>& check, int attempt)
    {
        const QString problem = check(false);
        if (problem.isEmpty())
            return true;
        const int lost = air->xruns() + air->skippedCycles() + cue->skippedCycles();
        if (lost == 0) {
            QTest::qFail(qPrintable(problem), __FILE__, __LINE__);
            return true;
        }
        if (attempt < 5) {
            qInfo("%s, with %d lost cycles: once more", qPrintable(problem), lost);
            return false;
        }
        if (const QString lenient = check(true); !lenient.isEmpty())
            QTest::qFail(qPrintable(lenient + QStringLiteral(" (xruns in every attempt)")), __FILE__, __LINE__);
        else
            qInfo("%s, with lost cycles in every attempt: what holds through them was checked", qPrintable(problem));
        return true;
    }
    // The bed on air, heard on the main ports.
    bool startBed()
    {
        click(0);
        return QTest::qWaitFor([&] { return w->Player()->Playing() && heard(*air); }, 20000);
    }
    void stopAll()
    {
        w->Player()->Audio_FileStop(true);
        w->Player()->Audio_CueStop();
        QVERIFY(SettlePlays());
        QTRY_VERIFY_WITH_TIMEOUT(!w->Player()->CuePlaying(), 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        bed = dir->filePath(QStringLiteral("bed.wav"));
        tone = dir->filePath(QStringLiteral("tone.wav"));
        longCue = dir->filePath(QStringLiteral("long.wav"));
        cutIn = dir->filePath(QStringLiteral("cutin.wav"));
        QVERIFY(writeSound(bed, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, kRate * 20, [](long, int) { return kBed; }));
        QVERIFY(writeSound(longCue, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, kRate * 20,
                           [](long, int) { return kLong; }));
        QVERIFY(writeSound(cutIn, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 1, kRate * 20,
                           [](long, int) { return kCutIn; }));
        // never zero, so that its first frame marks where it starts
        QVERIFY(writeSound(tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 4 / 10, [](long i, int) {
            return float(0.25 + 0.2 * std::sin(2 * M_PI * 660.0 * double(i) / kRate));
        }));
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        QVERIFY(w->Player()->Audio_CueAvailable());
        air = std::make_unique<JackCapture>(60.0);
        cue = std::make_unique<JackCapture>(60.0);
        QVERIFY(air->isOpen() && cue->isOpen());
        // the cue ports are there, connected to nothing by themselves
        for (const char* port : {"Spotdeck:cue_1", "Spotdeck:cue_2"}) {
            jack_port_t* p = jack_port_by_name(air->client(), port);
            QVERIFY2(p, port);
            const char** to = jack_port_get_all_connections(air->client(), p);
            const bool connected = to != nullptr;
            if (to)
                jack_free(to);
            QVERIFY2(!connected, port);
        }
        QCOMPARE(air->connectFrom("Spotdeck"), 2);
        QCOMPARE(cue->connectPorts("Spotdeck:cue_1", "Spotdeck:cue_2"), 2);
    }
    void cleanupTestCase()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        air.reset();
        cue.reset();
    }
    void init()
    {
        addCard(QStringLiteral("Bed"), bed);           // 0
        addCard(QStringLiteral("Tone"), tone);         // 1
        addCard(QStringLiteral("Long"), longCue);      // 2
        addCard(QStringLiteral("Cut in"), cutIn);      // 3
        w->Cards_PublishSounds();
        QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(30)));
    }
    void cleanup()
    {
        stopAll();
        w->Controls().lstCards->Clear();
        w->Card_DeselectAll();
    }

    // While the bed plays on air, the editor's test and the pop-up's
    // "Pré-écouter" play the sound on the cue ports, sample by sample as the
    // file has it; the main ports carry the bed alone, every sample of it,
    // and its card stays marked as playing; the editor shows the time left.
    void prelistenLeavesTheBed_data()
    {
        QTest::addColumn<bool>("fromEditor");
        QTest::newRow("editor's Tester / écouter") << true;
        QTest::newRow("pop-up's Pré-écouter") << false;
    }
    void prelistenLeavesTheBed()
    {
        QFETCH(bool, fromEditor);
        const std::vector<float> file = readMono(tone);
        QCOMPARE(long(file.size()), long(kRate * 4 / 10));
        QStringList timesShown;   // the editor's time left while it played
        for (int attempt = 1;; ++attempt) {
            recordBoth();
            QVERIFY(startBed());
            QCOMPARE(w->Controls().lstCards->PlayingIndex(), 0);
            QSignalSpy cueShown(w->Player(), &TPlayer::CuePlayingChanged);
            std::unique_ptr<TfmCard> ed;
            timesShown.clear();
            if (fromEditor) {
                ed = std::make_unique<TfmCard>(w.get(), w->Player());
                ed->Card_NewParams();
                ed->show();
                ed->edAudioFileName->setText(tone);
                QTest::mouseClick(ed->btnTestPlayFile, Qt::LeftButton);
                QCOMPARE(ed->btnTestPlayFile->text(), QStringLiteral("Stop"));
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        if (!ed->lblCueTime->text().isEmpty() && !timesShown.contains(ed->lblCueTime->text()))
                            timesShown << ed->lblCueTime->text();
                        return cueShown.size() >= 2;
                    },
                    20000));
                QVERIFY(ed->lblCueTime->text().isEmpty());   // over: nothing left to show
            } else {
                w->Card_Select(w->Controls().lstCards->Item(1));
                w->puCards_Update();
                QVERIFY(w->Controls().puCards->actions().contains(w->Controls().puMnuCardCue));
                QVERIFY(w->Controls().puMnuCardCue->isEnabled());
                QCOMPARE(w->Controls().puMnuCardCue->text(), QStringLiteral("Pré-écouter"));
                w->Controls().puMnuCardCue->trigger();
                QVERIFY(QTest::qWaitFor([&] { return cueShown.size() >= 2; }, 20000));
            }
            QCOMPARE(cueShown.at(0).at(0).toBool(), true);
            QCOMPARE(cueShown.at(1).at(0).toBool(), false);
            settleCaptures();
            // the bed never stopped, nor did its mark
            QVERIFY(w->Player()->Playing());
            QCOMPARE(w->Controls().lstCards->PlayingIndex(), 0);
            const std::vector<float> onAir = air->stop();
            const std::vector<float> onCue = cue->stop();
            ed.reset();
            w->Player()->Audio_FileStop(true);
            QVERIFY(SettlePlays());

            const auto check = [&](bool lenient) {
                QString problem;
                for (int ch = 0; ch < 2 && problem.isEmpty(); ++ch)
                    problem = constantFromOnset(channel(onAir, ch), kBed, ch ? "main right" : "main left", lenient);
                for (int ch = 0; ch < 2 && problem.isEmpty(); ++ch) {
                    const std::vector<float> x = channel(onCue, ch);
                    const long onset = firstAbove(x, 0, 1e-6f);
                    // lost periods: the first frames, within the period the
                    // sound started in
                    const long whole = lenient ? 32 : long(file.size());
                    if (onset < 0 || onset + whole >= long(x.size())) {
                        problem = QStringLiteral("cue %1: no whole sound captured").arg(ch);
                        break;
                    }
                    for (size_t i = 0; i < size_t(whole) && problem.isEmpty(); ++i)
                        if (x[size_t(onset) + i] != file[i])
                            problem = QStringLiteral("cue %1: frame %2 is %3, the file's %4")
                                          .arg(ch).arg(i).arg(x[size_t(onset) + i]).arg(file[i]);
                    if (!lenient && problem.isEmpty() && firstAbove(x, onset + long(file.size()), 0.0f) >= 0)
                        problem = QStringLiteral("cue %1: sound after the file's end").arg(ch);
                }
                return problem;
            };
            if (judge(check, attempt))
                break;
        }
        if (fromEditor)
            QVERIFY2(!timesShown.isEmpty() && timesShown.first().startsWith(QLatin1Char('-')),
                     qPrintable(timesShown.join(QLatin1Char(' '))));
    }

    // What is done on air leaves the pre-listen, and the editor's Stop leaves
    // what plays on air: the one that goes on does so sample by sample.
    void stopsAreApart_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<float>("airAtEnd");
        QTest::addColumn<float>("cueAtEnd");
        QTest::newRow("Stop on air") << "stop" << 0.0f << kLong;
        QTest::newRow("fade-out on air") << "fadeout" << 0.0f << kLong;
        QTest::newRow("a card cuts in on air") << "cutin" << kCutIn << kLong;
        QTest::newRow("the editor's Stop") << "cuestop" << kBed << 0.0f;
        QTest::newRow("another pre-listen") << "cueagain" << kBed << kLong;
    }
    void stopsAreApart()
    {
        QFETCH(QString, action);
        QFETCH(float, airAtEnd);
        QFETCH(float, cueAtEnd);
        for (int attempt = 1;; ++attempt) {
            recordBoth();
            QVERIFY(startBed());
            auto ed = std::make_unique<TfmCard>(w.get(), w->Player());
            ed->Card_NewParams();
            ed->show();
            ed->edAudioFileName->setText(longCue);
            QTest::mouseClick(ed->btnTestPlayFile, Qt::LeftButton);
            QVERIFY(QTest::qWaitFor([&] { return w->Player()->CuePlaying() && heard(*cue); }, 20000));
            if (action == QLatin1String("stop")) {
                RunCommand(w->Controls().ActCardStop);
                QVERIFY(QTest::qWaitFor([&] { return !w->Player()->Playing(); }, 20000));
            } else if (action == QLatin1String("fadeout")) {
                w->Player()->Audio_FileFadeOut(100);
                QVERIFY(QTest::qWaitFor([&] { return !w->Player()->Playing(); }, 20000));
            } else if (action == QLatin1String("cutin")) {
                click(3);
                QVERIFY(QTest::qWaitFor([&] { return w->Controls().lstCards->PlayingIndex() == 3; }, 20000));
            } else if (action == QLatin1String("cuestop")) {
                QTest::mouseClick(ed->btnTestPlayFile, Qt::LeftButton);
                QCOMPARE(ed->btnTestPlayFile->text(), QStringLiteral("Tester / écouter"));
                QVERIFY(!w->Player()->CuePlaying());
            } else {
                // the pop-up's "Pré-écouter" on the long card: the new
                // pre-listen cuts the one that plays, nothing on air
                QSignalSpy started(w->Player(), &TPlayer::CuePlayingChanged);
                w->Card_Select(w->Controls().lstCards->Item(2));
                w->puCards_Update();
                w->Controls().puMnuCardCue->trigger();
                QVERIFY(QTest::qWaitFor([&] { return started.size() >= 1; }, 20000));
                QCOMPARE(started.at(0).at(0).toBool(), true);
            }
            QVERIFY(SettlePlays());
            settleCaptures();
            QCOMPARE(w->Player()->CuePlaying(), cueAtEnd != 0.0f);
            QCOMPARE(w->Player()->Playing(), airAtEnd != 0.0f);
            const std::vector<float> onAir = air->stop();
            const std::vector<float> onCue = cue->stop();

            const auto check = [&](bool lenient) {
                QString problem;
                for (int ch = 0; ch < 2 && problem.isEmpty(); ++ch) {
                    const std::vector<float> a = channel(onAir, ch), c = channel(onCue, ch);
                    if (!endsWith(a, 2048, airAtEnd, lenient))
                        problem = QStringLiteral("main %1 does not end at %2").arg(ch).arg(airAtEnd);
                    else if (!endsWith(c, 2048, cueAtEnd, lenient))
                        problem = QStringLiteral("cue %1 does not end at %2").arg(ch).arg(cueAtEnd);
                    // the one left alone went on, every sample of it
                    else if (airAtEnd == kBed)
                        problem = constantFromOnset(a, kBed, "the bed", lenient);
                    else if (action != QLatin1String("cueagain"))
                        problem = constantFromOnset(c, kLong, "the pre-listen", lenient);
                }
                return problem;
            };
            ed.reset();
            stopAll();
            if (judge(check, attempt))
                break;
        }
    }
};

SPOTDECK_TEST_MAIN(TestPrelisten)
#include "test_prelisten.moc"
