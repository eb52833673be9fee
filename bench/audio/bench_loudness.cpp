// bench_loudness: the loudness of a set's sounds measured by the measuring
// thread, as at a set's first load, then again from the cache (a second
// load). Prints the total time, the CPU time, files per second and the
// window's longest stall meanwhile (a 5 ms timer on the main thread
// measuring its own lateness). Never fails on time.
//
//   bench_loudness [files [seconds [channels [idle]]]]     default 1000 120 1 10
//
// idle: seconds the timer runs first with nothing measured, to show how
// late the machine's own load makes it.
//
// The files are 16-bit 44.1 kHz WAV in a temporary folder
// (SPOTDECK_BENCH_DIR, else the system's); when the disk has not room for
// them, fewer files are made and the figures say so.
#include "platform/audio/Loudness.h"
#include "platform/audio/LoudnessWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sndfile.h>

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double wallS = 0;
    double cpuS = 0;
    double maxStallMs = 0;
    int ticks = 0;
    int lateTicks = 0;   // ticks more than 20 ms late
    int measured = 0;
    int failed = 0;
    std::uint64_t opened = 0;
};

// One load: every file handed to the worker as a set, the main thread's
// event loop running (as the window's would) until each has its answer.
Run measureAll(const QString& cache, const QStringList& files)
{
    Run r;
    LoudnessWorker w(cache);
    int answered = 0;
    QSet<QString> seen;
    QObject::connect(&w, &LoudnessWorker::Measured, &w, [&](const QString& f) {
        if (seen.contains(f))
            return;
        seen.insert(f);
        ++answered;
        const auto st = w.Known(f).state;
        if (st == LoudnessWorker::State::Measured)
            ++r.measured;
        else
            ++r.failed;
        if (answered == files.size())
            QCoreApplication::exit(0);
    });
    QElapsedTimer tick;
    QTimer stall;
    stall.setInterval(5);
    stall.setTimerType(Qt::PreciseTimer);
    QObject::connect(&stall, &QTimer::timeout, [&] {
        const double late = double(tick.nsecsElapsed()) / 1e6 - 5.0;
        r.maxStallMs = std::max(r.maxStallMs, late);
        ++r.ticks;
        if (late > 20.0)
            ++r.lateTicks;
        tick.restart();
    });
    const std::uint64_t opened = Loudness::FilesOpened();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    tick.start();
    stall.start();
    w.MeasureSet(files);
    QCoreApplication::exec();
    r.wallS = double(wall.nsecsElapsed()) / 1e9;
    r.cpuS = cpuSeconds() - cpu0;
    r.opened = Loudness::FilesOpened() - opened;
    return r;
}

void print(const char* what, const Run& r, int files, double seconds)
{
    std::printf("%s: %d files (%d measured, %d without a measure), %.1f s in all, CPU %.1f s, "
                "%.1f files/s, %.0fx real time; files opened for a measure: %llu; "
                "window's longest stall %.1f ms (target < 20 ms), %d of %d ticks more than 20 ms late\n",
                what, files, r.measured, r.failed, r.wallS, r.cpuS, r.wallS > 0 ? files / r.wallS : 0.0,
                r.wallS > 0 ? files * seconds / r.wallS : 0.0, static_cast<unsigned long long>(r.opened),
                r.maxStallMs, r.lateTicks, r.ticks);
}

