#include "AudioOutput.h"

#include "CueRing.h"
#include "platform/ServerCalls.h"
#include "VoiceCore.h"
#include "JackOutput.h"
#include "SoundStarter.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace {

constexpr unsigned kWantedPeriod = 256;
constexpr unsigned kSilentRate = 48000;
constexpr std::int64_t kStallNs = 1'000'000'000; // a callback silent this long means a dead stream
constexpr auto kProbeEvery = std::chrono::milliseconds(400); // between attempts while silent
// PulseAudio and ALSA are tried less and less often while they keep failing
// (the wait doubles from kProbeEvery up to this): libpulse prints a line of
// its own at every failed attempt on a machine without a usable home or
// runtime folder (a kiosk, a system service), which no hook routes away.
// JACK, whose messages are routed, is tried at every round.
constexpr auto kOthersAtMost = std::chrono::milliseconds(30000);
constexpr auto kCloseWait = std::chrono::milliseconds(1500);

AudioOutput* g_output = nullptr; // for RtAudio's error callback, which carries no user pointer

// Set on the threads that open or close streams: errors RtAudio reports there
// belong to a stream that is not (or no longer) the one in use.
thread_local bool t_quietErrors = false;

} // namespace

namespace {

// A thread that consumes frames at the real rate when no device exists, so
// that positions, countdowns and end reports run as with a sound card.
class SilentBackend final : public OutputBackend {
public:
    explicit SilentBackend(AudioOutput& out) : m_out(out)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~SilentBackend() override { closeBounded(std::chrono::milliseconds(1000), false); }
    QString name() const override { return QStringLiteral("silent"); }
    bool replaceable() const override { return true; }
    int rate() const override { return int(kSilentRate); }
    int period() const override { return int(kWantedPeriod); }
    bool closeBounded(std::chrono::milliseconds, bool) override
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join(); // the loop never blocks for more than a period
        return true;
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "sd-silent-out");
        using clock = std::chrono::steady_clock;
        const auto step = std::chrono::nanoseconds(std::int64_t(kWantedPeriod) * 1'000'000'000 / kSilentRate);
        std::unique_ptr<float[]> buf(new float[kWantedPeriod * AudioOutput::kChannels]);
        auto next = clock::now();
        while (!m_stop.load(std::memory_order_relaxed)) {
            if (live())
                m_out.render(buf.get(), kWantedPeriod);
            next += step;
            const auto now = clock::now();
            if (now > next + std::chrono::milliseconds(100))
                next = now; // after a suspend: no burst of catching up
            std::this_thread::sleep_until(next);
        }
    }

    AudioOutput& m_out;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void rtErrorCallback(RtAudioError::Type type, const std::string&)
{
    if (type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING && g_output && !t_quietErrors)
        g_output->markFailed();
}

// The pre-listen output of PulseAudio and ALSA: a stream of its own on the
// ALSA device chosen in "Sortie et niveaux...", at the main output's rate,
// playing what the main output's callback writes into its ring.
class CueSink {
public:
    // Throws std::runtime_error (RtAudioError included) when the device is
    // not there or does not open. Only ever built on an opening thread.
    CueSink(const std::string& device, unsigned rate, unsigned period) : m_keep(period * 3)
    {
        m_rt = std::make_unique<RtAudio>(RtAudio::LINUX_ALSA);
        m_rt->showWarnings(false);
        const unsigned count = m_rt->getDeviceCount();
        unsigned id = count;
        for (unsigned i = 0; i < count && id == count; ++i) {
            const auto info = m_rt->getDeviceInfo(i);
            if (info.probed && info.name == device && info.outputChannels >= 1)
                id = i;
        }
        if (id == count)
            throw std::runtime_error("no such pre-listen device");
        RtAudio::StreamParameters params;
        params.deviceId = id;
        params.nChannels = AudioOutput::kChannels;
        RtAudio::StreamOptions options;
        options.streamName = "Spotdeck pré-écoute";
        options.flags = RTAUDIO_MINIMIZE_LATENCY;
        options.numberOfBuffers = 3;
        unsigned frames = period;
        // errors of its stream (a headset unplugged) are its own: never a
        // throw on its thread, never the main output's failure
        m_rt->openStream(&params, nullptr, RTAUDIO_FLOAT32, rate, &frames, &CueSink::callback, this, &options,
                         [](RtAudioError::Type, const std::string&) {});
        if (!m_rt->isStreamOpen())
            throw std::runtime_error("pre-listen stream did not open");
        m_rt->startStream();
        if (!m_rt->isStreamRunning()) {
            m_rt->closeStream();
            throw std::runtime_error("pre-listen stream did not start");
        }
    }
    ~CueSink() { stop(); }
    void stop()
    {
        try {
            if (m_rt && m_rt->isStreamRunning())
                m_rt->abortStream();
            if (m_rt && m_rt->isStreamOpen())
                m_rt->closeStream();
        } catch (const std::exception&) {
        }
    }

