// Helpers of the sound tests: test files written with libsndfile at test
// time, a JACK client that records what the player sends, and measurements
// of the recorded sound.
#pragma once

#include <QString>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace audiotest {

// Writes a file with libsndfile; gen(frame, channel) gives each sample.
// Returns false (with a message in *error) when libsndfile refuses.
bool writeSound(const QString& path, int format, int rate, int channels, long frames,
                const std::function<float(long, int)>& gen, QString* error = nullptr);

// A 16-bit PCM WAV written byte by byte, so that any rate can be declared
// (libsndfile refuses to write some); frames of a 440 Hz tone.
bool writeWavAnyRate(const QString& path, unsigned rate, int channels, unsigned frames);

// A FLAC file whose header gives 0 as its sample count, as encoders writing
// to a pipe leave it: written with libsndfile, then the count cleared.
bool writeFlacOfUnknownLength(const QString& path, int rate, int channels, long frames,
                              const std::function<float(long, int)>& gen);

// A 16-bit mono WAV whose data chunk holds dataBytes bytes of silence,
// written as a sparse file (it takes no room on the disk).
bool writeSparseWav(const QString& path, unsigned rate, std::uint32_t dataBytes);

// A sine of freq Hz starting at phase 0, amplitude amp[ch] (the last entry
// repeats for further channels).
std::function<float(long, int)> sine(double freq, int rate, std::vector<double> amp);

// One channel of a stereo recording.
std::vector<float> channel(const std::vector<float>& stereo, int ch);

// The samples of a mono file, as libsndfile decodes them (empty when it
// cannot open the file).
std::vector<float> readMono(const QString& file);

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

// The largest change from one sample to the next between from and to.
double largestStep(const std::vector<float>& x, long from, long to);

// A sound taken out of the mix must fade out rather than stop dead (a click).
// residue: one channel of the output from the first frame after the old
// sound stopped playing at full level, with the new sound (if any) taken
// out. It must be old(0), old(1), ... (the old sound's continuation, whose
// samples must stay away from zero) scaled by a gain that starts at nearly
// full level, never rises, never falls by more than maxGainStep from one
// frame to the next, and is zero from maxFrames on. Returns what is wrong,
// or an empty string.
QString checkFadeOut(const std::vector<float>& residue, const std::function<double(long)>& old, long maxFrames,
                     double maxGainStep);

// Runs action on a thread of its own after ms milliseconds unless disarmed
// first: it frees a test from a command that blocks, and tells that it had
// to (a blocked command is then a failure, not a hung test).
// A JACK server of the test's own, started and stopped by the fixture's
// script (tests/jack/jackctl.sh), its pid file where the test says.
struct OwnJackServer {
    QString name;
    QString pidFile;
    bool control(const char* cmd) const;   // "start" or "stop"; true when the script succeeded
    int pid() const;                       // the running jackd's, or 0
};

// The server hangs, alive, for the time of a scope (SIGSTOP); it answers
// again (SIGCONT) at resume() or at the end of the scope.
class ServerHang {
public:
    explicit ServerHang(int pid);
    ~ServerHang() { resume(); }
    ServerHang(const ServerHang&) = delete;
    ServerHang& operator=(const ServerHang&) = delete;
    bool stopped() const { return m_stopped; }
    bool resume();   // true when the server was told to go on
private:
    int m_pid;
    bool m_stopped;
};

class Watchdog {
public:
    Watchdog(int ms, std::function<void()> action);
    ~Watchdog(); // disarms, and waits for the action when it already runs
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void disarm();
    bool fired() const { return m_fired.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_disarmed = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
long statusKb(const char* field);

} // namespace audiotest
