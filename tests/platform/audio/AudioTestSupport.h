// Helpers of the sound tests: test files written with libsndfile at test
// time, a JACK client that records what the player sends, and measurements
// of the recorded sound.
#pragma once

#include <QString>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace audiotest {

// Writes a file with libsndfile; gen(frame, channel) gives each sample.
// Returns false (with a message in *error) when libsndfile refuses.
bool writeSound(const QString& path, int format, int rate, int channels, long frames,
                const std::function<float(long, int)>& gen, QString* error = nullptr);

// A sine of freq Hz starting at phase 0, amplitude amp[ch] (the last entry
// repeats for further channels).
std::function<float(long, int)> sine(double freq, int rate, std::vector<double> amp);

// One channel of a stereo recording.
std::vector<float> channel(const std::vector<float>& stereo, int ch);

struct Span {
    long first = -1; // first sample at or above the threshold
    long last = -1;
    long length() const { return first < 0 ? 0 : last - first + 1; }
};
Span soundSpan(const std::vector<float>& x, float threshold);
double rms(const std::vector<float>& x, long from, long to);
// Frequency from the sign changes between from and to.
double zeroCrossingFrequency(const std::vector<float>& x, long from, long to, int rate);
inline double dB(double ratio) { return 20.0 * std::log10(ratio); }

} // namespace audiotest
