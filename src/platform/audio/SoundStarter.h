// Starts sounds inside the output callback, at the frame they are asked for.
//
// The window publishes its cards (SetCards); from them a note table is built
// on the window's thread, one entry per MIDI channel and note: the first card
// in collection order with that channel and note, and whether its MIDI flag
// lets it play (a card whose flag is off still ends the search). The table
// is swapped in with one atomic store; the callback reads it without a lock,
// and an old table is freed once no callback can read it any more.
//
// Heads: the first kHeadMs of each card's sound, decoded in advance at the
// output's rate by a thread of their own (the note cards first), within
// kHeadBudget bytes in all; the cards past the budget keep the ordinary way
// (the window opens the file).
//
// A note-on (from the JACK process thread, in the same cycle as the mix, or
// from the ALSA sequencer's thread) takes a ticket and asks for a start; the
// output callback looks the note up in the table and starts the card's head
// in a voice that waits idle in the mix, at the note's frame when it was
// read in the same JACK cycle (at the start of the next cycle otherwise),
// cutting the sound that played. A thread of its own then opens the file and
// streams the rest from where the head ends. The window, when it handles the
// note, takes the ticket (TakeNote) and adopts the play instead of opening
// the file again. Function keys and clicks ask for a start by file
// (StartFile) and adopt it the same way.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <unordered_map>
#include <vector>

class AudioOutput;
struct PlayerVoice;
struct VoiceCore;

// A play the output callback started, for a MediaPlayer to adopt. One that
// nobody adopts is closed (its sound fades out) when this goes.
class StartedSound {
public:
    StartedSound() = default;
    StartedSound(StartedSound&& o) noexcept;
    StartedSound& operator=(StartedSound&& o) noexcept;
    ~StartedSound();

    bool started() const { return bool(m_voice); }
    // The voice, for the player that adopts it.
    std::shared_ptr<PlayerVoice> take() { return std::move(m_voice); }

    QString file;               // the file it plays
    std::uint64_t card = 0;     // the card the note table gave (notes only)
    // started by the callback, then cut by a later start before the window
    // came to it: the note was played, nothing is left to adopt
    bool superseded = false;

private:
    friend class SoundStarter;
    std::shared_ptr<PlayerVoice> m_voice;
};

class SoundStarter {
public:
    static constexpr std::size_t kHeadBudget = 64u * 1024u * 1024u;
    static constexpr int kHeadMs = 170;
    static constexpr int kPool = 4;        // idle voices waiting in the mix
    static constexpr std::uint32_t kRecords = 256;

    // Created on the first call (window's thread); never destroyed.
    static SoundStarter& instance();

    struct Card {
        std::uint64_t id = 0;       // the card's identity for the run (never 0)
        QString file;               // where its sound plays from
    };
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

    // Window's thread: what the callback did with a note's ticket. Waits
    // (bounded) for the callback to come to it and for the file to be open.
    StartedSound TakeNote(std::uint32_t ticket);
    // Window's thread: starts the file from its head at the next cycle and
    // returns the play; nothing started (the caller opens the file) when
    // the file has no head ready or the output does not run.
    StartedSound StartFile(const QString& file);

    // Window's thread: a sound started the ordinary way, or Stop, cuts the
    // plays the callback started that no player has adopted yet (the window
    // has not come to their notes), those asked for up to the given mark:
    // the later start wins, as in the callback. The window finds them cut
    // (superseded) when it comes to them.
    std::uint32_t TicketMark() const { return m_nextTicket.load(std::memory_order_acquire); }
    void CutUnadopted(std::uint32_t mark);

    struct Figures {
        std::size_t headBytes = 0;
        std::size_t budget = kHeadBudget;
        int heads = 0;           // decoded
        int waiting = 0;         // still to decode
        int overBudget = 0;      // left to the ordinary way
        int failed = 0;          // no sound could be decoded
        int rate = 0;            // the heads' rate
        std::uint64_t decodedEver = 0;  // heads decoded since the start
        int voicesWaiting = 0;          // idle in the mix, for the next starts
        // what became of the starts asked for since the start
        std::uint64_t started = 0, skipped = 0, superseded = 0, withdrawn = 0, startsFailed = 0, abandoned = 0,
                      adopted = 0, cutUnadopted = 0;
        // taken over while their file was still opening (a slow share)
        std::uint64_t adoptedOpening = 0;
        int unreachable = 0;     // files that did not answer in time
        std::uint32_t headFrames = 0;
    };
    Figures figures() const;
    // Until no head waits to be decoded; false on timeout.
    bool WaitHeads(std::chrono::milliseconds timeout) const;