    CueRing ring;

private:
    static int callback(void* outputBuffer, void*, unsigned int frames, double, RtAudioStreamStatus, void* user)
    {
        auto* self = static_cast<CueSink*>(user);
        self->ring.read(static_cast<float*>(outputBuffer), frames, self->m_keep);
        return 0;
    }

    std::unique_ptr<RtAudio> m_rt;
    unsigned m_keep;
};

class RtBackend final : public OutputBackend {
public:
    // Throws std::runtime_error (RtAudioError included) when the API has no
    // usable device or the stream does not start. May block for as long as
    // the sound server takes to answer: only ever built on an opening thread.
    // The stream starts silent; setLive(true) puts it to use.
    RtBackend(AudioOutput& out, RtAudio::Api api, const std::string& cueDevice) : m_out(out), m_api(api)
    {
        m_rt = std::make_unique<RtAudio>(api);
        if (m_rt->getCurrentApi() != api)
            throw std::runtime_error("API not compiled in");
        m_rt->showWarnings(false);
        const unsigned count = m_rt->getDeviceCount();
        if (count == 0)
            throw std::runtime_error("no device");

        unsigned device = m_rt->getDefaultOutputDevice();
        if (api == RtAudio::UNIX_JACK) {
            // devices are JACK clients; the hardware playback ports belong to "system"
            for (unsigned i = 0; i < count; ++i) {
                const auto info = m_rt->getDeviceInfo(i);
                if (info.probed && info.name == "system" && info.outputChannels >= 2) {
                    device = i;
                    break;
                }
            }
        }
        const auto info = m_rt->getDeviceInfo(device);
        if (!info.probed || info.outputChannels < 1)
            throw std::runtime_error("no output channels");

        unsigned rate = info.preferredSampleRate;
        if (api != RtAudio::UNIX_JACK) {
            for (unsigned r : info.sampleRates)
                if (r == 48000)
                    rate = r;
        }
        if (rate == 0 && !info.sampleRates.empty())
            rate = info.sampleRates.front();
        if (rate == 0)
            rate = 48000;

        RtAudio::StreamParameters params;
        params.deviceId = device;
        params.nChannels = AudioOutput::kChannels;
        params.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.streamName = "Spotdeck";
        options.flags = RTAUDIO_MINIMIZE_LATENCY;
        options.numberOfBuffers = api == RtAudio::LINUX_PULSE ? 4 : 3;
        unsigned frames = kWantedPeriod;
        m_rt->openStream(&params, nullptr, RTAUDIO_FLOAT32, rate, &frames, &RtBackend::callback, this, &options,
                         &rtErrorCallback);
        if (!m_rt->isStreamOpen())
            throw std::runtime_error("stream did not open");
        m_rate = int(m_rt->getStreamSampleRate());
        m_period = int(frames);
        m_cueCapacity = std::max<unsigned>(frames, kWantedPeriod) * 4;
        m_cueMix.reset(new float[std::size_t(m_cueCapacity) * AudioOutput::kChannels]());
        if (api != RtAudio::UNIX_JACK)
            (void)setCueDevice(cueDevice);
        m_rt->startStream();
        if (!m_rt->isStreamRunning()) {
            m_rt->closeStream();
            throw std::runtime_error("stream did not start");
        }
    }
    ~RtBackend() override = default;

