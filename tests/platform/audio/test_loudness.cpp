// Loudness of sound files: the measure of generated signals against their
// known values, the trim and limit helpers, the cache of measures (used on
// a second load without reading the files, and a cache file that cannot be
// trusted is ignored), and the measuring thread on a share that hangs or
// is slow.
#include "SlowShare.h"
#include "platform/audio/Loudness.h"
#include "platform/audio/LoudnessCache.h"
#include "platform/audio/LoudnessWorker.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One stretch of a generated sound: a sine of that frequency and peak level
// (dBFS; -inf: silence) on every channel, with a phase (degrees).
struct Tone {
    double seconds;
    double hz;
    double dbfs;
    double phaseDeg = 0;
};

bool writeTones(const QString& file, int rate, int channels, const std::vector<Tone>& tones,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(QFile::encodeName(file).constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<float> buf;
    for (const Tone& t : tones) {
        const auto frames = std::size_t(std::llround(t.seconds * rate));
        const double amp = std::isfinite(t.dbfs) ? std::pow(10.0, t.dbfs / 20.0) : 0.0;
        buf.assign(frames * std::size_t(channels), 0.0f);
        for (std::size_t i = 0; i < frames; ++i) {
            const double v = amp * std::sin(2.0 * M_PI * t.hz * double(i) / rate + t.phaseDeg * M_PI / 180.0);
            for (int c = 0; c < channels; ++c)
                buf[i * std::size_t(channels) + std::size_t(c)] = float(v);
        }
        sf_writef_float(f, buf.data(), sf_count_t(frames));
    }
    sf_close(f);
    return true;
}

// The file's modification time, to the nanosecond.
timespec mtimeOf(const QString& file)
{
    struct stat st {};
    ::stat(QFile::encodeName(file).constData(), &st);
    return st.st_mtim;
}

bool setMtime(const QString& file, timespec t)
{
    const timespec times[2] = {{0, UTIME_OMIT}, t};
    return ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0) == 0;
}

qint64 mtimeNs(const QString& file)
{
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000000000LL + qint64(st.st_mtim.tv_nsec);
}

QByteArray digest(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestLoudness : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void measuresGeneratedSignals_data();
    void measuresGeneratedSignals();
    void noSoundIsNoMeasure();
    void measureStopsWhenCancelled();
    void trim_data();
    void trim();
    void shortLimits_data();
    void shortLimits();
    void describes();
    void cacheRoundTrip();
    void cacheIsBounded();
    void untrustedCacheIsIgnored_data();
    void untrustedCacheIsIgnored();
    void secondLoadReadsNoFile();
    void corruptCacheIsRebuiltByWorker();
    void newSetCancelsAndQuitDoesNotWait();
    void hungShareHoldsOnlyItsFile();

private:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

void TestLoudness::measuresGeneratedSignals_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<std::vector<Tone>>("tones");
    QTest::addColumn<double>("integrated");    // NaN: not checked
    QTest::addColumn<double>("truePeak");
    QTest::addColumn<double>("shortTermMax");
    QTest::addColumn<double>("peakTolerance");
    const double nan = std::nan("");
    // EBU Tech 3341, case 1: a stereo 1 kHz sine at -23 dBFS for 20 s
    QTest::newRow("EBU 3341 case 1") << 48000 << 2 << std::vector<Tone>{{20.0, 1000, -23.0}} << -23.0 << -23.0
                                     << -23.0 << 0.1;
    // the same tone in mono plays on both channels: heard as loud as the stereo one
    QTest::newRow("mono plays on both channels")
        << 44100 << 1 << std::vector<Tone>{{5.0, 1000, -23.0}} << -23.0 << -23.0 << -23.0 << 0.1;
    // a sine at a quarter of the rate, 45 degrees off: every sample is 3 dB
    // under the wave's peak; the true peak is the wave's (-6.0 dBTP), not
    // the samples' (-9.0 dBFS). Tolerance as EBU Tech 3341 gives true peaks.
    QTest::newRow("true peak between samples")
        << 48000 << 2 << std::vector<Tone>{{3.0, 12000, -6.0, 45.0}} << nan << -6.0 << nan << 0.2;
    // a 4 s burst at -23 between two 5 s stretches at -33: the loudest 3 s
    // are the burst's, the whole reads quieter
    QTest::newRow("loudest 3 s of a burst")
        << 48000 << 2 << std::vector<Tone>{{5.0, 1000, -33.0}, {4.0, 1000, -23.0}, {5.0, 1000, -33.0}} << nan
        << -23.0 << -23.0 << 0.1;
}

