// Calls into a sound or MIDI server (JACK, PulseAudio) that can be alive but
// hung: a JACK server stopped by SIGSTOP makes jack_client_open, port
// registration and jack_client_close wait for ever. Such calls are made on a
// thread of their own, and whoever needs their outcome waits a bounded time
// (kServerCallWait), the same for the sound output and the MIDI input. A call
// that overruns is left to finish on its thread; it is never joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace spotdeck {

// How long a server gets to answer before its call is given up.
inline constexpr std::chrono::milliseconds kServerCallWait{2000};

// Server calls under way on a thread of their own. While one is, the end of
// the process must not wait for it: see finishProcess.
inline std::atomic<int>& serverCallsUnderWay()
{
    static std::atomic<int> n{0};
    return n;
}

// Server calls given up by runBounded that have not returned yet: while one
// has not, the server it went to is taken not to answer.
inline std::atomic<int>& serverCallsGivenUp()
{
    static std::atomic<int> n{0};
    return n;
}

// Counts a server call for as long as it lives.
class ServerCallScope {
public:
    ServerCallScope() { serverCallsUnderWay().fetch_add(1); }
    ~ServerCallScope() { serverCallsUnderWay().fetch_sub(1); }
    ServerCallScope(const ServerCallScope&) = delete;
    ServerCallScope& operator=(const ServerCallScope&) = delete;
};

// Runs work on a thread of its own and waits at most `wait` for it. True when
// it finished in time. Otherwise false: the thread goes on, and once the work
// returns (if ever) it runs whenLate there, for the clean-up the caller no
// longer does; until then it counts in serverCallsGivenUp. False too when no
// thread could be made (nothing ran).
inline bool runBounded(const char* threadName, std::chrono::milliseconds wait, std::function<void()> work,
                       std::function<void()> whenLate = {})
{
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool givenUp = false;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, threadName, work = std::move(work), whenLate = std::move(whenLate)] {
            pthread_setname_np(pthread_self(), threadName);
            ServerCallScope scope;
            work();
            std::unique_lock lock(shared->m);
            shared->done = true;
            if (!shared->givenUp) {
                shared->cv.notify_all();
                return;
            }
            lock.unlock();
            if (whenLate)
                whenLate();
            serverCallsGivenUp().fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(shared->m);
    if (shared->cv.wait_for(lock, wait, [&] { return shared->done; }))
        return true;
    shared->givenUp = true;
    serverCallsGivenUp().fetch_add(1);
    return false;
}

// The end of main. While a server call is still under way (a hung server),
// the usual end of the process could wait for it for ever: the libraries'
// exit handlers close their server connections, which takes the locks that
// call holds. The process then ends at once, with rc, its output flushed.
inline int finishProcess(int rc)
{
    if (serverCallsUnderWay().load() > 0) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}

} // namespace spotdeck