    // The pre-listen output on that ALSA device (empty: none). The sink in
    // use is swapped without a lock; one put aside is stopped and kept until
    // this output goes, as the callback may still be writing into its ring.
    // May block for as long as the device takes to open.
    bool setCueDevice(const std::string& device)
    {
        if (m_api == RtAudio::UNIX_JACK || device == m_cueDevice)
            return false;
        std::unique_ptr<CueSink> sink;
        if (!device.empty()) {
            try {
                sink = std::make_unique<CueSink>(device, unsigned(m_rate), unsigned(m_period));
            } catch (const std::exception&) {
                sink.reset();   // not there (any more): no pre-listen
            }
        }
        m_cueDevice = device;
        CueSink* old = m_sink.exchange(sink.get(), std::memory_order_acq_rel);
        if (sink)
            m_sinks.push_back(std::move(sink));
        for (auto& s : m_sinks)
            if (s.get() == old)
                s->stop();
        return true;
    }
    std::string cueDevice() const { return m_cueDevice; }
    bool hasCue() const override { return m_sink.load(std::memory_order_acquire) != nullptr; }

    QString name() const override
    {
        switch (m_api) {
        case RtAudio::UNIX_JACK: return QStringLiteral("jack");
        case RtAudio::LINUX_PULSE: return QStringLiteral("pulse");
        case RtAudio::LINUX_ALSA: return QStringLiteral("alsa");
        default: return QString::fromStdString(RtAudio::getApiName(m_api));
        }
    }
    bool replaceable() const override { return false; }
    int rate() const override { return m_rate; }
    int period() const override { return m_period; }

