#include "LoudnessWorker.h"

#include "FileGate.h"
#include "LoudnessCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The calling thread gives way to everything else (it only ever lowers its
// own priority, which needs no privilege).
void lowPriority(const char* name)
{
    pthread_setname_np(pthread_self(), name);
    (void)setpriority(PRIO_PROCESS, id_t(gettid()), 19);
}

struct Identity {
    bool regular = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
};

constexpr auto kPoll = std::chrono::milliseconds(100);

} // namespace

// One file's measure, shared by the worker and the thread that measures: the
// thread keeps it alive until it ends, even after the worker let it go.
struct LoudnessWorker::Job {
    QString file;
    Loudness::MeasureControl control;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::optional<LoudnessMeasure> result;
};

LoudnessWorker::LoudnessWorker(const QString& cacheFile, QObject* parent)
    : QObject(parent), m_cache(std::make_unique<LoudnessCache>(cacheFile))
{
    m_thread = std::thread([this] { threadMain(); });
}

LoudnessWorker::~LoudnessWorker()
{
    std::shared_ptr<Job> current;
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_queue.clear();
        current = m_current;
        m_cv.notify_all();
    }
    if (current) {
        current->control.cancel.store(true, std::memory_order_relaxed);
        std::lock_guard lock(current->m);
        current->cv.notify_all();
    }
    m_thread.join();
}

QString LoudnessWorker::Key(const QString& file)
{
    return file.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(file).absoluteFilePath());
}

LoudnessWorker::Result LoudnessWorker::Known(const QString& file) const
{
    const QString key = Key(file);
    Result r = m_results.value(key);
    if (r.state == State::Unknown && m_pending.contains(key))
        r.state = State::Pending;
    return r;
}

void LoudnessWorker::MeasureSet(const QStringList& files)
{
    // measured in the order given (the wall's), each file once
    QSet<QString> keys;
    QStringList order;
    for (const QString& f : files) {
        const QString k = f.isEmpty() ? QString() : Key(f);
        if (!k.isEmpty() && !keys.contains(k)) {
            keys.insert(k);
            order << k;
        }
    }
    m_pending = keys;
    std::shared_ptr<Job> stop;
    {
        std::lock_guard lock(m_mutex);
        m_queue.clear();
        m_queued.clear();
        for (const QString& k : std::as_const(order)) {
            m_queue.push_back(k);
            m_queued.insert(k);
        }
        if (m_current && !keys.contains(m_currentKey))
            stop = m_current;
        m_cv.notify_all();
    }
    if (stop) {
        stop->control.cancel.store(true, std::memory_order_relaxed);
        std::lock_guard lock(stop->m);
        stop->cv.notify_all();
    }
}

void LoudnessWorker::Measure(const QStringList& files, bool urgent)
{
    std::lock_guard lock(m_mutex);
    for (const QString& f : files) {
        if (f.isEmpty())
            continue;
        const QString k = Key(f);
        m_pending.insert(k);
        if (m_queued.contains(k)) {
            if (!urgent)
                continue;
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), k));
        }
        m_queued.insert(k);
        if (urgent)
            m_queue.push_front(k);
        else
            m_queue.push_back(k);
    }
    m_cv.notify_all();
}

void LoudnessWorker::report(const QString& key, const Result& r)
{
    // The results go over under the mutex; the call that makes the window
    // take them carries nothing (a lambda would carry the values through
    // Qt's event queue, a hand-over no race detector sees).
    {
        std::lock_guard lock(m_mutex);
        m_reported.emplace_back(key, r);
    }
    QMetaObject::invokeMethod(this, "takeReported", Qt::QueuedConnection);
}

void LoudnessWorker::takeReported()
{
    std::vector<std::pair<QString, Result>> got;
    {
        std::lock_guard lock(m_mutex);
        got.swap(m_reported);
    }
    for (const auto& [key, r] : got) {
        m_results.insert(key, r);
        m_pending.remove(key);
        emit Measured(key);
    }
}

