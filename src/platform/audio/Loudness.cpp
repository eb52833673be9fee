/*
 * Measures how loud a sound file is and works out the gain that brings it to a target. Measure
 * decodes the file block by block through PlayerVoice's decoder into a libebur128 state, and
 * yields the integrated loudness, the highest short-term loudness and the true peak. TrimFor turns
 * the first into a trim in tenths of a dB, and BreaksShortLimits tests the other two with a trim
 * applied. Silence travels through all of it as minus infinity. The one state shared between calls
 * is an atomic count of open attempts.
 */
#include "Loudness.h"

#include "PlayerVoice.h"

#include <QFile>

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

std::atomic<std::uint64_t> filesOpened{0};

struct StateFree {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
struct SndClose {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Full scale, 1.0, gives 0 dB and 0.5 about -6; zero, a negative value or NaN gives minus
// infinity.
double toDb(double linear)
{
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// libebur128 tells silence as -HUGE_VAL; anything not finite is silence here
double orSilence(double v)
{
    return std::isfinite(v) ? v : -std::numeric_limits<double>::infinity();
}

QString number(double v)
{
    return std::isfinite(v) ? QString::number(v, 'f', 1) : QStringLiteral("-inf");
}

} // namespace

namespace Loudness {

int TrimFor(double integratedLufs, int targetTenths)
{
    // Silence has no loudness to correct, and an infinite value could not be cast to int below.
    if (!std::isfinite(integratedLufs))
        return 0;
    // In tenths of a dB: a target of -230 and a measure of -20.3 LUFS give -230 + 203 = -27, which
    // is then rounded to the nearest step.
    const double tenths = double(targetTenths) - integratedLufs * 10.0;
    const double steps = std::round(tenths / double(kTrimStep));
    const double clamped = std::clamp(steps * kTrimStep, double(kTrimMin), double(kTrimMax));
    return int(clamped);
}

bool BreaksShortLimits(const LoudnessMeasure& m, int trimTenths)
{
    // a hair of tolerance: -20.3 LUFS raised by 2.3 dB is at the limit, not
    // past it, whatever the last bit of the sum says
    constexpr double kEps = 1e-9;
    const double gain = double(trimTenths) / 10.0;
    // Either limit is enough. A silent measure stays at minus infinity whatever the gain, so it
    // breaks neither.
    return m.shortTermMax + gain > kShortTermLimit + kEps || m.truePeak + gain > kTruePeakLimit + kEps;
}

std::optional<LoudnessMeasure> Measure(const QString& file, MeasureControl* control, QString* error,
                                       bool* cancelled)
{
    if (cancelled)
        *cancelled = false;
    SF_INFO info{};
    QString why;
    // Counted before the open, so a file that fails to open counts too.
    filesOpened.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<SNDFILE, SndClose> snd(PlayerVoice::openDecoder(QFile::encodeName(file), &info, &why));
    if (!snd) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    // what plays: the first two channels, a mono file on both
    const unsigned channels = info.channels >= 2 ? 2u : 1u;
    std::unique_ptr<ebur128_state, StateFree> st(ebur128_init(
        channels, unsigned(info.samplerate), EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK));
    if (!st) {
        if (error)
            *error = QStringLiteral("its sample rate cannot be measured");
        return std::nullopt;
    }
    // Counts the single channel twice, as it sounds on both sides; without it a mono file would
    // read about 3 LU too low.
    if (channels == 1)
        ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO);
    // blocks of 0.1 s: the short-term loudness is read ten times a second
    const sf_count_t block = std::max<sf_count_t>(1, info.samplerate / 10);
    std::vector<float> in(std::size_t(block) * std::size_t(info.channels));
    std::vector<float> two(info.channels > 2 ? std::size_t(block) * 2 : 0);
    double shortMax = -std::numeric_limits<double>::infinity();
    std::uint64_t frames = 0;
    for (;;) {
        // Looked at once per block, so a cancel takes effect before the next 0.1 s is decoded.
        if (control && control->cancel.load(std::memory_order_relaxed)) {
            if (cancelled)
                *cancelled = true;
            if (error)
                *error = QStringLiteral("cancelled");
            return std::nullopt;
        }
        const sf_count_t got = sf_readf_float(snd.get(), in.data(), block);
        if (got <= 0)
            break;
        const float* feed = in.data();
        if (info.channels > 2) {
            // With 6 channels, frame 3 is taken from in[18] and in[19] into two[6] and two[7].
            for (sf_count_t i = 0; i < got; ++i) {
                two[2 * std::size_t(i)] = in[std::size_t(i) * std::size_t(info.channels)];
                two[2 * std::size_t(i) + 1] = in[std::size_t(i) * std::size_t(info.channels) + 1];
            }
            feed = two.data();
        }
        if (ebur128_add_frames_float(st.get(), feed, std::size_t(got)) != EBUR128_SUCCESS) {
            if (error)
                *error = QStringLiteral("the measure failed");
            return std::nullopt;
        }
        double s = 0;
        if (ebur128_loudness_shortterm(st.get(), &s) == EBUR128_SUCCESS && std::isfinite(s))
            shortMax = std::max(shortMax, s);
        frames += std::uint64_t(got);
        if (control)
            control->progress.store(frames, std::memory_order_relaxed);
        // A short block is the last; a file that ends exactly on a block leaves through the empty
        // read instead.
        if (got < block)
            break;
    }
    if (frames == 0) {
        if (error)
            *error = QStringLiteral("no sound could be decoded");
        return std::nullopt;
    }
    LoudnessMeasure m;
    double integrated = 0;
    // A failed reading counts as silence, for which TrimFor gives no trim.
    if (ebur128_loudness_global(st.get(), &integrated) != EBUR128_SUCCESS)
        integrated = -HUGE_VAL;
    m.integrated = orSilence(integrated);
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) {
        double p = 0;
        if (ebur128_true_peak(st.get(), c, &p) == EBUR128_SUCCESS)
            peak = std::max(peak, p);
    }
    m.truePeak = toDb(peak);
    m.shortTermMax = shortMax;
    return m;
}

std::uint64_t FilesOpened()
{
    return filesOpened.load(std::memory_order_relaxed);
}

QString Describe(const LoudnessMeasure& m)
{
    return QStringLiteral("Intégrée : %1 LUFS   Crête vraie : %2 dBTP   Court terme max : %3 LUFS")
        .arg(number(m.integrated), number(m.truePeak), number(m.shortTermMax));
}

} // namespace Loudness