    // Output callback, inside the mix, before the voices are mixed.
    void OnCycle(AudioOutput& out, unsigned frames, std::uint64_t cycle, unsigned cycleOffset) noexcept;

    static std::uint32_t HeadFrames(int rate) { return std::uint32_t(std::int64_t(rate) * kHeadMs / 1000); }

private:
    struct Head;
    struct Slot;
    struct Entry {
        std::uint64_t card = 0;
        bool plays = false;
        std::shared_ptr<Slot> slot;
    };
    struct Table {
        std::array<Entry, 16 * 128> e;
    };
    struct Record;

    SoundStarter();
    static std::uint32_t NoteOn(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t frame,
                                std::uint64_t cycle) noexcept;
    static void Withdraw(std::uint32_t ticket) noexcept;
    Record* allocate(std::uint32_t* ticket) noexcept;
    StartedSound finish(Record& r);
    void release(Record& r);
    void sweepOlderNotes(std::uint32_t ticket);
    void build();   // under m_tableMutex, from m_cards
    void retire(Table* old);
    void sweepRetired();
    std::shared_ptr<Slot> slotLocked(const QString& file, int rate, std::vector<std::shared_ptr<Slot>>* fresh);
    using Store = std::unordered_map<std::string, std::shared_ptr<Slot>>;
    Store::iterator dropLocked(Store::iterator it);
    void loaderMain();
    void recheckHeads();
    void streamerMain();
    void handleStarted(Record& r);
    void joinOpened(Record& r, std::uint32_t ticket, bool ok, const Head* head);
    void refillPool();

    AudioOutput& m_out;
    std::atomic<Table*> m_table{nullptr};
    struct Retired {
        Table* table;
        std::uint64_t seq;
    };
    // the cards last published and the tables retired; the window and the
    // streamer (which builds the table again when it finds a head stale)
    mutable std::mutex m_tableMutex;
    std::vector<Card> m_cards;
    NoteTable m_notes{};
    std::vector<Retired> m_retired;
    std::array<std::atomic<std::uint64_t>, 32> m_noteBits{};  // notes that may start a card
    std::atomic<bool> m_disabled{false};

    std::unique_ptr<Record[]> m_records;
    std::atomic<std::uint32_t> m_nextTicket{0};
    // starts asked for so far, and as many as the callback has looked at
    // (the callback's alone: one mixer at a time)
    std::atomic<std::uint64_t> m_asked{0};
    std::uint64_t m_seenAsked = 0;

    // heads (under m_mutex)
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;   // a record or a head changed
    Store m_store;
    bool m_anyUnreachable = false;   // a slot of the store may be sUnreachable
    std::vector<std::shared_ptr<Slot>> m_readySlots;   // decoded heads of the store (pruned at each look)
    std::deque<std::weak_ptr<Slot>> m_loadQueue;
    bool m_recheckAsked = false;
    std::condition_variable m_loadCv;   // a head to decode, or files to look at
    std::chrono::milliseconds m_recheckEvery{5000};
    std::size_t m_headBytes = 0;
    std::uint64_t m_decodedEver = 0;
    struct Counts {
        std::atomic<std::uint64_t> started{0}, skipped{0}, superseded{0}, withdrawn{0}, failed{0}, abandoned{0},
            adopted{0}, cutUnadopted{0}, adoptedOpening{0};
    } m_counts;

    // voices waiting in the mix: m_pool is the streamer's, m_poolRt what the
    // callback takes from (it clears the entry it takes)
    std::array<std::shared_ptr<VoiceCore>, kPool> m_pool;
    std::array<std::atomic<VoiceCore*>, kPool> m_poolRt{};
    sem_t m_wake;                           // posted by the callback
    // joined voices whose notes the window will never come to, for the
    // streamer to close (under m_mutex)
    std::vector<std::shared_ptr<PlayerVoice>> m_toClose;
};
