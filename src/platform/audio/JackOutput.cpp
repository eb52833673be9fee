#include "JackOutput.h"

#include "AudioOutput.h"

#include "platform/ServerCalls.h"
#include "platform/jack/JackClient.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Frames mixed per render call; a longer period is mixed in several calls.
constexpr jack_nframes_t kChunk = 1024;

class JackOutput final : public OutputBackend, private spotdeck::jack::JackHook {
public:
    explicit JackOutput(AudioOutput& out) : m_out(out)
    {
        std::string why;
        m_shared = spotdeck::jack::SharedClient::Hold(&why);
        if (!m_shared)
            throw std::runtime_error(why);
        jack_client_t* client = m_shared->Client();
        // RtAudio's port names, kept for the connections users have saved
        m_ports[0] = jack_port_register(client, "outport 0", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        m_ports[1] = jack_port_register(client, "outport 1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        // the pre-listen bus, left unconnected; without them the output
        // still plays (and has no pre-listen)
        m_cue[0] = jack_port_register(client, "cue_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        m_cue[1] = jack_port_register(client, "cue_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!m_cue[0] || !m_cue[1])
            dropCuePorts();
        m_rate = int(jack_get_sample_rate(client));
        m_period = int(jack_get_buffer_size(client));
        if (!m_ports[0] || !m_ports[1] || !m_shared->Attach(this, true)) {
            dropPorts();
            m_shared->Release();
            throw std::runtime_error("JACK ports not registered");
        }
        // the hardware playback ports; a mono device takes both channels
        if (const char** hw = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsPhysical | JackPortIsInput)) {
            if (hw[0]) {
                jack_connect(client, jack_port_name(m_ports[0]), hw[0]);
                jack_connect(client, jack_port_name(m_ports[1]), hw[1] ? hw[1] : hw[0]);
            }
            jack_free(hw);
        }
    }

    ~JackOutput() override
    {
        // never closed: at least no callback reaches it any more
        if (!m_closing)
            m_shared->Detach(this);
    }

    QString name() const override { return QStringLiteral("jack"); }
    bool replaceable() const override { return false; }
    int rate() const override { return m_rate; }
    int period() const override { return m_period.load(std::memory_order_relaxed); }
    bool hasCue() const override { return m_cue[0] != nullptr; }

    bool closeBounded(std::chrono::milliseconds timeout, bool streamDied) override
    {
        // A client whose server went away is never closed (JackClient.h):
        // the output stays, never freed.
        if (streamDied || m_gone.load(std::memory_order_acquire))
            return false;
        // The ports go and the hold is dropped by a helper, so that a hung
        // server cannot hold the caller; a later call waits for the same
        // helper again.
        if (!m_closing) {
            auto closing = std::make_shared<Closing>();
            try {
                std::thread([this, closing] {
                    spotdeck::ServerCallScope scope;
                    m_shared->Detach(this);
                    if (!m_shared->Gone()) {
                        dropPorts();
                        m_shared->Release();
                    }
                    std::lock_guard lock(closing->m);
                    closing->done.store(true, std::memory_order_release);
                    closing->cv.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                return false;
            }
            m_closing = closing;
        }
        std::unique_lock lock(m_closing->m);
        return m_closing->cv.wait_for(lock, timeout, [&] { return m_closing->done.load(); });
    }

    // The client's cycles, whoever they serve: a hung server that resumes
    // shows here even once the ports are on their way out.
    bool calledSince(std::int64_t ns) const noexcept override { return m_shared->LastCycleNs() > ns; }
    bool jackStreamOpen() const override
    {
        return !(m_closing && m_closing->done.load(std::memory_order_acquire)) && !m_gone.load(std::memory_order_acquire);
    }

private:
    struct Closing {
        std::mutex m;
        std::condition_variable cv;
        std::atomic<bool> done{false};
    };

    void dropPorts()
    {
        for (jack_port_t*& p : m_ports)
            if (p) {
                jack_port_unregister(m_shared->Client(), p);
                p = nullptr;
            }
        dropCuePorts();
    }
    void dropCuePorts()
    {
        for (jack_port_t*& p : m_cue)
            if (p) {
                jack_port_unregister(m_shared->Client(), p);
                p = nullptr;
            }
    }

    void Process(jack_nframes_t frames) noexcept override
    {
        auto* left = static_cast<float*>(jack_port_get_buffer(m_ports[0], frames));
        auto* right = static_cast<float*>(jack_port_get_buffer(m_ports[1], frames));
        float* cueLeft = m_cue[0] ? static_cast<float*>(jack_port_get_buffer(m_cue[0], frames)) : nullptr;
        float* cueRight = m_cue[1] ? static_cast<float*>(jack_port_get_buffer(m_cue[1], frames)) : nullptr;
        const bool cue = cueLeft && cueRight;
        if (!live()) {
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
            if (cue) {
                std::fill(cueLeft, cueLeft + frames, 0.0f);
                std::fill(cueRight, cueRight + frames, 0.0f);
            }
            return;
        }
        const std::uint64_t cycle = m_shared->Cycle();
        for (jack_nframes_t done = 0; done < frames;) {
            const jack_nframes_t n = std::min(kChunk, frames - done);
            m_out.render(m_mix, n, cycle, done, cue ? m_cueMix : nullptr);
            for (jack_nframes_t i = 0; i < n; ++i) {
                left[done + i] = m_mix[2 * i];
                right[done + i] = m_mix[2 * i + 1];
            }
            if (cue)
                for (jack_nframes_t i = 0; i < n; ++i) {
                    cueLeft[done + i] = m_cueMix[2 * i];
                    cueRight[done + i] = m_cueMix[2 * i + 1];
                }
            done += n;
        }
    }

    void PeriodChanged(jack_nframes_t frames) noexcept override
    {
        m_period.store(int(frames), std::memory_order_relaxed);
    }

    // The server went away (or shut the client out): the sound that plays
    // ends now rather than when the callbacks have been missing a while.
    void ServerGone() noexcept override
    {
        m_gone.store(true, std::memory_order_release);
        if (live())
            m_out.markFailed();
    }

    AudioOutput& m_out;
    spotdeck::jack::SharedClient* m_shared = nullptr;
    jack_port_t* m_ports[2] = {nullptr, nullptr};
    jack_port_t* m_cue[2] = {nullptr, nullptr};   // the pre-listen bus
    int m_rate = 48000;
    std::atomic<int> m_period{256};
    std::atomic<bool> m_gone{false};
    std::shared_ptr<Closing> m_closing;
    float m_mix[kChunk * 2];
    float m_cueMix[kChunk * 2];
};

} // namespace

std::unique_ptr<OutputBackend> OpenJackOutput(AudioOutput& out)
{
    return std::make_unique<JackOutput>(out);
}
