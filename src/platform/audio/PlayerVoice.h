// One open file of a MediaPlayer: the libsndfile decoder, the libsamplerate
// converter to the output's rate, the decoder thread that keeps the ring
// filled, and the state of the current play.
//
// Threads:
//  - GUI thread: open, play, stop, close, and the end report (queued);
//  - decoder thread: fills the ring, notices the end flagged by the output
//    callback (or a dead output) and posts the end report to the GUI thread;
//  - output callback: reads the ring only (see VoiceCore).
// m_decoder guards the decoder state between the GUI and decoder threads;
// the GUI thread only ever waits for it with a timeout.
#pragma once

#include "MediaPlayer.h"
#include "VoiceCore.h"

#include <samplerate.h>
#include <sndfile.h>

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct PlayerVoice : std::enable_shared_from_this<PlayerVoice> {
    // Opens and prefills; throws MediaError.
    static std::shared_ptr<PlayerVoice> open(const QString& fileName, MediaPlayer* player);
    ~PlayerVoice();

    PlayerVoice(const PlayerVoice&) = delete;
    PlayerVoice& operator=(const PlayerVoice&) = delete;

    // GUI thread
    void play();
    void stop();  // ends the play (reported) and rewinds
    void close(); // ends the play (reported) and stops the decoder thread
    void onEndReached(std::uint64_t gen);

    bool isPlaying() const;
    std::int64_t positionFrames() const; // at the output's rate
    int deviceRate() const { return m_core->deviceRate; }
    std::int64_t lengthFrames() const { return m_info.frames; }
    int fileRate() const { return m_info.samplerate; }
    std::uint32_t underruns() const { return m_core->underruns.load(std::memory_order_relaxed); }

private:
    PlayerVoice() = default;
    // Decoder state (under m_decoder)
    bool openFile(QString* error);
    bool setupConverter(int deviceRate);
    bool fillStep();
    void decodeChunk();
    void prefill(std::uint32_t frames);
    bool rewind(int deviceRate);

    void endPlay(bool queueReport);
    void queueReport();
    void threadMain();
    void wakeDecoder();

    // file
    QByteArray m_path;
    SNDFILE* m_snd = nullptr;
    SF_INFO m_info{};
    SRC_STATE* m_src = nullptr;
    double m_ratio = 1.0;
    std::vector<float> m_in, m_stereo, m_out, m_pending;
    std::size_t m_pendingOffset = 0; // frames
    bool m_eof = false;
    std::timed_mutex m_decoder;
    std::shared_ptr<VoiceCore> m_core; // replaced only under m_decoder while out of the mix

    // decoder thread
    std::thread m_thread;
    std::mutex m_ctl;
    std::condition_variable m_cv;
    bool m_quit = false;
    bool m_wake = false;
    bool m_threadDone = false;
    std::uint64_t m_postedGen = 0;   // decoder thread only
    std::mutex m_postMutex;
    MediaPlayer* m_player = nullptr; // cleared under m_postMutex by close()

    // GUI thread
    std::uint64_t m_genCounter = 0;
    std::uint64_t m_gen = 0;
    bool m_playActive = false;
    bool m_fresh = true;   // at the beginning, ring prefilled
    bool m_closed = false;
    bool m_coreSuspect = false;
    std::int64_t m_frozen = 0;
};
