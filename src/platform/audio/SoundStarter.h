// The engine: the only owner of the plays.
//
// Everything that starts or stops a sound is a command into the engine, on
// one lock-free queue: a note-on (pushed by the MIDI thread the moment it is
// read, with its frame in the JACK cycle), and from the window a card fired
// by a key, a click or Enter, the editor's test button, and Stop. The output
// callback takes the commands at each cycle and decides, at the command's
// own frame: the last command wins, a start cuts what plays (it fades over a
// few milliseconds), Stop cuts everything.
//
// A card whose sound has a head (its first kHeadMs, decoded in advance at the
// output's rate by a thread of its own, within kHeadBudget bytes in all)
// starts in the callback itself, in a voice waiting idle in the mix; a voice
// of its own then opens the file on its own thread and streams the rest from
// where the head ends. A card without a head leaves what plays on air while
// a voice opens its file on its own thread; once the file is open and the
// first frames decoded, a second command asks the callback to start it, which
// it does unless another command came since (the later one won). A file that
// cannot be opened plays nothing; one that is not a sound stops what plays,
// as firing it always did.
//
// Pre-listen (Cue, CueStop) is the engine's too, on the output's cue bus
// when it has one (AudioOutput::hasCue): one pre-listen at a time, its own
// turns in the same queue. A new pre-listen cuts the previous one, never the
// play on air; Stop, a fade-out and a card that cuts in never touch the
// pre-listen; a pre-listen file that is no sound stops nothing. Its events
// carry cue: the window never shows them as on air nor logs them.
//
// What becomes of each play (started, ended, stopped, failed) goes to the
// window through one queue, which the window's notifier (EventFd) drains
// with TakeEvents. The window shows the plays; it never opens, waits for or
// adopts one.
//
// The notes fire by the window's own rule: the window hands the engine a note
// table built by that rule (SetCards), swapped in with one atomic store; the
// callback reads it without a lock, and an old table is freed once no
// callback can read it any more.
#pragma once

#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore.h>
#include <unordered_map>
#include <vector>

class AudioOutput;
struct PlayerVoice;
struct VoiceCore;
struct SoundLength;

// Where a play was asked for.
// Remote: an OSC command; Peer: what the main machine played, followed by its
// backup
enum class PlaySource : std::uint8_t { Note, Key, Click, Test, Remote, Peer };

// What became of a play, for the window.
struct PlayEvent {
    enum Kind {
        Started,   // on air (what played before was cut)
        Ended,     // played to its end (or its output died: lost)
        Stopped,   // everything was cut: Stop, or a file that is no sound
        Failed,    // its file could not be opened: nothing was cut
    };
    Kind kind = Started;
    std::uint32_t play = 0;        // the id the command got (Fire, NoteOn, Stop)
    std::uint64_t card = 0;        // the card's identity (0: a file alone)
    QString file;
    PlaySource source = PlaySource::Key;
    bool unreachable = false;      // Failed, Ended: its file did not answer in time
    bool notSound = false;         // Failed, Stopped: the file is there but is no sound
    bool lost = false;             // Ended: the output died under it
    bool faded = false;            // Stopped: a fade-out (FadeOut) came to silence
    bool cue = false;              // a pre-listen play (Cue, CueStop): never on air
    // Started: what the window reads of the play, without touching its file
    std::shared_ptr<const VoiceCore> core;      // position (frames output)
    std::shared_ptr<const SoundLength> length;  // length at the file's rate
};

class SoundStarter {
public:
    static constexpr std::size_t kHeadBudget = 64u * 1024u * 1024u;
    static constexpr int kHeadMs = 170;
    static constexpr int kPool = 4;          // idle voices waiting in the mix
    static constexpr std::uint32_t kQueue = 1024;   // commands waiting for the callback

    // Created on the first call (window's thread); never destroyed.
    static SoundStarter& instance();

