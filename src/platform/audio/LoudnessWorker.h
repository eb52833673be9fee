// Measures the loudness of the set's sound files away from the window, one
// file at a time, at low priority, and hands each result back to the window
// by a queued signal.
//
// Threads:
//  - the window's: asks (MeasureSet, Measure), reads what is known (Known),
//    gets Measured; the results live on this thread only;
//  - "sd-loudness" (nice 19): takes the files one by one, looks at each
//    file's identity (size, modification time) through the file gate (a
//    share that hangs answers "unreachable" after FileGate::kWait), answers
//    from the cache when the identity is known, and otherwise has the file
//    measured, then writes the cache when it has nothing left to do;
//  - one "sd-measure" thread (nice 19) per file measured: it decodes and
//    measures, checking between blocks whether it is still wanted. A measure
//    that reads nothing for kStall (a share that went dead under it) is left
//    to its thread, which ends when its read comes back, and the file counts
//    as unreachable until then: the other files go on.
// Cancelling (a new set, or the end of the program) never waits for a
// decode: the measure in progress is told to stop and let go.
#pragma once

#include "Loudness.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class LoudnessCache;

class LoudnessWorker : public QObject {
    Q_OBJECT
public:
    // How long a measure may read nothing before its file counts as
    // unreachable.
    static constexpr std::chrono::milliseconds kStall{4000};

    // cacheFile: where the cache lives (LoudnessCache::DefaultFile() for
    // the program; empty: no cache file).
    explicit LoudnessWorker(const QString& cacheFile, QObject* parent = nullptr);
    // Stops at once: the measure in progress is let go, the cache written.
    ~LoudnessWorker() override;

    enum class State { Unknown, Pending, Measured, NoSound, Unreachable };
    struct Result {
        State state = State::Unknown;
        LoudnessMeasure measure;   // when Measured
    };

    // A set was loaded: these files replace whatever waited, and a measure
    // in progress of a file not among them stops.
    void MeasureSet(const QStringList& files);
    // These files are measured (again when they changed), before the ones
    // waiting when urgent (the card editor shows one).
    void Measure(const QStringList& files, bool urgent = false);
    // What is known of that file now (window's thread).
    Result Known(const QString& file) const;
    // The key a file's result is known under: its absolute, clean path.
    static QString Key(const QString& file);
    // Files waiting or being measured (window's thread, as last told).
    bool Busy() const { return !m_pending.isEmpty(); }

signals:
    // Known(file) has a new answer (file as its Key).
    void Measured(const QString& file);

private:
    struct Job;
    void threadMain();
    void handle(const QString& key);
    void report(const QString& key, const Result& r);
    // window's thread: the results the thread reported since the last call
    Q_INVOKABLE void takeReported();
    bool waitMeasure(const std::shared_ptr<Job>& job);

    // window's thread
    QHash<QString, Result> m_results;
    QSet<QString> m_pending;

    // shared with the thread, under m_mutex
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<QString> m_queue;
    QSet<QString> m_queued;
    bool m_quit = false;
    std::shared_ptr<Job> m_current;   // the measure in progress
    QString m_currentKey;
    std::vector<std::pair<QString, Result>> m_reported;   // for the window (takeReported)

    // the thread's
    std::unique_ptr<LoudnessCache> m_cache;
    QHash<QString, std::shared_ptr<Job>> m_hung;   // measures let go (the file hung), maybe still out
    std::thread m_thread;
};
