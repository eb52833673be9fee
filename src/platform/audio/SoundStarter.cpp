#include "SoundStarter.h"

#include "AudioOutput.h"
#include "FileGate.h"
#include "MediaPlayer.h"
#include "PlayerVoice.h"
#include "VoiceCore.h"

#include "platform/NoteStarts.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace {

// Commands the callback takes in one part of a cycle, at most.
constexpr unsigned kBatch = 64;

// sUnreachable: the file did not answer in time (a slow or dead share); it
// is tried again at a later look once its call has come back
enum SlotState : int { sWaiting, sReady, sFailed, sOverBudget, sUnreachable };

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

bool stampOf(const QByteArray& path, FileStamp* out)
{
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return true;
}


std::atomic<SoundStarter*> g_self{nullptr};

} // namespace

// The first frames of a file, at the output's rate. Never changed once
// published, except for stale: the file changed since it was decoded.
struct SoundStarter::Head {
    std::vector<float> frames;
    std::uint32_t count = 0;
    int rate = 0;
    QString file;
    QByteArray path;   // the file's name for the system
    FileStamp stamp;
    mutable std::atomic<bool> stale{false};
};

struct SoundStarter::Slot {
    QString file;
    int rate = 0;
    std::atomic<const Head*> ready{nullptr};
    std::shared_ptr<const Head> owner;  // written once, before ready
    // under m_mutex
    int state = sWaiting;
    std::size_t bytes = 0;
    bool inStore = true;
};

// A play the engine's thread looks after: on air, or waiting for its file.
struct SoundStarter::Play {
    std::uint32_t play = 0;
    std::uint64_t gen = 0;
    std::uint64_t card = 0;
    QString file;
    PlaySource source = PlaySource::Key;
    float gain = 1.0f;
    bool cue = false;   // on the pre-listen bus
    std::shared_ptr<VoiceCore> core;
    std::shared_ptr<PlayerVoice> voice;
};

namespace {

template <class Play>
PlayEvent eventOf(PlayEvent::Kind kind, const Play& p)
{
    PlayEvent e;
    e.kind = kind;
    e.play = p.play;
    e.card = p.card;
    e.file = p.file;
    e.source = p.source;
    e.cue = p.cue;
    return e;
}

} // namespace

std::shared_ptr<SoundStarter::Play> SoundStarter::makePlay(std::uint32_t id, std::uint64_t gen, std::uint64_t card,
                                                           const QString& file, PlaySource source,
                                                           std::shared_ptr<VoiceCore> core)
{
    auto p = std::make_shared<Play>();
    p->play = id;
    p->gen = gen;
    p->card = card;
    p->file = file;
    p->source = source;
    p->core = std::move(core);
    return p;
}

// Before the voice's thread starts: its play's end reaches the engine.
void SoundStarter::tellEnd(PlayerVoice& voice, std::uint32_t id)
{
    voice.setOnEnded([this, id](bool lost) {
        VoiceNews v;
        v.play = id;
        v.what = VoiceNews::Ended;
        v.lost = lost;
        news(v);
    });
}

// ---- SoundStarter ----

SoundStarter& SoundStarter::instance()
{
    static SoundStarter* self = [] {
        auto* s = new SoundStarter;
        static const spotdeck::NoteStarts hooks{&SoundStarter::NoteOn};
        g_self.store(s, std::memory_order_release);
        spotdeck::g_noteStarts.store(&hooks, std::memory_order_release);
        s->m_out.m_starter.store(s, std::memory_order_release);
        return s;
    }();
    return *self;
}

SoundStarter::SoundStarter()
    : m_out(AudioOutput::instance()), m_cells(new Cell[kQueue]), m_outcomes(new Outcome[kOutcomes])
{
    for (std::uint32_t i = 0; i < kQueue; ++i)
        m_cells[i].seq.store(i, std::memory_order_relaxed);
    sem_init(&m_wake, 0, 0);
    m_eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // deliberately detached: the engine lives as long as the process
    std::thread([this] { loaderMain(); }).detach();
    std::thread([this] { engineMain(); }).detach();
}

// ---- the note table (window's thread) ----

std::shared_ptr<SoundStarter::Slot> SoundStarter::slotLocked(const QString& file, int rate,
                                                            std::vector<std::shared_ptr<Slot>>* fresh)
{
    const std::string key = file.toStdString() + '\n' + std::to_string(rate);
    auto it = m_store.find(key);
    if (it != m_store.end()) {
        const Head* head = it->second->ready.load(std::memory_order_acquire);
        if (!head || !head->stale.load(std::memory_order_relaxed))
            return it->second;
        dropLocked(it);   // the file changed since: decoded anew
    }
    auto slot = std::make_shared<Slot>();
    slot->file = file;
    slot->rate = rate;
    m_store.emplace(key, slot);
    fresh->push_back(slot);
    return slot;
}

// Takes a head out of the store and of the budget; a table or a voice that
// still holds it keeps it alive.
SoundStarter::Store::iterator SoundStarter::dropLocked(Store::iterator it)
{
    m_headBytes -= it->second->bytes;
    it->second->bytes = 0;
    it->second->inStore = false;
    return m_store.erase(it);
}

void SoundStarter::SetCards(const std::vector<Card>& cards, const NoteTable& notes)
{
    if (m_disabled.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard tableLock(m_tableMutex);
        m_cards = cards;
        m_notes = notes;
        build();
    }
    std::lock_guard lock(m_mutex);
    m_recheckAsked = true;
    m_loadCv.notify_all();
}

