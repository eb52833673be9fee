// One way of driving AudioOutput::render: a sound card or sound server
// through RtAudio, the clocked silent output, or an output driven by its user
// (PullOutput). A backend calls render only while it is live, that is while
// it is the output in use; otherwise it outputs silence.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>

// The output in use, as it is shown to the user.
struct OutputState {
    bool open = false;     // an output is in use
    bool alive = false;    // it keeps calling back; a dead one gives way to
                           // the silent output at the next sound
    bool silent = false;   // the silent output: no sound device
    QString name;          // "jack", "pulse", "alsa", "silent", a backend's own
    int rate = 0;          // Hz
    int period = 0;        // frames per callback
    bool cue = false;      // it has a pre-listen output besides the main one
};

class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    virtual QString name() const = 0;
    // True for the silent output: a real output takes its place as soon as
    // one opens and nothing plays.
    virtual bool replaceable() const = 0;
    // False for an output driven by its user rather than by a device or a
    // clock: it is never taken as dead for not calling back.
    virtual bool clocked() const { return true; }
    virtual int rate() const = 0;
    virtual int period() const = 0;
    // True when the stream has a pre-listen output (cue) besides the main
    // one: its callback gives render a second buffer for it.
    virtual bool hasCue() const { return false; }
    // Stops and closes the stream within about the given time; false when it
    // could not, in which case the object must be kept alive, never freed.
    // streamDied: the stream stopped calling back (server gone, device lost).
    virtual bool closeBounded(std::chrono::milliseconds timeout, bool streamDied) = 0;

    void setLive(bool live) noexcept { m_live.store(live, std::memory_order_release); }
    // Whether the stream called back after the given time (on any thread).
    virtual bool calledSince(std::int64_t) const noexcept { return false; }
    // A JACK stream not closed yet. When its server went away, RtAudio
    // closes it from a thread of its own shortly after.
    virtual bool jackStreamOpen() const { return false; }

protected:
    bool live() const noexcept { return m_live.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_live{false};
};
