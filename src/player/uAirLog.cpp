/*
 * Logs what went on air, one CSV file per local day. AirLog follows the player's events, keeps a
 * record for each live play and hands it to AirLogWriter when the play ends. The writer queues it
 * for a thread of its own, which appends it through AppendLine, so a slow disk does not hold up
 * the caller. The thread and the writer share a State under one mutex, and the State outlives the
 * writer if the disk hangs. Failures come back as signals, sent only when writing starts to fail
 * or works again.
 */
#include "player/uAirLog.h"

#include "app/uRes.h"
#include "platform/audio/VoiceCore.h"

#include <QFile>
#include <QMetaObject>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace airlog {

QString TriggerText(Trigger t)
{
    switch (t) {
    case Trigger::Click: return QStringLiteral("clic");
    case Trigger::Key: return QStringLiteral("touche");
    case Trigger::Midi: return QStringLiteral("MIDI");
    case Trigger::Osc: return QStringLiteral("OSC");
    case Trigger::Backup: return QStringLiteral("secours");
    }
    return QString();
}

QString EndText(End e)
{
    switch (e) {
    case End::Finished: return QStringLiteral("fin");
    case End::Stopped: return QStringLiteral("arrêt");
    case End::Cut: return QStringLiteral("coupure");
    case End::Faded: return QStringLiteral("fondu");
    case End::Failed: return QStringLiteral("échec");
    }
    return QString();
}

// An empty result means the play is not logged; AirLog::Seen still lets such a play cut the ones
// on air.
std::optional<Trigger> TriggerOf(PlaySource source)
{
    switch (source) {
    case PlaySource::Click: return Trigger::Click;
    case PlaySource::Key: return Trigger::Key;
    case PlaySource::Note: return Trigger::Midi;
    case PlaySource::Remote: return Trigger::Osc;
    case PlaySource::Peer: return Trigger::Backup;
    case PlaySource::Test: return std::nullopt;
    }
    return std::nullopt;
}

// Quotes a field only when it holds a comma, a quote or a line break; a"b becomes "a""b". Inner
// quotes are doubled before the outer ones are added, or those would be doubled too.
// WholeRecordsEnd relies on this quoting.
QByteArray CsvField(const QString& text)
{
    QByteArray f = text.toUtf8();
    if (f.contains(',') || f.contains('"') || f.contains('\r') || f.contains('\n')) {
        f.replace("\"", "\"\"");
        f.prepend('"');
        f.append('"');
    }
    return f;
}

QByteArray HeaderLine()
{
    // Same columns in the same order as the fields in RecordLine; change both together.
    const QStringList names = {QStringLiteral("date et heure locales"), QStringLiteral("date et heure UTC"),
                               QStringLiteral("cartouche"),             QStringLiteral("fichier son"),
                               QStringLiteral("déclenchement"),         QStringLiteral("durée jouée (s)"),
                               QStringLiteral("fin")};
    QByteArray line;
    for (const QString& n : names) {
        if (!line.isEmpty())
            line += ',';
        line += CsvField(n);
    }
    return line + "\r\n";
}

QByteArray RecordLine(const Record& r)
{
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    // A negative duration is written as zero. 3045 ms gives "3.045": the remainder 45 is padded to
    // three digits.
    const std::int64_t ms = std::max<std::int64_t>(0, r.playedMs);
    const QString played =
        QStringLiteral("%1.%2").arg(ms / 1000).arg(int(ms % 1000), 3, 10, QLatin1Char('0'));
    const QStringList fields = {r.start.toLocalTime().toString(format),
                                r.start.toUTC().toString(format),
                                r.card,
                                r.file,
                                TriggerText(r.trigger),
                                played,
                                EndText(r.end)};
    QByteArray line;
    for (int i = 0; i < fields.size(); ++i) {
        // Goes by the index, not by an empty line, so that an empty field still gets its comma.
        if (i)
            line += ',';
        line += CsvField(fields[i]);
    }
    return line + "\r\n";
}

// The local day names the file. The writer passes the start time, so a sound that runs past
// midnight is logged under the day it began.
QString DayFileName(const QDateTime& when)
{
    return when.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".csv");
}