// The same timer with nothing measured: how late the machine itself makes
// it (other programs on the cores).
Run idle(int ms)
{
    Run r;
    QElapsedTimer tick;
    QTimer stall;
    stall.setInterval(5);
    stall.setTimerType(Qt::PreciseTimer);
    QObject::connect(&stall, &QTimer::timeout, [&] {
        const double late = double(tick.nsecsElapsed()) / 1e6 - 5.0;
        r.maxStallMs = std::max(r.maxStallMs, late);
        ++r.ticks;
        if (late > 20.0)
            ++r.lateTicks;
        tick.restart();
    });
    QTimer::singleShot(ms, [] { QCoreApplication::exit(0); });
    tick.start();
    stall.start();
    QCoreApplication::exec();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);   // figures show as they come, even into a file
    int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 120.0;
    const int channels = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 2) : 1;
    const int rate = 44100;
    const QString base = qEnvironmentVariable("SPOTDECK_BENCH_DIR", QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/bench_loudness-XXXXXX"));
    if (!dir.isValid()) {
        std::printf("bench_loudness: no temporary folder in %s\n", qPrintable(base));
        return 0;
    }
    const qint64 fileBytes = qint64(seconds * rate) * channels * 2 + 44;
    struct statvfs vfs {};
    if (statvfs(QFile::encodeName(dir.path()).constData(), &vfs) == 0) {
        // keep a quarter of the free room, and 2 GB, for everybody else
        const qint64 freeBytes = qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
        const qint64 usable = std::max<qint64>(0, freeBytes * 3 / 4 - (qint64(2) << 30));
        const int fits = int(std::min<qint64>(count, usable / fileBytes));
        if (fits < count) {
            std::printf("bench_loudness: room for %d files of %.0f s only (%.1f GB free): scaled down\n", fits, seconds,
                        double(freeBytes) / 1e9);
            count = std::max(1, fits);
        }
    }
    std::printf("bench_loudness: %d files of %.0f s, %s 16-bit %d Hz WAV (%.2f GB) in %s\n", count, seconds,
                channels == 1 ? "mono" : "stereo", rate, double(fileBytes) * count / 1e9, qPrintable(dir.path()));

    // ten sounds of different levels, written over and over
    QElapsedTimer gen;
    gen.start();
    const auto frames = sf_count_t(seconds * rate);
    std::vector<std::vector<short>> sounds(10);
    for (int k = 0; k < 10; ++k) {
        const double amp = std::pow(10.0, (-30.0 + 2.0 * k) / 20.0);
        auto& s = sounds[std::size_t(k)];
        s.resize(std::size_t(frames) * std::size_t(channels));
        for (sf_count_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                s[std::size_t(i) * std::size_t(channels) + std::size_t(c)] =
                    short(32767.0 * amp * std::sin(2.0 * M_PI * (200.0 + 100.0 * k) * double(i) / rate));
    }
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString f = dir.filePath(QStringLiteral("sound-%1.wav").arg(i, 4, 10, QLatin1Char('0')));
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(QFile::encodeName(f).constData(), SFM_WRITE, &info);
        if (!sf) {
            std::printf("bench_loudness: cannot write %s: %s\n", qPrintable(f), sf_strerror(nullptr));
            return 0;
        }
        sf_writef_short(sf, sounds[std::size_t(i % 10)].data(), frames);
        sf_close(sf);
        files << f;
    }
    std::printf("files written in %.1f s\n", double(gen.elapsed()) / 1000.0);

    const int idleS = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;
    const Run machine = idle(idleS * 1000);
    std::printf("nothing measured, %d s: the timer's longest lateness %.1f ms, %d of %d ticks more than 20 ms late "
                "(the machine's own load)\n",
                idleS, machine.maxStallMs, machine.lateTicks, machine.ticks);
    const QString cache = dir.filePath(QStringLiteral("cache/loudness.cache"));
    const Run first = measureAll(cache, files);
    print("first load (measured)", first, count, seconds);
    if (count > 0)
        std::printf("  per file: %.3f s, CPU %.3f s; for 1,000 files of 120 s that would be about %.0f s, CPU %.0f s\n",
                    first.wallS / count, first.cpuS / count, first.wallS / count / seconds * 120.0 * 1000.0,
                    first.cpuS / count / seconds * 120.0 * 1000.0);
    const Run second = measureAll(cache, files);
    print("second load (cache)", second, count, seconds);
    std::printf("cache file: %lld bytes\n", static_cast<long long>(QFileInfo(cache).size()));
    return 0;
}
