/*
 * Makes the sound files the audio tests play, measures what they record, and controls the
 * processes around them. Files come from libsndfile, or are built or patched byte by byte where a
 * header has to say something particular. The measuring functions work on plain float vectors:
 * interleaved stereo is first split into one channel, then examined over half-open frame ranges
 * clamped to the recording. The rest deals with time and processes: a watchdog thread, a memory
 * figure from /proc, and a JACK server run through a script and frozen by signals.
 */
#include "AudioTestSupport.h"

#include <csignal>

#include <QProcess>

#include <QFile>
#include <QtEndian>
#include <sndfile.h>

namespace audiotest {

// Calls gen for each frame in order, channel by channel, and holds the whole sound in memory
// before writing it. On failure it returns false and fills error, which may be null.
bool writeSound(const QString& path, int format, int rate, int channels, long frames,
                const std::function<float(long, int)>& gen, QString* error)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f) {
        // No handle exists after a failed open, so libsndfile is asked for its global error with a
        // null one.
        if (error)
            *error = QString::fromLocal8Bit(sf_strerror(nullptr));
        return false;
    }
    std::vector<float> buf(std::size_t(frames) * std::size_t(channels));
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buf[std::size_t(i) * std::size_t(channels) + std::size_t(c)] = gen(i, c);
    const auto written = sf_writef_float(f, buf.data(), frames);
    sf_close(f);
    if (written != frames) {
        if (error)
            *error = QStringLiteral("short write");
        return false;
    }
    return true;
}

