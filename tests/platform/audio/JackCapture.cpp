/*
 * Records two input ports into one preallocated interleaved buffer. The process callback, on
 * JACK's thread, appends each cycle's samples and then publishes the new frame count; the test's
 * thread reads only as far as that count. start() clears the counters through a generation
 * handshake with the callback, and stop() and peek() copy out what was published. Gaps between
 * cycles and xruns are counted alongside, so that a test can tell a spoiled recording from a wrong
 * sound.
 */
#include "JackCapture.h"

#include <chrono>
#include <thread>

#include "platform/jack/JackGraphOrder.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace audiotest {

JackCapture::JackCapture(double maxSeconds)
{
    jack_status_t status{};
    m_client = jack_client_open("spotdeck-test-capture", JackNoStartServer, &status);
    if (!m_client)
        return;
    m_rate = int(jack_get_sample_rate(m_client));
    m_capacity = std::size_t(maxSeconds * m_rate);
    // Allocated before activation, as the callback writes here and must not allocate. With 30 s at
    // 48000 Hz this is 1440000 frames, 2880000 floats.
    m_buf.reset(new float[m_capacity * 2]());
    m_in[0] = jack_port_register(m_client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    m_in[1] = jack_port_register(m_client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(m_client, &JackCapture::process, this);
    jack_set_xrun_callback(m_client, &JackCapture::xrun, this);
    if (!m_in[0] || !m_in[1] || jack_activate(m_client) != 0) {
        jack_client_close(m_client);
        m_client = nullptr;
    }
}

JackCapture::~JackCapture()
{
    if (m_client) {
        jack_deactivate(m_client);
        jack_client_close(m_client);
    }
}

int JackCapture::connectFrom(const char* clientPrefix)
{
    if (!m_client)
        return 0;
    const std::string pattern = std::string("^") + clientPrefix;
    const char** ports = jack_get_ports(m_client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    int made = 0;
    for (int i = 0, in = 0; ports && ports[i] && in < 2; ++i) {
        const char* colon = std::strchr(ports[i], ':');
        if (colon && std::strncmp(colon + 1, "cue_", 4) == 0)
            continue;
        // The input advances even when the connection fails, so the second port found still goes
        // to the second input.
        if (jack_connect(m_client, ports[i], jack_port_name(m_in[in++])) == 0)
            ++made;
    }
    if (ports)
        jack_free(ports);
    return made;
}

int JackCapture::connectPorts(const char* left, const char* right)
{
    if (!m_client)
        return 0;
    int made = 0;
    if (jack_connect(m_client, left, jack_port_name(m_in[0])) == 0)
        ++made;
    if (jack_connect(m_client, right, jack_port_name(m_in[1])) == 0)
        ++made;
    return made;
}

void JackCapture::start()
{
    // A cycle already writing when the recording is turned off would store
    // its count after the reset below: a cycle that began after it (it saw
    // the new generation) is waited for first, for at most a second (a
    // server that runs no cycles has none writing either).
    m_recording.store(false);
    // Raised only after recording is off: a cycle that reads the new number also reads recording
    // as off, and stores nothing.
    const unsigned generation = m_generation.fetch_add(1) + 1;
    for (int i = 0; i < 1000 && m_seenGeneration.load() != generation; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_frames.store(0);
    m_skipped.store(0);
    // The running total is never reset; xruns() subtracts this snapshot.
    m_xrunsBefore.store(m_xruns.load());
    m_recording.store(true);
}

int JackCapture::xrun(void* arg)
{
    // counted whether recording or not: the notice comes on a thread of
    // libjack's, often after the recording it spoiled was stopped
    static_cast<JackCapture*>(arg)->m_xruns.fetch_add(1);
    return 0;
}

std::vector<float> JackCapture::stop()
{
    m_recording.store(false);
    const std::size_t n = m_frames.load();
    return std::vector<float>(m_buf.get(), m_buf.get() + n * 2);
}

std::vector<float> JackCapture::peek() const
{
    // Pairs with the release store in process(): the samples of these n frames are complete, even
    // while later ones are being written.
    const std::size_t n = m_frames.load(std::memory_order_acquire);
    return std::vector<float>(m_buf.get(), m_buf.get() + n * 2);
}

int JackCapture::process(jack_nframes_t n, void* arg)
{
    spotdeck::jack::JackGraphEnter();
    struct Leave {
        ~Leave() { spotdeck::jack::JackGraphLeave(); }
    } leave;
    auto* self = static_cast<JackCapture*>(arg);
    // told once this cycle is over (see start())
    struct Seen {
        JackCapture* self;
        unsigned generation;
        // Runs on the early return too, so start() gets its answer while nothing is recorded.
        ~Seen() { self->m_seenGeneration.store(generation, std::memory_order_release); }
    } seen{self, self->m_generation.load(std::memory_order_acquire)};
    const jack_nframes_t cycle = jack_last_frame_time(self->m_client);
    // Followed up outside recordings as well, so that a pause between them is no gap. After a
    // cycle at 1000 of 256 frames, 1256 follows; 1512 counts as one skip.
    const bool followed = self->m_firstCycle || cycle == self->m_nextCycle;
    self->m_firstCycle = false;
    self->m_nextCycle = cycle + n;
    if (!self->m_recording.load(std::memory_order_acquire))
        return 0;
    if (!followed)
        self->m_skipped.fetch_add(1, std::memory_order_relaxed);
    const auto* l = static_cast<const float*>(jack_port_get_buffer(self->m_in[0], n));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(self->m_in[1], n));
    const std::size_t at = self->m_frames.load(std::memory_order_relaxed);
    if (at == 0)
        self->m_startFrame.store(cycle, std::memory_order_release);
    // A full buffer drops the rest: with room for 1000 frames and 768 stored, a cycle of 256 adds
    // 232, later ones 0.
    const std::size_t take = std::min<std::size_t>(n, self->m_capacity - at);
    for (std::size_t i = 0; i < take; ++i) {
        self->m_buf[2 * (at + i)] = l[i];
        self->m_buf[2 * (at + i) + 1] = r[i];
    }
    self->m_frames.store(at + take, std::memory_order_release);
    return 0;
}

} // namespace audiotest