// Returns the length of the part made of complete records, 0 when there is none. A line break
// inside quotes belongs to a field and ends nothing. A first line of 5 bytes with its line break,
// followed by half a record, gives 5.
std::size_t WholeRecordsEnd(const QByteArray& text)
{
    std::size_t end = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"')
            quoted = !quoted;   // a doubled quote toggles twice
        else if (c == '\n' && !quoted)
            end = std::size_t(i) + 1;
    }
    return end;
}

namespace {

// Closes the descriptor on every early return of AppendLine, which takes it back before the final
// close to see that call's result.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The whole file (it is one day's log: small).
bool readAll(int fd, off_t size, QByteArray* out)
{
    out->resize(qsizetype(size));
    off_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out->data() + done, std::size_t(size - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file got shorter since its size was taken; the caller then leaves
        // the tail as it is.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

// Appends one finished line, creating the file if need be, and returns false with an errno value
// in *error on failure. With checkTail it first cuts off a half record left at the end, say by a
// power cut. That reads the whole file, so the writer asks for it only on the first use of a path.
bool AppendLine(const QString& path, const QByteArray& line, bool checkTail, int* error)
{
    int dummy = 0;
    if (!error)
        error = &dummy;
    Fd f;
    f.fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (f.fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        *error = errno;
        return false;
    }
    off_t size = st.st_size;
    if (checkTail && size > 0 && S_ISREG(st.st_mode)) {
        QByteArray text;
        if (readAll(f.fd, size, &text)) {
            const std::size_t whole = WholeRecordsEnd(text);
            // If the read or the cut fails, size stays as it was and the line is appended all the
            // same.
            if (whole != std::size_t(size) && ::ftruncate(f.fd, off_t(whole)) == 0)
                size = off_t(whole);
        }
    }
    // Header and first record go out in a single write. A file that the cut above left empty gets
    // its header again too.
    const QByteArray out = size == 0 ? HeaderLine() + line : line;
    ssize_t n;
    do
        n = ::write(f.fd, out.constData(), std::size_t(out.size()));
    while (n < 0 && errno == EINTR);
    // A short write without an errno is reported as a full disk. The file is then cut back to its
    // size before the write, so the next record does not join onto a fragment.
    if (n != ssize_t(out.size())) {
        *error = n < 0 ? errno : ENOSPC;
        if (n > 0 && S_ISREG(st.st_mode))
            (void)::ftruncate(f.fd, size);   // no half line stays
        return false;
    }
    // Taken out of f first, so the destructor does not close the same number a second time.
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        *error = errno;   // a share may tell of a full disk only here
        return false;
    }
    return true;
}

// Sorts the errno value into read-only, full or other; the last carries the system's own wording.
QString ProblemText(const QString& folder, int error)
{
    QString reason;
    switch (error) {
    case EROFS:
    case EACCES:
    case EPERM: reason = Res::AirLogReadOnly; break;
    case ENOSPC:
    case EDQUOT: reason = Res::AirLogFull; break;
    default: reason = Res::AirLogOther.arg(QString::fromLocal8Bit(std::strerror(error))); break;
    }
    return Res::AlertAirLog.arg(folder, reason);
}

} // namespace airlog

// ---- AirLogWriter ----

struct AirLogWriter::State {
    // Guards the fields below. The folder is set before the thread starts and not changed
    // afterwards, so run may read it unlocked at its start.
    std::mutex mutex;
    std::condition_variable cv;   // a record queued, the end asked for, or the thread idle or over
    std::deque<airlog::Record> queue;
    bool writing = false;   // a record is being written
    bool stop = false;
    bool over = false;      // the thread ended
    AirLogWriter* owner = nullptr;   // told of failures while set
    QString folder;
    // dropped counts both records pushed out of a full queue and those whose write failed.
    std::uint64_t written = 0, dropped = 0;
};

namespace {
constexpr std::size_t kMaxQueued = 10000;   // a hung disk holds this many records, then the oldest go
}

AirLogWriter::AirLogWriter(const QString& folder, QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>()), m_folder(folder)
{
    // Owner and folder must be in place before the thread starts. It gets its own share of the
    // state and is detached, so it can go on after the writer is destroyed.
    m_state->owner = this;
    m_state->folder = folder;
    std::thread(&AirLogWriter::run, m_state).detach();
}

AirLogWriter::~AirLogWriter()
{
    std::unique_lock lock(m_state->mutex);
    // Cleared under the mutex: from here on the thread posts nothing more to this object.
    m_state->owner = nullptr;
    m_state->stop = true;
    m_state->cv.notify_all();
    // what was queued goes on being written by the thread, which ends by
    // itself; a disk that hangs keeps it, never the program
    m_state->cv.wait_for(lock, std::chrono::seconds(2), [&] { return m_state->over; });
}

// Waits for the mutex only, never for the disk, since run releases it while writing. When the
// queue is full the oldest record makes room and counts as dropped.
void AirLogWriter::Queue(airlog::Record r)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->queue.size() >= kMaxQueued) {
        m_state->queue.pop_front();
        ++m_state->dropped;
    }
    m_state->queue.push_back(std::move(r));
    m_state->cv.notify_all();
}

