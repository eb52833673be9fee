#include "AudioTestSupport.h"

#include <QFile>
#include <sndfile.h>

namespace audiotest {

bool writeSound(const QString& path, int format, int rate, int channels, long frames,
                const std::function<float(long, int)>& gen, QString* error)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f) {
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

Watchdog::Watchdog(int ms, std::function<void()> action)
{
    m_thread = std::thread([this, ms, action = std::move(action)] {
        std::unique_lock lock(m_mutex);
        if (m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_disarmed; }))
            return;
        m_fired.store(true);
        lock.unlock();
        action();
    });
}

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

} // namespace audiotest
