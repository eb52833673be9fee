// Figures of the sound player through a private JACK server (dummy driver,
// 48 kHz, 256 frames per period):
//  - latency from Play to the first sound at a JACK client, for a WAV and an
//    MP3 (converted from 44.1 kHz), opened and played again and again;
//  - CPU use with the stream open and nothing playing, and while an MP3 plays;
//  - memory while a 60-minute MP3 plays (it must stream, not load whole).
// Prints figures only; it never fails on time.
#include "platform/audio/MediaPlayer.h"
#include "AudioTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <jack/jack.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Kept after the run at a fixed path, so that later runs find it and skip the encoding.
const char* const kLongMp3 = "/tmp/spotdeck-bench-60min.mp3";

// Notes the JACK time of the first sample above the threshold once armed.
struct FirstSound {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    // The atomics are shared between JACK's threads, which run the callbacks, and the thread that
    // measures. The measuring thread sets armed and clears found; process() sets at, then found.
    std::atomic<bool> armed{false};
    std::atomic<bool> found{false};
    std::atomic<jack_nframes_t> at{0};
    std::atomic<int> xruns{0};

    // Runs in JACK's real-time thread, so it takes no lock and allocates nothing. Once a sound is
    // found it does nothing until found is cleared again.
    static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<FirstSound*>(arg);
        if (!self->armed.load(std::memory_order_acquire) || self->found.load(std::memory_order_relaxed))
            return 0;
        // The frame time at which the current cycle began, so sample i lies at start + i. It is on
        // the same clock as jack_frame_time, which latencyRun reads just before Play.
        const jack_nframes_t start = jack_last_frame_time(self->client);
        // The first channel is searched to its end before the second is looked at. This gives the
        // earliest sample because the test files carry the same signal in both channels.
        for (int c = 0; c < 2; ++c) {
            const auto* x = static_cast<const float*>(jack_port_get_buffer(self->in[c], n));
            for (jack_nframes_t i = 0; i < n; ++i) {
                if (std::fabs(x[i]) > 1e-4f) {
                    // The release on found publishes the time stored just before it: a reader that
                    // sees found with acquire also sees this value. The other order could hand it
                    // the time of an earlier trial.
                    self->at.store(start + i, std::memory_order_relaxed);
                    self->found.store(true, std::memory_order_release);
                    return 0;
                }
            }
        }
        return 0;
    }
    static int xrun(void* arg)
    {
        static_cast<FirstSound*>(arg)->xruns.fetch_add(1);
        return 0;
    }
    // Ports and callbacks are set up before the client is activated, and connections need it
    // active. The player's output ports must exist already, so main opens the output first. A
    // false return may leave the client open; close() deals with that.
    bool open()
    {
        client = jack_client_open("spotdeck-bench-capture", JackNoStartServer, nullptr);
        if (!client)
            return false;
        in[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        in[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, &FirstSound::process, this);
        jack_set_xrun_callback(client, &FirstSound::xrun, this);
        if (jack_activate(client) != 0)
            return false;
        const char** ports = jack_get_ports(client, "^Spotdeck:outport", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        int made = 0;
        // jack_get_ports gives null when nothing matches. Both channels must be connected for
        // success.
        for (int i = 0; ports && ports[i] && i < 2; ++i)
            made += jack_connect(client, ports[i], jack_port_name(in[i])) == 0;
        if (ports)
            jack_free(ports);
        return made == 2;
    }
    // Does nothing without a client, so it may follow a failed open() or an earlier close().
    void close()
    {
        if (client) {
            jack_deactivate(client);
            jack_client_close(client);
            client = nullptr;
        }
    }
};

// False when the script cannot be run, takes over 30 seconds or exits with an error.
bool jackctl(const QString& cmd, const QString& name, const QString& pidFile)
{
    QProcess p;
    p.start(QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh"), {cmd, name, pidFile});
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

// A cosine, so that the very first sample is already loud.
bool writeCosine(const QString& path, int format, int rate, double seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    const long n = long(seconds * rate);
    // Two interleaved samples per frame: 0.2 s at 48 kHz is 9,600 frames and 19,200 floats.
    std::vector<float> buf(std::size_t(n) * 2);
    for (long i = 0; i < n; ++i)
        buf[2 * std::size_t(i)] = buf[2 * std::size_t(i) + 1] = float(0.5 * std::cos(2 * M_PI * 1000.0 * double(i) / rate));
    const bool ok = sf_writef_float(f, buf.data(), n) == n;
    sf_close(f);
    return ok;
}

// User and system time of all the threads of this process together; child processes are not
// counted.
double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Waits while still delivering Qt events, which a plain sleep would hold up.
void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// CPU ticks of each thread of the process, by thread name.
std::vector<std::pair<QByteArray, long>> threadTicks()
{
    std::vector<std::pair<QByteArray, long>> out;
    QDir dir(QStringLiteral("/proc/self/task"));
    for (const QString& tid : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(dir.filePath(tid) + QStringLiteral("/stat"));
        // A thread may end between the listing and this read; it is then left out.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // The thread name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last ')'. rest[0] is then field 3 of the line, which makes
        // rest[11] and rest[12] fields 14 and 15: user and system ticks.
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() > 12)
            out.emplace_back(tid.toLatin1() + " " + stat.mid(open + 1, close - open - 1),
                             rest[11].toLong() + rest[12].toLong());
    }
    return out;
}

// The thread id is part of the name, so threads with equal names stay apart. One that started
// after the first snapshot has no earlier entry and counts from 0. At 100 ticks a second, 25 ticks
// over 5 seconds print as 5.00 %. Threads that gained no tick are not printed.
void printThreadShares(const std::vector<std::pair<QByteArray, long>>& before, double seconds)
{
    const long hz = sysconf(_SC_CLK_TCK);
    for (const auto& [name, ticks] : threadTicks()) {
        long t0 = 0;
        for (const auto& [n0, k0] : before)
            if (n0 == name)
                t0 = k0;
        if (ticks > t0)
            std::printf("         thread %-24s %.2f %%\n", name.constData(), 100.0 * double(ticks - t0) / hz / seconds);
    }
}

// CPU share of one core over ms of wall time, spent waiting in the event loop
double cpuPercentOver(int ms)
{
    QElapsedTimer wall;
    const double c0 = cpuSeconds();
    wall.start();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // processEvents returns at once when nothing is pending, so this sleep is what keeps the
        // measuring loop's own CPU use out of the figure.
        QThread::msleep(50);
    }
    // Divides by the time really elapsed, as the last turn can run past ms. Several busy threads
    // can give more than 100.
    return 100.0 * (cpuSeconds() - c0) / (double(wall.nsecsElapsed()) / 1e9);
}

// at() takes the value nearest to rank q and needs v sorted and not empty. With 200 values, q =
// 0.99 gives 197.01 + 0.5, so index 197, and q = 0.5 gives index 100.
struct Stats {
    std::vector<double> v;
    double at(double q) const { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; }
};

// The values are in frames and are turned into milliseconds and periods here: at 48 kHz and 256
// frames per period, 256 prints as 5.33 ms and 1.00. Stats comes by value, so sorting leaves the
// caller's order alone.
void printLatency(const char* what, Stats s, int rate, int period)
{
    if (s.v.empty()) {
        std::printf("       %s: none\n", what);
        return;
    }
    std::sort(s.v.begin(), s.v.end());
    const double ms = 1000.0 / rate;
    std::printf("       %-26s n=%3zu  min %6.2f ms (%5.2f periods)  median %6.2f ms (%4.2f)  p99 %6.2f ms (%4.2f)  max "
                "%6.2f ms (%4.2f)\n",
                what, s.v.size(), s.v.front() * ms, s.v.front() / period, s.at(0.5) * ms, s.at(0.5) / period,
                s.at(0.99) * ms, s.at(0.99) / period, s.v.back() * ms, s.v.back() / period);
}

// Opens and plays the file again and again until `trials` of them ran
// without a JACK xrun (an xrun resets JACK's clock estimate, which makes that
// trial's figure meaningless); those with xruns are shown apart.
void latencyRun(const char* label, const QString& file, FirstSound& cap, int rate, int period, int trials)
{
    MediaPlayer p;
    Stats clean, spoiled, openMs;
    // The fixed seed gives the same series of pauses in each run.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> jitter(0, 6);
    int missed = 0;
    // The cap on attempts ends the loop on a machine that keeps having xruns: 200 wanted trials
    // mean at most 800 attempts.
    for (int t = 0; int(clean.v.size()) < trials && t < 4 * trials; ++t) {
        // Counted before the file is opened, so an xrun during Open also puts the trial among the
        // spoiled ones.
        const int xruns0 = cap.xruns.load();
        p.SetFileName(file);
        QElapsedTimer ot;
        ot.start();
        p.Open();
        openMs.v.push_back(double(ot.nsecsElapsed()) / 1e6);
        // found is cleared while process() is still disarmed, and arming comes before Play, so
        // that neither an old result is taken nor the first sample missed.
        cap.found.store(false);
        cap.armed.store(true);
        // Read before Play, so the time spent inside the call is part of the latency.
        const jack_nframes_t playAt = jack_frame_time(cap.client);
        p.Play();
        QElapsedTimer w;
        w.start();
        while (!cap.found.load(std::memory_order_acquire) && w.elapsed() < 1000)
            QThread::usleep(200);
        cap.armed.store(false);
        QThread::msleep(2); // an xrun of the cycle that carried the sound is reported just after it
        // JACK's frame counter is 32 bits wide and wraps. The unsigned difference read as signed
        // stays right across the wrap: at = 100 with playAt = 4294967196 gives 200 frames.
        if (!cap.found.load())
            ++missed;
        else
            (cap.xruns.load() == xruns0 ? clean : spoiled).v.push_back(double(std::int32_t(cap.at.load() - playAt)));
        p.Close();
        // The pause is 15 to 21 ms. That spread of 6 ms is wider than one period of 5.33 ms, so
        // Play falls at different points of the cycle.
        pump(15 + jitter(rng)); // silence again, and a varying phase against the period
    }
    std::printf("%s latency from Play to the first sound at the capture client (%d missed):\n", label, missed);
    printLatency("trials without xrun", clean, rate, period);
    printLatency("trials with xruns (apart)", spoiled, rate, period);
    std::sort(openMs.v.begin(), openMs.v.end());
    std::printf("       Open: median %.2f ms, p99 %.2f ms, max %.2f ms\n", openMs.at(0.5), openMs.at(0.99),
                openMs.v.back());
}

} // namespace