// Returns false if the time runs out first. An empty queue is not enough: the last record leaves
// it before it is written, hence the test of writing.
bool AirLogWriter::WaitIdle(int ms) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return m_state->queue.empty() && !m_state->writing; });
}

std::uint64_t AirLogWriter::Written() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->written;
}

std::uint64_t AirLogWriter::Dropped() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->dropped;
}

// The thread's loop: takes one record at a time, writes it with the mutex released, then updates
// the counts and reports under the mutex. A record that fails is not tried again.
void AirLogWriter::run(std::shared_ptr<State> s)
{
    bool failing = false;
    std::set<QString> checked;   // files whose tail was looked at in this run
    // the folder is there from the start, for the operator to open (a
    // failure is said with the first record that cannot be written)
    (void)::mkdir(QFile::encodeName(s->folder).constData(), 0755);
    std::unique_lock lock(s->mutex);
    for (;;) {
        // A stop request alone does not end the loop; it is left only once the queue is empty too.
        s->cv.wait(lock, [&] { return s->stop || !s->queue.empty(); });
        if (s->queue.empty())
            break;   // stop, and everything written
        const airlog::Record r = std::move(s->queue.front());
        s->queue.pop_front();
        s->writing = true;
        const QString folder = s->folder;
        lock.unlock();

        const QByteArray folderName = QFile::encodeName(folder);
        int error = 0;
        // Tried for each record, so a folder deleted while the program runs comes back. One that
        // already exists is the normal case.
        bool ok = ::mkdir(folderName.constData(), 0755) == 0 || errno == EEXIST;
        if (!ok)
            error = errno;
        if (ok) {
            const QString path = folder + QLatin1Char('/') + airlog::DayFileName(r.start);
            const bool first = checked.insert(path).second;
            ok = airlog::AppendLine(path, airlog::RecordLine(r), first, &error);
            // Forgotten after a failure, so the next record for this file checks its tail again.
            if (!ok && first)
                checked.erase(path);
        }

        lock.lock();
        s->writing = false;
        if (ok)
            ++s->written;
        else
            ++s->dropped;
        // True only when the outcome changes. Results good, bad, bad, good send Failed at the
        // second and Recovered at the fourth; a first success says nothing.
        if (ok == failing) {
            failing = !ok;
            // said on the window's thread; a message to a writer gone since
            // is dropped with it
            if (AirLogWriter* owner = s->owner) {
                const QString text = ok ? QString() : airlog::ProblemText(folder, error);
                QMetaObject::invokeMethod(
                    owner,
                    [owner, ok, text] {
                        if (ok)
                            emit owner->Recovered();
                        else
                            emit owner->Failed(text);
                    },
                    Qt::QueuedConnection);
            }
        }
        s->cv.notify_all();
    }
    s->over = true;
    s->cv.notify_all();
}

// ---- AirLog ----

