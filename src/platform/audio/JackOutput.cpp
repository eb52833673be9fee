#include "JackOutput.h"

#include "AudioOutput.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Frames mixed per render call; a longer period is mixed in several calls.
constexpr jack_nframes_t kChunk = 1024;

std::int64_t monotonicNs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class JackOutput final : public OutputBackend {
public:
    explicit JackOutput(AudioOutput& out) : m_out(out)
    {
        jack_status_t status{};
        m_client = jack_client_open("Spotdeck", JackNoStartServer, &status);
        if (!m_client)
            throw std::runtime_error("no JACK server");
        // RtAudio's port names, kept for the connections users have saved
        m_ports[0] = jack_port_register(m_client, "outport 0", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        m_ports[1] = jack_port_register(m_client, "outport 1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!m_ports[0] || !m_ports[1] || jack_set_process_callback(m_client, &JackOutput::process, this) != 0) {
            jack_client_close(m_client);
            throw std::runtime_error("JACK ports not registered");
        }
        jack_on_info_shutdown(m_client, &JackOutput::shutdown, this);
        jack_set_buffer_size_callback(m_client, &JackOutput::bufferSize, this);
        m_rate = int(jack_get_sample_rate(m_client));
        m_period = int(jack_get_buffer_size(m_client));
        if (jack_activate(m_client) != 0) {
            jack_client_close(m_client);
            throw std::runtime_error("JACK client not activated");
        }
        // the hardware playback ports; a mono device takes both channels
        if (const char** hw = jack_get_ports(m_client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsPhysical | JackPortIsInput)) {
            if (hw[0]) {
                jack_connect(m_client, jack_port_name(m_ports[0]), hw[0]);
                jack_connect(m_client, jack_port_name(m_ports[1]), hw[1] ? hw[1] : hw[0]);
            }
            jack_free(hw);
        }
    }

    QString name() const override { return QStringLiteral("jack"); }
    bool replaceable() const override { return false; }
    int rate() const override { return m_rate; }
    int period() const override { return m_period.load(std::memory_order_relaxed); }

    bool closeBounded(std::chrono::milliseconds timeout, bool streamDied) override
    {
        // A client whose server went away is never closed: libjack frees it
        // itself at the next jack_client_open of the process, and a close
        // racing that would touch freed memory. Kept, never freed.
        if (streamDied || m_gone.load(std::memory_order_acquire))
            return false;
        if (m_closed)
            return true;
        // closed by a helper so that a hung server cannot hold the caller
        struct Shared {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto shared = std::make_shared<Shared>();
        jack_client_t* client = m_client;
        try {
            std::thread([client, shared] {
                jack_deactivate(client);
                jack_client_close(client);
                std::lock_guard lock(shared->m);
                shared->done = true;
                shared->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        std::unique_lock lock(shared->m);
        m_closed = shared->cv.wait_for(lock, timeout, [&] { return shared->done; });
        return m_closed;
    }

    bool calledSince(std::int64_t ns) const noexcept override
    {
        return m_calledNs.load(std::memory_order_relaxed) > ns;
    }
    bool jackStreamOpen() const override { return !m_closed && !m_gone.load(std::memory_order_acquire); }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<JackOutput*>(arg);
        self->m_calledNs.store(monotonicNs(), std::memory_order_relaxed);
        auto* left = static_cast<float*>(jack_port_get_buffer(self->m_ports[0], frames));
        auto* right = static_cast<float*>(jack_port_get_buffer(self->m_ports[1], frames));
        if (!self->live()) {
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
            return 0;
        }
        for (jack_nframes_t done = 0; done < frames;) {
            const jack_nframes_t n = std::min(kChunk, frames - done);
            float* mix = self->m_mix;
            self->m_out.render(mix, n);
            for (jack_nframes_t i = 0; i < n; ++i) {
                left[done + i] = mix[2 * i];
                right[done + i] = mix[2 * i + 1];
            }
            done += n;
        }
        return 0;
    }

    static int bufferSize(jack_nframes_t frames, void* arg)
    {
        static_cast<JackOutput*>(arg)->m_period.store(int(frames), std::memory_order_relaxed);
        return 0;
    }

    // The server went away (or shut the client out): the sound that plays
    // ends now rather than when the callbacks have been missing a while.
    static void shutdown(jack_status_t, const char*, void* arg)
    {
        auto* self = static_cast<JackOutput*>(arg);
        self->m_gone.store(true, std::memory_order_release);
        if (self->live())
            self->m_out.markFailed();
    }

    AudioOutput& m_out;
    jack_client_t* m_client = nullptr;
    jack_port_t* m_ports[2] = {nullptr, nullptr};
    int m_rate = 48000;
    std::atomic<int> m_period{256};
    std::atomic<std::int64_t> m_calledNs{0};
    std::atomic<bool> m_gone{false};
    bool m_closed = false;
    float m_mix[kChunk * 2];
};

} // namespace

std::unique_ptr<OutputBackend> OpenJackOutput(AudioOutput& out)
{
    return std::make_unique<JackOutput>(out);
}
