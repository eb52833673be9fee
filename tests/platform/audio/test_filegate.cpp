// The gate for calls on sound files (FileGate): its workers are reused, a
// call that hangs keeps its worker and holds up no call on another file, a
// file whose call overran gets no other call until that one came back, and
// what an overran call returns is dropped when it comes back. The calls here
// block on the test's own latch instead of a share that hangs: the gate
// does not know what it runs.
#include "platform/audio/FileGate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Calls wait on it until it opens.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// The gate's workers alive now, by their name.
int gateThreads()
{
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sd-files")
            ++n;
    }
    return n;
}

// Starts n calls that block on latch, each on a file of its own (prefix
// and a number), each waited for 50 ms: how many overran.
int hangCalls(const QString& prefix, int n, const std::shared_ptr<Latch>& latch)
{
    int overran = 0;
    for (int i = 0; i < n; ++i) {
        const std::optional<int> r = FileGate::instance().call<int>(
            (prefix + QString::number(i)).toUtf8(), [latch, i] { latch->wait(); return i; },
            std::chrono::milliseconds(50));
        overran += !r;
    }
    return overran;
}

} // namespace

class TestFileGate : public QObject {
    Q_OBJECT
private slots:
    // Calls one after the other (as the heads' thread makes them) run on a
    // few named workers, not on a thread each.
    void sequentialCallsReuseWorkers()
    {
        FileGate& gate = FileGate::instance();
        std::set<long> tids;
        std::set<QByteArray> names;
        constexpr int kCalls = 500;
        for (int i = 0; i < kCalls; ++i) {
            const std::optional<std::pair<long, QByteArray>> r = gate.call<std::pair<long, QByteArray>>(
                QByteArray("/local/") + QByteArray::number(i % 50),
                [] {
                    char name[16] = {};
                    pthread_getname_np(pthread_self(), name, sizeof name);
                    return std::make_pair(long(::syscall(SYS_gettid)), QByteArray(name));
                },
                std::chrono::seconds(30));
            QVERIFY(r.has_value());
            tids.insert(r->first);
            names.insert(r->second);
        }
        qInfo("%d calls in a row ran on %d threads", kCalls, int(tids.size()));
        // a few: a call may come while the worker of the one before has
        // handed its result but not yet made itself idle
        QVERIFY2(tids.size() <= 8, qPrintable(QStringLiteral("%1 threads").arg(tids.size())));
        QCOMPARE(int(names.size()), 1);
        QCOMPARE(*names.begin(), QByteArrayLiteral("sd-files"));
    }

    // Several files hang at once, fewer and more than the idle workers kept:
    // another file answers meanwhile, a hung file gets no second call, and
    // once the calls come back their files answer again and what they
    // returned is gone.
    void hungCallsHoldNoOtherFile_data()
    {
        QTest::addColumn<int>("hung");
        QTest::newRow("one file") << 1;
        QTest::newRow("as many as the workers kept") << FileGate::kIdleKept;
        QTest::newRow("more than the workers kept") << FileGate::kIdleKept + 3;
    }
    void hungCallsHoldNoOtherFile()
    {
        QFETCH(int, hung);
        FileGate& gate = FileGate::instance();
        QTRY_COMPARE_WITH_TIMEOUT(gate.Holding(), 0, 30000);
        const QString prefix = QStringLiteral("/share/hung-%1-").arg(hung);
        auto latch = std::make_shared<Latch>();
        auto open = qScopeGuard([latch] { latch->release(); });
        QCOMPARE(hangCalls(prefix, hung, latch), hung);
        QCOMPARE(gate.Holding(), hung);
        for (int i = 0; i < hung; ++i)
            QVERIFY(gate.Unreachable(prefix + QString::number(i)));

        // a second call on a hung file: nothing, and it is not made
        bool ran = false;
        QElapsedTimer t;
        t.start();
        const std::optional<int> again =
            gate.call<int>((prefix + QStringLiteral("0")).toUtf8(), [&ran] { ran = true; return 1; });
        const qint64 againMs = t.elapsed();
        QVERIFY(!again);
        QVERIFY(!ran);

        // another file answers, whatever its worker (a generous wait: a
        // worker that hung calls held would make it run out)
        t.restart();
        const std::optional<int> other =
            gate.call<int>(QByteArrayLiteral("/local/other.wav"), [] { return 42; }, std::chrono::seconds(30));
        const qint64 otherMs = t.elapsed();
        QVERIFY2(other.has_value(), "a file answers while others hang");
        QCOMPARE(*other, 42);
        QCOMPARE(gate.Holding(), hung);
        qInfo("%d files hung: a second call on one came back in %lld ms, another file's call in %lld ms", hung,
              static_cast<long long>(againMs), static_cast<long long>(otherMs));

        // they come back: their files answer again
        latch->release();
        QTRY_COMPARE_WITH_TIMEOUT(gate.Holding(), 0, 30000);
        for (int i = 0; i < hung; ++i) {
            const std::optional<int> back =
                gate.call<int>((prefix + QString::number(i)).toUtf8(), [i] { return 100 + i; }, std::chrono::seconds(30));
            QVERIFY(back.has_value());
            QCOMPARE(*back, 100 + i);
        }
    }

