#include "SoundStarter.h"

#include "AudioOutput.h"
#include "FileGate.h"
#include "MediaPlayer.h"
#include "PlayerVoice.h"
#include "VoiceCore.h"

#include "platform/NoteStarts.h"

#include <QFile>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_set>

namespace {

// What became of a start asked for. The asker fills a Free record and makes
// it Pending; the callback takes it (Arming) and leaves it Started, Skipped
// (nothing to start) or Superseded (a later start in the same cycle won);
// the asker may call a Pending one off (Withdrawn). The streamer gives a
// Started one its voice, whose thread opens the file and makes it Ready
// (the file is open and streams) or Failed; a note the window will never
// come to is left Abandoned for the streamer to clean up. The window frees
// the others once it has seen them; one still opening its file when the
// window has waited long enough is adopted as it is (its head plays on).
enum RecordState : int {
    rFree,
    rFilling,
    rPending,
    rArming,
    rStarted,
    rSkipped,
    rWithdrawn,
    rSuperseded,
    rReady,
    rFailed,
    rAbandoned,
};

// How long the window waits for the callback to come to a start (a few
// periods, and a scheduler that runs late), then for the file to be open
// (past that, it takes the play over still opening: a head on air is never
// taken back because its file is slow), and for the streamer to give the
// start its voice.
constexpr auto kCallbackWait = std::chrono::milliseconds(60);
constexpr auto kStreamWait = std::chrono::milliseconds(400);
constexpr auto kVoiceWait = std::chrono::milliseconds(2000);

std::int64_t monotonicNs() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

// ticket a came before ticket b (they wrap)
bool before(std::uint32_t a, std::uint32_t b)
{
    return std::int32_t(a - b) < 0;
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

struct SoundStarter::Record {
    std::atomic<std::uint32_t> ticket{0};
    std::atomic<int> state{rFree};
    // the request (the asker's, until Pending)
    bool note = false;
    std::uint8_t status = 0, data1 = 0;
    std::uint32_t frame = 0;
    std::uint64_t cycle = 0;
    std::int64_t askedNs = 0;        // when it was asked for
    std::shared_ptr<Slot> fileSlot;  // a start by file
    // the callback's outcome
    VoiceCore* core = nullptr;
    std::uint64_t card = 0;
    // the streamer's (under m_mutex)
    std::shared_ptr<PlayerVoice> voice;
    std::shared_ptr<VoiceCore> held;  // the voice of a start that failed or was cut
};

// ---- StartedSound ----

StartedSound::StartedSound(StartedSound&& o) noexcept
    : file(std::move(o.file)), card(o.card), superseded(o.superseded), m_voice(std::move(o.m_voice))
{
}

StartedSound& StartedSound::operator=(StartedSound&& o) noexcept
{
    if (this != &o) {
        if (m_voice)
            m_voice->close();
        file = std::move(o.file);
        card = o.card;
        superseded = o.superseded;
        m_voice = std::move(o.m_voice);
    }
    return *this;
}

StartedSound::~StartedSound()
{
    if (m_voice)
        m_voice->close();
}

// ---- SoundStarter ----

SoundStarter& SoundStarter::instance()
{
    static SoundStarter* self = [] {
        auto* s = new SoundStarter;
        static const spotdeck::NoteStarts hooks{&SoundStarter::NoteOn, &SoundStarter::Withdraw};
        g_self.store(s, std::memory_order_release);
        spotdeck::g_noteStarts.store(&hooks, std::memory_order_release);
        s->m_out.m_starter.store(s, std::memory_order_release);
        return s;
    }();
    return *self;
}

SoundStarter::SoundStarter() : m_out(AudioOutput::instance()), m_records(new Record[kRecords])
{
    sem_init(&m_wake, 0, 0);
    // deliberately detached: the starter lives as long as the process
    std::thread([this] { loaderMain(); }).detach();
    std::thread([this] { streamerMain(); }).detach();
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

// ---- asking for starts ----

SoundStarter::Record* SoundStarter::allocate(std::uint32_t* ticket) noexcept
{
    std::uint32_t t;
    do
        t = m_nextTicket.fetch_add(1, std::memory_order_relaxed) + 1;
    while (t == 0);
    Record& r = m_records[t % kRecords];
    int expected = rFree;
    if (!r.state.compare_exchange_strong(expected, rFilling, std::memory_order_acq_rel))
        return nullptr;  // 256 starts under way: this one takes the ordinary way
    r.ticket.store(t, std::memory_order_relaxed);
    *ticket = t;
    return &r;
}

std::uint32_t SoundStarter::NoteOn(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t frame,
                                   std::uint64_t cycle) noexcept
{
    SoundStarter* self = g_self.load(std::memory_order_acquire);
    // an output that does not call back starts nothing: the window goes the
    // ordinary way at once
    if (!self || (status & 0xF0) != 0x90 || data2 == 0 || data1 > 127 ||
        self->m_disabled.load(std::memory_order_acquire) || !self->m_out.alive())
        return 0;
    const std::size_t idx = std::size_t(status & 0x0F) * 128 + data1;
    if (!(self->m_noteBits[idx / 64].load(std::memory_order_relaxed) & (std::uint64_t(1) << (idx % 64))))
        return 0;
    std::uint32_t t = 0;
    Record* r = self->allocate(&t);
    if (!r)
        return 0;
    r->note = true;
    r->status = status;
    r->data1 = data1;
    r->frame = frame;
    r->cycle = cycle;
    r->askedNs = monotonicNs();
    r->state.store(rPending, std::memory_order_release);
    self->m_asked.fetch_add(1, std::memory_order_release);
    return t;
}

void SoundStarter::Withdraw(std::uint32_t ticket) noexcept
{
    SoundStarter* self = g_self.load(std::memory_order_acquire);
    if (!self || ticket == 0)
        return;
    Record& r = self->m_records[ticket % kRecords];
    int expected = rPending;
    if (r.ticket.load(std::memory_order_acquire) == ticket)
        r.state.compare_exchange_strong(expected, rWithdrawn, std::memory_order_acq_rel);
}

StartedSound SoundStarter::StartFile(const QString& file)
{
    if (m_disabled.load(std::memory_order_acquire) || file.isEmpty() || !m_out.alive() ||
        FileGate::instance().Unreachable(file))
        return {};
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_store.find(file.toStdString() + '\n' + std::to_string(m_out.sampleRate()));
        if (it != m_store.end())
            slot = it->second;
    }
    const Head* head = slot ? slot->ready.load(std::memory_order_acquire) : nullptr;
    if (!head || head->stale.load(std::memory_order_relaxed))
        return {};
    std::uint32_t t = 0;
    Record* r = allocate(&t);
    if (!r)
        return {};
    r->note = false;
    r->cycle = 0;
    r->frame = 0;
    r->askedNs = monotonicNs();
    r->fileSlot = std::move(slot);
    r->state.store(rPending, std::memory_order_release);
    m_asked.fetch_add(1, std::memory_order_release);
    return finish(*r);
}

StartedSound SoundStarter::TakeNote(std::uint32_t ticket)
{
    if (ticket == 0)
        return {};
    Record& r = m_records[ticket % kRecords];
    if (r.ticket.load(std::memory_order_acquire) != ticket || r.state.load(std::memory_order_acquire) == rFree)
        return {};
    sweepOlderNotes(ticket);
    return finish(r);
}

void SoundStarter::CutUnadopted(std::uint32_t mark)
{
    // under the lock a Started or Ready record's voice is held (by the
    // streamer, or by the play it made)
    std::lock_guard lock(m_mutex);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        Record& r = m_records[i];
        const int st = r.state.load(std::memory_order_acquire);
        if ((st != rStarted && st != rReady) || !r.core || before(mark, r.ticket.load(std::memory_order_relaxed)))
            continue;   // nothing playing, or asked for after the mark: it stays
        r.core->cut.store(true, std::memory_order_release);
        m_out.detachRaw(r.core);
    }
}

// Notes the window will never come to (their events were lost to a full
// queue): the window takes the notes in order, so any older one left is.
void SoundStarter::sweepOlderNotes(std::uint32_t ticket)
{
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        Record& r = m_records[i];
        const int st = r.state.load(std::memory_order_acquire);
        if (st == rFree || st == rFilling || st == rArming || !r.note ||
            !before(r.ticket.load(std::memory_order_relaxed), ticket))
            continue;
        if (st == rPending) {
            int expected = rPending;
            if (r.state.compare_exchange_strong(expected, rWithdrawn, std::memory_order_acq_rel))
                release(r);
            continue;
        }
        if (st == rStarted) {
            VoiceCore* core = r.core;   // once abandoned, the record is the streamer's
            int expected = rStarted;
            if (r.state.compare_exchange_strong(expected, rAbandoned, std::memory_order_acq_rel))
                m_out.detachRaw(core);
            continue;
        }
        if (st != rAbandoned)
            release(r);  // a voice the record held closes with it
    }
}