void SoundStarter::SetCardFiles(const std::vector<CardFile>& changes)
{
    if (m_disabled.load(std::memory_order_acquire) || changes.empty())
        return;
    {
        std::lock_guard tableLock(m_tableMutex);
        sweepRetired();
        std::unordered_map<std::uint64_t, const QString*> fileOf;
        for (const CardFile& c : changes)
            if (c.place >= 0 && std::size_t(c.place) < m_cards.size() && m_cards[std::size_t(c.place)].id == c.id) {
                m_cards[std::size_t(c.place)].file = c.file;
                fileOf[c.id] = &m_cards[std::size_t(c.place)].file;
            }
        const Table* current = m_table.load(std::memory_order_acquire);
        if (!fileOf.empty() && current) {
            const int rate = m_out.sampleRate();
            auto table = std::make_unique<Table>(*current);
            std::vector<std::shared_ptr<Slot>> fresh;
            {
                std::lock_guard lock(m_mutex);
                for (Entry& e : table->e) {
                    const auto it = e.card != 0 && e.plays ? fileOf.find(e.card) : fileOf.end();
                    if (it != fileOf.end())
                        e.slot = it->second->isEmpty() ? nullptr : slotLocked(*it->second, rate, &fresh);
                }
                // every changed card's head, for the keys and clicks; one
                // that failed (its file was missing) is tried again. Heads no
                // card plays any more leave at the next full publication.
                for (const auto& [id, file] : fileOf) {
                    if (file->isEmpty())
                        continue;
                    auto slot = slotLocked(*file, rate, &fresh);
                    if (slot->state == sFailed) {
                        slot->state = sWaiting;
                        fresh.push_back(slot);
                    }
                }
                for (auto& f : fresh)
                    m_loadQueue.push_back(f);
            }
            retire(m_table.exchange(table.release(), std::memory_order_seq_cst));
        }
    }
    std::lock_guard lock(m_mutex);
    m_recheckAsked = true;
    m_loadCv.notify_all();
}

void SoundStarter::SetRecheckInterval(std::chrono::milliseconds every)
{
    std::lock_guard lock(m_mutex);
    m_recheckEvery = every;
    m_loadCv.notify_all();   // the wait under way follows it
}

void SoundStarter::build()
{
    sweepRetired();
    const std::vector<Card>& cards = m_cards;
    const int rate = m_out.sampleRate();
    auto table = std::make_unique<Table>();
    std::vector<std::shared_ptr<Slot>> fresh;
    std::vector<std::shared_ptr<Slot>> kept;
    {
        std::lock_guard lock(m_mutex);
        // the note cards' heads first, as the window's table gives them
        for (std::size_t i = 0; i < table->e.size(); ++i) {
            const NoteFiring& n = m_notes[i];
            if (n.card < 0 || n.card >= int(cards.size()))
                continue;
            const Card& c = cards[std::size_t(n.card)];
            Entry& e = table->e[i];
            e.card = c.id;
            e.plays = n.plays;
            e.gain = c.gain;
            if (n.plays && !c.file.isEmpty())
                e.slot = slotLocked(c.file, rate, &fresh);
        }
        // then every other card's, for the function keys and clicks
        for (const Card& c : cards)
            if (!c.file.isEmpty())
                kept.push_back(slotLocked(c.file, rate, &fresh));
        // heads no card plays any more leave the budget
        const std::unordered_set<const Slot*> playing = [&] {
            std::unordered_set<const Slot*> set;
            for (const auto& k : kept)
                set.insert(k.get());
            return set;
        }();
        for (auto it = m_store.begin(); it != m_store.end();) {
            if (playing.count(it->second.get())) {
                ++it;
                continue;
            }
            it = dropLocked(it);
        }
        for (auto& s : fresh)
            m_loadQueue.push_back(s);
        // cards deleted may have made room for heads left out before
        for (const auto& k : kept)
            if (k->state == sOverBudget) {
                k->state = sWaiting;
                m_loadQueue.push_back(k);
            }
    }
    m_loadCv.notify_all();

    std::array<std::uint64_t, 32> bits{};
    for (std::size_t i = 0; i < table->e.size(); ++i)
        if (table->e[i].card != 0 && table->e[i].plays)
            bits[i / 64] |= std::uint64_t(1) << (i % 64);
    for (std::size_t i = 0; i < bits.size(); ++i)
        m_noteBits[i].store(bits[i], std::memory_order_relaxed);
    retire(m_table.exchange(table.release(), std::memory_order_seq_cst));
}

std::uint64_t SoundStarter::NoteCard(int channel, int note) const
{
    if (channel < 1 || channel > 16 || note < 0 || note > 127)
        return 0;
    // tables are swapped and freed under this lock (by the window, the
    // streamer or the heads' thread)
    std::lock_guard tableLock(m_tableMutex);
    const Table* table = m_table.load(std::memory_order_acquire);
    if (!table)
        return 0;
    const Entry& e = table->e[std::size_t(channel - 1) * 128 + std::size_t(note)];
    return e.plays ? e.card : 0;
}

void SoundStarter::Disable()
{
    m_disabled.store(true, std::memory_order_seq_cst);
    std::lock_guard tableLock(m_tableMutex);
    m_cards.clear();
    for (auto& b : m_noteBits)
        b.store(0, std::memory_order_relaxed);
    retire(m_table.exchange(nullptr, std::memory_order_seq_cst));
}

// An old table is freed once no callback reads it: one that was mixing
// when it was swapped out has moved the output's sequence on since.
void SoundStarter::retire(Table* old)
{
    if (!old)
        return;
    const auto seq = m_out.m_seq.load(std::memory_order_seq_cst);
    if ((seq & 1) == 0)
        delete old;
    else
        m_retired.push_back({old, seq});
}

