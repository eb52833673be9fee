// The remote control (OSC over UDP) of the real window, against the tests'
// private JACK server: liblo clients fire cards by place and by name (the
// sound is captured), stop, select, ask for the wall, subscribe to the
// feedback; a sender not allowed, malformed and oversized packets and a
// flood change nothing but the counts, and the program still answers.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"
#include "OscTestClient.h"

#include "app/frmMain.h"
#include "app/uRemote.h"
#include "platform/audio/SoundStarter.h"
#include "platform/ui/LampShape.h"

#include <QAction>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "prefs/uUserPrefs.h"
#include <sndfile.h>

#include <chrono>
#include <thread>

using namespace audiotest;

namespace {
const std::string kLongName = "Générique long";
}

class TestRemote : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    std::unique_ptr<JackCapture> cap;
    std::unique_ptr<OscTestClient> client;
    int port = 0;

    bool playing() const { return w->Controls().ActCardStop->isEnabled(); }
    osc::Server::Figures figures() const { return w->Remote()->Server().figures(); }
    std::uint64_t starts() const
    {
        const SoundStarter::Figures f = SoundStarter::instance().figures();
        return f.started + f.opened + f.failedOpens;
    }
    // Records until the window is back in the stopped state.
    std::vector<float> recordUntilIdle(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (playing() && t.elapsed() < timeoutMs)
            QTest::qWait(10);
        // the last periods reach the capture: a few more of its cycles (a
        // time would not do on a loaded machine, where the capture lags)
        const std::size_t at = cap->frames();
        if (!QTest::qWaitFor([&] { return cap->frames() >= at + 4 * 256; }, 10000))
            qWarning("the capture records no more");
        return cap->stop();
    }
    // A recording with xruns may miss periods: tried again a few times.
    bool judge(const QString& problem, int attempt)
    {
        if (problem.isEmpty())
            return true;
        const int lost = cap->xruns() + cap->skippedCycles();
        if (lost == 0 || attempt >= 6) {
            QTest::qFail(qPrintable(lost ? problem + QStringLiteral(" (xruns in every attempt)") : problem), __FILE__,
                         __LINE__);
            return true;
        }
        qInfo("%s, with %d lost cycles: once more", qPrintable(problem), lost);
        return false;
    }
    // The wall's answer: a count, then one message per card. Asked again
    // while none comes (answers are given at most every 200 ms).
    std::vector<OscMessage> queryWall(OscTestClient& c)
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (!c.send(port, "/spotdeck/wall"))
                return {};
            OscMessage m;
            if (!c.receive(&m, 300))
                continue;
            std::vector<OscMessage> all{m};
            if (m.path != QLatin1String("/spotdeck/wall") || m.types != QLatin1String("i"))
                return all;
            const int count = m.args[0].toInt();
            for (int i = 0; i < count && c.receive(&m, 5000); ++i)
                all.push_back(m);
            return all;
        }
        return {};
    }

    // The next message while the window goes on running (its thread is
    // this one).
    static bool receiveRunning(OscTestClient& c, OscMessage* m, int ms)
    {
        QDeadlineTimer deadline(ms);
        do {
            if (c.receive(m, 0))
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        } while (!deadline.hasExpired());
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        const QString one = dir->filePath(QStringLiteral("one.wav"));
        const QString two = dir->filePath(QStringLiteral("two.wav"));
        const QString longer = dir->filePath(QStringLiteral("long.wav"));
        QVERIFY(writeSound(one, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 24000, sine(1000, 48000, {0.5})));
        QVERIFY(writeSound(two, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 24000, sine(2000, 48000, {0.25})));
        QVERIFY(writeSound(longer, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 96000, sine(500, 48000, {0.2})));
        // One: red, click, note 60 on channel 1 and F1; Two: blue, a
        // double-click only; the long one: white, note 61 on channel 2 only
        const QString set = QStringLiteral(
            "[CardsCount]\r\nCount=3\r\n"
            "[Card_001]\r\nName=One\r\nAudioFileName=%1\r\nColor=255\r\nCardTrigEventKeyboard=1\r\n"
            "CardTrigEventKeyboardShortcut=F1\r\nTrigEventClick=1\r\nTrigEventMidiIn=1\r\n"
            "TrigEventMidiInChannel=1\r\nTrigEventMidiInNote=60\r\n"
            "[Card_002]\r\nName=Two\r\nAudioFileName=%2\r\nColor=16711680\r\nCardTrigEventKeyboard=0\r\n"
            "TrigEventClick=1\r\nTrigEventDblClickNeeded=1\r\nTrigEventMidiIn=0\r\n"
            "[Card_003]\r\nName=%4\r\nAudioFileName=%3\r\nCardTrigEventKeyboard=0\r\nTrigEventClick=0\r\n"
            "TrigEventMidiIn=1\r\nTrigEventMidiInChannel=2\r\nTrigEventMidiInNote=61\r\n")
                                .arg(one, two, longer, QString::fromStdString(kLongName));
        WriteFileBytes(dir->filePath(QStringLiteral("Cards.dat")), set.toUtf8());
        // listening on every address: 127.0.0.3 is allowed besides 127.0.0.1
        port = OscTestClient::freePort();
        WriteFileBytes(dir->filePath(QStringLiteral("spotdeck.ini")),
                       QStringLiteral("[Osc]\r\nEnabled=1\r\nPort=%1\r\nAllowFrom=127.0.0.3\r\n").arg(port).toUtf8());
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->Controls().lstCards->Count(), 3);
        QVERIFY2(w->Remote()->Listening(), qPrintable(w->Remote()->StateText()));
        QVERIFY(w->Remote()->Server().BoundToAll());
        QCOMPARE(int(w->Remote()->Server().Port()), port);
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
        cap = std::make_unique<JackCapture>();
        QVERIFY(cap->isOpen());
        QCOMPARE(cap->connectFrom("Spotdeck"), 2);
        client = std::make_unique<OscTestClient>();
        QVERIFY(client->isOpen());
    }
    void cleanupTestCase()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        cap.reset();
    }
    void cleanup()
    {
        w->Player()->Audio_FileStop(true);
        QTRY_VERIFY(!playing());
        QVERIFY(SettlePlays());
        w->Card_DeselectAll();
    }

    // Fired by its place on the wall or by its name: the card's own tone is
    // heard whole (whatever its triggers: Two wants a double-click).
    void fireHeard_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<double>("frequency");
        QTest::newRow("place 1") << OscTestClient::message("/spotdeck/fire", "i", {1}) << 1000.0;
        QTest::newRow("place 2") << OscTestClient::message("/spotdeck/fire", "i", {2}) << 2000.0;
        QTest::newRow("name One") << OscTestClient::message("/spotdeck/fire", "s", {}, {"One"}) << 1000.0;
        QTest::newRow("name Two") << OscTestClient::message("/spotdeck/fire", "s", {}, {"Two"}) << 2000.0;
    }
    void fireHeard()
    {
        QFETCH(QByteArray, packet);
        QFETCH(double, frequency);
        for (int attempt = 1;; ++attempt) {
            cap->start();
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 10000));
            QVERIFY(client->sendBytes(port, packet));
            QTRY_VERIFY_WITH_TIMEOUT(playing(), 10000);
            const std::vector<float> x = channel(recordUntilIdle(5000), 0);
            QString problem;
            const Span s = soundSpan(x, 0.05f);
            const double f = s.length() > 4800 ? zeroCrossingFrequency(x, s.first + 1200, s.last - 1200, 48000) : 0;
            if (s.length() == 0)
                problem = QStringLiteral("no sound captured");
            else if (std::abs(s.length() - 24000) > 256)
                problem = QStringLiteral("length %1").arg(s.length());
            else if (std::abs(f - frequency) >= 10)
                problem = QStringLiteral("frequency %1").arg(f);
            if (judge(problem, attempt))
                break;
        }
    }

    // Stop cuts the card that plays (fired by a name in UTF-8) long before
    // its end.
    void stopCuts()
    {
        cap->start();
        QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 10000));
        QVERIFY(client->send(port, "/spotdeck/fire", "s", {}, {kLongName}));
        QTRY_VERIFY_WITH_TIMEOUT(playing(), 10000);
        QVERIFY(QTest::qWaitFor([&] { return w->Player()->MediaPlayer1->Position() > 100; }, 10000));
        QVERIFY(client->send(port, "/spotdeck/stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!playing(), 10000);
        const std::vector<float> x = channel(recordUntilIdle(0), 0);
        const Span s = soundSpan(x, 0.05f);
        QVERIFY2(s.length() > 0, "the long card was heard");
        QVERIFY2(s.length() < 96000 - 4800, qPrintable(QStringLiteral("played %1 frames of 96000").arg(s.length())));
    }

    // Fade-out fades the card that plays over the set time, then stops: the
    // last 100 ms before silence are far quieter than the sound before the
    // fade (a stop would cut it at full level).
    void fadeOutFades()
    {
        const int kept = UserPrefs.FadeOutMs;
        auto restore = qScopeGuard([kept] { UserPrefs.FadeOutMs = kept; });
        UserPrefs.FadeOutMs = 500;
        for (int attempt = 1;; ++attempt) {
            cap->start();
            QVERIFY(QTest::qWaitFor([&] { return cap->frames() > 0; }, 10000));
            QVERIFY(client->send(port, "/spotdeck/fire", "s", {}, {kLongName}));
            QTRY_VERIFY_WITH_TIMEOUT(playing(), 10000);
            QVERIFY(QTest::qWaitFor([&] { return w->Player()->MediaPlayer1->Position() > 100; }, 10000));
            QVERIFY(client->send(port, "/spotdeck/fadeout"));
            QTRY_VERIFY_WITH_TIMEOUT(!playing(), 10000);
            const std::vector<float> x = channel(recordUntilIdle(0), 0);
            const Span s = soundSpan(x, 0.001f);
            const auto peak = [&x](long from, long to) {
                float m = 0;
                for (long i = std::max(0L, from); i < to && i < long(x.size()); ++i)
                    m = std::max(m, std::fabs(x[std::size_t(i)]));
                return m;
            };
            QString problem;
            // The fade alone lasts 24000 frames; the 100 ms before it are
            // counted by the player's position, which runs a little ahead of
            // what the capture hears, and the fade's last milliseconds are
            // under the threshold: half of those 100 ms are asked for.
            if (s.length() <= 24000 + 2400)
                problem = QStringLiteral("heard %1 frames").arg(s.length());
            else if (s.length() >= 96000 - 4800)
                problem = QStringLiteral("played %1 frames of 96000").arg(s.length());
            else {
                const float before = peak(s.first, s.first + 2400);
                const float tail = peak(s.last - 4800, s.last + 1);
                if (!(tail < before * 0.3f))
                    problem = QStringLiteral("last 100 ms at %1, the sound at %2").arg(tail).arg(before);
            }
            if (judge(problem, attempt))
                break;
        }
    }

    // Select makes the card at that place current, fires nothing; a place
    // past the wall changes nothing.
    void selectFiresNothing()
    {
        const std::uint64_t before = starts();
        QVERIFY(client->send(port, "/spotdeck/select", "i", {2}));
        QTRY_COMPARE_WITH_TIMEOUT(w->CurrentCard(), w->Controls().lstCards->GetSortedCard(1), 10000);
        QVERIFY(client->send(port, "/spotdeck/select", "i", {4}));
        QVERIFY(client->send(port, "/spotdeck/select", "i", {3}));
        QTRY_COMPARE_WITH_TIMEOUT(w->CurrentCard(), w->Controls().lstCards->GetSortedCard(2), 10000);
        QVERIFY(SettlePlays());
        QVERIFY(!playing());
        QCOMPARE(starts(), before);
    }

    // A pre-listen asked from afar plays off air: the cue bus plays the
    // card, nothing starts on air, what the window shows of the air stays.
    void cueOffAir()
    {
        QVERIFY(w->Player()->Audio_CueAvailable());
        QSignalSpy cueShown(w->Player(), &TPlayer::CuePlayingChanged);
        QVERIFY(client->send(port, "/spotdeck/cue", "i", {1}));
        QVERIFY(QTest::qWaitFor([&] { return cueShown.size() >= 1; }, 10000));
        QCOMPARE(cueShown.at(0).at(0).toBool(), true);
        QVERIFY(!playing());
        QCOMPARE(w->Controls().lstCards->PlayingIndex(), -1);
        QVERIFY(QTest::qWaitFor([&] { return !w->Player()->CuePlaying(); }, 20000));
        QVERIFY(!playing());
    }

    // The wall query: the count, then each card's place, name, colour,
    // trigger line, function key, MIDI channel and note.
    void wallQuery()
    {
        const std::vector<OscMessage> all = queryWall(*client);
        QCOMPARE(all.size(), size_t(4));
        QCOMPARE(all[0].path, QStringLiteral("/spotdeck/wall"));
        QCOMPARE(all[0].args, QVariantList{3});
        const QVariantList expected[] = {
            {1, "One", "#FF0000", "[Click] ou [Midi] ou [F1]", "F1", 1, 60},
            {2, "Two", "#0000FF", "[DblClk]", "", 0, -1},
            {3, QString::fromStdString(kLongName), "#FFFFFF", "[Midi]", "", 2, 61},
        };
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(all[size_t(i + 1)].path, QStringLiteral("/spotdeck/card"));
            QCOMPARE(all[size_t(i + 1)].types, QStringLiteral("issssii"));
            QVariantList args = all[size_t(i + 1)].args;
            for (QVariant& v : args)
                if (v.typeId() == QMetaType::QString)
                    v = v.toString();
            QVariantList want = expected[i];
            for (QVariant& v : want)
                if (v.typeId() == QMetaType::QByteArray || v.typeId() == QMetaType::QString)
                    v = v.toString();
            QCOMPARE(args, want);
        }
    }

    // A subscriber gets the states at once (output, MIDI input), then what
    // plays and the time left, at least 10 times a second and going down;
    // after unsubscribing, nothing.
    void subscribeFeedback()
    {
        OscTestClient sub;
        QVERIFY(sub.send(port, "/spotdeck/subscribe"));
        QTRY_COMPARE_WITH_TIMEOUT(w->Remote()->Server().Subscribers(), 1, 10000);
        // the last state of each kind comes at once: the output, the MIDI
        // input, and what plays (earlier cards played: nothing now)
        QMap<QString, QString> state;
        OscMessage m;
        while (state.size() < 3 && sub.receive(&m, 5000))
            state[m.path] = m.args.value(0).toString();
        QVERIFY2(state.keys() == QStringList({"/spotdeck/midi", "/spotdeck/output", "/spotdeck/playing"}),
                 qPrintable(state.keys().join(QLatin1Char(' '))));
        // the hints of the countdown and of the MIDI lamp
        QVERIFY2(state.value(QStringLiteral("/spotdeck/output")).contains(QLatin1String("JACK")),
                 qPrintable(state.value(QStringLiteral("/spotdeck/output"))));
        QCOMPARE(state.value(QStringLiteral("/spotdeck/output")), w->Controls().lblPlayerPos->toolTip());
        QCOMPARE(state.value(QStringLiteral("/spotdeck/midi")), w->Controls().shMidiInState->toolTip());
        QCOMPARE(state.value(QStringLiteral("/spotdeck/playing")), QString());

        QVERIFY(sub.send(port, "/spotdeck/fire", "i", {3}));
        std::vector<OscMessage> seen;
        bool ended = false;
        while (!ended && receiveRunning(sub, &m, 10000)) {
            seen.push_back(m);
            ended = m.path == QLatin1String("/spotdeck/playing") && m.args.value(0).toString().isEmpty();
        }
        if (!ended)
            for (const OscMessage& s : seen)
                qInfo("%lld ms: %s %s %s", s.atMs, qPrintable(s.path), qPrintable(s.types),
                      qPrintable(s.args.value(0).toString()));
        QVERIFY2(ended, "the end of the play was told");
        QCOMPARE(seen.front().path, QStringLiteral("/spotdeck/playing"));
        QCOMPARE(seen.front().args.value(0).toString(), QString::fromStdString(kLongName));
        std::vector<int> left;
        for (const OscMessage& s : seen)
            if (s.path == QLatin1String("/spotdeck/remaining"))
                left.push_back(s.args.value(0).toInt());
        const double seconds = double(seen.back().atMs - seen.front().atMs) / 1000.0;
        qInfo("remaining: %zu messages over %.2f s of play (%.1f per second), from %d ms to %d ms", left.size(), seconds,
              double(left.size()) / seconds, left.empty() ? -1 : left.front(), left.empty() ? -1 : left.back());
        QVERIFY(seconds >= 1.5);
        QVERIFY2(double(left.size()) >= 10.0 * seconds, qPrintable(QString::number(left.size())));
        QVERIFY2(left.front() <= 2000 && left.front() >= 1500, qPrintable(QString::number(left.front())));
        QCOMPARE(left.back(), 0);
        for (size_t i = 1; i < left.size(); ++i)
            QVERIFY2(left[i] <= left[i - 1], qPrintable(QStringLiteral("%1 after %2").arg(left[i]).arg(left[i - 1])));
        QVERIFY(left[left.size() / 2] < left.front());

        // unsubscribed before the next fire is read: nothing comes for it
        QVERIFY(sub.send(port, "/spotdeck/unsubscribe"));
        QVERIFY(sub.send(port, "/spotdeck/fire", "i", {1}));
        QTRY_VERIFY_WITH_TIMEOUT(playing(), 10000);
        QCOMPARE(w->Remote()->Server().Subscribers(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!playing(), 10000);
        QCOMPARE(sub.drain(100).size(), size_t(0));
    }

    // 127.0.0.2 is not on the list: none of its packets acts or is
    // answered; 127.0.0.3 is, and is answered.
    void otherSenderRefused()
    {
        OscTestClient other("127.0.0.2");
        QVERIFY2(other.isOpen(), "127.0.0.2 can be bound");
        const osc::Server::Figures before = figures();
        const std::uint64_t startsBefore = starts();
        QVERIFY(other.send(port, "/spotdeck/fire", "i", {1}));
        QVERIFY(other.send(port, "/spotdeck/fire", "s", {}, {"One"}));
        QVERIFY(other.send(port, "/spotdeck/select", "i", {2}));
        QVERIFY(other.send(port, "/spotdeck/subscribe"));
        QVERIFY(other.send(port, "/spotdeck/wall"));
        QTRY_COMPARE_WITH_TIMEOUT(figures().refused, before.refused + 5, 10000);
        QVERIFY(SettlePlays());
        QCOMPARE(figures().accepted, before.accepted);
        QCOMPARE(starts(), startsBefore);
        QVERIFY(!playing());
        QCOMPARE(w->CurrentCard(), nullptr);
        QCOMPARE(w->Remote()->Server().Subscribers(), 0);
        QCOMPARE(other.drain(0).size(), size_t(0));

        OscTestClient allowed("127.0.0.3");
        QVERIFY(allowed.isOpen());
        const std::vector<OscMessage> wall = queryWall(allowed);
        QVERIFY(!wall.empty());
        QCOMPARE(wall[0].args, QVariantList{3});
        QCOMPARE(figures().refused, before.refused + 5);
    }

    // Packets that are no command of ours are counted by reason; the
    // program still answers afterwards.
    void badPacketsCounted()
    {
        const osc::Server::Figures before = figures();
        const QByteArray stop = OscTestClient::message("/spotdeck/stop");
        const QByteArray malformed[] = {stop.chopped(2), QByteArray("/spotdeck/stop", 14), QByteArray(8, '\xff'),
                                        OscTestClient::message("/spotdeck/fire", "i", {1}).chopped(4)};
        for (const QByteArray& p : malformed)
            QVERIFY(client->sendBytes(port, p));
        QVERIFY(client->sendBytes(port, stop + QByteArray(4000, '\0')));                      // oversized
        QVERIFY(client->sendBytes(port, QByteArray(60000, 'A')));                             // oversized
        QVERIFY(client->send(port, "/spotdeck/play", "i", {1}));                              // unknown
        QVERIFY(client->send(port, "/spotdeck/fire", "i", {0}));                              // bad arguments
        QVERIFY(client->send(port, "/spotdeck/fire", "s", {}, {std::string("a\tb")}));       // bad arguments
        QTRY_COMPARE_WITH_TIMEOUT(figures().received, before.received + 9, 10000);
        const osc::Server::Figures after = figures();
        QCOMPARE(after.malformed, before.malformed + 4);
        QCOMPARE(after.oversized, before.oversized + 2);
        QCOMPARE(after.unknown, before.unknown + 1);
        QCOMPARE(after.badArguments, before.badArguments + 2);
        QCOMPARE(after.accepted, before.accepted);

        const std::vector<OscMessage> wall = queryWall(*client);
        QVERIFY(!wall.empty());
        QCOMPARE(wall[0].args, QVariantList{3});
        QVERIFY(client->send(port, "/spotdeck/fire", "i", {1}));
        QTRY_VERIFY_WITH_TIMEOUT(playing(), 10000);
    }

    // While the window is busy (this test holds its thread), the receiver
    // goes on reading: it queues the first commands up to its bound and
    // drops and counts the rest; the window then runs only the queued ones.
    void floodBounded()
    {
        const osc::Server::Figures before = figures();
        constexpr int kFlood = 300;
        for (int k = 0; k < kFlood; ++k) {
            QVERIFY(client->send(port, "/spotdeck/select", "i", {1 + k % 3}));
            // a little at a time, so the socket's buffer never overflows
            if (k % 50 == 49) {
                QElapsedTimer t;
                t.start();
                while (figures().received < before.received + std::uint64_t(k + 1) && t.elapsed() < 10000)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const osc::Server::Figures after = figures();
        QCOMPARE(after.received, before.received + kFlood);
        QCOMPARE(after.accepted, before.accepted + osc::Server::kQueue);
        QCOMPARE(after.flood, before.flood + (kFlood - osc::Server::kQueue));
        // the last command queued was select 1 + 63 % 3, the card at place 1
        QTRY_COMPARE_WITH_TIMEOUT(w->CurrentCard(), w->Controls().lstCards->GetSortedCard(int(63 % 3)), 10000);
        const std::vector<OscMessage> wall = queryWall(*client);
        QVERIFY(!wall.empty());
    }
};

SPOTDECK_TEST_MAIN(TestRemote)
#include "test_remote.moc"
