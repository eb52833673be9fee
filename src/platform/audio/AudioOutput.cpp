#include "AudioOutput.h"

#include "VoiceCore.h"

#include <rtaudio/RtAudio.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <thread>

namespace {

constexpr unsigned kWantedPeriod = 256;
constexpr unsigned kSilentRate = 48000;
constexpr std::int64_t kStallNs = 1'000'000'000; // a callback silent this long means a dead stream

AudioOutput* g_output = nullptr; // for RtAudio's error callback, which carries no user pointer

} // namespace

// One way of driving AudioOutput::render in real time.
class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    virtual QString name() const = 0;
    virtual int rate() const = 0;
    virtual int period() const = 0;
    // Stops and closes the stream within about the given time; false when it
    // could not, in which case the object must be kept alive, never freed.
    // streamDied: the stream stopped calling back (server gone, device lost).
    virtual bool closeBounded(std::chrono::milliseconds timeout, bool streamDied) = 0;
};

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

int rtCallback(void* outputBuffer, void*, unsigned int frames, double, RtAudioStreamStatus, void* user)
{
    static_cast<AudioOutput*>(user)->render(static_cast<float*>(outputBuffer), frames);
    return 0;
}

void rtErrorCallback(RtAudioError::Type type, const std::string&)
{
    if (type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING && g_output)
        g_output->markFailed();
}

class RtBackend final : public OutputBackend {
public:
    // Throws std::runtime_error (RtAudioError included) when the API has no
    // usable device or the stream does not start.
    RtBackend(AudioOutput& out, RtAudio::Api api) : m_api(api)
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
        m_rt->openStream(&params, nullptr, RTAUDIO_FLOAT32, rate, &frames, &rtCallback, &out, &options,
                         &rtErrorCallback);
        if (!m_rt->isStreamOpen())
            throw std::runtime_error("stream did not open");
        m_rate = int(m_rt->getStreamSampleRate());
        m_period = int(frames);
        m_rt->startStream();
        if (!m_rt->isStreamRunning()) {
            m_rt->closeStream();
            throw std::runtime_error("stream did not start");
        }
    }
    ~RtBackend() override = default;

    QString name() const override
    {
        switch (m_api) {
        case RtAudio::UNIX_JACK: return QStringLiteral("jack");
        case RtAudio::LINUX_PULSE: return QStringLiteral("pulse");
        case RtAudio::LINUX_ALSA: return QStringLiteral("alsa");
        default: return QString::fromStdString(RtAudio::getApiName(m_api));
        }
    }
    int rate() const override { return m_rate; }
    int period() const override { return m_period; }

    bool closeBounded(std::chrono::milliseconds timeout, bool streamDied) override
    {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + timeout;
        // When the JACK server goes away RtAudio closes the stream itself from
        // a thread of its own; closing it a second time meanwhile would free
        // its buffers twice, so give it the time to finish first.
        if (m_api == RtAudio::UNIX_JACK && streamDied) {
            while (m_rt->isStreamOpen() && clock::now() < deadline - timeout / 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
        std::thread([rt, shared] {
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
        std::unique_lock lock(shared->m);
        return shared->cv.wait_until(lock, deadline, [&] { return shared->done; });
    }

private:
    RtAudio::Api m_api;
    std::unique_ptr<RtAudio> m_rt;
    int m_rate = 48000;
    int m_period = int(kWantedPeriod);
};

} // namespace

AudioOutput& AudioOutput::instance()
{
    // deliberately never destroyed: the realtime thread may still run while
    // static destructors do; the stream is closed by an exit handler instead
    static AudioOutput* out = [] {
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
    g_output->closeLocked(!g_output->alive());
}

std::int64_t AudioOutput::nowNs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void AudioOutput::ensureOpen()
{
    std::lock_guard lock(m_mutex);
    if (m_backend && alive())
        return;
    if (m_backend)
        closeLocked(true);
    openLocked();
}

QString AudioOutput::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

bool AudioOutput::alive() const
{
    if (m_failed.load(std::memory_order_acquire))
        return false;
    const auto last = std::max(m_lastCallbackNs.load(std::memory_order_relaxed),
                               m_openedNs.load(std::memory_order_relaxed));
    return last != 0 && nowNs() - last < kStallNs;
}

void AudioOutput::openLocked()
{
    // libjack must never start a server of its own
    setenv("JACK_NO_START_SERVER", "1", 0);

    m_failed.store(false);
    m_openedNs.store(nowNs());
    m_lastCallbackNs.store(0);
    const RtAudio::Api apis[] = {RtAudio::UNIX_JACK, RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};
    for (auto api : apis) {
        try {
            m_backend = std::make_unique<RtBackend>(*this, api);
            break;
        } catch (const std::exception&) {
            m_backend.reset();
        }
    }
    if (!m_backend)
        m_backend = std::make_unique<SilentBackend>(*this);
    m_failed.store(false); // a failed attempt may have reported through the error callback
    m_name = m_backend->name();
    m_rate.store(m_backend->rate(), std::memory_order_release);
    m_period.store(m_backend->period(), std::memory_order_release);
}

void AudioOutput::closeLocked(bool streamDied)
{
    if (!m_backend)
        return;
    if (m_backend->closeBounded(std::chrono::milliseconds(1500), streamDied))
        m_backend.reset();
    else
        m_abandoned.push_back(std::move(m_backend)); // still in use by a stuck thread
    m_backend.reset();
    // the old callback is gone: voices it might have been reading are free
    m_graveyard.clear();
    m_name.clear();
}

bool AudioOutput::attach(const std::shared_ptr<VoiceCore>& v)
{
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < kSlots; ++i) {
        if (!m_owners[i]) {
            m_owners[i] = v;
            m_slots[i].store(v.get(), std::memory_order_seq_cst);
            return true;
        }
    }
    return false;
}

bool AudioOutput::detach(const std::shared_ptr<VoiceCore>& v)
{
    std::lock_guard lock(m_mutex);
    bool clean = true;
    for (int i = 0; i < kSlots; ++i) {
        if (m_owners[i] == v) {
            m_slots[i].store(nullptr, std::memory_order_seq_cst);
            if (!waitQuiescent(std::chrono::milliseconds(200))) {
                m_graveyard.push_back(v);
                clean = false;
            }
            m_owners[i].reset();
        }
    }
    return clean;
}

// The callback makes m_seq odd before it reads the slots and even when done.
// After a slot was cleared: an even value means any later callback sees the
// cleared slot; an odd one means waiting for that callback to finish.
bool AudioOutput::waitQuiescent(std::chrono::milliseconds timeout) const
{
    const auto s = m_seq.load(std::memory_order_seq_cst);
    if ((s & 1) == 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int spins = 0;
    while (m_seq.load(std::memory_order_acquire) == s) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (++spins < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void AudioOutput::render(float* out, unsigned frames) noexcept
{
    m_seq.fetch_add(1, std::memory_order_seq_cst);
    m_lastCallbackNs.store(nowNs(), std::memory_order_relaxed);
    std::fill(out, out + std::size_t(frames) * kChannels, 0.0f);
    for (auto& slot : m_slots) {
        if (VoiceCore* v = slot.load(std::memory_order_seq_cst))
            v->consume(out, frames);
    }
    m_cycles.fetch_add(1, std::memory_order_relaxed);
    m_seq.fetch_add(1, std::memory_order_release);
}
