// Latency from a note-on leaving a JACK client (the moment its process
// callback wrote the event) to OnMidiInput running on the Qt event loop of
// the thread that owns MidiInput. Runs its own JACK server with the dummy
// driver (48 kHz, 256 frames unless given: bench_midi_input [frames]).
#include "JackMidiSource.h"
#include "platform/midi/MidiInput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The steady clock never jumps back when the system time is set, so two readings can be
// subtracted. The latency is such a difference against the source's LastWriteNs(), so it holds
// only if both count from the same clock.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString frames = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("256");
    const QString server = QStringLiteral("spotdeck-bench-midi");
    // This must be set before the JACK client below is created, since the library takes its
    // default server from the environment. The name matches the one given to jackd with -n, which
    // keeps the run apart from any server already in use.
    qputenv("JACK_DEFAULT_SERVER", server.toUtf8());
    qputenv("JACK_NO_AUDIO_RESERVATION", "1");

    QProcess jackd;
    jackd.setProcessChannelMode(QProcess::MergedChannels);
    jackd.start(QStringLiteral("jackd"), {QStringLiteral("-n"), server, QStringLiteral("--no-realtime"),
                                          QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                                          QStringLiteral("48000"), QStringLiteral("-p"), frames});
    if (!jackd.waitForStarted(5000)) {
        std::fprintf(stderr, "cannot start jackd (package jackd2)\n");
        return 1;
    }
    // The inner block makes the source and the input go away before jackd is terminated further
    // down, so both clients leave a server that still runs.
    int rc = 0;
    {
        std::unique_ptr<JackMidiSource> src;
        // A started process is not yet a server that answers. The constructor throws until it can
        // connect, so it is tried up to 100 times with 100 ms between, about 10 s of pauses.
        for (int i = 0; i < 100 && !src; ++i) {
            try {
                src = std::make_unique<JackMidiSource>(QStringLiteral("bench-src"), QStringList{QStringLiteral("midi_out")});
            } catch (const std::exception&) {
                QThread::msleep(100);
            }
        }
        if (!src) {
            std::fprintf(stderr, "JACK server did not come up:\n%s\n", jackd.readAll().constData());
            jackd.kill();
            jackd.waitForFinished();
            return 1;
        }

        MidiInput in;
        in.SetProductName(src->FullPortName(0));
        in.Open();
        in.Start();

        std::vector<double> ms;
        int64_t deliveredNs = 0;
        bool arrived = false;
        QEventLoop loop;
        QObject::connect(&in, &MidiInput::OnMidiInput, &app, [&](MidiInput* m) {
            // The time is read before the events are drained, so the draining is not counted. A
            // signal that brings no event leaves the loop waiting.
            const int64_t now = NowNs();
            while (m->GetMidiEvent())
                arrived = true;
            if (arrived) {
                deliveredNs = now;
                loop.quit();
            }
        });
        // The timeout quits the same loop as a delivery does; only the arrived flag tells
        // afterwards which of the two ended the wait.
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);

        constexpr int warmup = 10, trials = 200;
        int lost = 0;
        for (int t = 0; t < warmup + trials; ++t) {
            // a random pause so that notes fall anywhere in a period
            QThread::usleep(5000 + QRandomGenerator::global()->bounded(10000));
            arrived = false;
            src->Send({0x90, 0x3C, 0x64});
            timeout.start(1000);
            loop.exec();
            timeout.stop();
            if (!arrived) {
                ++lost;
                continue;
            }
            // The first 10 of the 210 notes give no figure, though one lost among them still
            // counts as lost.
            if (t >= warmup)
                ms.push_back((deliveredNs - src->LastWriteNs()) / 1e6);
        }
        in.Close();

        if (ms.empty()) {
            std::fprintf(stderr, "no note-on arrived\n");
            rc = 1;
        } else {
            std::sort(ms.begin(), ms.end());
            // This picks the nearest rank in the sorted times: with 200 of them the median is 0.5
            // * 199 + 0.5 = index 100, and p99 is 197.51, cut to index 197. The list must not be
            // empty.
            auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
            std::printf("MIDI note-on, JACK client write -> OnMidiInput (%zu trials, %s frames @ 48 kHz, dummy driver)\n",
                        ms.size(), qPrintable(frames));
            std::printf("  min %.3f ms  median %.3f ms  p99 %.3f ms  max %.3f ms  (lost %d)\n", ms.front(), at(0.5),
                        at(0.99), ms.back(), lost);
        }
    }
    // jackd gets 5 s to end by itself, then is killed; the last wait collects the process before
    // its QProcess is destroyed.
    jackd.terminate();
    if (!jackd.waitForFinished(5000)) {
        jackd.kill();
        jackd.waitForFinished();
    }
    return rc;
}
