// MidiInput against a real JACK server: a JACK client of the test's own
// (JackMidiSource) plays MIDI into the port MidiInput opened. The source is
// always made before MidiInput, which reads the device list only once.
#include "JackMidiSource.h"
#include "platform/midi/MidiInput.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QScopeGuard>
#include <QThread>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define SPOTDECK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SPOTDECK_UNDER_TSAN 1
#endif
#endif

using Bytes = std::vector<uint8_t>;
Q_DECLARE_METATYPE(Bytes)

namespace {

// Poly pressure, channel 16, key 127: ends every batch the tests send.
const Bytes Marker{0xAF, 0x7F, 0x7F};

Bytes Of(const TMyMidiEvent& e)
{
    return {e.MidiMessage, e.Data1, e.Data2};
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sends the messages and the marker, then reads events (woken by
// OnMidiInput) until the marker comes; returns what came before it.
// `ok` is false when the marker did not arrive in time.
std::vector<TMyMidiEvent> SendAndCollect(JackMidiSource& src, MidiInput& in, const std::vector<Bytes>& messages,
                                         bool& ok, int timeoutMs = 3000)
{
    // The messages and the marker go out in one period: a cycle the input
    // missed (an xrun) loses them all, and nothing at all arrives. Only
    // then are they sent again; whatever part of them arrived is judged.
    QSignalSpy spy(&in, &MidiInput::OnMidiInput);
    std::vector<TMyMidiEvent> got;
    ok = false;
    for (int attempt = 0; attempt < 3 && !ok && got.empty(); ++attempt) {
        for (const Bytes& m : messages)
            src.Send(m);
        src.Send(Marker);
        QElapsedTimer timer;
        timer.start();
        while (!ok && timer.elapsed() < timeoutMs) {
            if (in.MessageCount() == 0)
                spy.wait(50);
            while (auto e = in.GetMidiEvent()) {
                if (Of(*e) == Marker) {
                    ok = true;
                    break;
                }
                got.push_back(*e);
            }
        }
    }
    return got;
}

// Opens and starts the current device, waits until the server's cycles
// carry the connection, then sends a marker through, so that the port is
// known to deliver and nothing is left on its way.
bool OpenAndConnect(JackMidiSource& src, MidiInput& in)
{
    in.Open();
    in.Start();
    if (!src.WaitConnected(0, 10000))
        return false;
    bool ok = false;
    SendAndCollect(src, in, {}, ok, 10000);
    return ok;
}

struct Rig {
    std::unique_ptr<JackMidiSource> src;
    std::unique_ptr<MidiInput> in;
};

// A source client with the given ports, then a MidiInput on its first port.
Rig MakeRig(const QString& client, const QStringList& ports = {QStringLiteral("midi_out")}, int maxPerPeriod = 1000)
{
    Rig rig;
    rig.src = std::make_unique<JackMidiSource>(client, ports, maxPerPeriod);
    rig.in = std::make_unique<MidiInput>();
    rig.in->SetProductName(rig.src->FullPortName(0));
    return rig;
}

}  // namespace

class TestMidiJack : public QObject {
    Q_OBJECT
    Rig table_;

private slots:
    void listsPortsWithStableNamesOnce()
    {
        JackMidiSource src(QStringLiteral("sd-list"), {QStringLiteral("midi_out"), QStringLiteral("second")});
        MidiInput in;
        const QStringList names = in.ProductNames();
        QCOMPARE(names.size(), in.NumDevs());
        QVERIFY2(names.contains(QStringLiteral("sd-list:midi_out")), qPrintable(names.join(QLatin1Char('|'))));
        QVERIFY(names.contains(QStringLiteral("sd-list:second")));
        QCOMPARE(src.FullPortName(0), QStringLiteral("sd-list:midi_out"));
        QCOMPARE(in.DeviceID(), 0);
        QCOMPARE(in.ProductName(), names.at(0));
        QVERIFY(!in.IsOpen());
        QCOMPARE(in.MessageCount(), 0);

        // read once: a port that appears later is not listed
        JackMidiSource late(QStringLiteral("sd-late"), {QStringLiteral("midi_out")});
        QCOMPARE(in.ProductNames(), names);
        MidiInput fresh;
        QVERIFY(fresh.ProductNames().contains(QStringLiteral("sd-late:midi_out")));
    }

    void noteOnArrivesOnGuiThread()
    {
        Rig rig = MakeRig(QStringLiteral("sd-note"));
        MidiInput& in = *rig.in;
        int calls = 0;
        bool right = true;
        connect(&in, &MidiInput::OnMidiInput, this, [&](MidiInput* sender) {
            ++calls;
            right = right && sender == &in && QThread::currentThread() == thread();
        });
        in.Open();
        QElapsedTimer sinceStart;
        sinceStart.start();
        in.Start();
        QSignalSpy spy(&in, &MidiInput::OnMidiInput);
        QVERIFY(rig.src->WaitConnected(0, 10000));
        QTest::qWait(150);  // gives Time something to show
        QCOMPARE(in.MessageCount(), 0);
        // a note written in a cycle the input missed (an xrun, on a loaded
        // machine) never reaches it: sent again then, and only then
        for (int attempt = 1;; ++attempt) {
            const int xruns = rig.src->Xruns();
            QVERIFY(rig.src->Send({0x90, 0x3C, 0x64}));
            if (spy.wait(3000) || rig.src->Xruns() == xruns || attempt == 4)
                break;
            qInfo("note not received, with %d JACK xruns meanwhile: sent again", rig.src->Xruns() - xruns);
        }
        QCOMPARE(spy.count(), 1);
        QVERIFY(right);
        QCOMPARE(calls, 1);
        QCOMPARE(in.MessageCount(), 1);
        auto e = in.GetMidiEvent();
        QVERIFY(e);
        QCOMPARE(Of(*e), (Bytes{0x90, 0x3C, 0x64}));
        QVERIFY2(e->Time >= 140 && e->Time <= sinceStart.elapsed(), qPrintable(QString::number(e->Time)));
        QVERIFY(!in.GetMidiEvent());
        QCOMPARE(in.MessageCount(), 0);
    }

    void messagesThroughJack_data()
    {
        QTest::addColumn<Bytes>("sent");
        QTest::addColumn<Bytes>("received");  // empty: nothing queued

        QTest::newRow("note-on velocity 0") << Bytes{0x90, 0x3C, 0x00} << Bytes{0x90, 0x3C, 0x00};
        QTest::newRow("note-off ch16") << Bytes{0x8F, 0x3C, 0x40} << Bytes{0x8F, 0x3C, 0x40};
        QTest::newRow("controller") << Bytes{0xB2, 0x07, 0x7F} << Bytes{0xB2, 0x07, 0x7F};
        QTest::newRow("program change") << Bytes{0xC5, 0x07} << Bytes{0xC5, 0x07, 0x00};
        QTest::newRow("channel pressure") << Bytes{0xD1, 0x40} << Bytes{0xD1, 0x40, 0x00};
        QTest::newRow("song select") << Bytes{0xF3, 0x05} << Bytes{0xF3, 0x05, 0x00};
        QTest::newRow("start") << Bytes{0xFA} << Bytes{0xFA, 0x00, 0x00};
        QTest::newRow("sysex") << Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7} << Bytes{0xF0, 0x00, 0x00};
        QTest::newRow("clock") << Bytes{0xF8} << Bytes{};
        QTest::newRow("active sensing") << Bytes{0xFE} << Bytes{};
        QTest::newRow("lone data byte") << Bytes{0x3C} << Bytes{};
        QTest::newRow("note-on, one data byte") << Bytes{0x90, 0x3C} << Bytes{};
    }

    // Each message is sent between two note-ons, which must come through
    // untouched and in order around whatever the message becomes.
    void messagesThroughJack()
    {
        QFETCH(Bytes, sent);
        QFETCH(Bytes, received);
        if (!table_.in) {  // one rig for all rows, see cleanup()
            table_ = MakeRig(QStringLiteral("sd-table"));
            QVERIFY(OpenAndConnect(*table_.src, *table_.in));
        }
        Rig& rig = table_;
        const Bytes before{0x90, 0x01, 0x01}, after{0x90, 0x02, 0x02};
        bool ok = false;
        const auto got = SendAndCollect(*rig.src, *rig.in, {before, sent, after}, ok);
        QVERIFY(ok);
        std::vector<Bytes> gotBytes;
        for (const auto& e : got)
            gotBytes.push_back(Of(e));
        std::vector<Bytes> expected{before};
        if (!received.empty())
            expected.push_back(received);
        expected.push_back(after);
        QCOMPARE(gotBytes, expected);
    }

    // Keeps the table's rig from row to row only while rows pass, and never
    // beyond the table.
    void cleanup()
    {
        if (QTest::currentTestFailed() || QByteArray(QTest::currentTestFunction()) != "messagesThroughJack"
            || QByteArray(QTest::currentDataTag()) == "note-on, one data byte")
            table_ = Rig();
    }

    void productNameSelection()
    {
        JackMidiSource src(QStringLiteral("sd-names"), {QStringLiteral("a"), QStringLiteral("b")});
        MidiInput in;
        const int a = in.ProductNames().indexOf(QStringLiteral("sd-names:a"));
        const int b = in.ProductNames().indexOf(QStringLiteral("sd-names:b"));
        QVERIFY(a >= 0 && b >= 0);

        in.SetProductName(QStringLiteral("sd-names:b"));
        QCOMPARE(in.DeviceID(), b);
        QCOMPARE(in.ProductName(), QStringLiteral("sd-names:b"));
        in.SetDeviceID(a);
        QCOMPARE(in.ProductName(), QStringLiteral("sd-names:a"));

        for (const QString& wrong : {QStringLiteral("sd-names:B"), QStringLiteral("sd-names:"),
                                     QStringLiteral("sd-names:b "), QStringLiteral("b"), QString()}) {
            QVERIFY_THROWS_EXCEPTION(MidiError, in.SetProductName(wrong));
            QCOMPARE(in.DeviceID(), a);
        }
        QVERIFY_THROWS_EXCEPTION(MidiError, in.SetDeviceID(in.NumDevs()));
        QVERIFY_THROWS_EXCEPTION(MidiError, in.SetDeviceID(-1));
        QCOMPARE(in.DeviceID(), a);

        in.Open();
        QVERIFY(in.IsOpen());
        QVERIFY_THROWS_EXCEPTION(MidiError, in.SetProductName(QStringLiteral("sd-names:b")));
        QVERIFY_THROWS_EXCEPTION(MidiError, in.SetDeviceID(b));
        QCOMPARE(in.DeviceID(), a);
        in.Close();
        QVERIFY(!in.IsOpen());
        in.SetProductName(QStringLiteral("sd-names:b"));
        QCOMPARE(in.DeviceID(), b);
    }

    // Stop ends delivery; Close drops what was queued and no OnMidiInput
    // follows, even with a wake-up already posted.
    void stopAndCloseEndDelivery()
    {
        Rig rig = MakeRig(QStringLiteral("sd-stop"));
        MidiInput& in = *rig.in;
        QVERIFY(OpenAndConnect(*rig.src, in));
        QSignalSpy spy(&in, &MidiInput::OnMidiInput);

        in.Stop();
        QVERIFY(!in.IsStarted());
        const uint64_t before = rig.src->Written();
        rig.src->Send({0x90, 0x3C, 0x64});
        QVERIFY(rig.src->WaitWritten(before + 1, 10000));
        QVERIFY(rig.src->WaitCycles(3, 10000));  // the stopped input has had the note
        QTest::qWait(50);
        QCOMPARE(in.MessageCount(), 0);
        QCOMPARE(spy.count(), 0);

        in.Start();
        // a note written in a cycle the input missed (an xrun, on a loaded
        // machine) never reaches it: sent again then, and only then
        for (int attempt = 1;; ++attempt) {
            const int xruns = rig.src->Xruns();
            rig.src->Send({0x90, 0x3D, 0x64});
            QVERIFY(rig.src->WaitWritten(before + 1 + uint64_t(attempt), 10000));
            for (int i = 0; i < 600 && in.MessageCount() == 0; ++i)
                SleepMs(5);  // no event loop: the wake-up stays posted
            if (in.MessageCount() > 0 || rig.src->Xruns() == xruns || attempt == 4)
                break;
            qInfo("note not received, with %d JACK xruns meanwhile: sent again", rig.src->Xruns() - xruns);
        }
        for (int i = 0; i < 1400 && in.MessageCount() == 0; ++i)
            SleepMs(5);  // the rest of the ten seconds, without an event loop
        QCOMPARE(in.MessageCount(), 1);
        in.Close();
        QCOMPARE(in.MessageCount(), 0);
        QVERIFY(!in.GetMidiEvent());
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 0);
        in.Stop();   // nothing when not open
        in.Close();  // nothing when not open
        QVERIFY(!in.IsOpen());
    }