void TestLoudness::measuresGeneratedSignals()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(std::vector<Tone>, tones);
    QFETCH(double, integrated);
    QFETCH(double, truePeak);
    QFETCH(double, shortTermMax);
    QFETCH(double, peakTolerance);
    const QString file = path(QStringLiteral("signal-%1.wav").arg(QTest::currentDataTag()));
    QVERIFY(writeTones(file, rate, channels, tones));
    QString error;
    const std::optional<LoudnessMeasure> m = Loudness::Measure(file, nullptr, &error);
    QVERIFY2(m, qPrintable(error));
    qInfo("I %.3f LUFS, TP %.3f dBTP, S max %.3f LUFS", m->integrated, m->truePeak, m->shortTermMax);
    if (!std::isnan(integrated))
        QVERIFY2(std::abs(m->integrated - integrated) <= 0.1, qPrintable(QString::number(m->integrated)));
    QVERIFY2(std::abs(m->truePeak - truePeak) <= peakTolerance, qPrintable(QString::number(m->truePeak)));
    if (!std::isnan(shortTermMax))
        QVERIFY2(std::abs(m->shortTermMax - shortTermMax) <= 0.1, qPrintable(QString::number(m->shortTermMax)));
    if (QByteArray(QTest::currentDataTag()) == "loudest 3 s of a burst")
        QVERIFY2(m->integrated < -24.0, qPrintable(QString::number(m->integrated)));
}

