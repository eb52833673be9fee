// The order of the JACK graph, told to ThreadSanitizer. In each cycle the
// server runs a client's process callback after those of the clients that
// feed it, and every callback after its own previous one; it orders them with
// futexes in shared memory, which ThreadSanitizer does not see. When JACK
// clients share a process (the program's and a test's own, in the tests), the
// port buffers one callback writes and the next reads would look shared
// without order. Each process callback calls JackGraphEnter() first and
// JackGraphLeave() last; both are empty in a build without ThreadSanitizer.
// They order JACK process callbacks among themselves only: a race between a
// process callback and any other thread is still reported.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define SPOTDECK_JACK_GRAPH_ORDER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define SPOTDECK_JACK_GRAPH_ORDER 1
#endif
#endif

namespace spotdeck::jack {

#if defined(SPOTDECK_JACK_GRAPH_ORDER)
inline char g_jackGraphOrder;
inline void JackGraphEnter() noexcept { __tsan_acquire(&g_jackGraphOrder); }
inline void JackGraphLeave() noexcept { __tsan_release(&g_jackGraphOrder); }
#else
inline void JackGraphEnter() noexcept {}
inline void JackGraphLeave() noexcept {}
#endif

}  // namespace spotdeck::jack