void SoundStarter::sweepRetired()
{
    const auto seq = m_out.m_seq.load(std::memory_order_acquire);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (it->seq != seq) {
            delete it->table;
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- commands ----

// One more command, from any thread but the callback's; never blocks. Its
// place in the queue is its id: the ids follow the order the callback takes
// the commands in.
bool SoundStarter::push(Command& c) noexcept
{
    std::uint64_t pos = m_enqueue.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[pos % kQueue];
        const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
        const std::int64_t dif = std::int64_t(seq) - std::int64_t(pos);
        if (dif == 0) {
            if (m_enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                if (c.play == 0)
                    c.play = std::uint32_t(pos % 0xFFFFFFFFu) + 1;   // never 0
                cell.cmd = c;
                cell.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (dif < 0) {
            m_counts.queueFull.fetch_add(1, std::memory_order_relaxed);
            return false;   // full
        } else {
            pos = m_enqueue.load(std::memory_order_relaxed);
        }
    }
}

// The callback's: the oldest command, when one is there.
bool SoundStarter::pop(Command* c) noexcept
{
    const std::uint64_t pos = m_dequeue.load(std::memory_order_relaxed);
    Cell& cell = m_cells[pos % kQueue];
    if (cell.seq.load(std::memory_order_acquire) != pos + 1)
        return false;   // empty, or its producer is still writing it
    *c = cell.cmd;
    m_dequeue.store(pos + 1, std::memory_order_relaxed);
    cell.seq.store(pos + kQueue, std::memory_order_release);
    return true;
}

std::uint32_t SoundStarter::NoteOn(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t frame,
                                   std::uint64_t cycle) noexcept
{
    SoundStarter* self = g_self.load(std::memory_order_acquire);
    if (!self || (status & 0xF0) != 0x90 || data2 == 0 || data1 > 127 ||
        self->m_disabled.load(std::memory_order_acquire))
        return 0;
    const std::size_t idx = std::size_t(status & 0x0F) * 128 + data1;
    if (!(self->m_noteBits[idx / 64].load(std::memory_order_relaxed) & (std::uint64_t(1) << (idx % 64))))
        return 0;
    Command c;
    c.kind = cNote;
    c.status = status;
    c.data1 = data1;
    c.frame = frame;
    c.cycle = cycle;
    return self->push(c) ? c.play : 0;
}

float SoundStarter::TrimGain(int tenthsDb)
{
    return float(std::pow(10.0, double(std::clamp(tenthsDb, kTrimMin, kTrimMax)) / 200.0));
}

std::uint32_t SoundStarter::Fire(std::uint64_t card, const QString& file, PlaySource source,
                                 const std::optional<QString>& locateIn, float gain)
{
    if (file.isEmpty() || m_disabled.load(std::memory_order_acquire))
        return 0;
    auto request = std::make_unique<Request>();
    request->card = card;
    request->file = file;
    request->source = source;
    request->locateIn = locateIn;
    request->gain = gain;
    // its head, unless its file has a call out that never came back (a dead
    // share): then it goes the way of the files without a head, and fails.
    // A name still to be found has none: heads are kept by file.
    if (!locateIn && !FileGate::instance().Unreachable(file)) {
        std::lock_guard lock(m_mutex);
        auto it = m_store.find(file.toStdString() + '\n' + std::to_string(m_out.sampleRate()));
        if (it != m_store.end())
            request->slot = it->second;
    }
    Command c;
    c.kind = cFire;
    c.request = request.get();
    if (!push(c))
        return 0;
    request.release();   // the engine's now
    return c.play;
}

std::uint32_t SoundStarter::Cue(std::uint64_t card, const QString& file, PlaySource source,
                                const std::optional<QString>& locateIn, float gain)
{
    if (file.isEmpty() || m_disabled.load(std::memory_order_acquire) || !m_out.hasCue())
        return 0;
    // always opened by a voice of its own: the heads wait in the mix for the
    // plays on air
    auto request = std::make_unique<Request>();
    request->card = card;
    request->file = file;
    request->source = source;
    request->locateIn = locateIn;
    request->gain = gain;
    Command c;
    c.kind = cCue;
    c.request = request.get();
    if (!push(c))
        return 0;
    request.release();   // the engine's now
    return c.play;
}

std::uint32_t SoundStarter::CueStop()
{
    Command c;
    c.kind = cCueStop;
    return push(c) ? c.play : 0;
}

void SoundStarter::SetLocator(Locator locate)
{
    std::lock_guard lock(m_mutex);
    m_locator = std::make_shared<const Locator>(std::move(locate));
}

std::uint32_t SoundStarter::Stop()
{
    Command c;
    c.kind = cStop;
    return push(c) ? c.play : 0;
}

std::uint32_t SoundStarter::FadeOut(int ms)
{
    Command c;
    c.kind = cFadeOut;
    c.ms = std::uint32_t(std::clamp(ms, 1, 600000));
    return push(c) ? c.play : 0;
}

std::vector<PlayEvent> SoundStarter::TakeEvents()
{
    std::uint64_t n = 0;
    if (m_eventFd >= 0)
        (void)!::read(m_eventFd, &n, sizeof n);   // before the take: a later event writes again
    std::vector<PlayEvent> out;
    std::lock_guard lock(m_eventsMutex);
    out.swap(m_events);
    return out;
}

void SoundStarter::event(PlayEvent&& e)
{
    {
        std::lock_guard lock(m_eventsMutex);
        m_events.push_back(std::move(e));
    }
    const std::uint64_t one = 1;
    if (m_eventFd >= 0)
        (void)!::write(m_eventFd, &one, sizeof one);
}

// ---- the callback ----

bool SoundStarter::outcome(Outcome&& o) noexcept
{
    const std::uint32_t w = m_outWrite.load(std::memory_order_relaxed);
    if (w - m_outRead.load(std::memory_order_acquire) >= kOutcomes)
        return false;   // never: the callback takes no more commands than there is room for
    // the cell was emptied by the engine's thread: moving in frees nothing
    m_outcomes[w % kOutcomes] = std::move(o);
    m_outWrite.store(w + 1, std::memory_order_release);
    return true;
}

void SoundStarter::OnCycle(AudioOutput& out, unsigned frames, std::uint64_t cycle, unsigned cycleOffset) noexcept
{
    // most cycles: nothing asked for
    if (!m_holding &&
        m_cells[m_dequeue.load(std::memory_order_relaxed) % kQueue].seq.load(std::memory_order_acquire) !=
            m_dequeue.load(std::memory_order_relaxed) + 1)
        return;
    // as many as the outcomes have room for
    const std::uint32_t room =
        kOutcomes - (m_outWrite.load(std::memory_order_relaxed) - m_outRead.load(std::memory_order_acquire));
    const unsigned most = std::min<unsigned>(kBatch, room);
    m_deciding.store(true, std::memory_order_seq_cst);
    Command due[kBatch];
    unsigned delay[kBatch];
    unsigned n = 0;
    while (n < most) {
        Command c;
        if (m_holding)
            c = m_held;
        else if (!pop(&c))
            break;
        const bool thisCycle = c.kind == cNote && c.cycle != 0 && c.cycle == cycle;
        if (thisCycle && c.frame >= cycleOffset + frames) {
            m_held = c;   // a later part of this cycle: the commands after it wait too
            m_holding = true;
            m_holdingSeen.store(true, std::memory_order_relaxed);
            break;
        }
        m_holding = false;
        m_holdingSeen.store(false, std::memory_order_relaxed);
        delay[n] = thisCycle && c.frame >= cycleOffset ? std::min<unsigned>(c.frame - cycleOffset, frames - 1) : 0;
        due[n++] = c;
    }
    if (n == 0) {
        m_deciding.store(false, std::memory_order_seq_cst);
        return;
    }

    const int rate = out.sampleRate();
    const Table* table = m_table.load(std::memory_order_seq_cst);
    const bool disabled = m_disabled.load(std::memory_order_acquire);
    // each command that starts or stops takes a turn; a file opened for a
    // start still counts only while no later turn was taken. The last
    // command of the part of the cycle wins.
    std::uint64_t turn[kBatch];
    const Entry* entry[kBatch];
    int last = -1;
    int lastCue = -1;   // the pre-listen's commands take turns of their own
    for (unsigned i = 0; i < n; ++i) {
        const Command& c = due[i];
        entry[i] = nullptr;
        turn[i] = 0;
        switch (c.kind) {
        case cNote: {
            const Entry* e = table ? &table->e[std::size_t(c.status & 0x0F) * 128 + c.data1] : nullptr;
            if (disabled || !e || !e->card || !e->plays || !e->slot) {
                m_counts.skipped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            entry[i] = e;
            turn[i] = ++m_gen;
            last = int(i);
            break;
        }
        case cFire:
        case cStop:
        case cFadeOut:
            turn[i] = ++m_gen;
            last = int(i);
            break;
        case cStartOpened:
        case cOpenFailed:
            if (c.gen == m_gen) {
                turn[i] = m_gen;
                last = int(i);
            }
            break;
        case cCue:
        case cCueStop:
            turn[i] = ++m_cueGen;
            lastCue = int(i);
            break;
        case cCueStartOpened:
            if (c.gen == m_cueGen) {
                turn[i] = m_cueGen;
                lastCue = int(i);
            }
            break;
        }
    }
    // a card that cuts in fades the old sound over this many frames (0: kFadeMs)
    const std::uint32_t cutIn =
        std::uint32_t(std::uint64_t(m_cutInFadeMs.load(std::memory_order_relaxed)) * std::uint64_t(rate) / 1000);
    bool told = false;
    for (unsigned i = 0; i < n; ++i) {
        const Command& c = due[i];
        const bool cueCommand = c.kind == cCue || c.kind == cCueStop || c.kind == cCueStartOpened;
        if (int(i) != (cueCommand ? lastCue : last)) {
            // a later command won: what it asked for is dropped
            if (c.kind == cFire || c.kind == cStartOpened || c.kind == cCue || c.kind == cCueStartOpened) {
                Outcome o;
                o.kind = oDropped;
                o.play = c.play;
                o.core = c.core;
                o.request = c.request;
                told = outcome(std::move(o)) || told;
            }
            if (c.kind == cFire || (c.kind == cNote && entry[i]))
                m_counts.superseded.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        Outcome o;
        o.play = c.play;
        o.gen = turn[i];
        switch (c.kind) {
        case cCue:
            // its file opens on a voice's thread; the pre-listen that plays
            // goes on meanwhile
            o.request = c.request;
            o.kind = disabled ? oDropped : oCueOpen;
            break;
        case cCueStop:
            out.cutCue(nullptr, delay[i]);
            o.kind = oCueStopped;
            break;
        case cCueStartOpened:
            o.core = c.core;
            if (disabled || !c.core || c.core->deviceRate != rate) {
                o.kind = oDropped;
                break;
            }
            out.cutCue(c.core, delay[i]);
            c.core->start(nullptr, 0, delay[i], c.gain);
            o.kind = oCueStarted;
            break;
        case cStop:
            out.cutOthers(nullptr, delay[i], 0, true);
            o.kind = oStopped;
            break;
        case cFadeOut:
            if (out.rampAll(std::uint32_t(
                    std::max<std::uint64_t>(1, std::uint64_t(c.ms) * std::uint64_t(rate) / 1000)))) {
                // the stop comes when the sound reaches silence (OnFadeOver)
                m_fadeGen = turn[i];
                m_fadePlay = c.play;
                continue;
            }
            out.cutOthers(nullptr, delay[i], 0, true);   // nothing plays: stops at once
            o.kind = oStopped;
            o.faded = true;
            break;
        case cOpenFailed:
            // a file that is no sound stops what plays, as firing it always did
            out.cutOthers(nullptr, delay[i], 0, true);
            o.kind = oStopped;
            o.notSound = true;
            break;
        case cStartOpened:
            o.core = c.core;
            if (disabled || !c.core || c.core->deviceRate != rate) {
                o.kind = oDropped;
                break;
            }
            out.cutOthers(c.core, delay[i], cutIn);
            c.core->start(nullptr, 0, delay[i], c.gain);
            o.kind = oStartedOpened;
            m_counts.opened.fetch_add(1, std::memory_order_relaxed);
            break;
        case cNote:
        case cFire: {
            o.request = c.request;
            if (c.kind == cNote) {
                o.card = entry[i]->card;
                o.slot = entry[i]->slot;   // a copy counts one more owner, nothing more
                o.gain = entry[i]->gain;
            }
            if (disabled) {
                o.kind = oDropped;
                break;
            }
            const Slot* slot = c.kind == cNote ? entry[i]->slot.get() : c.request->slot.get();
            const Head* head = slot ? slot->ready.load(std::memory_order_acquire) : nullptr;
            VoiceCore* core = nullptr;
            if (head && head->rate == rate && !head->stale.load(std::memory_order_relaxed))
                for (auto& p : m_poolRt) {
                    VoiceCore* v = p.load(std::memory_order_acquire);
                    if (v && v->deviceRate == rate && p.compare_exchange_strong(v, nullptr, std::memory_order_acq_rel)) {
                        core = v;
                        break;
                    }
                }
            if (!core) {
                // no head (or no voice waiting): what plays goes on while
                // the file opens
                o.kind = oOpen;
                break;
            }
            // the pointer was empty: a copy only counts one more owner
            core->headHold = slot->owner;
            core->headLength.store(head->count, std::memory_order_release);
            out.cutOthers(core, delay[i], cutIn);
            core->start(head->frames.data(), head->count, delay[i],
                        c.kind == cNote ? entry[i]->gain : c.request->gain);
            o.kind = oStarted;
            o.core = core;
            m_counts.started.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        }
        told = outcome(std::move(o)) || told;
    }
    m_deciding.store(false, std::memory_order_seq_cst);
    if (told)
        sem_post(&m_wake);
}

void SoundStarter::OnFadeOver(AudioOutput& out) noexcept
{
    // only while the fade-out is still the last command: a card fired since
    // plays on (the faded sound stays silent until it is cut or ends)
    if (m_fadeGen == 0 || m_fadeGen != m_gen)
        return;
    m_deciding.store(true, std::memory_order_seq_cst);
    out.cutOthers(nullptr, 0, 0, true);
    Outcome o;
    o.kind = oStopped;
    o.play = m_fadePlay;
    o.gen = m_fadeGen;
    o.faded = true;
    m_fadeGen = 0;
    m_counts.fadesOver.fetch_add(1, std::memory_order_relaxed);
    const bool told = outcome(std::move(o));
    m_deciding.store(false, std::memory_order_seq_cst);
    if (told)
        sem_post(&m_wake);
}

// ---- the engine's thread: voices, files and what the window hears ----

void SoundStarter::engineMain()
{
    pthread_setname_np(pthread_self(), "sd-starter");
    refillPool();   // voices wait in the mix from the start
    for (;;) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_nsec -= 1'000'000'000;
            ++until.tv_sec;
        }
        while (sem_timedwait(&m_wake, &until) != 0 && errno == EINTR) {
        }
        m_round.fetch_add(1, std::memory_order_seq_cst);
        // what the callback decided, in its order
        for (;;) {
            const std::uint32_t r = m_outRead.load(std::memory_order_relaxed);
            if (r == m_outWrite.load(std::memory_order_acquire))
                break;
            Outcome o = std::move(m_outcomes[r % kOutcomes]);
            m_outcomes[r % kOutcomes] = Outcome();
            m_outRead.store(r + 1, std::memory_order_release);
            handle(o);
        }
        // what the voices' threads found
        std::vector<VoiceNews> news;
        {
            std::lock_guard lock(m_mutex);
            news.swap(m_news);
        }
        for (const VoiceNews& v : news)
            heard(v);
        // opened plays whose start found the queue full: again
        std::vector<std::uint32_t> retry;
        retry.swap(m_retryStart);
        for (std::uint32_t play : retry)
            askStart(play);
        m_openingCount.store(int(m_opening.size()), std::memory_order_seq_cst);
        sweepFading();
        m_round.fetch_add(1, std::memory_order_seq_cst);
        refillPool();
    }
}

bool SoundStarter::Settled() const
{
    const std::uint64_t round = m_round.load(std::memory_order_seq_cst);
    if (round & 1)
        return false;
    // in this order: a command taken by the callback shows as deciding
    // until its outcome is there
    bool idle = m_enqueue.load(std::memory_order_seq_cst) == m_dequeue.load(std::memory_order_seq_cst);
    idle = idle && m_outRead.load(std::memory_order_seq_cst) == m_outWrite.load(std::memory_order_seq_cst);
    idle = idle && !m_deciding.load(std::memory_order_seq_cst) && !m_holdingSeen.load(std::memory_order_seq_cst);
    idle = idle && m_openingCount.load(std::memory_order_seq_cst) == 0;
    {
        std::lock_guard lock(m_mutex);
        idle = idle && m_news.empty();
    }
    {
        std::lock_guard lock(m_eventsMutex);
        idle = idle && m_events.empty();
    }
    return idle && round == m_round.load(std::memory_order_seq_cst);
}

void SoundStarter::news(VoiceNews v)
{
    {
        std::lock_guard lock(m_mutex);
        m_news.push_back(std::move(v));
    }
    sem_post(&m_wake);
}

// The plays on air were cut by the callback (a start, or Stop): their voices
// go, without waiting for their threads, once their sound has faded out of
// the mix. Until then their threads keep the rings filled: a cut-in fade
// lasts longer than a ring holds.
void SoundStarter::cutLive()
{
    const auto until = std::chrono::steady_clock::now() + kFadingAtMost;
    for (auto& p : m_live)
        m_fading.push_back({std::move(p), until});
    m_live.clear();
    sweepFading();
}

// The voices whose fade is over (or whose output died) are let go; one that
// the callback never came back to is let go after kFadingAtMost.
void SoundStarter::sweepFading()
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m_fading, [now](Fading& f) {
        const VoiceCore& c = *f.play->core;
        if (!c.faded.load(std::memory_order_acquire) && !c.ended.load(std::memory_order_acquire) && now < f.until)
            return false;
        f.play->voice->close(false);
        return true;
    });
}

// The pre-listen that played was cut by the callback (another pre-listen,
// or its Stop): it goes as a cut play on air does.
void SoundStarter::cutCue()
{
    const auto until = std::chrono::steady_clock::now() + kFadingAtMost;
    for (auto& p : m_cueLive)
        m_fading.push_back({std::move(p), until});
    m_cueLive.clear();
    sweepFading();
}

void SoundStarter::goLiveCue(std::shared_ptr<Play> p)
{
    cutCue();
    PlayEvent e = eventOf(PlayEvent::Started, *p);
    e.core = p->core;
    e.length = p->voice->length();
    m_cueLive.push_back(std::move(p));
    event(std::move(e));
}

void SoundStarter::goLive(std::shared_ptr<Play> p)
{
    cutLive();
    PlayEvent e = eventOf(PlayEvent::Started, *p);
    e.core = p->core;
    e.length = p->voice->length();
    m_live.push_back(std::move(p));
    event(std::move(e));
}

void SoundStarter::handle(Outcome& o)
{
    std::unique_ptr<Request> request(o.request);
    const QString file = request ? request->file : o.slot ? o.slot->file : QString();
    const PlaySource source = request ? request->source : PlaySource::Note;
    const std::uint64_t card = request ? request->card : o.card;
    switch (o.kind) {
    case oSkipped:
        break;
    case oDropped:
        if (auto it = m_opening.find(o.play); it != m_opening.end()) {
            it->second->voice->close(false);
            m_out.detach(it->second->core);
            m_opening.erase(it);
        }
        break;
    case oStopped: {
        cutLive();
        PlayEvent e;
        e.kind = PlayEvent::Stopped;
        e.play = o.play;
        e.notSound = o.notSound;
        e.faded = o.faded;
        event(std::move(e));
        break;
    }
    case oOpen:
        open(o.play, o.gen, card, file, source, request ? request->locateIn : std::nullopt,
             request ? request->gain : o.gain);
        break;
    case oCueOpen:
        open(o.play, o.gen, card, file, source, request ? request->locateIn : std::nullopt,
             request ? request->gain : 1.0f, true);
        break;
    case oCueStarted:
        if (auto it = m_opening.find(o.play); it != m_opening.end()) {
            std::shared_ptr<Play> p = std::move(it->second);
            m_opening.erase(it);
            goLiveCue(std::move(p));
        }
        break;
    case oCueStopped: {
        cutCue();
        PlayEvent e;
        e.kind = PlayEvent::Stopped;
        e.play = o.play;
        e.cue = true;
        event(std::move(e));
        break;
    }
    case oStartedOpened:
        if (auto it = m_opening.find(o.play); it != m_opening.end()) {
            std::shared_ptr<Play> p = std::move(it->second);
            m_opening.erase(it);
            goLive(std::move(p));
        }
        break;
    case oStarted: {
        std::shared_ptr<VoiceCore> core;
        for (auto& p : m_pool)
            if (p.get() == o.core)
                core = std::move(p);
        if (!core)
            break;   // never: each pool voice is started once
        const auto* head = static_cast<const Head*>(core->headHold.get());
        std::shared_ptr<Play> play = makePlay(o.play, o.gen, card, head->file, source, core);
        play->gain = request ? request->gain : o.gain;
        std::shared_ptr<const void> hold = core->headHold;
        // the file is still the one the head came from (checked where the
        // file is opened, off this thread)
        auto check = [hold, head] {
            FileStamp now;
            if (stampOf(head->path, &now) && now == head->stamp)
                return true;
            head->stale.store(true, std::memory_order_relaxed);
            return false;
        };
        play->voice = PlayerVoice::joinHead(head->file, core, head->count, check,
                                            [this, id = o.play, hold, head](bool ok, const QByteArray&) {
                                                if (ok)
                                                    return;
                                                if (head->stale.load(std::memory_order_relaxed) &&
                                                    !m_disabled.load(std::memory_order_acquire)) {
                                                    // the file changed since its head was decoded:
                                                    // the table is built again, with a head decoded anew
                                                    std::lock_guard tableLock(m_tableMutex);
                                                    build();
                                                }
                                                VoiceNews v;
                                                v.play = id;
                                                v.what = VoiceNews::HeadFailed;
                                                news(v);
                                            });
        tellEnd(*play->voice, o.play);
        std::shared_ptr<PlayerVoice> voice = play->voice;
        goLive(std::move(play));
        voice->startJoin();
        break;
    }
    }
}

// A play without a head: a voice waits idle in the mix while its thread
// opens the file and decodes the first frames; then the callback is asked to
// start it.
void SoundStarter::open(std::uint32_t id, std::uint64_t gen, std::uint64_t card, const QString& file,
                        PlaySource source, const std::optional<QString>& locateIn, float gain, bool cue)
{
    const int rate = m_out.sampleRate();
    auto core = std::make_shared<VoiceCore>(PlayerVoice::ringFrames(rate), rate);
    core->idle.store(true, std::memory_order_release);
    core->cue = cue;   // before the mix sees it
    std::shared_ptr<Play> play = makePlay(id, gen, card, file, source, core);
    play->gain = gain;
    play->cue = cue;
    // an empty name, or every slot of the mix taken: nothing to open
    if (file.isEmpty() || !m_out.attach(core)) {
        event(eventOf(PlayEvent::Failed, *play));
        m_counts.failedOpens.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // a name still to be found is looked for under a key of its own: a
    // search that hangs holds that name only, not the other cards of its set
    const QString searched = locateIn ? *locateIn + QLatin1Char('/') + file : QString();
    play->voice = PlayerVoice::joinHead(file, core, 0, nullptr, [this, id, searched](bool ok, const QByteArray& path) {
        VoiceNews v;
        v.play = id;
        v.what = ok ? VoiceNews::Opened : VoiceNews::OpenFailed;
        if (ok && !searched.isEmpty())
            v.found = QFile::decodeName(path);   // the view shows the file that plays
        if (!ok) {
            // told apart here, on the voice's own thread: a file that did
            // not answer, one that is not there, and one that is no sound
            // (a name whose search did not answer counts as unreachable)
            const QString opened = QFile::decodeName(path);
            bool unreachable = FileGate::instance().Unreachable(path.isEmpty() ? searched : opened);
            const bool regular = !path.isEmpty() && !unreachable && FileGate::instance().IsRegularFile(opened, &unreachable);
            v.unreachable = unreachable;
            v.notSound = regular;
        }
        news(v);
    });
    if (locateIn) {
        std::shared_ptr<const Locator> locator;
        {
            std::lock_guard lock(m_mutex);
            locator = m_locator;
        }
        play->voice->setLocate(QFile::encodeName(searched), [locator, file, folder = *locateIn] {
            return locator ? (*locator)(file, folder) : QString();
        });
    }
    tellEnd(*play->voice, id);
    std::shared_ptr<PlayerVoice> voice = play->voice;
    m_opening[id] = std::move(play);
    voice->startJoin();
}

void SoundStarter::askStart(std::uint32_t id)
{
    auto it = m_opening.find(id);
    if (it == m_opening.end())
        return;
    Command c;
    c.kind = it->second->cue ? cCueStartOpened : cStartOpened;
    c.play = id;
    c.gen = it->second->gen;
    c.core = it->second->core.get();
    c.gain = it->second->gain;
    if (!push(c))
        m_retryStart.push_back(id);
}

void SoundStarter::heard(const VoiceNews& v)
{
    const auto live = std::find_if(m_live.begin(), m_live.end(), [&](const auto& p) { return p->play == v.play; });
    const auto cueLive =
        std::find_if(m_cueLive.begin(), m_cueLive.end(), [&](const auto& p) { return p->play == v.play; });
    const auto opening = m_opening.find(v.play);
    switch (v.what) {
    case VoiceNews::Opened:
        if (opening != m_opening.end() && !v.found.isEmpty())
            opening->second->file = v.found;
        askStart(v.play);
        break;
    case VoiceNews::OpenFailed:
    case VoiceNews::Ended:
        if (opening != m_opening.end()) {
            // never started: nothing was cut, unless the file is no sound
            std::shared_ptr<Play> p = std::move(opening->second);
            m_opening.erase(opening);
            p->voice->close(false);
            m_out.detach(p->core);
            PlayEvent e = eventOf(PlayEvent::Failed, *p);
            e.unreachable = v.unreachable;
            e.notSound = v.notSound;
            event(std::move(e));
            m_counts.failedOpens.fetch_add(1, std::memory_order_relaxed);
            // a pre-listen that is no sound stops nothing
            if (v.notSound && !p->cue) {
                Command c;
                c.kind = cOpenFailed;
                c.play = p->play;
                c.gen = p->gen;
                (void)push(c);   // a full queue leaves what plays on air
            }
        } else if (live != m_live.end() && v.what == VoiceNews::Ended) {
            std::shared_ptr<Play> p = std::move(*live);
            m_live.erase(live);
            PlayEvent e = eventOf(PlayEvent::Ended, *p);
            e.lost = v.lost;
            e.unreachable = p->voice->unreachable();
            p->voice->close(false);
            event(std::move(e));
        } else if (cueLive != m_cueLive.end() && v.what == VoiceNews::Ended) {
            std::shared_ptr<Play> p = std::move(*cueLive);
            m_cueLive.erase(cueLive);
            PlayEvent e = eventOf(PlayEvent::Ended, *p);
            e.lost = v.lost;
            e.unreachable = p->voice->unreachable();
            p->voice->close(false);
            event(std::move(e));
        }
        break;
    case VoiceNews::HeadFailed:
        // the file of a head on air is not the head's any more (changed or
        // gone): the head fades, and the file plays anew from its start
        // once it opens, unless another command came since
        if (live != m_live.end()) {
            std::shared_ptr<Play> p = std::move(*live);
            m_live.erase(live);
            if (p->voice->unreachable()) {
                m_live.push_back(std::move(p));   // the head plays once, then its end is told
                break;
            }
            p->voice->close(false);
            m_out.detach(p->core);
            open(p->play, p->gen, p->card, p->file, p->source, std::nullopt, p->gain);
        }
        break;
    }
}

void SoundStarter::refillPool()
{
    const int rate = m_out.sampleRate();
    for (int i = 0; i < kPool; ++i) {
        auto& p = m_pool[i];
        if (p && p->deviceRate != rate) {
            // waiting at the old rate: taken back unless the callback took it
            if (m_poolRt[i].exchange(nullptr, std::memory_order_acq_rel)) {
                m_out.detach(p);
                p.reset();
            }
        }
        if (p)
            continue;
        auto core = std::make_shared<VoiceCore>(PlayerVoice::ringFrames(rate), rate);
        core->idle.store(true, std::memory_order_release);
        if (!m_out.attach(core))
            continue;  // every slot plays: later
        p = core;
        m_poolRt[i].store(core.get(), std::memory_order_release);
    }
}

// ---- heads ----

void SoundStarter::loaderMain()
{
    pthread_setname_np(pthread_self(), "sd-heads");
    auto lastLook = std::chrono::steady_clock::now();
    for (;;) {
        std::shared_ptr<Slot> slot;
        std::size_t reserved = 0;
        {
            std::unique_lock lock(m_mutex);
            bool lookNow = false;
            while (!m_recheckAsked && m_loadQueue.empty() && !lookNow) {
                const auto due = lastLook + m_recheckEvery;
                lookNow = std::chrono::steady_clock::now() >= due;
                if (!lookNow)
                    m_loadCv.wait_until(lock, due);
            }
            if (lookNow || m_recheckAsked) {
                m_recheckAsked = false;
                lock.unlock();
                recheckHeads();
                lastLook = std::chrono::steady_clock::now();
                continue;
            }
            slot = m_loadQueue.front().lock();
            m_loadQueue.pop_front();
            if (!slot || !slot->inStore || slot->state != sWaiting)
                continue;
            reserved = std::size_t(HeadFrames(slot->rate)) * 2 * sizeof(float);
            if (m_headBytes + reserved > kHeadBudget) {
                slot->state = sOverBudget;
                m_cv.notify_all();
                continue;
            }
            m_headBytes += reserved;
        }
        auto head = std::make_shared<Head>();
        head->file = slot->file;
        head->path = QFile::encodeName(slot->file);
        head->rate = slot->rate;
        // on one of the gate's workers, waited for a bounded time: a file that
        // hangs (a dead share) holds neither this thread nor the other heads
        struct Decoded {
            bool ok = false;
            FileStamp stamp;
            std::vector<float> frames;
        };
        std::optional<Decoded> decoded = FileGate::instance().call<Decoded>(
            head->path, [file = head->file, path = head->path, rate = head->rate] {
                Decoded d;
                d.ok = stampOf(path, &d.stamp) &&
                       PlayerVoice::decodeHead(file, rate, HeadFrames(rate), &d.frames, nullptr);
                return d;
            });
        const bool ok = decoded && decoded->ok;
        if (ok) {
            head->stamp = decoded->stamp;
            head->frames = std::move(decoded->frames);
            head->count = std::uint32_t(head->frames.size() / 2);
        }
        std::lock_guard lock(m_mutex);
        m_headBytes -= reserved;
        if (!ok) {
            slot->state = decoded ? sFailed : sUnreachable;
            m_anyUnreachable = m_anyUnreachable || !decoded;
        } else {
            slot->owner = head;
            slot->state = sReady;
            ++m_decodedEver;
            if (slot->inStore) {
                slot->bytes = head->frames.size() * sizeof(float);
                m_headBytes += slot->bytes;
                m_readySlots.push_back(slot);
            }
            slot->ready.store(head.get(), std::memory_order_release);
        }
        m_cv.notify_all();
    }
}

// The heads' files looked at again: one that changed since its head was
// decoded (the operator edited the sound) gets a head decoded anew, and the
// table is built again with it.
void SoundStarter::recheckHeads()
{
    // the heads decoded (as many as the budget holds), not every card's
    // sound: the lock is the window's too
    std::vector<std::shared_ptr<Slot>> ready;
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_readySlots, [](const std::shared_ptr<Slot>& s) { return !s->inStore || s->state != sReady; });
        ready = m_readySlots;
    }
    // one call on the gate per folder, not per file (a look at 1,000 heads
    // is then a few hand-overs): a folder that does not answer counts as
    // changed for all its heads (they are not started any more) and is
    // tried again at the next look
    std::unordered_map<std::string, std::vector<const Head*>> byFolder;
    for (const auto& slot : ready) {
        const Head* head = slot->ready.load(std::memory_order_acquire);
        if (!head || head->stale.load(std::memory_order_relaxed))
            continue;
        const int cut = head->path.lastIndexOf('/');
        byFolder[cut > 0 ? head->path.left(cut).toStdString() : std::string(".")].push_back(head);
    }
    bool changed = false;
    for (const auto& [folder, heads] : byFolder) {
        std::vector<QByteArray> paths;
        paths.reserve(heads.size());
        for (const Head* h : heads)
            paths.push_back(h->path);
        using Stamps = std::vector<std::pair<bool, FileStamp>>;
        const std::optional<Stamps> now = FileGate::instance().call<Stamps>(
            QByteArray::fromStdString(folder) + '/', [paths = std::move(paths)] {
                Stamps r(paths.size());
                for (std::size_t i = 0; i < paths.size(); ++i)
                    r[i].first = stampOf(paths[i], &r[i].second);
                return r;
            });
        for (std::size_t i = 0; i < heads.size(); ++i)
            if (!now || !(*now)[i].first || !((*now)[i].second == heads[i]->stamp)) {
                heads[i]->stale.store(true, std::memory_order_relaxed);
                changed = true;
            }
    }
    {
        // files that did not answer, once their call came back (the store
        // is walked only when one did not: the lock is the window's too)
        std::lock_guard lock(m_mutex);
        bool stillOut = false;
        for (const auto& [key, slot] : m_store) {
            if (!m_anyUnreachable)
                break;
            if (slot->state != sUnreachable)
                continue;
            if (FileGate::instance().Unreachable(slot->file)) {
                stillOut = true;
                continue;
            }
            slot->state = sWaiting;
            m_loadQueue.push_back(slot);
        }
        m_anyUnreachable = stillOut;
        if (!m_loadQueue.empty())
            m_loadCv.notify_all();
    }
    if (changed && !m_disabled.load(std::memory_order_acquire)) {
        std::lock_guard tableLock(m_tableMutex);
        build();
    }
}

SoundStarter::Figures SoundStarter::figures() const
{
    Figures f;
    std::lock_guard lock(m_mutex);
    f.headBytes = m_headBytes;
    for (const auto& p : m_poolRt)
        f.voicesWaiting += p.load(std::memory_order_acquire) != nullptr;
    f.decodedEver = m_decodedEver;
    f.started = m_counts.started.load();
    f.opened = m_counts.opened.load();
    f.superseded = m_counts.superseded.load();
    f.skipped = m_counts.skipped.load();
    f.failedOpens = m_counts.failedOpens.load();
    f.queueFull = m_counts.queueFull.load();
    f.fadesOver = m_counts.fadesOver.load();
    f.rate = m_out.sampleRate();
    f.headFrames = HeadFrames(f.rate);
    for (const auto& [key, slot] : m_store) {
        switch (slot->state) {
        case sWaiting: ++f.waiting; break;
        case sReady: ++f.heads; break;
        case sFailed: ++f.failed; break;
        case sOverBudget: ++f.overBudget; break;
        case sUnreachable: ++f.unreachable; break;
        }
    }
    return f;
}

bool SoundStarter::WaitHeads(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] {
        for (const auto& [key, slot] : m_store)
            if (slot->state == sWaiting)
                return false;
        return true;
    });
}