    struct Card {
        std::uint64_t id = 0;       // the card's identity for the run (never 0)
        QString file;               // where its sound plays from
        float gain = 1.0f;          // its trim, as a factor (TrimGain)
    };
    // A card's trim in tenths of a dB as a factor: 10^(tenths / 200), the
    // trim clamped to -30 dB .. +12 dB first.
    static constexpr int kTrimMin = -300, kTrimMax = 120;
    static float TrimGain(int tenthsDb);
    // What a note-on fires: the place of a card in the list given with the
    // table (-1: none) and whether its sound plays. The window makes the
    // table with the same firing rule it applies to the notes it handles.
    struct NoteFiring {
        int card = -1;
        bool plays = false;
    };
    static constexpr int kNotes = 16 * 128;   // entry (channel - 1) * 128 + note
    using NoteTable = std::array<NoteFiring, kNotes>;
    // Window's thread: the cards in collection order and what each note
    // fires among them. The heads' files are looked at again soon after (the
    // window publishes its cards when the folders of their sounds change: a
    // sound deleted or renamed over then stops being started from its old
    // head).
    void SetCards(const std::vector<Card>& cards, const NoteTable& notes);
    // Window's thread: where the sounds of some cards are found changed
    // (the folders of their sounds changed), nothing else: their places in
    // the list last given and their files now. Costs what changed, not the
    // whole list; their heads' files are looked at again soon after, as with
    // SetCards.
    struct CardFile {
        int place = -1;             // in the list given to SetCards
        std::uint64_t id = 0;
        QString file;
    };
    void SetCardFiles(const std::vector<CardFile>& changes);
    // The card a note-on of that channel (1-16) and note (0-127) starts now,
    // as the output's callback finds it: 0 when none (no card, or its MIDI
    // flag is off).
    std::uint64_t NoteCard(int channel, int note) const;
    // How often the heads' files are looked at besides (5 s unless set).
    void SetRecheckInterval(std::chrono::milliseconds every);
    // Window's thread: nothing starts any more (the program closes), or
    // starts again (a new window).
    void Disable();
    void Enable() { m_disabled.store(false, std::memory_order_seq_cst); }

    // Window's thread, never waits: plays the file (of that card, 0 for a
    // file alone) as soon as the callback comes to it. The play's id; 0
    // when the queue is full (nothing is asked for).
    // A card set's name not found yet (locateIn: the set's folder) is
    // looked for by the voice that opens it, never by the caller.
    // gain: the card's trim as a factor (TrimGain), given to the voice in
    // the same command that starts it.
    std::uint32_t Fire(std::uint64_t card, const QString& file, PlaySource source,
                       const std::optional<QString>& locateIn = std::nullopt, float gain = 1.0f);
    // Once, before anything fires: how a card set's stored name is found
    // below its folder (empty: nowhere). Runs on the voices' threads.
    using Locator = std::function<QString(const QString& stored, const QString& setFolder)>;
    void SetLocator(Locator locate);
    // Window's thread, never waits: cuts everything that plays, and the
    // plays asked for before that have not started yet. The command's id
    // (0 when the queue is full).
    std::uint32_t Stop();
    // Window's thread, never waits: pre-listens the file on the cue bus,
    // cutting the pre-listen that plays (and only it) once the file is open;
    // the play on air goes on untouched. The play's id; 0 when the queue is
    // full or the output in use has no cue bus (nothing is asked for).
    std::uint32_t Cue(std::uint64_t card, const QString& file, PlaySource source,
                      const std::optional<QString>& locateIn = std::nullopt, float gain = 1.0f);
    // Window's thread, never waits: stops the pre-listen (and the one asked
    // for and not started yet), nothing else. The command's id (0: queue full).
    std::uint32_t CueStop();
    // Window's thread, never waits: what plays fades to silence over ms
    // milliseconds (a straight line of gain from its level to zero, sample by
    // sample), then everything stops as with Stop, and a Stopped event with
    // faded set tells it, with this command's id. A later command wins as
    // ever: Stop during the fade stops at once (kFadeMs), a card fired
    // meanwhile cuts the fading sound. Nothing on air: stops at once.
    std::uint32_t FadeOut(int ms);
    // Any thread: a card that cuts in fades the sound it cuts over ms
    // milliseconds (the two overlap that long) rather than kFadeMs; 0 (the
    // default) for the plain cut.
    void SetCutInFade(int ms) { m_cutInFadeMs.store(std::max(0, ms), std::memory_order_relaxed); }
    int CutInFade() const { return m_cutInFadeMs.load(std::memory_order_relaxed); }
    // Window's thread: what became of the plays since the last call, in
    // order. EventFd becomes readable when there is something to take.
    std::vector<PlayEvent> TakeEvents();
    int EventFd() const { return m_eventFd; }
    // Nothing asked for is on its way any more: every command was decided,
    // every file asked for was opened or failed, and the window took every
    // event. Any thread; for the tests and the benchmarks, which wait for it.
    bool Settled() const;
    // Plays whose file is being opened (decided by the callback, not on air
    // yet).
    int Opening() const { return m_openingCount.load(std::memory_order_seq_cst); }