void TestLoudness::noSoundIsNoMeasure()
{
    const QString text = path(QStringLiteral("notes.wav"));
    QFile f(text);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a sound at all, just words in a file named as a sound\n");
    f.close();
    QString error;
    QVERIFY(!Loudness::Measure(text, nullptr, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!Loudness::Measure(path(QStringLiteral("missing.wav")), nullptr, &error));

    // silence is a sound: measured as -inf throughout
    const QString quiet = path(QStringLiteral("quiet.wav"));
    QVERIFY(writeTones(quiet, 48000, 2, {{1.0, 1000, -kInf}}));
    const std::optional<LoudnessMeasure> m = Loudness::Measure(quiet);
    QVERIFY(m);
    QVERIFY(std::isinf(m->integrated) && m->integrated < 0);
    QVERIFY(std::isinf(m->truePeak) && m->truePeak < 0);
    QVERIFY(std::isinf(m->shortTermMax) && m->shortTermMax < 0);
}

// A measure told to stop stops at its next block, long before the end of
// the file, and says it was cancelled. The file is read from a slow share,
// so the stop surely comes in the middle.
void TestLoudness::measureStopsWhenCancelled()
{
    if (const QString why = slowshare::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir root;
    slowshare::Share share(root.path());
    QVERIFY(share.mounted());
    const int rate = 44100;
    const double seconds = 20.0;
    const QString local = path(QStringLiteral("long.wav"));
    QVERIFY(writeTones(local, rate, 2, {{seconds, 1000, -20.0}}, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    QVERIFY(QFile::copy(local, share.Source() + QStringLiteral("/long.wav")));
    share.SetDelay(150);

    Loudness::MeasureControl control;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        while (control.progress.load() == 0 && !stopped.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        control.cancel.store(true);
    });
    bool cancelled = false;
    const std::optional<LoudnessMeasure> m =
        Loudness::Measure(share.Mount() + QStringLiteral("/long.wav"), &control, nullptr, &cancelled);
    stopped = true;
    stopper.join();
    share.SetDelay(0);
    QVERIFY(!m);
    QVERIFY(cancelled);
    qInfo("stopped after %.1f s of %.0f s of sound", double(control.progress.load()) / rate, seconds);
    QVERIFY(control.progress.load() < std::uint64_t(seconds * rate));

    // not cancelled: the whole file read, and not counted as cancelled
    Loudness::MeasureControl whole;
    QVERIFY(Loudness::Measure(local, &whole, nullptr, &cancelled));
    QVERIFY(!cancelled);
    QCOMPARE(whole.progress.load(), std::uint64_t(seconds * rate));
}

void TestLoudness::trim_data()
{
    QTest::addColumn<double>("measured");
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("trim");
    QTest::newRow("on target") << -23.0 << -230 << 0;
    QTest::newRow("quiet raised") << -30.0 << -230 << 70;
    QTest::newRow("loud lowered") << -16.0 << -230 << -70;
    QTest::newRow("other target") << -23.0 << -160 << 70;
    QTest::newRow("2.6 dB to 2.5") << -25.6 << -230 << 25;
    QTest::newRow("2.8 dB to 3.0") << -25.8 << -230 << 30;
    QTest::newRow("-2.6 dB to -2.5") << -20.4 << -230 << -25;
    QTest::newRow("0.25 dB, halfway: away from 0") << -23.25 << -230 << 5;
    QTest::newRow("0.2 dB to 0") << -23.2 << -230 << 0;
    QTest::newRow("up to +12 dB at most") << -50.0 << -230 << 120;
    QTest::newRow("just under the top") << -34.8 << -230 << 120;
    QTest::newRow("down to -30 dB at most") << 10.0 << -230 << -300;
    QTest::newRow("-29.5 dB inside") << 6.5 << -230 << -295;
    QTest::newRow("silence: nothing to bring") << -kInf << -230 << 0;
}

void TestLoudness::trim()
{
    QFETCH(double, measured);
    QFETCH(int, target);
    QFETCH(int, trim);
    QCOMPARE(Loudness::TrimFor(measured, target), trim);
}

void TestLoudness::shortLimits_data()
{
    QTest::addColumn<double>("truePeak");
    QTest::addColumn<double>("shortTermMax");
    QTest::addColumn<int>("trim");
    QTest::addColumn<bool>("breaks");
    QTest::newRow("under both") << -3.0 << -20.0 << 0 << false;
    QTest::newRow("raised to both limits, not past") << -3.0 << -20.0 << 20 << false;
    QTest::newRow("raised past both") << -3.0 << -20.0 << 25 << true;
    QTest::newRow("peak past") << -0.5 << -25.0 << 0 << true;
    QTest::newRow("peak lowered to its limit") << -0.5 << -25.0 << -5 << false;
    QTest::newRow("short term past") << -6.0 << -17.9 << 0 << true;
    QTest::newRow("short term lowered under") << -6.0 << -17.9 << -5 << false;
    QTest::newRow("short term raised past") << -6.0 << -18.5 << 10 << true;
    QTest::newRow("sum lands on the limit") << -6.0 << -20.3 << 23 << false;
    QTest::newRow("silence raised") << -kInf << -kInf << 120 << false;
}

void TestLoudness::shortLimits()
{
    QFETCH(double, truePeak);
    QFETCH(double, shortTermMax);
    QFETCH(int, trim);
    QFETCH(bool, breaks);
    LoudnessMeasure m;
    m.integrated = -23.0;
    m.truePeak = truePeak;
    m.shortTermMax = shortTermMax;
    QCOMPARE(Loudness::BreaksShortLimits(m, trim), breaks);
}

void TestLoudness::describes()
{
    LoudnessMeasure m;
    m.integrated = -23.04;
    m.truePeak = -1.2;
    m.shortTermMax = -18.46;
    QCOMPARE(Loudness::Describe(m),
             QStringLiteral("Intégrée : -23.0 LUFS   Crête vraie : -1.2 dBTP   Court terme max : -18.5 LUFS"));
}

void TestLoudness::cacheRoundTrip()
{
    const QString file = path(QStringLiteral("roundtrip/deep/loudness.cache"));   // its folder is made
    LoudnessCache c(file);
    QVERIFY(c.Load());   // none yet
    QCOMPARE(c.Count(), 0);
    const QStringList names = {QStringLiteral("/a/plain.wav"), QStringLiteral("/a/tab\there.wav"),
                               QStringLiteral("/a/new\nline.wav"), QStringLiteral("/a/100% é.mp3"),
                               QStringLiteral("/a/silence.wav"), QStringLiteral("/a/words.wav")};
    std::vector<LoudnessCache::Entry> entries;
    for (int i = 0; i < names.size(); ++i) {
        LoudnessCache::Entry e;
        e.size = 1000 + i;
        e.mtimeNs = 1700000000123456789LL + i;
        e.measure = {-23.125 - i, -1.5 + i * 0.1, -18.25};
        entries.push_back(e);
    }
    entries[4].measure = {-kInf, -kInf, -kInf};
    entries[5].sound = false;
    entries[5].measure = {};
    for (int i = 0; i < names.size(); ++i)
        c.Put(names[i], entries[std::size_t(i)]);
    QVERIFY(c.Dirty());
    QVERIFY(c.Save());
    QVERIFY(!c.Dirty());

    LoudnessCache d(file);
    QVERIFY(d.Load());
    QCOMPARE(d.Count(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        const auto& want = entries[std::size_t(i)];
        const auto got = d.Find(names[i], want.size, want.mtimeNs);
        QVERIFY2(got, qPrintable(names[i]));
        QCOMPARE(got->sound, want.sound);
        QCOMPARE(got->measure, want.measure);
        // another size or time is another file
        QVERIFY(!d.Find(names[i], want.size + 1, want.mtimeNs));
        QVERIFY(!d.Find(names[i], want.size, want.mtimeNs + 1));
    }
}

void TestLoudness::cacheIsBounded()
{
    LoudnessCache c(path(QStringLiteral("bounded.cache")));
    LoudnessCache::Entry e;
    e.measure = {-20, -3, -19};
    c.Put(QStringLiteral("/first.wav"), e);
    for (int i = 0; i < LoudnessCache::kMaxEntries + 100; ++i) {
        c.Put(QStringLiteral("/f/%1.wav").arg(i), e);
        if (i % 1000 == 0)
            QVERIFY(c.Find(QStringLiteral("/first.wav"), 0, 0));   // used all along: kept
    }
    QVERIFY(c.Count() <= LoudnessCache::kMaxEntries);
    QVERIFY(c.Find(QStringLiteral("/first.wav"), 0, 0));
    QVERIFY(c.Find(QStringLiteral("/f/%1.wav").arg(LoudnessCache::kMaxEntries + 99), 0, 0));   // the latest
    QVERIFY(!c.Find(QStringLiteral("/f/1.wav"), 0, 0));   // an early one, never used again
    QVERIFY(c.Save());
    QVERIFY(QFileInfo(c.FileName()).size() < LoudnessCache::kMaxFileBytes);
    LoudnessCache d(c.FileName());
    QVERIFY(d.Load());
    QCOMPARE(d.Count(), c.Count());
}

void TestLoudness::untrustedCacheIsIgnored_data()
{
    QTest::addColumn<QByteArray>("content");
    const QByteArray header = "spotdeck-loudness 1\n";
    const QByteArray good = "1000\t5\t-23.000\t-1.000\t-18.000\t/s/a.wav\n";
    auto sealed = [&](const QByteArray& lines) {
        const QByteArray body = header + lines;
        return body + "end " + digest(body) + "\n";
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << QByteArray("\x00\xff\x13garbage\n\n\t\t", 12);
    QTest::newRow("other header") << QByteArray("spotdeck-loudness 9\n" + good + "end " +
                                                digest("spotdeck-loudness 9\n" + good) + "\n");
    QTest::newRow("no digest") << header + good;
    QTest::newRow("wrong digest") << header + good + "end " + digest("other") + "\n";
    QTest::newRow("cut short") << sealed(good).left(sealed(good).size() - 10);
    QTest::newRow("a value flipped") << QByteArray(sealed(good)).replace("-23.000", "-13.000");
    // sealed, yet out of bounds: written by someone else
    QTest::newRow("nan level") << sealed("1000\t5\tnan\t-1.0\t-18.0\t/s/a.wav\n");
    QTest::newRow("huge level") << sealed("1000\t5\t1e308\t-1.0\t-18.0\t/s/a.wav\n");
    QTest::newRow("negative size") << sealed("-1\t5\t-23.0\t-1.0\t-18.0\t/s/a.wav\n");
    QTest::newRow("relative path") << sealed("1000\t5\t-23.0\t-1.0\t-18.0\ts/a.wav\n");
    QTest::newRow("missing field") << sealed("1000\t5\t-23.0\t-1.0\t/s/a.wav\n");
    QTest::newRow("extra field") << sealed("1000\t5\t-23.0\t-1.0\t-18.0\t/s/a.wav\tmore\n");
    QTest::newRow("size not a number") << sealed("1k\t5\t-23.0\t-1.0\t-18.0\t/s/a.wav\n");
    QByteArray many;
    for (int i = 0; i <= LoudnessCache::kMaxEntries; ++i)
        many += "1\t5\t-23.0\t-1.0\t-18.0\t/s/" + QByteArray::number(i) + ".wav\n";
    QTest::newRow("too many lines") << sealed(many);
    QTest::newRow("too large") << QByteArray(LoudnessCache::kMaxFileBytes + 1, 'x');
    QTest::newRow("a pipe") << QByteArray();
}

void TestLoudness::untrustedCacheIsIgnored()
{
    QFETCH(QByteArray, content);
    const QString file = path(QStringLiteral("untrusted.cache"));
    QFile::remove(file);
    if (QByteArray(QTest::currentDataTag()) == "a pipe") {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(content), content.size());
    }
    LoudnessCache c(file);
    QVERIFY(!c.Load());   // a pipe is never opened: the load comes back
    QCOMPARE(c.Count(), 0);
    QVERIFY(!c.Find(QStringLiteral("/s/a.wav"), 1000, 5));
    // written anew (renamed over whatever was there), and trusted then
    LoudnessCache::Entry e;
    e.size = 7;
    e.measure = {-20, -2, -19};
    c.Put(QStringLiteral("/s/b.wav"), e);
    QVERIFY(c.Save());
    LoudnessCache d(file);
    QVERIFY(d.Load());
    QCOMPARE(d.Count(), 1);
    QVERIFY(d.Find(QStringLiteral("/s/b.wav"), 7, 0));
}

// The second load of the same files reads none of them: a file whose sound
// was replaced but whose size and time were put back still answers what the
// cache holds; once its time changes it is measured again.
void TestLoudness::secondLoadReadsNoFile()
{
    const QString cache = path(QStringLiteral("second/loudness.cache"));
    const QString a = path(QStringLiteral("second-a.wav"));
    const QString b = path(QStringLiteral("second-b.wav"));
    QVERIFY(writeTones(a, 44100, 2, {{1.5, 1000, -20.0}}));
    QVERIFY(writeTones(b, 44100, 1, {{1.5, 1000, -30.0}}));
    const timespec aTime = mtimeOf(a);
    auto integratedOf = [](const LoudnessWorker& w, const QString& f) {
        const LoudnessWorker::Result r = w.Known(f);
        return r.state == LoudnessWorker::State::Measured ? r.measure.integrated : std::nan("");
    };
    {
        LoudnessWorker w(cache);
        QSignalSpy spy(&w, &LoudnessWorker::Measured);
        w.MeasureSet({a, b});
        QCOMPARE(w.Known(a).state, LoudnessWorker::State::Pending);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(integratedOf(w, a) + 20.0) < 0.1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(integratedOf(w, b) + 30.0) < 0.1, 60000);
        QVERIFY(spy.size() >= 2);
        QCOMPARE(spy.first().first().toString(), LoudnessWorker::Key(a));
    }
    QVERIFY(QFileInfo::exists(cache));
    // same size, other sound (10 dB louder), time put back
    QVERIFY(writeTones(a, 44100, 2, {{1.5, 1000, -10.0}}));
    QVERIFY(setMtime(a, aTime));
    QCOMPARE(mtimeNs(a), qint64(aTime.tv_sec) * 1000000000LL + aTime.tv_nsec);

    const std::uint64_t opened = Loudness::FilesOpened();
    LoudnessWorker w(cache);
    w.MeasureSet({a, b});
    QTRY_VERIFY_WITH_TIMEOUT(w.Known(a).state == LoudnessWorker::State::Measured &&
                                 w.Known(b).state == LoudnessWorker::State::Measured,
                             60000);
    QCOMPARE(Loudness::FilesOpened(), opened);   // no file opened for a measure
    QVERIFY(std::abs(integratedOf(w, a) + 20.0) < 0.1);   // the cache's answer, not the new sound's
    QVERIFY(std::abs(integratedOf(w, b) + 30.0) < 0.1);

    // touched: measured again, and the new sound is what it reads
    QVERIFY(setMtime(a, timespec{aTime.tv_sec + 2, aTime.tv_nsec}));
    w.Measure({a});
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(integratedOf(w, a) + 10.0) < 0.1, 60000);
    QCOMPARE(Loudness::FilesOpened(), opened + 1);
}

void TestLoudness::corruptCacheIsRebuiltByWorker()
{
    const QString cache = path(QStringLiteral("corrupt/loudness.cache"));
    QVERIFY(QDir().mkpath(QFileInfo(cache).absolutePath()));
    {
        QFile f(cache);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("spotdeck-loudness 1\n1\t2\t-23.0\t-1.0\t-18.0\t/x.wav\nend 0123\n");
    }
    const QString a = path(QStringLiteral("corrupt-a.wav"));
    QVERIFY(writeTones(a, 48000, 2, {{1.0, 1000, -15.0}}));
    const std::uint64_t opened = Loudness::FilesOpened();
    {
        LoudnessWorker w(cache);
        w.MeasureSet({a});
        QTRY_COMPARE_WITH_TIMEOUT(w.Known(a).state, LoudnessWorker::State::Measured, 60000);
        QVERIFY(std::abs(w.Known(a).measure.integrated + 15.0) < 0.1);
        QCOMPARE(Loudness::FilesOpened(), opened + 1);
    }
    LoudnessCache c(cache);
    QVERIFY(c.Load());   // written anew, trusted
    QCOMPARE(c.Count(), 1);
    const auto e = c.Find(LoudnessWorker::Key(a), QFileInfo(a).size(), mtimeNs(a));
    QVERIFY(e && e->sound);
    QVERIFY(std::abs(e->measure.integrated + 15.0) < 0.1);
}

// A file read slowly (a slow share) is being measured when another set
// comes: its measure stops and the new set's file is measured; the worker
// then goes while another slow measure runs, without waiting for it.
void TestLoudness::newSetCancelsAndQuitDoesNotWait()
{
    if (const QString why = slowshare::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir root;
    slowshare::Share share(root.path());
    QVERIFY(share.mounted());
    // 20 s of stereo 16-bit sound: about 3.5 MB, many slow reads
    QVERIFY(writeTones(share.Source() + QStringLiteral("/slow.wav"), 44100, 2, {{20.0, 440, -20.0}},
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const QString slow = share.Mount() + QStringLiteral("/slow.wav");
    const QString local = path(QStringLiteral("cancel-local.wav"));
    QVERIFY(writeTones(local, 48000, 2, {{1.0, 1000, -18.0}}));
    const QString cache = path(QStringLiteral("cancel/loudness.cache"));
    share.SetDelay(150);

    QElapsedTimer quit;
    {
        LoudnessWorker w(cache);
        const std::uint64_t opened = Loudness::FilesOpened();
        w.MeasureSet({slow});
        QTRY_VERIFY_WITH_TIMEOUT(Loudness::FilesOpened() > opened, 60000);   // its measure began
        w.MeasureSet({local});
        QTRY_COMPARE_WITH_TIMEOUT(w.Known(local).state, LoudnessWorker::State::Measured, 60000);
        QCOMPARE(w.Known(slow).state, LoudnessWorker::State::Unknown);   // given up, never reported

        // again, and the worker goes in the middle of it
        const std::uint64_t again = Loudness::FilesOpened();
        w.MeasureSet({slow});
        QTRY_VERIFY_WITH_TIMEOUT(Loudness::FilesOpened() > again, 60000);
        quit.start();
    }
    qInfo("the worker went %lld ms after it was told to, a slow measure running", quit.elapsed());
    share.SetDelay(0);
    LoudnessCache c(cache);
    QVERIFY(c.Load());
    QCOMPARE(c.Count(), 1);   // the local file only: the slow one was never finished
    QVERIFY(c.Find(LoudnessWorker::Key(local), QFileInfo(local).size(), mtimeNs(local)));
    QVERIFY(!c.Find(LoudnessWorker::Key(slow), QFileInfo(slow).size(), mtimeNs(slow)));
}

// A share that hangs in the middle of a measure holds that file only: it
// counts as unreachable, and the next file is measured.
void TestLoudness::hungShareHoldsOnlyItsFile()
{
    if (const QString why = slowshare::Unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir root;
    slowshare::Share share(root.path());
    QVERIFY(share.mounted());
    QVERIFY(writeTones(share.Source() + QStringLiteral("/hangs.wav"), 44100, 2, {{20.0, 440, -20.0}},
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const QString hangs = share.Mount() + QStringLiteral("/hangs.wav");
    const QString local = path(QStringLiteral("hung-local.wav"));
    QVERIFY(writeTones(local, 48000, 2, {{1.0, 1000, -16.0}}));
    share.SetDelay(150);
    {
        LoudnessWorker w(path(QStringLiteral("hung/loudness.cache")));
        const std::uint64_t opened = Loudness::FilesOpened();
        w.Measure({hangs});
        w.Measure({local});
        QTRY_VERIFY_WITH_TIMEOUT(Loudness::FilesOpened() > opened, 60000);   // its measure began
        share.Hang();
        QElapsedTimer t;
        t.start();
        QTRY_COMPARE_WITH_TIMEOUT(w.Known(hangs).state, LoudnessWorker::State::Unreachable, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(w.Known(local).state, LoudnessWorker::State::Measured, 60000);
        qInfo("the hung file given up after %lld ms", t.elapsed());
        QVERIFY(std::abs(w.Known(local).measure.integrated + 16.0) < 0.1);
        // asked again while its measure is still out: answered at once, no second measure
        const std::uint64_t before = Loudness::FilesOpened();
        QSignalSpy spy(&w, &LoudnessWorker::Measured);
        w.Measure({hangs});
        QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 60000);
        QCOMPARE(w.Known(hangs).state, LoudnessWorker::State::Unreachable);
        QCOMPARE(Loudness::FilesOpened(), before);
    }   // goes with the hung measure still out
    share.Release();
}

QTEST_GUILESS_MAIN(TestLoudness)
#include "test_loudness.moc"