namespace {

// Builds the 44-byte header of a 16-bit PCM file; dataBytes is declared as given, whatever is
// written after it.
QByteArray wavHeader(unsigned rate, int channels, std::uint32_t dataBytes)
{
    QByteArray h;
    auto u32 = [&h](std::uint32_t v) {
        char b[4];
        qToLittleEndian(v, b);
        h.append(b, 4);
    };
    auto u16 = [&h](std::uint16_t v) {
        char b[2];
        qToLittleEndian(v, b);
        h.append(b, 2);
    };
    h.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36. With 1000 stereo frames,
    // dataBytes is 4000 and this says 4036.
    u32(36 + dataBytes);
    h.append("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(std::uint16_t(channels));
    u32(rate);
    u32(rate * 2 * unsigned(channels));
    u16(std::uint16_t(2 * channels));
    u16(16);
    h.append("data");
    u32(dataBytes);
    return h;
}

} // namespace

// Writes without libsndfile, so the header carries the rate exactly as passed. Each channel gets
// the same sample.
bool writeWavAnyRate(const QString& path, unsigned rate, int channels, unsigned frames)
{
    QByteArray bytes = wavHeader(rate, channels, frames * 2 * unsigned(channels));
    for (unsigned i = 0; i < frames; ++i) {
        // 440 cycles per second whatever the rate (aliased below 880 Hz: only
        // the amount of sound matters here)
        const auto v = qint16(8000 * std::sin(2.0 * M_PI * 440.0 * double(i) / double(rate)));
        char b[2];
        qToLittleEndian(v, b);
        for (int c = 0; c < channels; ++c)
            bytes.append(b, 2);
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Writes an ordinary FLAC file, then zeroes the total sample count in its header, which the format
// defines as unknown. The audio frames stay untouched.
bool writeFlacOfUnknownLength(const QString& path, int rate, int channels, long frames,
                              const std::function<float(long, int)>& gen)
{
    if (!writeSound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rate, channels, frames, gen))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    // 4 bytes of marker, 4 of block header and 34 of STREAMINFO.
    QByteArray head = f.read(42);
    // "fLaC", then the STREAMINFO block: its 36-bit sample count ends at byte 25
    if (head.size() < 42 || !head.startsWith("fLaC") || (head.at(4) & 0x7F) != 0)
        return false;
    // Byte 21 is shared: its high four bits end the sample size field and must survive, its low
    // four begin the sample count.
    head[21] = char(head.at(21) & 0xF0);
    for (int i = 22; i <= 25; ++i)
        head[i] = 0;
    return f.seek(0) && f.write(head) == head.size();
}

// Only the header is written; resize extends the file to its declared length, and the added part
// reads as zeros, thus as silence.
bool writeSparseWav(const QString& path, unsigned rate, std::uint32_t dataBytes)
{
    const QByteArray h = wavHeader(rate, 1, dataBytes);
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(h) == h.size() &&
           f.resize(qint64(h.size()) + qint64(dataBytes));
}

// amp holds one amplitude per channel and needs at least one value; channels past its end take the
// last, so {0.5} gives 0.5 on both sides of a stereo file.
std::function<float(long, int)> sine(double freq, int rate, std::vector<double> amp)
{
    return [freq, rate, amp](long i, int c) {
        const double a = amp[std::min<std::size_t>(std::size_t(c), amp.size() - 1)];
        return float(a * std::sin(2.0 * M_PI * freq * double(i) / double(rate)));
    };
}

std::vector<float> channel(const std::vector<float>& stereo, int ch)
{
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = stereo[2 * i + std::size_t(ch)];
    return out;
}

// The buffer has room for one float a frame, so the file must have a single channel. A file that
// can't be opened gives an empty vector.
std::vector<float> readMono(const QString& file)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(file).constData(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<float> out(std::size_t(info.frames));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    return out;
}

// Both ends are inclusive: {0, 0.5, 0, 0.5, 0} with threshold 0.1 gives first 1 and last 3. Quiet
// frames in between don't split the span.
Span soundSpan(const std::vector<float>& x, float threshold)
{
    Span s;
    for (long i = 0; i < long(x.size()); ++i) {
        if (std::fabs(x[std::size_t(i)]) >= threshold) {
            if (s.first < 0)
                s.first = i;
            s.last = i;
        }
    }
    return s;
}

double rms(const std::vector<float>& x, long from, long to)
{
    double sum = 0;
    long n = 0;
    for (long i = std::max(0L, from); i < std::min(long(x.size()), to); ++i, ++n)
        sum += double(x[std::size_t(i)]) * double(x[std::size_t(i)]);
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// Counts sign changes, zero being taken as positive. At 48000 Hz, 11 crossings over 240 frames are
// 10 half periods in 5 ms: 5 / 0.005 = 1000 Hz. Fewer than two crossings give 0.
double zeroCrossingFrequency(const std::vector<float>& x, long from, long to, int rate)
{
    from = std::max(0L, from);
    to = std::min(long(x.size()), to);
    long crossings = 0;
    long firstCross = -1, lastCross = -1;
    for (long i = from + 1; i < to; ++i) {
        if ((x[std::size_t(i - 1)] < 0) != (x[std::size_t(i)] < 0)) {
            ++crossings;
            if (firstCross < 0)
                firstCross = i;
            lastCross = i;
        }
    }
    if (crossings < 2)
        return 0.0;
    // half periods between the first and the last crossing
    return double(crossings - 1) / 2.0 / (double(lastCross - firstCross) / double(rate));
}

// The step into frame from counts too, measured against the frame before it; hence the start at 1
// at the earliest.
double largestStep(const std::vector<float>& x, long from, long to)
{
    double largest = 0;
    for (long i = std::max(1L, from); i < std::min(long(x.size()), to); ++i)
        largest = std::max(largest, std::fabs(double(x[std::size_t(i)]) - double(x[std::size_t(i - 1)])));
    return largest;
}

// Divides what remains by old(k), the sound had it gone on, and requires a gain that never rises,
// drops by at most maxGainStep a frame and is gone from maxFrames on. An empty string means it
// passed. With old at 0.5, a first frame of 0.4 is gain 0.8, a drop of 0.2.
QString checkFadeOut(const std::vector<float>& residue, const std::function<double(long)>& old, long maxFrames,
                     double maxGainStep)
{
    constexpr double kSilent = 1e-6;   // float rounding of the mix
    constexpr double kGainSlack = 1e-4; // that rounding seen through the gain
    if (long(residue.size()) <= maxFrames)
        return QStringLiteral("%1 frames after the stop, fewer than the %2 to check")
            .arg(residue.size())
            .arg(maxFrames);
    double previous = 1.0; // the level before the stop
    for (long k = 0; k < long(residue.size()); ++k) {
        const double r = residue[std::size_t(k)];
        if (k >= maxFrames) {
            if (std::fabs(r) > kSilent)
                return QStringLiteral("%1 left of the old sound %2 frames after the stop").arg(r).arg(k);
            continue;
        }
        // Silence is taken as gain 0 without dividing. old must therefore stay clear of zero
        // during the fade: a zero of its own would read as a full drop, and the next frame as a
        // rise.
        const double gain = std::fabs(r) <= kSilent ? 0.0 : r / old(k);
        if (gain < -kGainSlack || gain > 1.0 + kGainSlack)
            return QStringLiteral("frame %1 after the stop is %2, not the old sound's %3 faded")
                .arg(k)
                .arg(r)
                .arg(old(k));
        if (gain > previous + kGainSlack)
            return QStringLiteral("the fade rises again at frame %1 (%2 after %3)").arg(k).arg(gain).arg(previous);
        if (previous - gain > maxGainStep + kGainSlack)
            return QStringLiteral("the fade drops from %1 to %2 at frame %3").arg(previous).arg(gain).arg(k);
        previous = gain;
    }
    return {};
}

// The action runs on the watchdog's own thread, once, unless disarm() comes within ms.
Watchdog::Watchdog(int ms, std::function<void()> action)
{
    m_thread = std::thread([this, ms, action = std::move(action)] {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wakeups and a disarm that came before the wait began.
        if (m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_disarmed; }))
            return;
        m_fired.store(true);
        // Released first, so that disarm() doesn't block for as long as the action runs.
        lock.unlock();
        action();
    });
}

// If the action has already begun, the join waits for it to end.
Watchdog::~Watchdog()
{
    disarm();
    m_thread.join();
}

void Watchdog::disarm()
{
    std::lock_guard lock(m_mutex);
    m_disarmed = true;
    m_cv.notify_all();
}

// field should include the colon: "VmRSS:" on a line "VmRSS: 1234 kB" gives 1234. No matching line
// gives -1.
long statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace audiotest

namespace audiotest {

// True only when the script ends by itself within 30 seconds with exit code 0; its output goes to
// the test's own.
bool OwnJackServer::control(const char* cmd) const
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh"), {QString::fromLatin1(cmd), name, pidFile});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The process name is checked as well, since a stale file may hold a number that now belongs to
// another process. 0 means no running server.
int OwnJackServer::pid() const
{
    QFile f(pidFile);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const int pid = int(f.readAll().trimmed().toLong());
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (pid <= 0 || !comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "jackd")
        return 0;
    return pid;
}

// kill() treats 0 and negative numbers as process groups, 0 being the test's own, so only a
// positive pid is signalled.
ServerHang::ServerHang(int pid) : m_pid(pid), m_stopped(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}

bool ServerHang::resume()
{
    return m_pid > 0 && ::kill(m_pid, SIGCONT) == 0;
}

} // namespace audiotest
