#include "FileGate.h"

#include <QFile>

#include <algorithm>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

// A worker of the gate: the job it was handed, woken through its own
// condition (a job goes to one given worker, never to whichever wakes first).
struct FileGate::Worker {
    std::condition_variable cv;
    std::function<void()> job;
};

FileGate& FileGate::instance()
{
    static FileGate* gate = new FileGate;   // workers (and calls still out) outlive any owner
    return *gate;
}

bool FileGate::busy(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    return m_busy.count(key) != 0;
}

bool FileGate::Unreachable(const QString& file) const
{
    return busy(QFile::encodeName(file).toStdString());
}

int FileGate::Holding() const
{
    std::lock_guard lock(m_mutex);
    return int(m_busy.size());
}

void FileGate::hold(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_busy.insert(key);
}

void FileGate::release(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_busy.erase(key);
}

void FileGate::run(std::function<void()> job)
{
    {
        std::lock_guard lock(m_poolMutex);
        if (!m_idle.empty()) {
            Worker* w = m_idle.back();
            m_idle.pop_back();
            w->job = std::move(job);
            w->cv.notify_one();
            return;
        }
    }
    // every worker is busy (or none is left): one more
    auto w = std::make_unique<Worker>();
    w->job = std::move(job);
    std::thread([this, w = w.get()] { workerMain(w); }).detach();
    w.release();   // the worker deletes itself when it ends
}

void FileGate::workerMain(Worker* self)
{
    pthread_setname_np(pthread_self(), "sd-files");
    std::unique_lock lock(m_poolMutex);
    for (;;) {
        {
            // run and dropped outside the lock: the call's captures and a
            // result nobody waits for any more go with the job
            std::function<void()> job = std::move(self->job);
            self->job = nullptr;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        m_idle.push_back(self);
        while (!self->job) {
            if (int(m_idle.size()) <= kIdleKept) {
                // one of the kept: waits for the next job, however long
                self->cv.wait(lock, [&] { return bool(self->job); });
                break;
            }
            if (self->cv.wait_for(lock, kIdleLinger, [&] { return bool(self->job); }))
                break;
            if (int(m_idle.size()) > kIdleKept) {
                m_idle.erase(std::find(m_idle.begin(), m_idle.end(), self));
                lock.unlock();
                delete self;
                return;
            }
        }
    }
}

bool FileGate::IsRegularFile(const QString& file, bool* unreachable)
{
    if (unreachable)
        *unreachable = false;
    const QByteArray path = QFile::encodeName(file);
    const std::optional<bool> regular = call<bool>(path, [path] {
        struct stat st {};
        return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
    });
    if (!regular && unreachable)
        *unreachable = true;
    return regular.value_or(false);
}
