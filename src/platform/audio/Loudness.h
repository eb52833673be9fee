// The loudness of a sound file, as it plays (libebur128): integrated
// loudness, true peak and the loudest 3-second stretch, with the helpers the
// levels of a card are worked out from.
//
// A file is decoded as the player decodes it (libsndfile, regular files
// only), at its own rate, and measured as it is heard: a mono file plays on
// both channels (counted as dual mono), a file with more than two channels
// plays its first two.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

struct LoudnessMeasure {
    double integrated = 0;     // LUFS; -inf for silence
    double truePeak = 0;       // dBTP, the largest over the channels; -inf for silence
    double shortTermMax = 0;   // LUFS, the loudest 3 s window; -inf for silence
    bool operator==(const LoudnessMeasure&) const = default;
};

namespace Loudness {

// Limits a short item (a jingle) must stay under once its trim is applied.
constexpr double kShortTermLimit = -18.0;   // LUFS
constexpr double kTruePeakLimit = -1.0;     // dBTP
// The trim's range and step, in tenths of dB.
constexpr int kTrimMin = -300;
constexpr int kTrimMax = 120;
constexpr int kTrimStep = 5;

// The trim, in tenths of dB, that brings a sound of that integrated loudness
// to the target (tenths of LUFS): to the nearest 0.5 dB, within
// kTrimMin..kTrimMax. 0 for silence (nothing to bring anywhere).
int TrimFor(double integratedLufs, int targetTenths);

// The sound, played with that trim (tenths of dB), goes past the limits of a
// short item: its loudest 3 s above kShortTermLimit or its true peak above
// kTruePeakLimit.
bool BreaksShortLimits(const LoudnessMeasure& m, int trimTenths);

// What a measure in progress shows and obeys: `cancel` is read between
// blocks of about 0.1 s of sound (the measure then gives up), `progress`
// counts the frames read so far (a watcher tells a slow file from a hung one).
struct MeasureControl {
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> progress{0};
};

// Decodes the whole file and measures it, on the caller's thread (never the
// window's: a long file takes a while, a file on a hung share for ever).
// Nothing, with the reason, when the file has no sound that can be decoded
// or the measure was cancelled (*cancelled then set).
std::optional<LoudnessMeasure> Measure(const QString& file, MeasureControl* control = nullptr,
                                       QString* error = nullptr, bool* cancelled = nullptr);

// Files opened for a measure since the program started (the cache's tests
// count them).
std::uint64_t FilesOpened();

// "Intégrée : -23.0 LUFS   Crête vraie : -1.2 dBTP   Court terme max : -18.5 LUFS"
QString Describe(const LoudnessMeasure& m);

} // namespace Loudness
