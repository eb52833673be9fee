// One open file of a MediaPlayer: the libsndfile decoder, the libsamplerate
// converter to the output's rate, the decoder thread that keeps the ring
// filled, and the state of the current play.
//
// Threads:
//  - GUI thread: open, play, stop, close, and the end report (queued);
//  - decoder thread: fills the ring, goes back to the beginning of the file
//    for the next play when asked, notices the end flagged by the output
//    callback (or a dead output) and posts the end report to the GUI thread;
//  - output callback: reads the ring only (see VoiceCore).
// Once the decoder thread runs, the file, the converter and the ring being
// filled are its alone: a file that hangs (a dead network share) can hold
// that thread, never the GUI thread. The two talk under m_ctl: rewind
// requests one way, their outcome the other; the GUI thread waits for an
// outcome a bounded time only.
#pragma once

#include "MediaPlayer.h"
#include "VoiceCore.h"

#include <samplerate.h>
#include <sndfile.h>

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The length of a voice's sound at the file's rate, as far as it is known:
// written by the voice's threads, read by anyone who shows the play.
struct SoundLength {
    std::atomic<std::int64_t> frames{0};
    std::atomic<bool> known{true};
    std::atomic<int> fileRate{1};
};

struct PlayerVoice : std::enable_shared_from_this<PlayerVoice> {
    // Opens and prefills; throws MediaError.
    static std::shared_ptr<PlayerVoice> open(const QString& fileName, MediaPlayer* player);
    // A play the output callback started from a head (SoundStarter): core
    // is in the mix and plays the head's `skip` frames. Returns at once,
    // touching no file: startJoin() starts the voice's thread, which opens
    // the file (bounded, see FileGate; check runs first, on that thread: false
    // when the file is no longer the one the head came from) and streams it
    // into core's ring from where the head ends; meanwhile the head plays,
    // then the voice waits silent for its ring. opened(ok, path) is called
    // from that thread once the open is over, with the file it opened. A play whose open failed ends once
    // its head has played. The engine's voices report their end through
    // setOnEnded, never to a player.
    static std::shared_ptr<PlayerVoice> joinHead(const QString& fileName, std::shared_ptr<VoiceCore> core,
                                                 std::uint32_t skip, std::function<bool()> check,
                                                 std::function<void(bool ok, const QByteArray& path)> opened);
    // Before startJoin, for a play whose file is known only by the name a
    // card set stores: the voice's thread finds the file first (locate,
    // through the gate under `key`, its own), then opens what
    // it found; nothing found fails the open as a missing file would.
    void setLocate(const QByteArray& key, std::function<QString()> locate)
    {
        m_locateKey = key;
        m_locate = std::move(locate);
    }
    // The file a joined play opened (its own thread, once the open is over):
    // the name given, or what was found for it; empty when nothing was.
    QByteArray path() const { return m_path; }
    void startJoin();
    // Before startJoin: called from the voice's thread once, when its play
    // played to its end (lost: the output died), not when it was cut.
    void setOnEnded(std::function<void(bool lost)> ended) { m_onEnded = std::move(ended); }
    std::shared_ptr<const SoundLength> length() const { return m_len; }
    std::shared_ptr<const VoiceCore> core() const { return m_core; }
    // The file of a joined play is still being opened.
    bool opening() const { return m_opening.load(std::memory_order_acquire); }
    // The file could not be reached in time (a slow or dead share).
    bool unreachable() const { return m_unreachable.load(std::memory_order_relaxed); }
    // Decodes the first frames of a file (at most maxFrames) at the
    // output's rate, as a play would: the head a play can start from.
    // False, with the reason, when the file has no sound that can be decoded.
    static bool decodeHead(const QString& fileName, int rate, std::uint32_t maxFrames, std::vector<float>* frames,
                           QString* error);
    // The length of a sound file in milliseconds, from its header, read on
    // one of the gate's workers with its bounded wait (FileGate): -1 when it
    // is no sound that can be decoded, or when the file does not answer in
    // time. Blocks its caller at most FileGate::kWait: never call it on the
    // window's thread.
    static qint64 lengthMs(const QString& fileName);
    // A regular file opened for reading, checked without blocking (a FIFO or
    // a device is refused); -1 with the reason otherwise.
    static int openRegular(const QByteArray& path, QString* error);
    // The file's decoder, opened as a play opens it (a regular file with
    // sound in it), for a reader of its own (the loudness measure): the
    // caller closes it with sf_close. Null, with the reason, otherwise.
    static SNDFILE* openDecoder(const QByteArray& path, SF_INFO* info, QString* error);
    // The ring a voice gets at that output rate, in frames.
    static std::uint32_t ringFrames(int rate);
    ~PlayerVoice();

    PlayerVoice(const PlayerVoice&) = delete;
    PlayerVoice& operator=(const PlayerVoice&) = delete;