int main(int argc, char** argv)
{
    const QString server = QStringLiteral("spotdeck-bench-audio");
    const QString pidFile = QStringLiteral("/tmp/%1.pid").arg(server);
    // Set before this process first uses JACK, and inherited by the script, so that both talk to
    // the private server and not to one the user is running.
    setenv("JACK_DEFAULT_SERVER", server.toLocal8Bit().constData(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    QCoreApplication app(argc, argv);
    if (!jackctl(QStringLiteral("start"), server, pidFile)) {
        std::fprintf(stderr, "could not start a JACK server\n");
        return 1;
    }
    // The block that follows ends before the server is stopped, so the players in it are destroyed
    // while the server still runs.
    int rc = 0;
    {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("tone.wav"));
        const QString mp3 = dir.filePath(QStringLiteral("tone.mp3"));
        writeCosine(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 0.2);
        writeCosine(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 0.2);

        // Has to come before the first call that opens the output, or the memory JACK maps would
        // already be in it.
        const long rssBefore = audiotest::statusKb("VmRSS:");
        MediaPlayer::OutputName(); // the output opens here, once
        const long rssOutput = audiotest::statusKb("VmRSS:");
        const int rate = MediaPlayer::OutputRate(), period = MediaPlayer::OutputPeriod();
        std::printf("output: %s, %d Hz, %d frames per period (%.2f ms)\n", qPrintable(MediaPlayer::OutputName()), rate,
                    period, 1000.0 * period / rate);
        FirstSound cap;
        if (!cap.open()) {
            std::fprintf(stderr, "could not connect the capture client\n");
            rc = 1;
        } else {
            const int trials = argc > 1 ? std::atoi(argv[1]) : 200;
            latencyRun("WAV", wav, cap, rate, period, trials);
            latencyRun("MP3", mp3, cap, rate, period, trials);
            std::printf("targets: median <= %.2f ms (1 period + 1 ms), p99 <= %.2f ms (2 periods + 1 ms)\n",
                        1000.0 * period / rate + 1, 2000.0 * period / rate + 1);
        }
        // Closed also when open() failed. It must go before the CPU figures, which would otherwise
        // include the capture client's thread.
        cap.close();

        // CPU: only the player's own threads run in this process now
        pump(500);
        // Taken right before the 5 second measure, whose length is the 5.0 passed to
        // printThreadShares.
        auto ticks0 = threadTicks();
        const double idle = cpuPercentOver(5000);
        std::printf("CPU idle (stream open, nothing playing): %.2f %% of a core (target < 1 %%)\n", idle);
        printThreadShares(ticks0, 5.0);

        if (!QFile::exists(QString::fromLatin1(kLongMp3))) {
            std::printf("writing a 60-minute MP3 to %s (once)...\n", kLongMp3);
            std::fflush(stdout);
            // The encoder writes to a .part file that is renamed only when it succeeds, so an
            // interrupted run leaves nothing that the next one would take for the finished file.
            QProcess::execute(QStringLiteral("sh"),
                              {QStringLiteral("-c"),
                               QStringLiteral("sox -n -r 44100 -c 2 -b 16 -t wav - synth 3600 sine 1000 vol 0.5 | "
                                              "lame --quiet -q 9 -b 128 - %1.part && mv %1.part %1")
                                   .arg(QString::fromLatin1(kLongMp3))});
        }
        // Taken after the short files were played and before this player exists, so the difference
        // is what the long file adds.
        const long rssIdle = audiotest::statusKb("VmRSS:");
        {
            MediaPlayer p;
            p.SetFileName(QString::fromLatin1(kLongMp3));
            QElapsedTimer ot;
            ot.start();
            try {
                p.Open();
            } catch (const MediaError& e) {
                std::printf("cannot open the 60-minute MP3: %s\n", e.what());
                rc = 1;
            }
            // rc also holds an earlier failure of the capture client, so these measures run only
            // when both that and Open went well.
            if (rc == 0) {
                std::printf("60-minute MP3: Open took %.1f ms, Length %d ms\n", double(ot.nsecsElapsed()) / 1e6,
                            p.Length());
                p.Play();
                // Lets playback settle, so that the work of starting stays out of the CPU figure.
                pump(300);
                ticks0 = threadTicks();
                const double playing = cpuPercentOver(5000);
                // The highest of 20 readings 100 ms apart, as a single one could miss a passing
                // peak.
                long rssMax = 0;
                for (int i = 0; i < 20; ++i) {
                    rssMax = std::max(rssMax, audiotest::statusKb("VmRSS:"));
                    pump(100);
                }
                std::printf("CPU while playing the MP3 (44.1 kHz -> %d Hz): %.2f %% of a core\n", rate, playing);
                printThreadShares(ticks0, 5.0);
                std::printf("memory: VmRSS before the output %ld kB, with the output open %ld kB (JACK's shared "
                            "memory mapped by libjack)\n",
                            rssBefore, rssOutput);
                // The target tells streaming from loading: an hour at 128 kbit/s is already 57.6
                // MB compressed, and about 635 MB as 16-bit stereo samples at 44.1 kHz.
                std::printf("        idle %ld kB, playing the 60-minute MP3 %ld kB "
                            "(+%.2f MB, target < 20 MB); VmHWM %ld kB\n",
                            rssIdle, rssMax, double(rssMax - rssIdle) / 1024.0, audiotest::statusKb("VmHWM:"));
                // Some 7.3 seconds have been played by now (0.3 + 5 + 2), so a position far below
                // that means playback stalled.
                std::printf("position after the measures: %d ms, underruns %u\n", p.Position(), p.Underruns());
                p.Close();
            }
        }
    }
    jackctl(QStringLiteral("stop"), server, pidFile);
    pump(1500); // the output notices the server is gone before the exit closes it
    return rc;
}