AirLog::AirLog(AirLogWriter* writer, NameOf nameOf) : m_writer(writer), m_nameOf(std::move(nameOf)) {}

// Adds what the current core has played to what earlier cores of the same play did. With earlierMs
// 2000 and 441000 played at a rate of 44100, the result is 12000. The product is widened to 64
// bits first, and a missing core or zero rate adds nothing.
std::int64_t AirLog::playedMs(const Live& l)
{
    std::int64_t ms = l.earlierMs;
    if (l.core && l.core->deviceRate > 0)
        ms += std::int64_t(l.core->played.load(std::memory_order_acquire)) * 1000 / l.core->deviceRate;
    return ms;
}

// Muting does not clear aired on live plays: one that was already on air is still logged.
void AirLog::SetMuted(bool muted)
{
    m_muted = muted;
    // a backup taking the air: what it plays from now on airs
    if (!muted)
        for (Live& l : m_live)
            l.aired = true;
}

// Moves the record out, so an entry must be finished once and then dropped, as the callers here
// do.
void AirLog::finish(Live& l, airlog::End end)
{
    // what a backup played in silence aired from its main, which logs it
    if (!l.aired)
        return;
    l.record.playedMs = playedMs(l);
    l.record.end = end;
    if (m_writer)
        m_writer->Queue(std::move(l.record));
}

void AirLog::finishAll(airlog::End end)
{
    for (Live& l : m_live)
        finish(l, end);
    m_live.clear();
}

void AirLog::Seen(const PlayEvent& e)
{
    using airlog::End;
    // Events are matched to live entries by play; no match means the play was not logged or is
    // already closed.
    const auto live = std::find_if(m_live.begin(), m_live.end(), [&](const Live& l) { return l.play == e.play; });
    switch (e.kind) {
    case PlayEvent::Started: {
        if (live != m_live.end()) {
            // the same play again: its head gave way to its file, opened
            // anew, which plays from its start
            live->earlierMs = playedMs(*live);
            live->core = e.core;
            return;
        }
        // whatever started cut what was on air, the editor's test too
        finishAll(End::Cut);
        const std::optional<airlog::Trigger> trigger = airlog::TriggerOf(e.source);
        if (!trigger)
            return;
        Live l;
        l.play = e.play;
        l.core = e.core;
        l.record.start = QDateTime::currentDateTime();
        // The name is looked up now, so a later change to the card does not alter the record;
        // without a card or a lookup function it stays empty.
        l.record.card = e.card && m_nameOf ? m_nameOf(e.card) : QString();
        l.record.file = e.file;
        l.record.trigger = *trigger;
        l.aired = !m_muted;
        m_live.push_back(std::move(l));
        return;
    }
    case PlayEvent::Ended:
        if (live != m_live.end()) {
            // a sound whose file never answered played its head alone; one
            // whose output died was cut short
            finish(*live, e.unreachable ? End::Failed : e.lost ? End::Cut : End::Finished);
            m_live.erase(live);
        }
        return;
    case PlayEvent::Stopped:
        // Stop, or a card whose file is no sound: that one cut in
        finishAll(e.notSound ? End::Cut : e.faded ? End::Faded : End::Stopped);
        return;
    case PlayEvent::Failed: {
        if (live != m_live.end()) {
            // it went on air, then its file went
            finish(*live, End::Failed);
            m_live.erase(live);
            return;
        }
        // The sound never got on air, so it gets a record at once without entering m_live, and the
        // plays on air go on untouched.
        const std::optional<airlog::Trigger> trigger = airlog::TriggerOf(e.source);
        if (!trigger)
            return;
        Live l;
        l.record.start = QDateTime::currentDateTime();
        l.record.card = e.card && m_nameOf ? m_nameOf(e.card) : QString();
        l.record.file = e.file;
        l.record.trigger = *trigger;
        l.aired = !m_muted;
        finish(l, End::Failed);
        return;
    }
    }
}

// Logs what is still live as stopped. A second call finds nothing and does no harm.
void AirLog::CloseAll()
{
    finishAll(airlog::End::Stopped);
}
