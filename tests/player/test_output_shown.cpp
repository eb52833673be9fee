// The sound output in use, as the main window shows it: the countdown's hint
// names it, and its look tells at a glance when sound goes nowhere (the
// silent output). The output changes at run time: a JACK server that comes
// up takes over, one that hangs or goes away leaves the silent output, and
// the window follows. Runs against a JACK server of its own, started and stopped here,
// so that the shared test server is never touched; ends on an output of its
// own (PullOutput) that tells how far the playing card's sound is.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "app/uRes.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/PullOutput.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

#include <csignal>
#include <sys/types.h>
#include <vector>

using namespace audiotest;

namespace {

const QString SilentHint = QStringLiteral("Sortie son : aucune (sortie silencieuse, pas de périphérique son)");
const QColor NormalBack(0x00, 0x00, 0x40);
const QColor SilentBack(0x40, 0x00, 0x00);

// Neither a sound server nor a sound card: only the silent output is left
// when JACK is gone.
bool noOtherOutput()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const bool pulse = !runtime.isEmpty() && QFile::exists(QString::fromLocal8Bit(runtime) + "/pulse/native");
    return !pulse && !QFile::exists(QStringLiteral("/proc/asound/card0"));
}

} // namespace

class TestOutputShown : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString server;
    OwnJackServer ownServer;
    QString sound;
    std::unique_ptr<TfmMain> w;

    QString hint() const { return w->Controls().lblPlayerPos->toolTip(); }
    // What the wall says across its bottom, shown below the cards (never
    // over them)
    QString alert() const
    {
        CardListView* v = w->Controls().lstCards;
        const QWidget* bar = v->AlertWidget();
        if (!bar || !bar->isVisible())
            return QString();
        if (bar->geometry().intersects(v->viewport()->geometry()))
            return QStringLiteral("(over the cards)");
        return v->Alert();
    }
    // The countdown's background, off its text.
    QColor countdownBack() const { return w->Controls().lblPlayerPos->grab().toImage().pixelColor(2, 2); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // one name per build, not the shared server's
        server = QStringLiteral("spotdeck-shown-%1").arg(QStringLiteral(SPOTDECK_BINARY_DIR).size());
        ownServer = {server, dir.filePath(QStringLiteral("jack.pid"))};
        QVERIFY(ownServer.control("stop"));   // none left over
        qputenv("JACK_DEFAULT_SERVER", server.toLocal8Bit());   // before the output opens
        sound = dir.filePath(QStringLiteral("four.wav"));
        QVERIFY(writeSound(sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 4 * 44100, sine(440, 44100, {0.5})));
    }
    void init()
    {
        w = StartMainWindow(dir.path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    void cleanup()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        w.reset();
    }
    void cleanupTestCase() { ownServer.control("stop"); }

    // No JACK server: the window shows the silent output as soon as it is up.
    void silentOutputShows()
    {
        if (!noOtherOutput())
            QSKIP("a sound server or card is here: the silent output is not the one in use");
        QTRY_COMPARE_WITH_TIMEOUT(hint(), SilentHint, 10000);
        QCOMPARE(countdownBack(), SilentBack);
        QCOMPARE(alert(), Res::AlertNoOutput);   // in words, not only in the hint
        // the countdown's text itself is unchanged
        QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("00:00:00.000"));
    }

    // A server that comes up takes over: the hint names it, with its rate
    // and period, and the countdown takes its usual look. When it stops
    // answering, then goes away, the silent output is shown again; when it
    // answers again, JACK again.
    void outputFollowsTheServer()
    {
        QVERIFY(ownServer.control("start"));
        const QString jack = QStringLiteral("Sortie son : JACK, 48000 Hz, 256 images");
        QTRY_COMPARE_WITH_TIMEOUT(hint(), jack, 30000);
        QCOMPARE(countdownBack(), NormalBack);
        QCOMPARE(alert(), QString());
        const auto silentAgain = [this, &jack] {
            if (noOtherOutput()) {
                QTRY_COMPARE_WITH_TIMEOUT(hint(), SilentHint, 30000);
                QCOMPARE(countdownBack(), SilentBack);
                QVERIFY(alert().endsWith(Res::AlertNoOutput));
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(hint() != jack, 30000);
            }
        };

        const pid_t pid = ownServer.pid();
        QVERIFY(pid > 0);
        ServerHang hang(pid);
        QVERIFY(hang.stopped());
        silentAgain();
        QVERIFY(hang.resume());
        QTRY_COMPARE_WITH_TIMEOUT(hint(), jack, 30000);
        QCOMPARE(countdownBack(), NormalBack);
        QTRY_COMPARE_WITH_TIMEOUT(alert(), QString(), 10000);

        // the server goes away under a sound: the sound is said to be cut
        CardListView* v = w->Controls().lstCards;
        CardViewCard* c = v->Add();
        c->SetCaption(QStringLiteral("Coupée"));
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, true);
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->VisualCardRect(0).center());
        QVERIFY(SettlePlays());
        QCOMPARE(v->PlayingIndex(), 0);
        QVERIFY(ownServer.control("stop"));
        silentAgain();
        QTRY_VERIFY_WITH_TIMEOUT(alert().startsWith(Res::AlertPlayCut.arg(QStringLiteral("Coupée"))), 10000);
    }

    // An output of the test's own: named with its rate and period. The card
    // fired on it shows how far its sound is, as far as the frames pulled.
    void outputOfItsOwn()
    {
        auto pull = std::make_unique<PullOutput>(AudioOutput::instance(), 44100, 512);
        PullOutput* out = pull.get();
        AudioOutput::instance().useBackend(std::move(pull));
        QTRY_COMPARE_WITH_TIMEOUT(hint(), QStringLiteral("Sortie son : pull, 44100 Hz, 512 images"), 10000);
        QCOMPARE(countdownBack(), NormalBack);

        CardListView* v = w->Controls().lstCards;
        for (int i = 0; i < 3; ++i) {
            CardViewCard* c = v->Add();
            c->SetCaption(QStringLiteral("Card %1").arg(i));
            c->SetAsString(ctiAudioFileName, sound);
            c->SetAsBoolean(ctiTrigEventClick, true);
        }
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->VisualCardRect(1).center());
        QVERIFY(SettlePlays(10000, out));   // the engine runs in the mix pulled here
        QCOMPARE(v->PlayingIndex(), 1);
        QCOMPARE(v->PlayingRemaining(), QStringLiteral("-0:04"));
        std::vector<float> buf(size_t(44100) * 2);
        const QRect card = v->VisualCardRect(1);
        for (const auto& [seconds, remaining] : {std::pair{1, "-0:03"}, std::pair{3, "-0:01"}}) {
            const int pulled = seconds == 1 ? 1 : 2;
            for (int s = 0; s < pulled; ++s)
                out->process(buf.data(), 44100);
            w->Player()->TimerPlayerTimer();
            QCOMPARE(v->PlayingRemaining(), QString::fromLatin1(remaining));
            QVERIFY2(std::abs(v->PlayingProgress() - seconds / 4.0) < 0.01, qPrintable(QString::number(v->PlayingProgress())));
            // the bar along the card's body, in the on-air colour
            const QImage img = v->viewport()->grab().toImage();
            int ink = 0;
            for (int x = card.left(); x <= card.right(); ++x)
                ink += img.pixelColor(x, card.bottom() - 2) == CardListView::OnAirColor();
            const int expected = qRound(seconds / 4.0 * (CardListView::CardWidth - 6));
            QVERIFY2(std::abs(ink - expected) <= 2, qPrintable(QStringLiteral("%1 of %2").arg(ink).arg(expected)));
        }
        w->Controls().ActCardStop->trigger();
        QCOMPARE(v->PlayingIndex(), -1);
    }
};

SPOTDECK_TEST_MAIN(TestOutputShown)
#include "test_output_shown.moc"