    struct Figures {
        std::size_t headBytes = 0;
        std::size_t budget = kHeadBudget;
        int heads = 0;           // decoded
        int waiting = 0;         // still to decode
        int overBudget = 0;      // opened when fired
        int failed = 0;          // no sound could be decoded
        int rate = 0;            // the heads' rate
        std::uint64_t decodedEver = 0;  // heads decoded since the start
        int voicesWaiting = 0;          // idle in the mix, for the next starts
        // what became of the commands since the start
        std::uint64_t started = 0;      // started from a head, in the callback
        std::uint64_t opened = 0;       // started once their file was open
        std::uint64_t superseded = 0;   // a later command won before they started
        std::uint64_t skipped = 0;      // notes that fire no card
        std::uint64_t failedOpens = 0;  // files that could not be opened
        std::uint64_t queueFull = 0;    // commands that found the queue full
        std::uint64_t fadesOver = 0;    // fade-outs that came to silence and stopped
        int unreachable = 0;     // files that did not answer in time
        std::uint32_t headFrames = 0;
    };
    Figures figures() const;
    // Until no head waits to be decoded; false on timeout.
    bool WaitHeads(std::chrono::milliseconds timeout) const;

    // Output callback, inside the mix, before the voices are mixed.
    void OnCycle(AudioOutput& out, unsigned frames, std::uint64_t cycle, unsigned cycleOffset) noexcept;
    // Output callback, inside the mix: a voice's fade-out came to silence.
    void OnFadeOver(AudioOutput& out) noexcept;