    bool closeBounded(std::chrono::milliseconds timeout, bool streamDied) override
    {
        // When the JACK server goes away RtAudio closes the stream itself
        // from a thread of its own, at a time we cannot know: closing it here
        // too would free its buffers twice. A dead JACK stream is therefore
        // never closed here; the object is kept (never freed) instead.
        if (m_api == RtAudio::UNIX_JACK && streamDied)
            return false;
        if (!m_rt->isStreamOpen())
            return true;

        // close from a helper so that a hung server or driver cannot hold the
        // GUI thread
        struct Shared {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto shared = std::make_shared<Shared>();
        RtAudio* rt = m_rt.get();
        try {
            std::thread([rt, shared] {
                t_quietErrors = true;
                try {
                    if (rt->isStreamRunning())
                        rt->abortStream();
                    if (rt->isStreamOpen())
                        rt->closeStream();
                } catch (const std::exception&) {
                }
                std::lock_guard lock(shared->m);
                shared->done = true;
                shared->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        std::unique_lock lock(shared->m);
        return shared->cv.wait_for(lock, timeout, [&] { return shared->done; });
    }

private:
    bool jackStreamOpen() const override { return m_api == RtAudio::UNIX_JACK && m_rt->isStreamOpen(); }

    bool calledSince(std::int64_t ns) const noexcept override
    {
        return m_calledNs.load(std::memory_order_relaxed) > ns;
    }

    static int callback(void* outputBuffer, void*, unsigned int frames, double, RtAudioStreamStatus, void* user)
    {
        auto* self = static_cast<RtBackend*>(user);
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        self->m_calledNs.store(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec, std::memory_order_relaxed);
        auto* out = static_cast<float*>(outputBuffer);
        CueSink* sink = self->m_sink.load(std::memory_order_acquire);
        float* cue = sink && frames <= self->m_cueCapacity ? self->m_cueMix.get() : nullptr;
        if (self->live()) {
            self->m_out.render(out, frames, 0, 0, cue);
            if (cue)
                sink->ring.write(cue, frames);
        } else
            std::fill(out, out + std::size_t(frames) * AudioOutput::kChannels, 0.0f);
        return 0;
    }

    AudioOutput& m_out;
    RtAudio::Api m_api;
    std::unique_ptr<RtAudio> m_rt;
    std::atomic<std::int64_t> m_calledNs{0};
    int m_rate = 48000;
    int m_period = int(kWantedPeriod);
    // the pre-listen output (PulseAudio, ALSA)
    std::string m_cueDevice;
    std::atomic<CueSink*> m_sink{nullptr};
    std::vector<std::unique_ptr<CueSink>> m_sinks;   // the one in use and those put aside
    std::unique_ptr<float[]> m_cueMix;
    unsigned m_cueCapacity = 0;
};

} // namespace

AudioOutput& AudioOutput::instance()
{
    // deliberately never destroyed: the realtime thread may still run while
    // static destructors do; the stream is closed by an exit handler instead
    static AudioOutput* out = [] {
        // libjack must never start a server of its own; set here, before any
        // opening thread reads the environment
        setenv("JACK_NO_START_SERVER", "1", 0);
        auto* o = new AudioOutput;
        g_output = o;
        std::atexit(&AudioOutput::closeAtExit);
        return o;
    }();
    return *out;
}

void AudioOutput::closeAtExit()
{
    if (!g_output)
        return;
    std::lock_guard lock(g_output->m_mutex);
    g_output->m_exiting = true;
    g_output->m_probeCv.notify_all();
    g_output->closeLocked(!g_output->alive());
    if (g_output->m_ready && !g_output->m_ready->closeBounded(kCloseWait, false))
        (void)g_output->m_ready.release(); // its threads may still run: never freed
    g_output->m_ready.reset();
}

std::int64_t AudioOutput::nowNs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void AudioOutput::ensureOpen()
{
    std::unique_lock lock(m_mutex);
    sweepLocked();
    if (m_backend && alive())
        return;
    startProberLocked();
    if (m_backend)
        closeLocked(true);
    // The first start: a real output that opens within the bound is in use
    // from the first sound on; a slower one takes over later. A server call
    // already given up on (the MIDI side's, also made from this thread) means
    // a server that hangs: no wait then.
    if (!installReadyLocked(true) && m_attempts == 0 && spotdeck::serverCallsGivenUp().load() <= 0) {
        m_stateCv.wait_for(lock, spotdeck::kServerCallWait, [this] { return m_attempts > 0 || m_exiting; });
        if (!m_backend)
            installReadyLocked(true);
    }
    if (!m_backend)
        installLocked(std::make_unique<SilentBackend>(*this));
    m_probeCv.notify_all();
}

QString AudioOutput::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

bool AudioOutput::peekState(OutputState* state) const
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    state->open = bool(m_backend);
    state->alive = state->open && alive();
    state->silent = state->open && m_silent;
    state->name = m_name;
    state->rate = state->open ? sampleRate() : 0;
    state->period = state->open ? periodFrames() : 0;
    state->cue = state->open && hasCue();
    return true;
}

bool AudioOutput::alive() const
{
    if (m_failed.load(std::memory_order_acquire))
        return false;
    if (m_unclocked.load(std::memory_order_acquire))
        return true;
    const auto last = std::max(m_lastCallbackNs.load(std::memory_order_relaxed),
                               m_openedNs.load(std::memory_order_relaxed));
    return last != 0 && nowNs() - last < kStallNs;
}

void AudioOutput::SetCueDevice(const QString& device)
{
    std::lock_guard lock(m_mutex);
    m_cueDevice = device.toStdString();
    m_probeCv.notify_all();
}

QStringList AudioOutput::CueDevices()
{
    QStringList names;
    try {
        RtAudio rt(RtAudio::LINUX_ALSA);
        rt.showWarnings(false);
        const unsigned count = rt.getDeviceCount();
        for (unsigned i = 0; i < count; ++i) {
            const auto info = rt.getDeviceInfo(i);
            if (info.probed && info.outputChannels >= 1)
                names << QString::fromStdString(info.name);
        }
    } catch (const std::exception&) {
    }
    return names;
}

void AudioOutput::startProberLocked()
{
    if (m_proberStarted)
        return;
    try {
        // deliberately detached: it may be held by a hung server for ever;
        // the output it works for is never destroyed
        std::thread([this] { probeLoop(); }).detach();
        m_proberStarted = true;
    } catch (const std::system_error&) {
        // no thread: the silent output stays; the next call tries again
    }
}

// The prober: while no live real output is in use, tries JACK, PulseAudio and
// ALSA again and again (JACK every kProbeEvery, the others backing off up to
// kOthersAtMost while they fail), taking as long as a server
// takes; a real output it opens takes over as soon as nothing plays.
void AudioOutput::probeLoop()
{
    pthread_setname_np(pthread_self(), "sd-audio-probe");
    t_quietErrors = true;
    using clock = std::chrono::steady_clock;
    std::chrono::milliseconds othersEvery = kProbeEvery;
    auto othersDue = clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_exiting) {
        sweepLocked(); // faded voices no longer count as playing
        installReadyLocked(false);
        closeResumedLocked(lock);
        // the pre-listen device chosen since the output opened, opened here
        // under the lock: an ALSA device opens or fails at once, and the
        // window only ever takes this lock for a moment
        if (auto* rt = dynamic_cast<RtBackend*>(m_backend.get()); rt && rt->cueDevice() != m_cueDevice) {
            rt->setCueDevice(m_cueDevice);
            m_cueBus.store(rt->hasCue(), std::memory_order_release);
        }
        const bool dead = m_backend && !alive();
        const bool wanted = !m_ready && (!m_backend || m_silent || dead);
        if (!wanted) {
            // a real output is in use: when it goes, every output is tried at once
            othersEvery = kProbeEvery;
            othersDue = clock::now();
        }
        if (wanted) {
            const bool withJack = !jackClosingLocked();
            const bool withOthers = clock::now() >= othersDue;
            lock.unlock();
            auto real = openReal(withJack, withOthers);
            lock.lock();
            if (withOthers) {
                othersEvery = real ? kProbeEvery : std::min(othersEvery * 2, kOthersAtMost);
                othersDue = clock::now() + othersEvery;
            }
            ++m_attempts;
            if (real) {
                if (m_exiting) {
                    (void)real.release(); // the process ends: never closed, never freed
                    break;
                }
                m_ready = std::move(real);
                installReadyLocked(false);
            }
            m_stateCv.notify_all();
        }
        m_probeCv.wait_for(lock, kProbeEvery);
    }
}

// True while a JACK stream seen dead in the last seconds is not closed yet.
// Once its server went away, the next jack_client_open in the process makes
// libjack free that server's clients, which RtAudio may be closing right
// then from its own thread: JACK is not tried until that close is over. A
// stream that stays open (its server only hangs) holds JACK back a few
// seconds only.
bool AudioOutput::jackClosingLocked() const
{
    constexpr std::int64_t kWaitNs = 3'000'000'000;
    const auto now = nowNs();
    const auto lastCall = std::max(m_lastCallbackNs.load(std::memory_order_relaxed),
                                   m_openedNs.load(std::memory_order_relaxed));
    if (m_backend && !alive() && now - lastCall < kStallNs + kWaitNs && m_backend->jackStreamOpen())
        return true;
    for (const auto& a : m_abandoned)
        if (now - a.sinceNs < kWaitNs && a.backend->jackStreamOpen())
            return true;
    return false;
}

// A stream given up as dead whose server was only hung (stopped, then
// resumed) calls back again, outputting silence: a client left on the server
// for nothing, which the server's shutdown would later close along with the
// others at once. Such a stream is closed here, outside the lock, as a live
// one. One that never called back again is left alone: its server went away
// and closes it itself.
void AudioOutput::closeResumedLocked(std::unique_lock<std::mutex>& lock)
{
    std::vector<std::unique_ptr<OutputBackend>> resumed;
    for (auto it = m_abandoned.begin(); it != m_abandoned.end();) {
        // a whole stall's length of callbacks after it was given up
        if (it->backend->calledSince(it->sinceNs + kStallNs)) {
            resumed.push_back(std::move(it->backend));
            it = m_abandoned.erase(it);
        } else {
            ++it;
        }
    }
    if (resumed.empty())
        return;
    lock.unlock();
    std::vector<std::unique_ptr<OutputBackend>> stuck;
    for (auto& b : resumed)
        if (!b->closeBounded(kCloseWait, false))
            stuck.push_back(std::move(b));
    resumed.clear(); // closed: freed
    lock.lock();
    for (auto& b : stuck)
        m_abandoned.push_back({std::move(b), std::numeric_limits<std::int64_t>::max() - kStallNs});
}

// JACK, then PulseAudio, then ALSA, opened and started; null when none could
// be. May block for as long as a sound server takes to answer.
std::unique_ptr<OutputBackend> AudioOutput::openReal(bool withJack, bool withOthers)
{
    spotdeck::ServerCallScope scope;
    std::string cueDevice;
    {
        std::lock_guard lock(m_mutex);
        cueDevice = m_cueDevice;
    }
    const RtAudio::Api apis[] = {RtAudio::UNIX_JACK, RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};
    for (auto api : apis) {
        if (api == RtAudio::UNIX_JACK ? !withJack : !withOthers)
            continue;
        try {
            if (api == RtAudio::UNIX_JACK)
                return OpenJackOutput(*this);
            return std::make_unique<RtBackend>(*this, api, cueDevice);
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

bool AudioOutput::installReadyLocked(bool evenPlaying)
{
    if (!m_ready)
        return false;
    const bool liveReal = m_backend && !m_silent && alive();
    if (liveReal || (m_backend && !evenPlaying && anyVoiceLocked()))
        return false;
    if (m_backend)
        closeLocked(!alive());
    installLocked(std::move(m_ready));
    return true;
}

// Puts a started backend to use. The previous one must be closed (or given
// up) already.
void AudioOutput::installLocked(std::unique_ptr<OutputBackend> backend)
{
    m_openedNs.store(nowNs());
    m_lastCallbackNs.store(0);
    m_failed.store(false);
    m_name = backend->name();
    m_silent = backend->replaceable();
    m_unclocked.store(!backend->clocked(), std::memory_order_release);
    m_rate.store(backend->rate(), std::memory_order_release);
    m_fadeFrames.store(std::uint32_t(std::max(1, backend->rate() * kFadeMs / 1000)), std::memory_order_release);
    m_period.store(backend->period(), std::memory_order_release);
    m_cueBus.store(backend->hasCue(), std::memory_order_release);
    m_backend = std::move(backend);
    m_backend->setLive(true);
}

void AudioOutput::closeLocked(bool streamDied)
{
    if (!m_backend)
        return;
    m_backend->setLive(false);
    m_unclocked.store(false, std::memory_order_release);
    m_cueBus.store(false, std::memory_order_release);
    if (!m_backend->closeBounded(kCloseWait, streamDied))
        m_abandoned.push_back({std::move(m_backend), nowNs()}); // its threads may still run: never freed
    m_backend.reset();
    m_silent = false;
    m_name.clear();
    // the tails still fading belonged to the dead stream: the next one does
    // not play them
    if (streamDied)
        for (const auto& v : m_owners)
            if (v && v->fadeAsked.load(std::memory_order_relaxed))
                v->ended.store(true, std::memory_order_release);
    sweepLocked();
}

void AudioOutput::useBackend(std::unique_ptr<OutputBackend> backend)
{
    std::lock_guard lock(m_mutex);
    sweepLocked();
    if (m_backend)
        closeLocked(!alive());
    installLocked(std::move(backend));
}

void AudioOutput::waitDecoded(unsigned frames, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            const bool ready = std::all_of(m_owners.begin(), m_owners.end(), [frames](const auto& v) {
                return !v || v->fadeAsked.load(std::memory_order_relaxed) || v->idle.load(std::memory_order_acquire) ||
                       v->played.load(std::memory_order_acquire) + frames <=
                           v->headLength.load(std::memory_order_acquire) ||
                       v->ended.load(std::memory_order_acquire) ||
                       v->decoderDone.load(std::memory_order_acquire) ||
                       v->available() >= std::min(frames, v->capacity / 2);
            });
            if (ready)
                return;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A voice whose fade is over was taken out of its slot by the callback: it
// is let go once that callback is over (m_seq no longer the odd value it had
// when the fade ended).
void AudioOutput::sweepLocked()
{
    for (auto& v : m_owners) {
        if (!v || !v->faded.load(std::memory_order_acquire))
            continue;
        const auto seq = m_seq.load(std::memory_order_seq_cst);
        if (seq & 1)
            m_graveyard.push_back({std::move(v), seq});
        v.reset();
    }
    sweepGraveyardLocked();
}

// Frees the detached voices whose last reader has finished: a callback that
// was mixing when they were detached has moved m_seq on since. Until then
// they stay, whatever became of the stream that callback belongs to.
void AudioOutput::sweepGraveyardLocked()
{
    if (m_graveyard.empty())
        return;
    const auto seq = m_seq.load(std::memory_order_acquire);
    m_graveyard.erase(std::remove_if(m_graveyard.begin(), m_graveyard.end(),
                                     [seq](const Buried& b) { return b.seq != seq; }),
                      m_graveyard.end());
}

bool AudioOutput::anyVoiceLocked() const
{
    // the voices waiting for a start in the callback play nothing
    return std::any_of(m_owners.begin(), m_owners.end(),
                       [](const auto& v) { return v && !v->idle.load(std::memory_order_acquire); });
}

bool AudioOutput::attach(const std::shared_ptr<VoiceCore>& v)
{
    std::lock_guard lock(m_mutex);
    sweepLocked();
    for (int i = 0; i < kSlots; ++i) {
        if (!m_owners[i]) {
            m_owners[i] = v;
            m_slots[i].store(v.get(), std::memory_order_seq_cst);
            return true;
        }
    }
    return false;
}

void AudioOutput::detach(const std::shared_ptr<VoiceCore>& v)
{
    std::lock_guard lock(m_mutex);
    sweepLocked();
    for (int i = 0; i < kSlots; ++i) {
        if (m_owners[i] != v || v->fadeAsked.load(std::memory_order_relaxed))
            continue;
        // from the next callback on the voice fades; the one mixing now, if
        // any, is waited for, so that the position is final on return
        v->fadeAsked.store(true, std::memory_order_seq_cst);
        std::uint64_t busy = 0;
        if (!waitQuiescent(std::chrono::milliseconds(200), &busy)) {
            // that callback is stuck: cut at once, keep until it is over
            m_slots[i].store(nullptr, std::memory_order_seq_cst);
            m_graveyard.push_back({v, busy});
            m_owners[i].reset();
        }
    }
}

void AudioOutput::detachRaw(const VoiceCore* v)
{
    std::shared_ptr<VoiceCore> owner;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& o : m_owners)
            if (o.get() == v)
                owner = o;
    }
    if (owner)
        detach(owner);
}

void AudioOutput::cutOthers(const VoiceCore* keep, unsigned at, std::uint32_t fadeLength, bool shorten) noexcept
{
    const auto shortFade = m_fadeFrames.load(std::memory_order_relaxed);
    for (auto& slot : m_slots) {
        VoiceCore* v = slot.load(std::memory_order_seq_cst);
        // the pre-listen bus is never cut by what happens on air
        if (!v || v == keep || v->cue || v->idle.load(std::memory_order_acquire))
            continue;
        if (v->fadeAsked.load(std::memory_order_seq_cst)) {
            if (shorten)
                v->shortenFade(shortFade);
            continue;
        }
        v->fadeLength = fadeLength;
        v->fadeDelay = at;
        v->cut.store(true, std::memory_order_release);
        v->fadeAsked.store(true, std::memory_order_seq_cst);
    }
}

bool AudioOutput::rampAll(std::uint32_t length) noexcept
{
    bool any = false;
    for (auto& slot : m_slots) {
        VoiceCore* v = slot.load(std::memory_order_seq_cst);
        if (!v || v->cue || v->idle.load(std::memory_order_acquire) || v->fadeAsked.load(std::memory_order_seq_cst) ||
            v->ended.load(std::memory_order_acquire))
            continue;
        v->startRamp(length);
        any = true;
    }
    return any;
}

void AudioOutput::cutCue(const VoiceCore* keep, unsigned at) noexcept
{
    for (auto& slot : m_slots) {
        VoiceCore* v = slot.load(std::memory_order_seq_cst);
        if (!v || v == keep || !v->cue || v->idle.load(std::memory_order_acquire) ||
            v->fadeAsked.load(std::memory_order_seq_cst))
            continue;
        v->fadeLength = 0;
        v->fadeDelay = at;
        v->cut.store(true, std::memory_order_release);
        v->fadeAsked.store(true, std::memory_order_seq_cst);
    }
}

// The callback makes m_seq odd before it reads the slots and even when done.
// After a slot was cleared: an even value means any later callback sees the
// cleared slot; an odd one means waiting for that callback to finish.
bool AudioOutput::waitQuiescent(std::chrono::milliseconds timeout, std::uint64_t* busySeq) const
{
    const auto s = m_seq.load(std::memory_order_seq_cst);
    if ((s & 1) == 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int spins = 0;
    while (m_seq.load(std::memory_order_acquire) == s) {
        if (std::chrono::steady_clock::now() > deadline) {
            *busySeq = s;
            return false;
        }
        if (++spins < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void AudioOutput::render(float* out, unsigned frames, std::uint64_t jackCycle, unsigned cycleOffset,
                         float* cue) noexcept
{
    std::fill(out, out + std::size_t(frames) * kChannels, 0.0f);
    if (cue)
        std::fill(cue, cue + std::size_t(frames) * kChannels, 0.0f);
    m_lastCallbackNs.store(nowNs(), std::memory_order_relaxed);
    // one mixer at a time: a given-up stream's late callback still inside
    // the mix makes this one silent rather than a second reader of the rings
    if (m_mixing.exchange(true, std::memory_order_acquire))
        return;
    m_seq.fetch_add(1, std::memory_order_seq_cst);
    // the sounds asked for since the last cycle start first, cutting the
    // others, so that they are in this cycle's mix
    if (SoundStarter* starter = m_starter.load(std::memory_order_acquire))
        starter->OnCycle(*this, frames, jackCycle, cycleOffset);
    const auto fadeLength = m_fadeFrames.load(std::memory_order_relaxed);
    for (auto& slot : m_slots) {
        VoiceCore* v = slot.load(std::memory_order_seq_cst);
        if (!v)
            continue;
        if (!v->cue) {
            mixVoice(slot, v, out, frames, fadeLength);
        } else if (cue) {
            mixVoice(slot, v, cue, frames, fadeLength);
        } else {
            // no pre-listen bus (any more): the cue plays on into nowhere,
            // a scratch buffer at a time, so that it still ends in time
            for (unsigned done = 0; done < frames;) {
                const unsigned n = std::min(kCueScratch, frames - done);
                std::fill(m_cueScratch, m_cueScratch + std::size_t(n) * kChannels, 0.0f);
                mixVoice(slot, v, m_cueScratch, n, fadeLength);
                done += n;
            }
        }
    }
    applyMute(out, frames);
    m_cycles.fetch_add(1, std::memory_order_relaxed);
    m_seq.fetch_add(1, std::memory_order_release);
    m_mixing.store(false, std::memory_order_release);
}

void AudioOutput::applyMute(float* out, unsigned frames) noexcept
{
    const float target = m_muted.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    if (m_muteLevel == 1.0f && target == 1.0f)
        return;
    // to the new level along a straight line of kFadeMs, frame by frame
    const float step = 1.0f / float(std::max(1u, unsigned(m_fadeFrames.load(std::memory_order_relaxed))));
    for (unsigned i = 0; i < frames; ++i) {
        if (m_muteLevel < target)
            m_muteLevel = std::min(target, m_muteLevel + step);
        else if (m_muteLevel > target)
            m_muteLevel = std::max(target, m_muteLevel - step);
        out[2 * i] *= m_muteLevel;
        out[2 * i + 1] *= m_muteLevel;
    }
}

void AudioOutput::mixVoice(std::atomic<VoiceCore*>& slot, VoiceCore* v, float* out, unsigned frames,
                           std::uint32_t fadeLength) noexcept
{
    const bool fading = v->fadeAsked.load(std::memory_order_seq_cst);
    if (v->idle.load(std::memory_order_acquire)) {
        // waiting for a start that will not come any more: let go
        if (fading) {
            VoiceCore* expected = v;
            slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
            v->faded.store(true, std::memory_order_release);
        }
        return;
    }
    if (!fading) {
        v->consume(out, frames);
        // an operator's fade-out came to silence: the engine stops, as Stop does
        if (v->rampLength != 0 && v->rampDone >= v->rampLength && !v->rampOver) {
            v->rampOver = true;
            if (SoundStarter* starter = m_starter.load(std::memory_order_acquire))
                starter->OnFadeOver(*this);
        }
        return;
    }
    // cut by a start within this cycle: it plays on up to that frame
    float* o = out;
    unsigned n = frames;
    if (v->fadeDelay > 0) {
        const unsigned d = std::min(v->fadeDelay, n);
        v->consume(o, d);
        v->fadeDelay -= d;
        o += std::size_t(d) * kChannels;
        n -= d;
    }
    if (n > 0 && v->fade(o, n, fadeLength)) {
        // the GUI side may have cut the voice from its slot already and
        // put another one there: only this voice is taken out
        VoiceCore* expected = v;
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
        v->faded.store(true, std::memory_order_release);
    }
}