// Frees a record the window has seen; a voice nobody adopted fades out.
void SoundStarter::release(Record& r)
{
    std::shared_ptr<PlayerVoice> voice;
    {
        std::lock_guard lock(m_mutex);
        voice = std::move(r.voice);
        r.held.reset();
        r.fileSlot.reset();
        r.core = nullptr;
        r.card = 0;
        r.state.store(rFree, std::memory_order_release);
    }
    if (voice)
        voice->close();
}

StartedSound SoundStarter::finish(Record& r)
{
    StartedSound out;
    using clock = std::chrono::steady_clock;
    // counted from when the start was asked for: a backlog of notes the
    // window comes to late does not wait once more for each
    const std::int64_t callbackDeadlineNs =
        r.askedNs + std::chrono::duration_cast<std::chrono::nanoseconds>(kCallbackWait).count();
    for (;;) {
        const int st = r.state.load(std::memory_order_acquire);
        if (st == rPending || st == rArming || st == rFilling) {
            if (st == rPending && monotonicNs() > callbackDeadlineNs) {
                int expected = rPending;
                if (r.state.compare_exchange_strong(expected, rWithdrawn, std::memory_order_acq_rel)) {
                    m_counts.withdrawn.fetch_add(1, std::memory_order_relaxed);
                    release(r);
                    return out;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (st == rStarted) {
            // the voice's thread opens the file: a while for it, then the
            // play is taken over as it is, its head on air, the rest joining
            // when the file opens (a slow share plays the sound once, late)
            const auto deadline = clock::now() + kStreamWait;
            const auto voiceDeadline = clock::now() + kVoiceWait;
            std::unique_lock lock(m_mutex);
            while (r.state.load(std::memory_order_acquire) == rStarted &&
                   (clock::now() < deadline || (!r.voice && clock::now() < voiceDeadline)))
                m_cv.wait_for(lock, std::chrono::milliseconds(20));
            if (r.state.load(std::memory_order_acquire) != rStarted)
                continue;
            if (r.voice) {
                out.card = r.card;
                out.m_voice = std::move(r.voice);
                out.file = static_cast<const Head*>(r.core->headHold.get())->file;
                out.superseded = r.core->cut.load(std::memory_order_acquire);
                // the record goes; the voice's thread finds it gone
                r.held.reset();
                r.fileSlot.reset();
                r.core = nullptr;
                r.card = 0;
                r.state.store(rFree, std::memory_order_release);
                lock.unlock();
                if (out.superseded) {
                    out.m_voice->close();
                    out.m_voice.reset();
                } else {
                    m_counts.adoptedOpening.fetch_add(1, std::memory_order_relaxed);
                }
                return out;
            }
            lock.unlock();
            // the streamer never came to it: the head is taken back and the
            // caller goes the ordinary way
            VoiceCore* core = r.core;   // once abandoned, the record is the streamer's
            int expected = rStarted;
            if (r.state.compare_exchange_strong(expected, rAbandoned, std::memory_order_acq_rel)) {
                m_counts.abandoned.fetch_add(1, std::memory_order_relaxed);
                m_out.detachRaw(core);
                return out;
            }
            continue;
        }
        break;
    }
    const int st = r.state.load(std::memory_order_acquire);
    if (st == rAbandoned)
        return out;   // the streamer's to free
    out.card = r.card;
    if (st == rSuperseded) {
        out.superseded = true;
    } else if (st == rReady || st == rFailed) {
        std::lock_guard lock(m_mutex);
        if (st == rReady)
            out.m_voice = std::move(r.voice);   // a failed one closes with the record
        if (out.m_voice)
            out.file = static_cast<const Head*>(r.core->headHold.get())->file;
        // cut since by a later start: the note played, nothing is left to
        // adopt or to play again
        if (r.core && r.core->cut.load(std::memory_order_acquire))
            out.superseded = true;
    }
    if (st == rFailed && !out.superseded)
        m_counts.failed.fetch_add(1, std::memory_order_relaxed);
    if (st == rReady && !out.superseded)
        m_counts.adopted.fetch_add(1, std::memory_order_relaxed);
    if (st == rReady && out.superseded)
        m_counts.cutUnadopted.fetch_add(1, std::memory_order_relaxed);
    release(r);
    if (out.superseded && out.m_voice) {
        out.m_voice->close();
        out.m_voice.reset();
    }
    return out;
}

// ---- the callback ----

void SoundStarter::OnCycle(AudioOutput& out, unsigned frames, std::uint64_t cycle, unsigned cycleOffset) noexcept
{
    // most cycles: nothing asked for since the last look
    const std::uint64_t asked = m_asked.load(std::memory_order_acquire);
    if (asked == m_seenAsked)
        return;
    bool deferred = false;
    const int rate = out.sampleRate();
    const Table* table = m_table.load(std::memory_order_seq_cst);
    const bool disabled = m_disabled.load(std::memory_order_acquire);
    Record* best = nullptr;
    const Head* bestHead = nullptr;
    const Slot* bestSlot = nullptr;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        Record& r = m_records[i];
        if (r.state.load(std::memory_order_acquire) != rPending)
            continue;
        const bool thisCycle = r.note && r.cycle != 0 && r.cycle == cycle;
        if (thisCycle && r.frame >= cycleOffset + frames) {
            deferred = true;
            continue;  // a later part of this period
        }
        int expected = rPending;
        if (!r.state.compare_exchange_strong(expected, rArming, std::memory_order_acq_rel))
            continue;  // called off
        const Slot* slot = nullptr;
        std::uint64_t card = 0;
        if (r.note) {
            const Entry* e = table ? &table->e[std::size_t(r.status & 0x0F) * 128 + r.data1] : nullptr;
            if (e && e->card && e->plays) {
                slot = e->slot.get();
                card = e->card;
            }
        } else {
            slot = r.fileSlot.get();
        }
        const Head* head = slot ? slot->ready.load(std::memory_order_acquire) : nullptr;
        r.card = card;
        if (disabled || !head || head->rate != rate || head->stale.load(std::memory_order_relaxed)) {
            r.state.store(rSkipped, std::memory_order_release);
            m_counts.skipped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // in one cycle the last start wins
        if (best && before(r.ticket.load(std::memory_order_relaxed), best->ticket.load(std::memory_order_relaxed))) {
            r.state.store(rSuperseded, std::memory_order_release);
            m_counts.superseded.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (best) {
            best->state.store(rSuperseded, std::memory_order_release);
            m_counts.superseded.fetch_add(1, std::memory_order_relaxed);
        }
        best = &r;
        bestHead = head;
        bestSlot = slot;
    }
    if (!deferred)
        m_seenAsked = asked;
    if (!best)
        return;

    VoiceCore* core = nullptr;
    for (auto& p : m_poolRt) {
        VoiceCore* c = p.load(std::memory_order_acquire);
        if (c && c->deviceRate == rate && p.compare_exchange_strong(c, nullptr, std::memory_order_acq_rel)) {
            core = c;
            break;
        }
    }
    if (!core) {
        best->state.store(rSkipped, std::memory_order_release);
        m_counts.skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool thisCycle = best->note && best->cycle != 0 && best->cycle == cycle && best->frame >= cycleOffset;
    const unsigned delay = thisCycle ? std::min<unsigned>(best->frame - cycleOffset, frames - 1) : 0;
    // the pointer was empty: a copy only counts one more owner
    core->headHold = bestSlot->owner;
    core->headLength.store(bestHead->count, std::memory_order_release);
    out.cutOthers(core, delay);
    core->start(bestHead->frames.data(), bestHead->count, delay);
    best->core = core;
    best->state.store(rStarted, std::memory_order_release);
    m_counts.started.fetch_add(1, std::memory_order_relaxed);
    sem_post(&m_wake);
}

// ---- the streamer: the rest of each started sound ----

void SoundStarter::streamerMain()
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
        // the newest start first: the older ones were cut by it
        std::vector<Record*> started;
        for (std::uint32_t i = 0; i < kRecords; ++i) {
            const int st = m_records[i].state.load(std::memory_order_acquire);
            if (st == rStarted || st == rAbandoned)
                started.push_back(&m_records[i]);
        }
        std::sort(started.begin(), started.end(), [](const Record* a, const Record* b) {
            return before(b->ticket.load(std::memory_order_relaxed), a->ticket.load(std::memory_order_relaxed));
        });
        for (Record* r : started)
            handleStarted(*r);
        std::vector<std::shared_ptr<PlayerVoice>> closing;
        {
            std::lock_guard lock(m_mutex);
            closing.swap(m_toClose);
        }
        for (auto& v : closing)
            v->close();
        refillPool();
    }
}

// Gives a started sound its voice, which opens the file on a thread of its
// own: the streamer touches no file, so a file that hangs holds only its
// own voice.
void SoundStarter::handleStarted(Record& r)
{
    VoiceCore* raw = r.core;
    std::shared_ptr<VoiceCore> core;
    for (auto& p : m_pool)
        if (p.get() == raw)
            core = std::move(p);
    if (!core)
        return;  // handled already (an abandoned record the window has not freed)
    const std::uint32_t ticket = r.ticket.load(std::memory_order_acquire);
    const auto* head = static_cast<const Head*>(core->headHold.get());
    std::shared_ptr<PlayerVoice> voice;
    const bool cut = core->cut.load(std::memory_order_acquire);
    if (!cut) {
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
        voice = PlayerVoice::joinHead(head->file, core, head->count, check,
                                      [this, rec = &r, ticket, hold, head](bool ok) {
                                          joinOpened(*rec, ticket, ok, head);
                                      });
    }
    bool abandoned = false;
    {
        std::lock_guard lock(m_mutex);
        int expected = rStarted;
        if (r.state.load(std::memory_order_acquire) == rStarted) {
            if (voice) {
                r.voice = voice;   // stays Started until the file is open
            } else {
                r.held = core;
                r.state.compare_exchange_strong(expected, rSuperseded, std::memory_order_acq_rel);
            }
        } else {
            abandoned = true;
            r.fileSlot.reset();
            r.held.reset();
            r.core = nullptr;
            r.state.store(rFree, std::memory_order_release);
        }
    }
    m_cv.notify_all();
    if (voice && !abandoned)
        voice->startJoin();
    else if (voice)
        voice.reset();   // never started: nothing to close
    if (!voice || abandoned)
        m_out.detach(core);   // cut already, or a note the window will never come to: it fades
}

// A joined voice's thread, once its file is open or failed to open.
void SoundStarter::joinOpened(Record& r, std::uint32_t ticket, bool ok, const Head* head)
{
    if (!ok && head->stale.load(std::memory_order_relaxed) && !m_disabled.load(std::memory_order_acquire)) {
        // the file changed since its head was decoded: the table is built
        // again, with a head decoded anew
        std::lock_guard tableLock(m_tableMutex);
        build();
    }
    std::shared_ptr<PlayerVoice> toClose;
    VoiceCore* fade = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (r.ticket.load(std::memory_order_acquire) != ticket)
            return;   // adopted while it opened, and the record went
        int st = r.state.load(std::memory_order_acquire);
        if (st == rStarted) {
            if (!ok)
                fade = r.core;   // the head fades: the window goes the ordinary way
            r.state.compare_exchange_strong(st, ok ? rReady : rFailed, std::memory_order_acq_rel);
        } else if (st == rAbandoned) {
            toClose = std::move(r.voice);
            r.fileSlot.reset();
            r.held.reset();
            r.core = nullptr;
            r.state.store(rFree, std::memory_order_release);
        }
    }
    m_cv.notify_all();
    if (fade)
        m_out.detachRaw(fade);
    if (toClose) {
        // closed by the streamer: not from the voice's own thread
        std::lock_guard lock(m_mutex);
        m_toClose.push_back(std::move(toClose));
        sem_post(&m_wake);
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
        // on a thread of its own, waited for a bounded time: a file that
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
    bool changed = false;
    for (const auto& slot : ready) {
        const Head* head = slot->ready.load(std::memory_order_acquire);
        if (!head || head->stale.load(std::memory_order_relaxed))
            continue;
        // bounded, as the decodes: a file that does not answer counts as
        // changed (its head is not started any more) and is tried again
        const std::optional<std::pair<bool, FileStamp>> now =
            FileGate::instance().call<std::pair<bool, FileStamp>>(head->path, [path = head->path] {
                std::pair<bool, FileStamp> r;
                r.first = stampOf(path, &r.second);
                return r;
            });
        if (!now || !now->first || !(now->second == head->stamp)) {
            head->stale.store(true, std::memory_order_relaxed);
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
    f.skipped = m_counts.skipped.load();
    f.superseded = m_counts.superseded.load();
    f.withdrawn = m_counts.withdrawn.load();
    f.startsFailed = m_counts.failed.load();
    f.abandoned = m_counts.abandoned.load();
    f.adopted = m_counts.adopted.load();
    f.cutUnadopted = m_counts.cutUnadopted.load();
    f.adoptedOpening = m_counts.adoptedOpening.load();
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