    static std::uint32_t HeadFrames(int rate) { return std::uint32_t(std::int64_t(rate) * kHeadMs / 1000); }

private:
    struct Head;
    struct Slot;
    struct Entry {
        std::uint64_t card = 0;
        bool plays = false;
        float gain = 1.0f;               // the card's trim
        std::shared_ptr<Slot> slot;      // the card's sound (its head, when decoded)
    };
    struct Table {
        std::array<Entry, 16 * 128> e;
    };
    // A card fired from the window: made on the window's thread, freed by the
    // engine's thread.
    struct Request {
        std::uint64_t card = 0;
        QString file;
        PlaySource source = PlaySource::Key;
        std::shared_ptr<Slot> slot;      // its head's, when it has one
        std::optional<QString> locateIn; // file is a stored name, found below this folder
        float gain = 1.0f;               // the card's trim
    };
    enum CommandKind : std::uint8_t {
        cNote, cFire, cStop, cStartOpened, cOpenFailed, cFadeOut,
        cCue, cCueStop, cCueStartOpened   // the pre-listen bus's, turns of their own
    };
    struct Command {
        CommandKind kind = cNote;
        std::uint8_t status = 0, data1 = 0;
        std::uint32_t frame = 0;
        std::uint64_t cycle = 0;   // JACK cycle the note was read in (0: none)
        std::uint32_t play = 0;
        std::uint64_t gen = 0;     // cStartOpened, cOpenFailed, cCueStartOpened: the command's turn
        VoiceCore* core = nullptr; // cStartOpened
        Request* request = nullptr;   // cFire, cCue
        float gain = 1.0f;         // cStartOpened: the card's trim
        std::uint32_t ms = 0;      // cFadeOut: its length
    };
    // The commands: many producers (MIDI threads, the window, the voices'
    // threads), one consumer (the callback). Bounded, lock-free, no
    // allocation: each cell carries its turn.
    struct Cell {
        std::atomic<std::uint64_t> seq{0};
        Command cmd;
    };
    enum OutcomeKind : std::uint8_t {
        oStarted, oOpen, oStartedOpened, oDropped, oStopped, oSkipped,
        oCueOpen, oCueStarted, oCueStopped   // the pre-listen bus's
    };
    // What the callback decided, for the engine's thread: one producer (the
    // callback), one consumer.
    struct Outcome {
        OutcomeKind kind = oSkipped;
        std::uint32_t play = 0;
        std::uint64_t gen = 0;
        std::uint64_t card = 0;
        VoiceCore* core = nullptr;
        Request* request = nullptr;
        std::shared_ptr<Slot> slot;       // a note's card's sound (copied, never allocated)
        bool notSound = false;
        bool faded = false;               // oStopped: at the end of a fade-out
        float gain = 1.0f;                // oOpen from a note: the card's trim
    };
    static constexpr std::uint32_t kOutcomes = 256;
    struct Play;

    SoundStarter();
    static std::uint32_t NoteOn(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t frame,
                                std::uint64_t cycle) noexcept;
    bool push(Command& c) noexcept;   // sets c.play when it is 0
    bool pop(Command* c) noexcept;
    bool outcome(Outcome&& o) noexcept;

    void build();   // under m_tableMutex, from m_cards
    void retire(Table* old);
    void sweepRetired();
    std::shared_ptr<Slot> slotLocked(const QString& file, int rate, std::vector<std::shared_ptr<Slot>>* fresh);
    using Store = std::unordered_map<std::string, std::shared_ptr<Slot>>;
    Store::iterator dropLocked(Store::iterator it);
    void loaderMain();
    void recheckHeads();

    struct VoiceNews {
        std::uint32_t play = 0;
        enum What { Opened, OpenFailed, HeadFailed, Ended } what = Opened;
        bool unreachable = false, notSound = false, lost = false;
        QString found;   // Opened: the file a stored name was found as
    };
    void engineMain();
    void handle(Outcome& o);
    void open(std::uint32_t play, std::uint64_t gen, std::uint64_t card, const QString& file, PlaySource source,
              const std::optional<QString>& locateIn, float gain, bool cue = false);
    std::shared_ptr<Play> makePlay(std::uint32_t id, std::uint64_t gen, std::uint64_t card, const QString& file,
                                   PlaySource source, std::shared_ptr<VoiceCore> core);
    void tellEnd(PlayerVoice& voice, std::uint32_t id);
    void askStart(std::uint32_t play);
    void news(VoiceNews v);   // any voice's thread
    void heard(const VoiceNews& v);
    void cutLive();
    void sweepFading();
    void goLive(std::shared_ptr<Play> p);
    void cutCue();
    void goLiveCue(std::shared_ptr<Play> p);
    void event(PlayEvent&& e);
    void refillPool();

    AudioOutput& m_out;
    std::atomic<Table*> m_table{nullptr};
    struct Retired {
        Table* table;
        std::uint64_t seq;
    };
    // the cards last published and the tables retired; the window and the
    // engine's thread (which builds the table again when it finds a head
    // stale)
    mutable std::mutex m_tableMutex;
    std::vector<Card> m_cards;
    NoteTable m_notes{};
    std::vector<Retired> m_retired;
    std::array<std::atomic<std::uint64_t>, 32> m_noteBits{};  // notes that may start a card
    std::atomic<bool> m_disabled{false};