    // 100,000 note-ons within about a second while the GUI thread does not
    // read: the queue keeps the oldest 1024 in order, the rest are counted as
    // dropped, one wake-up only is waiting, and reading goes on afterwards.
    // Each note-on carries its number (Data1 low 7 bits, Data2 high 7 bits).
    // On a loaded machine the dummy JACK driver can miss periods, losing a
    // period's worth of messages (the first ones as well); the checks allow
    // for that.
    void floodIsBounded()
    {
#if defined(SPOTDECK_UNDER_TSAN)
        // Under ThreadSanitizer our process callback, slowed by the checks on
        // every event of a 600-a-period flood, overruns its period. The JACK
        // server then runs the sender's next cycle while our callback still
        // reads the sender's port buffer of the last one (an input port with
        // one connection reads the sender's buffer itself, not a copy): it
        // sees the start of the new period, and again whole in its next
        // cycle. Seen as a number repeated at the start of a period (1200
        // after 1216, 1800 after 1809; maxPerPeriod is 600). JACK
        // gives no order between late callbacks, so this run cannot hold the
        // order this test checks; the plain build runs it.
        QSKIP("a flood overruns the JACK period under ThreadSanitizer (see the comment)");
#endif
        constexpr int total = 100000;
        Rig rig = MakeRig(QStringLiteral("sd-flood"), {QStringLiteral("midi_out")}, 600);
        MidiInput& in = *rig.in;
        QVERIFY(OpenAndConnect(*rig.src, in));
        QCOMPARE(in.DroppedCount(), uint64_t{0});
        QSignalSpy spy(&in, &MidiInput::OnMidiInput);

        const uint64_t before = rig.src->Written();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < total; ++i)
            QVERIFY(rig.src->Send({0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)}));
        QVERIFY(rig.src->WaitWritten(before + total, 20000));
        const qint64 floodMs = timer.elapsed();
        // wait (without an event loop) until the last periods reached
        // MidiInput: the cycles that wrote them are over, and then nothing
        // more comes
        QVERIFY(rig.src->WaitCycles(3, 10000));
        uint64_t seen = 0;
        for (int quiet = 0, i = 0; quiet < 10 && i < 300; ++i) {
            SleepMs(10);
            const uint64_t now = in.DroppedCount() + static_cast<uint64_t>(in.MessageCount());
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        qInfo("flood: %d messages written in %lld ms, %llu reached MidiInput, %llu dropped", total,
              static_cast<long long>(floodMs), static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(in.DroppedCount()));

        QCOMPARE(spy.count(), 0);
        QCOMPARE(in.MessageCount(), MidiInput::QueueSize);
        QVERIFY(in.DroppedCount() > 0);
        QVERIFY(seen <= uint64_t{total});
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 1);

        // The queue keeps the first messages that arrived, in order. A loaded
        // machine can skip server cycles and lose whole periods of the flood,
        // the first ones included: the first queued message is then not
        // number 0, but no later than the number of messages lost (all
        // `total` were written, `seen` reached MidiInput).
        const int lost = total - static_cast<int>(seen);
        int drained = 0;
        int last = -1;
        QString wrong;
        while (auto e = in.GetMidiEvent()) {
            const int index = e->Data1 | (e->Data2 << 7);
            if (wrong.isEmpty() && (e->MidiMessage != 0x90 || index <= last || (drained == 0 && index > lost)))
                wrong = QStringLiteral("event %1: %2, number %3 after %4 (%5 lost)")
                            .arg(drained)
                            .arg(e->MidiMessage, 0, 16)
                            .arg(index)
                            .arg(last)
                            .arg(lost);
            last = index;
            ++drained;
        }
        QCOMPARE(drained, MidiInput::QueueSize);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(in.MessageCount(), 0);
        QVERIFY(!in.GetMidiEvent());

        bool ok = false;
        const auto got = SendAndCollect(*rig.src, in, {{0x91, 0x3C, 0x64}}, ok);
        QVERIFY(ok);
        QCOMPARE(got.size(), size_t{1});
        QCOMPARE(Of(got[0]), (Bytes{0x91, 0x3C, 0x64}));
        in.Close();
    }

    // The client owning the port quits while the port is open.
    void deviceDisappearsWhileOpen()
    {
        Rig rig = MakeRig(QStringLiteral("sd-gone"));
        MidiInput& in = *rig.in;
        QVERIFY(OpenAndConnect(*rig.src, in));
        rig.src.reset();
        QTest::qWait(100);
        QVERIFY(in.IsOpen());
        QCOMPARE(in.MessageCount(), 0);
        in.Close();
        QVERIFY(!in.IsOpen());
        QVERIFY_THROWS_EXCEPTION(MidiError, in.Open());
        QVERIFY(!in.IsOpen());
    }

    // The JACK server itself stops while the port is open. Uses a private
    // server of its own, after every other JACK client of this process has
    // been closed.
    void serverStopsWhileOpen()
    {
        const QByteArray savedServer = qgetenv("JACK_DEFAULT_SERVER");
        const QString server = QString::fromLocal8Bit(qgetenv("JACK_DEFAULT_SERVER")) + QStringLiteral("-midistop");
        qputenv("JACK_DEFAULT_SERVER", server.toUtf8());
        QProcess jackd;
        jackd.setProcessChannelMode(QProcess::MergedChannels);
        jackd.start(QStringLiteral("jackd"), {QStringLiteral("-n"), server, QStringLiteral("--no-realtime"),
                                              QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                                              QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("256")});
        QVERIFY2(jackd.waitForStarted(5000), "jackd (package jackd2) is needed");
        auto restore = qScopeGuard([&] {
            if (jackd.state() != QProcess::NotRunning) {
                jackd.kill();
                jackd.waitForFinished(5000);
            }
            qputenv("JACK_DEFAULT_SERVER", savedServer);
            // the semaphores of the clients the dead server left behind
            QDir shm(QStringLiteral("/dev/shm"));
            for (const QString& f : shm.entryList({QStringLiteral("jack_sem.*_%1_*").arg(server)}, QDir::System | QDir::Files))
                shm.remove(f);
        });

        std::unique_ptr<JackMidiSource> src;
        for (int i = 0; i < 100 && !src; ++i) {
            try {
                src = std::make_unique<JackMidiSource>(QStringLiteral("sd-server"), QStringList{QStringLiteral("midi_out")});
            } catch (const std::runtime_error&) {
                SleepMs(100);
            }
        }
        QVERIFY2(src, jackd.readAll().constData());
        MidiInput in;
        in.SetProductName(src->FullPortName(0));
        QVERIFY(OpenAndConnect(*src, in));

        jackd.terminate();
        QVERIFY(jackd.waitForFinished(10000));
        src->Send({0x90, 0x3C, 0x64});
        QTRY_VERIFY_WITH_TIMEOUT(src->ServerGone(), 10000);
        QTest::qWait(300);
        QVERIFY(in.IsOpen());
        QCOMPARE(in.MessageCount(), 0);
        // Another JACK client opened in the process after the server died
        // makes libjack free the dead server's clients: Close must not
        // touch them afterwards.
        MidiInput other;
        QCOMPARE(other.NumDevs(), 0);
        in.Close();
        QVERIFY(!in.IsOpen());
        QVERIFY_THROWS_EXCEPTION(MidiError, in.Open());
        src.reset();
    }
};

QTEST_GUILESS_MAIN(TestMidiJack)
#include "test_midi_jack.moc"