    // GUI thread
    void play();  // waits (bounded) for the rewind of the previous play
    void stop();  // ends the play (reported); the rewind runs on the decoder thread
    // ends the play (reported) and stops the decoder thread; without wait,
    // the thread is let go at once to finish on its own
    void close(bool wait = true);
    void onEndReached(std::uint64_t gen);

    bool isPlaying() const;
    std::int64_t positionFrames() const; // at the output's rate
    int deviceRate() const { return m_core->deviceRate; }
    // At the file's rate. When the file does not tell its length (a FLAC
    // written to a pipe), the decoder thread counts the frames by reading the
    // file through: until it is done, lengthKnown() is false and
    // lengthFrames() is the count so far.
    std::int64_t lengthFrames() const { return m_len->frames.load(std::memory_order_relaxed); }
    bool lengthKnown() const { return m_len->known.load(std::memory_order_relaxed); }
    int fileRate() const { return m_len->fileRate.load(std::memory_order_relaxed); }
    std::uint32_t underruns() const { return m_core->underruns.load(std::memory_order_relaxed); }

private:
    PlayerVoice() = default;
    // Decoder state: the GUI thread's in open() only, then the decoder
    // thread's
    struct Opened {
        SNDFILE* snd = nullptr;
        SF_INFO info{};
        QString error;
        Opened() = default;
        Opened(Opened&& o) noexcept : snd(o.snd), info(o.info), error(std::move(o.error)) { o.snd = nullptr; }
        Opened& operator=(Opened&&) = delete;
        ~Opened();
    };
    static Opened openSound(const QByteArray& path);
    bool openFile(QString* error);
    bool openFileGated(QString* error);
    bool takeOpened(Opened o, QString* error);
    bool setupConverter(int deviceRate);
    bool fillStep();
    bool scanStep();
    void decodeChunk();
    void prefill(std::uint32_t frames);
    bool rewind(std::shared_ptr<VoiceCore> core);

    // GUI thread
    void endPlay(bool queueReport);
    void askRewind();
    bool rewindFailed();
    bool waitRewound();
    void queueReport();
    void wakeDecoder();

    void threadMain();
    void openJoined();

    // file
    QByteArray m_path;
    SNDFILE* m_snd = nullptr;
    SF_INFO m_info{};
    SRC_STATE* m_src = nullptr;
    double m_ratio = 1.0;
    std::vector<float> m_in, m_stereo, m_out, m_pending;
    std::size_t m_pendingOffset = 0; // frames
    std::uint32_t m_skip = 0;        // frames decoded but not written: a head plays them
    bool m_eof = false;
    std::shared_ptr<VoiceCore> m_fill; // the ring being filled
    std::shared_ptr<SoundLength> m_len = std::make_shared<SoundLength>();
    SNDFILE* m_scan = nullptr;  // the second reading that counts the frames
    bool m_scanFailed = false;
    std::int64_t m_scanned = 0;
    std::vector<float> m_scanBuf;
    std::atomic<bool> m_unreachable{false};  // the open did not come back in time
    std::atomic<bool> m_opening{false};      // a joined play's file is being opened
    std::function<bool()> m_check;           // the decoder thread's, for the open
    std::function<QString()> m_locate;       // the decoder thread's, before the open
    QByteArray m_locateKey;
    std::function<void(bool, const QByteArray&)> m_opened;
    std::function<void(bool)> m_onEnded;     // the decoder thread's

    // decoder thread
    std::thread m_thread;
    std::mutex m_ctl;
    std::condition_variable m_cv;       // wakes the decoder thread
    std::condition_variable m_rewoundCv; // a rewind is over
    bool m_quit = false;
    bool m_wake = false;
    bool m_threadDone = false;
    std::uint64_t m_rewindAsked = 0;    // requests so far (GUI thread)
    std::uint64_t m_rewindDone = 0;     // the last one carried out (decoder thread)
    bool m_rewindOk = false;            // whether it got back to the beginning
    std::shared_ptr<VoiceCore> m_rewindCore; // the ring the last request wants filled
    std::uint64_t m_postedGen = 0;   // decoder thread only
    std::mutex m_postMutex;
    MediaPlayer* m_player = nullptr; // cleared under m_postMutex by close()

    // GUI thread
    std::shared_ptr<VoiceCore> m_core; // the ring put in the mix; replaced only while out of it
    std::uint64_t m_genCounter = 0;
    std::uint64_t m_gen = 0;
    bool m_playActive = false;
    bool m_fresh = true;   // at the beginning, ring prefilled (as the decoder thread confirmed)
    bool m_closed = false;
    bool m_coreGiven = false; // m_core was put in the mix: the output keeps it for the fade, never reused
    std::int64_t m_frozen = 0;
};