    // commands
    std::unique_ptr<Cell[]> m_cells;
    alignas(64) std::atomic<std::uint64_t> m_enqueue{0};
    alignas(64) std::atomic<std::uint64_t> m_dequeue{0};
    std::atomic<std::uint32_t> m_nextPlay{0};
    // the callback's alone (one mixer at a time)
    Command m_held{};            // a note due later in the cycle, taken already
    bool m_holding = false;
    std::atomic<bool> m_holdingSeen{false};   // m_holding, for Settled
    std::atomic<bool> m_deciding{false};      // between taking commands and telling the outcomes
    std::uint64_t m_gen = 0;     // turns of the commands that start or stop
    std::uint64_t m_fadeGen = 0; // the turn of the fade-out under way (0: none)
    std::uint32_t m_fadePlay = 0;   // its command's id
    std::uint64_t m_cueGen = 0;  // turns of the pre-listen's commands
    std::atomic<int> m_cutInFadeMs{0};

    // outcomes (the callback writes, the engine's thread reads)
    std::unique_ptr<Outcome[]> m_outcomes;
    alignas(64) std::atomic<std::uint32_t> m_outWrite{0};
    alignas(64) std::atomic<std::uint32_t> m_outRead{0};
    sem_t m_wake;                           // posted by the callback and the voices

    // the engine's thread
    std::atomic<std::uint64_t> m_round{0};   // odd while it works on what came
    std::atomic<int> m_openingCount{0};      // m_opening.size(), for Settled
    std::vector<std::shared_ptr<Play>> m_live;      // on air (the newest last)
    std::vector<std::shared_ptr<Play>> m_cueLive;   // pre-listened (the newest last)
    // cut, their sound still fading out of the mix: their voices' threads
    // keep filling the rings until the fade is over
    struct Fading {
        std::shared_ptr<Play> play;
        std::chrono::steady_clock::time_point until;
    };
    static constexpr auto kFadingAtMost = std::chrono::seconds(70);
    std::vector<Fading> m_fading;
    std::unordered_map<std::uint32_t, std::shared_ptr<Play>> m_opening;   // waiting for their file
    // from the voices' threads (under m_mutex)
    std::vector<VoiceNews> m_news;
    std::vector<std::uint32_t> m_retryStart;   // opened plays whose command found the queue full

    // to the window
    mutable std::mutex m_eventsMutex;
    std::vector<PlayEvent> m_events;
    int m_eventFd = -1;

    // heads (under m_mutex)
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;   // a head changed
    Store m_store;
    bool m_anyUnreachable = false;   // a slot of the store may be sUnreachable
    std::vector<std::shared_ptr<Slot>> m_readySlots;   // decoded heads of the store (pruned at each look)
    std::deque<std::weak_ptr<Slot>> m_loadQueue;
    bool m_recheckAsked = false;
    std::condition_variable m_loadCv;   // a head to decode, or files to look at
    std::chrono::milliseconds m_recheckEvery{5000};
    std::size_t m_headBytes = 0;
    std::uint64_t m_decodedEver = 0;
    std::shared_ptr<const Locator> m_locator;
    struct Counts {
        std::atomic<std::uint64_t> started{0}, opened{0}, superseded{0}, skipped{0}, failedOpens{0}, queueFull{0},
            fadesOver{0};
    } m_counts;

    // voices waiting in the mix: m_pool is the engine thread's, m_poolRt what
    // the callback takes from (it clears the entry it takes)
    std::array<std::shared_ptr<VoiceCore>, kPool> m_pool;
    std::array<std::atomic<VoiceCore*>, kPool> m_poolRt{};
};
