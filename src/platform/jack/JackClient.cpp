/*
 * Keeps one reference-counted JACK client for the process and passes its callbacks on to the
 * attached hooks. One mutex covers the current client and the hold counts, and stays locked while
 * libjack opens or closes a client, so a slow server also delays other holders. The hook slots are
 * atomics instead, so the process callback takes no lock. A hook must be detached before its owner
 * gives up the hold.
 */
#include "platform/jack/JackClient.h"
#include "platform/jack/JackGraphOrder.h"

#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace spotdeck::jack {

namespace {

std::mutex& Lock()
{
    static std::mutex m;
    return m;
}

// The client open now; null when none is, or once its server went away.
SharedClient*& Current()
{
    static SharedClient* c = nullptr;
    return c;
}

std::int64_t MonotonicNs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2,000,000,005.
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

SharedClient* SharedClient::Hold(std::string* why)
{
    std::lock_guard lock(Lock());
    SharedClient*& current = Current();
    if (current && !current->Gone()) {
        ++current->m_holds;
        return current;
    }
    current = nullptr;  // a client whose server went away is left to libjack
    auto* c = new SharedClient;
    jack_status_t status{};
    c->m_client = jack_client_open("Spotdeck", JackNoStartServer, &status);
    if (!c->m_client) {
        delete c;
        if (why)
            *why = "The JACK server is not running";
        return nullptr;
    }
    // the process thread by its name in top -H and the like
    jack_set_thread_init_callback(c->m_client, [](void*) { pthread_setname_np(pthread_self(), "sd-jack"); }, nullptr);
    // Callbacks are set before activation, as JACK requires; they may run before jack_activate
    // returns.
    jack_set_process_callback(c->m_client, &SharedClient::OnProcess, c);
    jack_set_buffer_size_callback(c->m_client, &SharedClient::OnBufferSize, c);
    jack_on_info_shutdown(c->m_client, &SharedClient::OnShutdown, c);
    if (jack_activate(c->m_client) != 0) {
        jack_client_close(c->m_client);
        delete c;
        if (why)
            *why = "The JACK client could not be activated";
        return nullptr;
    }
    c->m_holds = 1;
    current = c;
    return c;
}

void SharedClient::Release()
{
    std::lock_guard lock(Lock());
    if (--m_holds > 0)
        return;
    // After a shutdown, Hold may already have put a new client here while old holders still
    // release theirs; that one must stay.
    if (Current() == this)
        Current() = nullptr;
    if (Gone())
        return;  // kept, never freed
    jack_deactivate(m_client);
    jack_client_close(m_client);
    delete this;
}

bool SharedClient::Attach(JackHook* hook, bool mix)
{
    if (mix) {
        JackHook* expected = nullptr;
        return m_hooks[kHooks - 1].compare_exchange_strong(expected, hook, std::memory_order_seq_cst);
    }
    for (int i = 0; i < kHooks - 1; ++i) {
        // Reset for each slot, because a failed exchange overwrites it with the hook found there.
        // Slots 0 to 14 are tried; 15 is the mix's.
        JackHook* expected = nullptr;
        if (m_hooks[i].compare_exchange_strong(expected, hook, std::memory_order_seq_cst))
            return true;
    }
    return false;
}

// Clears the slot first, then waits for the callbacks inside to drain: a later one finds null, an
// earlier one is counted in m_inside. Calling this from within a hook would spin for ever, as that
// hook's own callback is counted.
void SharedClient::Detach(JackHook* hook)
{
    for (auto& h : m_hooks) {
        JackHook* expected = hook;
        h.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    }
    // a callback under way may still hold it; each one is short
    while (m_inside.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

int SharedClient::OnProcess(jack_nframes_t frames, void* arg)
{
    JackGraphEnter();
    auto* self = static_cast<SharedClient*>(arg);
    self->m_cycleNs.store(MonotonicNs(), std::memory_order_relaxed);
    // Counted before the hooks run, so Cycle() gives them this cycle's number.
    self->m_cycle.fetch_add(1, std::memory_order_relaxed);
    self->EachHook(false, [frames](JackHook* h) { h->Process(frames); });
    JackGraphLeave();
    return 0;
}

int SharedClient::OnBufferSize(jack_nframes_t frames, void* arg)
{
    static_cast<SharedClient*>(arg)->EachHook(false, [frames](JackHook* h) { h->PeriodChanged(frames); });
    return 0;
}

void SharedClient::OnShutdown(jack_status_t, const char*, void* arg)
{
    auto* self = static_cast<SharedClient*>(arg);
    // Set before the hooks are told, so Gone() is already true inside ServerGone().
    self->m_gone.store(true, std::memory_order_release);
    // the sound output's first: the sound that plays ends without delay
    self->EachHook(true, [](JackHook* h) { h->ServerGone(); });
}

}  // namespace spotdeck::jack
