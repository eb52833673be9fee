// A backup taking over from its main: the backup is this program's window
// on a private JACK server, its sound captured; the main is the real program
// beside it on a JACK server of its own. Each round the main fires a 10 s
// sound (the backup follows it, muted), is killed with SIGKILL a random
// 1-2 s into it, and the backup takes the air. Printed: the gap from the
// kill to the backup's first sample, and how far the backup's place in the
// sound is from the main's at the kill (the main's place read from its own
// feedback, /spotdeck/remaining). Argument: [rounds] (20). Never fails on
// time.
#include "AppTestSupport.h"
#include "BackupPair.h"
#include "JackCapture.h"

#include "app/frmMain.h"
#include "app/uRemote.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/MediaPlayer.h"

#include <QAction>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>

using namespace backuppair;

namespace {
// The list comes by value, so sorting it here leaves the caller's own in the order of the rounds.
void printStats(const char* what, std::vector<double> v, const char* unit)
{
    // An empty list has to leave here: size() - 1 would wrap round to a huge index, and front()
    // and back() need an element.
    if (v.empty()) {
        std::printf("  %-44s no measurement\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    // Nearest rank, rounded by the + 0.5: with 20 values the 0.9 quantile is 0.9 * 19 + 0.5 =
    // 17.6, so index 17, the 18th smallest; the median is index 10, the upper of the middle two.
    const auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    std::printf("  %-44s n=%zu  min %.1f  median %.1f  p90 %.1f  max %.1f %s\n", what, v.size(), v.front(), at(0.5),
                at(0.9), v.back(), unit);
    std::fflush(stdout);
}
} // namespace

// Returns 0 when every round was measured, 2 when at least one failed, and 1 when the setup did
// not succeed.
int main(int argc, char** argv)
{
    const QByteArray server = "spotdeck-bench-backup";
    QTemporaryDir jackDir;
    const QString pidFile = jackDir.filePath(QStringLiteral("jack.pid"));
    const QString jackctl = QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh");
    if (QProcess::execute(jackctl, {QStringLiteral("start"), QString::fromLatin1(server), pidFile}) != 0) {
        std::fprintf(stderr, "bench_backup: the private JACK server did not start\n");
        return 1;
    }
    // libjack reads this variable when a client opens without naming a server, so it has to be set
    // before the window and the capture exist.
    qputenv("JACK_DEFAULT_SERVER", server);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // atoi gives 0 for text that is no number; that, like a negative count, becomes one round.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    int rc = 0;
    {
        // The block around this ends the window, the capture and the main's object before the JACK
        // server they use is stopped.
        TApplication app(argc, argv);
        QTemporaryDir dir;
        const int mainPort = OscTestClient::freePort();
        int backupPort = OscTestClient::freePort();
        while (backupPort == mainPort)
            backupPort = OscTestClient::freePort();
        std::vector<float> longSound;
        if (!Prepare(dir.path(), mainPort, backupPort, &longSound)) {
            std::fprintf(stderr, "bench_backup: the pair could not be made\n");
            return 1;
        }
        Main mainProgram(dir.path());
        std::unique_ptr<TfmMain> w = StartMainWindow(dir.filePath(QStringLiteral("backup")));
        (void)QTest::qWaitFor([] { return MediaPlayer::OutputName() == QLatin1String("jack"); }, 30000);
        audiotest::JackCapture cap(30.0);
        // Two connections are required because the recording is read below as interleaved stereo,
        // two samples to a frame.
        if (!cap.isOpen() || cap.connectFrom("Spotdeck") != 2) {
            std::fprintf(stderr, "bench_backup: no capture of the backup\n");
            return 1;
        }
        // A fixed seed, so each run of the bench draws the same series of kill delays.
        std::mt19937 rnd(7);
        std::vector<double> gaps, errors;
        int failed = 0;
        std::printf("backup taking over from a main killed with SIGKILL, %d rounds (48 kHz, 256 frames a period):\n", rounds);
        for (int r = 0; r < rounds; ++r) {
            // Brings a failed round back to a state the next can start from: no main running and
            // the backup's sound stopped. It cannot leave the loop itself, so each call is
            // followed by continue.
            const auto fail = [&](const char* why) {
                std::printf("    round %d: %s\n", r + 1, why);
                ++failed;
                mainProgram.Kill();
                w->Player()->Audio_FileStop(true);
                (void)QTest::qWaitFor([&] { return !w->Controls().ActCardStop->isEnabled(); }, 10000);
            };
            if (!mainProgram.Start()) {
                fail("the main did not start");
                continue;
            }
            // the backup holds the air (alone, or since the last kill): given back
            if (!QTest::qWaitFor([&] { return w->Remote()->CanHandBack(); }, 60000)) {
                fail("the backup never heard the main");
                continue;
            }
            w->Remote()->HandBack();
            // Each round has a new main process that knows no subscriber, so the subscription is
            // made again, and before the fire so that the first reports are not missed.
            OscTestClient feedback;
            feedback.send(mainPort, "/spotdeck/subscribe");
            if (!FireOnMain(*w, mainPort, 2)) {
                fail("the main's card never reached the backup");
                continue;
            }
            // 1000 to 1999 ms into the sound.
            const int killAfter = 1000 + int(rnd() % 1000);
            MediaPlayer* view = w->Player()->MediaPlayer1;
            cap.start();
            (void)QTest::qWaitFor([&] { return cap.frames() > 0; }, 5000);
            // the main's place as it tells it, read as it comes
            QElapsedTimer clock;
            clock.start();
            // -1 means that no report came; such a round still counts for the gap but adds no
            // position error.
            qint64 lastRemaining = -1, lastAt = 0;
            while (view->Mode() == mpPlaying && view->Position() < killAfter && clock.elapsed() < 20000) {
                OscMessage m;
                // Empties the socket on each pass, so that the newest report is the one kept, with
                // the time it was read.
                while (feedback.receive(&m, 0))
                    if (m.path == QLatin1String("/spotdeck/remaining") && m.args.value(0).toInt() > 0) {
                        lastRemaining = m.args[0].toInt();
                        lastAt = clock.elapsed();
                    }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            }
            // The kill is marked on two clocks just before it happens: captured frames for the
            // gap, milliseconds for the age of the main's last report.
            const std::size_t killedAt = cap.frames();
            const qint64 killAt = clock.elapsed();
            mainProgram.Kill();
            if (!QTest::qWaitFor([&] { return !AudioOutput::instance().Muted(); }, 10000)) {
                fail("the backup never took the air");
                continue;
            }
            const std::size_t openedAt = cap.frames();
            (void)QTest::qWaitFor([&] { return cap.frames() > openedAt + kRate / 4; }, 10000);
            const std::vector<float> rec = cap.stop();
            // Frame k starts at sample 2k. The search begins at the kill and stops at the first
            // sample, on either channel, that is not exactly zero.
            std::size_t first = 2 * killedAt;
            while (first < rec.size() && rec[first] == 0.0f)
                ++first;
            // Samples under the fade-in are scaled and would not match the source, so the
            // comparison starts just past the fade.
            const std::size_t from = first / 2 + std::size_t(AudioOutput::instance().fadeFrames()) + 2;
            const long found = FindInLong(rec, from, longSound);
            if (first >= rec.size() || found < 0) {
                fail("no sound of the long card after the takeover");
                continue;
            }
            const double gapMs = double(first / 2 - killedAt) * 1000.0 / kRate;
            gaps.push_back(gapMs);
            if (lastRemaining >= 0) {
                // the backup's place at the kill, against the main's then
                const double backupAtKill = double(found) * 1000.0 / kRate - double(from - killedAt) * 1000.0 / kRate;
                // The main's place is the length less what remained, plus the report's age: 10000
                // - 8640 + 50 = 1410 ms. A match at 1500 ms, 100 ms after the kill, puts the
                // backup at 1400: an error of -10, the backup behind.
                const double mainAtKill = double(kLongFrames) * 1000.0 / kRate - double(lastRemaining) + double(killAt - lastAt);
                errors.push_back(backupAtKill - mainAtKill);
            }
            std::printf("    round %d: killed %d ms into the sound, gap %.1f ms, position error %.1f ms, %d xruns\n", r + 1,
                        killAfter, gapMs, errors.empty() ? 0.0 : errors.back(), cap.xruns());
            std::fflush(stdout);
            w->Player()->Audio_FileStop(true);
            (void)QTest::qWaitFor([&] { return !w->Controls().ActCardStop->isEnabled(); }, 10000);
        }
        printStats("gap from the kill to the backup's sound", gaps, "ms");
        printStats("backup's place minus the main's at the kill", errors, "ms");
        // Signed errors on both sides of zero can give a median near zero; the distances cannot
        // hide the spread that way.
        std::vector<double> absErrors;
        for (double e : errors)
            absErrors.push_back(std::fabs(e));
        printStats("  the same, as a distance", absErrors, "ms");
        std::printf("  rounds that failed: %d of %d; goals: gap under 150 ms, position within a period (5.3 ms)\n", failed,
                    rounds);
        Cards.Modified = false;
        CloseMainWindow(w);
        rc = failed ? 2 : 0;
    }
    QProcess::execute(jackctl, {QStringLiteral("stop"), QString::fromLatin1(server), pidFile});
    return rc;
}