    // What an overran call returned, and what the call took along, go once
    // it came back; what a call that answered took along goes too (a worker
    // keeps nothing of the calls it ran).
    void nothingKeptOfACall()
    {
        FileGate& gate = FileGate::instance();
        auto latch = std::make_shared<Latch>();
        auto open = qScopeGuard([latch] { latch->release(); });
        auto captured = std::make_shared<int>(1);
        std::weak_ptr<int> capturedSeen = captured;
        auto returned = std::make_shared<std::weak_ptr<int>>();
        const std::optional<std::shared_ptr<int>> r = gate.call<std::shared_ptr<int>>(
            QByteArrayLiteral("/share/late.wav"),
            [latch, captured, returned] {
                latch->wait();
                auto p = std::make_shared<int>(*captured);
                std::lock_guard lock(latch->m);
                *returned = p;
                return p;
            },
            std::chrono::milliseconds(50));
        QVERIFY(!r);
        captured.reset();
        QVERIFY(!capturedSeen.expired());   // the call still out has it
        latch->release();
        QTRY_COMPARE_WITH_TIMEOUT(gate.Holding(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(capturedSeen.expired(), 30000);
        {
            std::lock_guard lock(latch->m);
            QVERIFY2(returned->expired(), "the overran call's result was dropped");
        }

        auto token = std::make_shared<int>(2);
        std::weak_ptr<int> tokenSeen = token;
        const std::optional<int> answered =
            gate.call<int>(QByteArrayLiteral("/local/a.wav"), [token] { return *token; }, std::chrono::seconds(30));
        token.reset();
        QVERIFY(answered.has_value());
        QCOMPARE(*answered, 2);
        QTRY_VERIFY_WITH_TIMEOUT(tokenSeen.expired(), 30000);
    }

    // After a burst of hung calls the workers it took end once idle, but for
    // the ones kept.
    void idleWorkersBeyondKeptEnd()
    {
        FileGate& gate = FileGate::instance();
        const int burst = FileGate::kIdleKept + 4;
        auto latch = std::make_shared<Latch>();
        auto open = qScopeGuard([latch] { latch->release(); });
        QCOMPARE(hangCalls(QStringLiteral("/share/burst-"), burst, latch), burst);
        QVERIFY2(gateThreads() >= burst, qPrintable(QStringLiteral("%1 workers").arg(gateThreads())));
        latch->release();
        QTRY_COMPARE_WITH_TIMEOUT(gate.Holding(), 0, 30000);
        QElapsedTimer t;
        t.start();
        QTRY_COMPARE_WITH_TIMEOUT(gateThreads(), FileGate::kIdleKept, 120000);
        qInfo("the workers beyond the kept ended %lld ms after the calls came back", static_cast<long long>(t.elapsed()));
        // and the kept ones take calls again
        QCOMPARE(gate.call<int>(QByteArrayLiteral("/local/b.wav"), [] { return 7; }, std::chrono::seconds(30)).value_or(0), 7);
        QCOMPARE(gateThreads(), FileGate::kIdleKept);
    }
};

QTEST_GUILESS_MAIN(TestFileGate)
#include "test_filegate.moc"
