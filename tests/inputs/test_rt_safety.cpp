// Nothing on the JACK process thread of the program's client allocates or
// takes a mutex, MIDI notes and sound starts included. This test program
// replaces the allocation functions (operator new/delete, malloc and its
// kin) and interposes pthread_mutex_lock/trylock; each counts the calls made
// on a thread marked realtime. A hook hung on the program's JACK client marks
// its process thread in its first cycle; the window then plays a flood of
// notes through the private JACK server (cards with heads started in the
// callback, Stop from the window between them) and the counts must stay 0.
// The cards carry trims, a card that cuts in fades the old sound (the
// cut-in fade is on), fade-outs are asked for during the flood, and a few
// run to their end in the callback afterwards, counted the same way.
// Pre-listens play on the cue ports meanwhile: started, cut by the next
// one, stopped and run to their end in the callback.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackMidiSource.h"

#include "app/frmMain.h"
#include "cards/uCardSet.h"
#include "inputs/uComm.h"
#include "platform/audio/SoundStarter.h"
#include "platform/jack/JackClient.h"
#include "player/uPlayer.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPOTDECK_RT_COUNTING 0   // the sanitizers own the allocation functions
#else
#define SPOTDECK_RT_COUNTING 1
#endif

namespace rt {

thread_local bool t_marked = false;   // this thread is the client's process thread
thread_local int t_inside = 0;        // in the counter itself
std::atomic<std::uint64_t> g_allocs{0}, g_frees{0}, g_locks{0};
std::atomic<bool> g_traced{false};
void* g_trace[48];
std::atomic<int> g_traceDepth{0};
const char* g_traceWhat = "";

inline void hit(std::atomic<std::uint64_t>& counter, const char* what)
{
    if (!t_marked || t_inside)
        return;
    ++t_inside;
    counter.fetch_add(1, std::memory_order_relaxed);
    // where the first one came from, printed when the test fails
    if (!g_traced.exchange(true)) {
        g_traceWhat = what;
        g_traceDepth.store(backtrace(g_trace, 48));
    }
    --t_inside;
}

void printFirstTrace()
{
    if (!g_traced.load())
        return;
    std::fprintf(stderr, "first %s on the process thread:\n", g_traceWhat);
    backtrace_symbols_fd(g_trace, g_traceDepth.load(), STDERR_FILENO);
}

}  // namespace rt

#if SPOTDECK_RT_COUNTING

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    rt::hit(rt::g_allocs, "malloc");
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    rt::hit(rt::g_allocs, "calloc");
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    rt::hit(rt::g_allocs, "realloc");
    return __libc_realloc(p, n);
}
void free(void* p)
{
    if (p)
        rt::hit(rt::g_frees, "free");
    __libc_free(p);
}
void* memalign(size_t align, size_t n)
{
    rt::hit(rt::g_allocs, "memalign");
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n)
{
    rt::hit(rt::g_allocs, "aligned_alloc");
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n)
{
    rt::hit(rt::g_allocs, "posix_memalign");
    void* p = __libc_memalign(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

using LockFn = int (*)(pthread_mutex_t*);
namespace {
LockFn realLock = nullptr;
LockFn realTrylock = nullptr;
LockFn resolve(LockFn& fn, const char* name)
{
    if (!fn)
        fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, name));
    return fn;
}
__attribute__((constructor)) void resolveLocks()
{
    resolve(realLock, "pthread_mutex_lock");
    resolve(realTrylock, "pthread_mutex_trylock");
}
}  // namespace

int pthread_mutex_lock(pthread_mutex_t* m)
{
    rt::hit(rt::g_locks, "pthread_mutex_lock");
    LockFn fn = resolve(realLock, "pthread_mutex_lock");
    return fn ? fn(m) : 0;   // null only while the process starts, on one thread
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    rt::hit(rt::g_locks, "pthread_mutex_trylock");
    LockFn fn = resolve(realTrylock, "pthread_mutex_trylock");
    return fn ? fn(m) : 0;
}
}  // extern "C"