void LoudnessWorker::threadMain()
{
    lowPriority("sd-loudness");
    m_cache->Load();
    for (;;) {
        QString key;
        {
            std::unique_lock lock(m_mutex);
            if (m_queue.empty() && !m_quit && m_cache->Dirty()) {
                // nothing left to do: the cache is written now, not at the end
                lock.unlock();
                m_cache->Save();
                lock.lock();
            }
            m_cv.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_quit)
                break;
            key = m_queue.front();
            m_queue.pop_front();
            m_queued.remove(key);
        }
        handle(key);
    }
    m_cache->Save();
}

void LoudnessWorker::handle(const QString& key)
{
    // a measure let go on this file has not come back: the file still hangs
    if (const auto h = m_hung.constFind(key); h != m_hung.constEnd()) {
        std::lock_guard lock((*h)->m);
        if (!(*h)->done) {
            report(key, {State::Unreachable, {}});
            return;
        }
        m_hung.erase(h);
    }
    const QByteArray path = QFile::encodeName(key);
    auto look = [path] {
        Identity id;
        struct stat st {};
        if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            id.regular = true;
            id.size = qint64(st.st_size);
            id.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + qint64(st.st_mtim.tv_nsec);
        }
        return id;
    };
    const std::optional<Identity> id = FileGate::instance().call<Identity>(path, look);
    if (!id) {
        report(key, {State::Unreachable, {}});
        return;
    }
    if (!id->regular) {
        report(key, {State::NoSound, {}});   // missing, or no regular file
        return;
    }
    if (const auto hit = m_cache->Find(key, id->size, id->mtimeNs)) {
        report(key, {hit->sound ? State::Measured : State::NoSound, hit->measure});
        return;
    }

    auto job = std::make_shared<Job>();
    job->file = key;
    {
        std::lock_guard lock(m_mutex);
        if (m_quit)
            return;
        m_current = job;
        m_currentKey = key;
    }
    std::thread([job] {
        lowPriority("sd-measure");
        bool cancelled = false;
        std::optional<LoudnessMeasure> r = Loudness::Measure(job->file, &job->control, nullptr, &cancelled);
        std::lock_guard lock(job->m);
        job->result = r;
        job->cancelled = cancelled;
        job->done = true;
        job->cv.notify_all();
    }).detach();
    const bool finished = waitMeasure(job);
    {
        std::lock_guard lock(m_mutex);
        m_current.reset();
        m_currentKey.clear();
    }
    if (!finished) {
        if (!job->control.cancel.load(std::memory_order_relaxed)) {
            // read nothing for too long: the share hangs under it
            job->control.cancel.store(true, std::memory_order_relaxed);
            m_hung.insert(key, job);
            report(key, {State::Unreachable, {}});
        }
        return;
    }
    if (job->cancelled)
        return;
    LoudnessCache::Entry e;
    e.size = id->size;
    e.mtimeNs = id->mtimeNs;
    e.sound = job->result.has_value();
    if (job->result)
        e.measure = *job->result;
    // kept only when the file did not change while it was read
    const std::optional<Identity> after = FileGate::instance().call<Identity>(path, look);
    if (after && after->regular && after->size == id->size && after->mtimeNs == id->mtimeNs)
        m_cache->Put(key, e);
    report(key, {e.sound ? State::Measured : State::NoSound, e.measure});
}

// True once the measure is over; false when it was cancelled (a new set, the
// end) or read nothing for kStall.
bool LoudnessWorker::waitMeasure(const std::shared_ptr<Job>& job)
{
    std::uint64_t seen = 0;
    auto lastMove = std::chrono::steady_clock::now();
    std::unique_lock lock(job->m);
    for (;;) {
        if (job->cv.wait_for(lock, kPoll, [&] { return job->done || job->control.cancel.load(std::memory_order_relaxed); }) && job->done)
            return true;
        if (job->control.cancel.load(std::memory_order_relaxed))
            return false;
        const std::uint64_t now = job->control.progress.load(std::memory_order_relaxed);
        const auto t = std::chrono::steady_clock::now();
        if (now != seen) {
            seen = now;
            lastMove = t;
        } else if (t - lastMove > kStall) {
            return false;
        }
    }
}
