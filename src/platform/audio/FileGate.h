// Calls on sound files that may never come back (a dead network share holds
// open, stat and read for ever). Each call runs on a worker thread of the
// gate's ("sd-files") and its caller waits a bounded time: a call that
// overran leaves its file "unreachable" while it is still out, and no other
// call is made on that file until it has come back (at most one hung call
// per file, however often the file is asked for). Other files go on
// meanwhile: a call is handed to an idle worker, or to a new one when every
// worker is busy, so a hung call keeps its worker to itself and never holds
// up another. A few idle workers are kept (the heads' files are looked at
// every few seconds: a thread started per call cost more than the looks);
// the others end after a while idle.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

class FileGate {
public:
    static FileGate& instance();

    // How long a caller waits for a call on a file before it counts the file
    // as unreachable.
    static constexpr std::chrono::milliseconds kWait{1500};
    // Idle workers kept for the next calls; a worker idle beyond these ends
    // after kIdleLinger without a call.
    static constexpr int kIdleKept = 4;
    static constexpr std::chrono::seconds kIdleLinger{10};

    // Runs fn on a worker of its own and waits for it at most `wait`. The
    // result, or nothing when the file has a call still out from before or
    // this one overran (its result is then dropped when it comes back: R's
    // destructor frees what it holds).
    template <class R>
    std::optional<R> call(const QByteArray& path, std::function<R()> fn, std::chrono::milliseconds wait = kWait)
    {
        struct State {
            std::mutex m;
            std::condition_variable cv;
            std::optional<R> result;
            bool done = false;
            bool overran = false;
        };
        const std::string key = path.toStdString();
        if (busy(key))
            return std::nullopt;
        auto st = std::make_shared<State>();
        run([this, st, key, fn = std::move(fn)] {
            R r = fn();
            std::lock_guard lock(st->m);
            st->done = true;
            if (st->overran)
                release(key);   // r goes with this job
            else
                st->result.emplace(std::move(r));
            st->cv.notify_all();
        });
        std::unique_lock lock(st->m);
        if (st->cv.wait_for(lock, wait, [&] { return st->done; }))
            return std::move(st->result);
        st->overran = true;
        hold(key);
        return std::nullopt;
    }

    // A call on that file is still out after it overran.
    bool Unreachable(const QString& file) const;
    bool busy(const std::string& key) const;
    // Files with a call still out.
    int Holding() const;

    // A regular file that exists, looked at through the gate: false for a
    // missing file, a FIFO or a device, and for a file that cannot be
    // reached in time (then *unreachable is set).
    bool IsRegularFile(const QString& file, bool* unreachable = nullptr);

private:
    struct Worker;
    void hold(const std::string& key);
    void release(const std::string& key);
    // Hands job to an idle worker, or to a new one when none is idle.
    void run(std::function<void()> job);
    void workerMain(Worker* self);
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_busy;
    std::mutex m_poolMutex;   // the workers' idle list and their jobs
    std::vector<Worker*> m_idle;   // the last one idled is handed the next job
};