namespace {
void* counted(std::size_t n)
{
    rt::hit(rt::g_allocs, "operator new");
    if (void* p = __libc_malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* countedAligned(std::size_t n, std::align_val_t a)
{
    rt::hit(rt::g_allocs, "operator new (aligned)");
    if (void* p = __libc_memalign(std::size_t(a), n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void uncounted(void* p) noexcept
{
    if (p)
        rt::hit(rt::g_frees, "operator delete");
    __libc_free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try { return counted(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try { return counted(n); } catch (...) { return nullptr; }
}
void* operator new(std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return countedAligned(n, a); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return countedAligned(n, a); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }

#endif  // SPOTDECK_RT_COUNTING

namespace {

constexpr int kRate = 48000;

// Marks the thread that runs the program's JACK client's process callback.
struct Marker final : spotdeck::jack::JackHook {
    std::atomic<std::uint64_t> cycles{0};
    void Process(jack_nframes_t) noexcept override
    {
        rt::t_marked = true;
        cycles.fetch_add(1, std::memory_order_relaxed);
    }
};

}  // namespace

class TestRtSafety : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<JackMidiSource> m_keys;
    std::unique_ptr<TfmMain> m_w;

private slots:
    void initTestCase()
    {
#if !SPOTDECK_RT_COUNTING
        QSKIP("the sanitizers replace the allocation functions: nothing to count with");
#endif
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        QVERIFY(m_dir.isValid());
        // backtrace() loads its unwinder on first use: not in the callback
        void* warm[4];
        (void)backtrace(warm, 4);
        m_keys = std::make_unique<JackMidiSource>(QStringLiteral("rtkeys"), QStringList{QStringLiteral("a")}, 16);
        ComMidiIn_Create();
        m_w = StartMainWindow(m_dir.path());
        QVERIFY(QTest::qWaitForWindowExposed(m_w.get()));
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        ComMidiIn_SetDevName(m_keys->FullPortName(0));
        QVERIFY(m_keys->WaitConnected(0, 10000));
    }

    void cleanupTestCase()
    {
        if (m_w) {
            m_w->Player()->Audio_FileStop(true);
            Cards.Modified = false;
            CloseMainWindow(m_w);
        }
        ComMidiIn_Destroy();
        m_keys.reset();
    }

    void noteFloodOnTheProcessThread()
    {
        // eight cards on notes 60-67 of channel 1, their heads decoded
        QByteArray set = "[CardsCount]\r\nCount=8\r\n";
        for (int k = 0; k < 8; ++k) {
            const QString f = m_dir.filePath(QStringLiteral("s%1.wav").arg(k));
            QVERIFY(audiotest::writeSound(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 2,
                                          [k](long, int) { return float(k + 1) / 20; }));
            set += QStringLiteral("[Card_%1]\r\nName=S%2\r\nAudioFileName=%3\r\nTrigEventMidiIn=1\r\n"
                                  "TrigEventMidiInChannel=1\r\nTrigEventMidiInNote=%4\r\nAudioGain=%5\r\n")
                       .arg(k + 1, 3, 10, QLatin1Char('0'))
                       .arg(k)
                       .arg(f)
                       .arg(60 + k)
                       .arg(-15 * k)
                       .toUtf8();
        }
        const QString file = m_dir.filePath(QStringLiteral("set.dat"));
        WriteFileBytes(file, set);
        m_w->CardSet()->Cards_LoadFromFile(file);
        QVERIFY(SoundStarter::instance().WaitHeads(std::chrono::seconds(30)));
        // the pre-listen's sound: a quarter of a second, so that some end
        // by themselves within the flood
        const QString cueFile = m_dir.filePath(QStringLiteral("cue.wav"));
        QVERIFY(audiotest::writeSound(cueFile, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 4,
                                      [](long, int) { return 0.3f; }));
        QVERIFY(m_w->Player()->Audio_CueAvailable());
        QSignalSpy cues(m_w->Player(), &TPlayer::CuePlayingChanged);
        const auto startedBefore = SoundStarter::instance().figures().started;
        const auto fadesBefore = SoundStarter::instance().figures().fadesOver;
        SoundStarter::instance().SetCutInFade(20);
        auto cutInOff = qScopeGuard([] { SoundStarter::instance().SetCutInFade(0); });

        Marker marker;
        spotdeck::jack::SharedClient* client = spotdeck::jack::SharedClient::Hold();
        QVERIFY(client);
        QVERIFY(client->Attach(&marker, false));
        auto detach = qScopeGuard([&] {
            client->Detach(&marker);
            client->Release();
        });
        QTRY_VERIFY_WITH_TIMEOUT(marker.cycles.load() >= 10, 20000);
        const std::uint64_t cyclesBefore = marker.cycles.load();

        // the flood: note-ons and note-offs, a Stop from the window now and
        // then, the window handling the notes as they come
        constexpr int kNotes = 2000;
        const std::uint64_t written = m_keys->Written();
        int sent = 0;
        int xrunsBeforeLast = 0;   // when the flood's last message was queued
        for (int i = 0; i < kNotes; ++i) {
            const auto note = uint8_t(60 + i % 8);
            const auto velocity = uint8_t(1 + i % 126);
            if (m_keys->Send({0x90, note, velocity}))
                ++sent;
            xrunsBeforeLast = m_keys->Xruns();
            if (m_keys->Send({0x80, note, 0}))
                ++sent;
            if (i % 50 == 49) {
                QCoreApplication::processEvents();
                m_w->Player()->Audio_FileStop(true);
            }
            if (i % 50 == 24)
                (void)SoundStarter::instance().FadeOut(30);
            if (i % 100 == 10)
                QVERIFY(m_w->Player()->Audio_CuePlay(cueFile));
            if (i % 400 == 60)
                m_w->Player()->Audio_CueStop();
            if (i % 200 == 199)
                QVERIFY(m_keys->WaitWritten(written + std::uint64_t(sent), 20000));
        }
        QVERIFY(m_keys->WaitWritten(written + std::uint64_t(sent), 30000));
        // the last message reaches the window: every part of the way ran. A
        // message written in a cycle the program missed (an xrun, on a
        // loaded machine) never reaches it: the last one is sent again then
        // (a note-off again changes nothing), and only then; the window has
        // the whole thirty seconds to come to it all the same.
        const QString last = QStringLiteral("Réception note MIDI [80-%1-0]")
                                 .arg(QString::number(60 + (kNotes - 1) % 8, 16).toUpper());
        const auto lastShown = [&] { return m_w->Controls().lblMidiInNote->text() == last; };
        QElapsedTimer sinceLast;
        sinceLast.start();
        for (int attempt = 1; attempt < 4 && !QTest::qWaitFor(lastShown, 3000) && m_keys->Xruns() > xrunsBeforeLast;
             ++attempt) {
            qInfo("the last message not shown, with %d JACK xruns meanwhile: sent again",
                  m_keys->Xruns() - xrunsBeforeLast);
            xrunsBeforeLast = m_keys->Xruns();
            const std::uint64_t before = m_keys->Written();
            QVERIFY(m_keys->Send({uint8_t(0x80), uint8_t(60 + (kNotes - 1) % 8), uint8_t(0)}));
            QVERIFY(m_keys->WaitWritten(before + 1, 10000));
        }
        (void)QTest::qWaitFor(lastShown, std::max<qint64>(0, 30000 - sinceLast.elapsed()));   // compared below
        QCOMPARE(m_w->Controls().lblMidiInNote->text(), last);
        m_w->Player()->Audio_FileStop(true);
        QVERIFY(m_keys->WaitCycles(5, 10000));
        // one pre-listen that surely plays to its end in the callback
        QVERIFY(SettlePlays());
        QVERIFY(m_w->Player()->Audio_CuePlay(cueFile));
        QTRY_VERIFY_WITH_TIMEOUT(m_w->Player()->CuePlaying(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_w->Player()->CuePlaying(), 20000);
        // a few fade-outs that surely run to silence in the callback: a
        // note starts a card (trimmed), it fades out, the window stops (on a
        // loaded machine the window may see the sound so late that it ends
        // before its fade does: tried again then)
        for (int k = 0; k < 12 && SoundStarter::instance().figures().fadesOver < fadesBefore + 3; ++k) {
            QVERIFY(SettlePlays());
            QVERIFY(m_keys->Send({0x90, uint8_t(61 + k % 3), 100}));
            if (!QTest::qWaitFor([&] { return m_w->Player()->Playing(); }, 5000))
                continue;   // a note lost in an xrun: another one
            m_w->Player()->Audio_FileFadeOut(50);
            QTRY_VERIFY_WITH_TIMEOUT(!m_w->Player()->Playing(), 20000);
        }

        const std::uint64_t cycles = marker.cycles.load() - cyclesBefore;
        const auto f = SoundStarter::instance().figures();
        int cueStarts = 0;
        for (const QList<QVariant>& c : cues)
            cueStarts += c.at(0).toBool() ? 1 : 0;
        qInfo("%d messages in %llu cycles of the marked thread; %llu sounds started in the callback, %d "
              "pre-listens; %llu allocations, %llu frees, %llu mutex locks there",
              sent, (unsigned long long)cycles, (unsigned long long)(f.started - startedBefore), cueStarts,
              (unsigned long long)rt::g_allocs.load(), (unsigned long long)rt::g_frees.load(),
              (unsigned long long)rt::g_locks.load());
        rt::printFirstTrace();
        QVERIFY2(cycles >= 50, "the process thread was marked and ran while the notes came");
        QVERIFY2(f.started > startedBefore, "the notes started cards in the callback");
        QVERIFY2(f.fadesOver >= fadesBefore + 3, "fade-outs came to their end in the callback");
        QVERIFY2(cueStarts >= 2, "pre-listens started in the callback");
        QCOMPARE(rt::g_allocs.load(), std::uint64_t{0});
        QCOMPARE(rt::g_frees.load(), std::uint64_t{0});
        QCOMPARE(rt::g_locks.load(), std::uint64_t{0});
    }
};

SPOTDECK_TEST_MAIN(TestRtSafety)
#include "test_rt_safety.moc"
