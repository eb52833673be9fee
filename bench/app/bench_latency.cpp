// Firing latency through a private JACK server (dummy driver, 48 kHz, 256
// frames per period): from Audio_FilePlay, from a real F-key press, and from
// a note-on leaving a JACK MIDI port, and from a remote control (OSC) fire
// leaving a UDP socket, to the first non-silent sample at a JACK capture
// port; and the rate of the remote control's feedback while a card plays. A 1,000-card set is loaded (each card a sound file and
// a MIDI note of its own) and a (silent) sound is already counting down when
// each card fires; notes to random cards of the set, at random frames of the
// period, with and without the window busy, count the notes without sound.
// Also a note flood of 100 notes per second for 60 s. Arguments: [trials per
// case] [flood seconds] [notes over the set]. Prints figures; never fails on
// time.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "OscTestClient.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/SoundStarter.h"
#include "app/frmMain.h"
#include "app/uRemote.h"
#include "inputs/uComm.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <pthread.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <vector>

using namespace audiotest;

namespace {
constexpr int kPeriod = 256;
constexpr int kRate = 48000;

// The bench's own JACK threads are named, so that the CPU they take can be
// told apart from the program's.
void nameThread(const char* name)
{
    static thread_local bool named = false;
    if (!named) {
        pthread_setname_np(pthread_self(), name);
        named = true;
    }
}

// CPU time (ns) of each thread of the process, with its name.
std::map<int, std::pair<QString, long long>> threadTimes()
{
    std::map<int, std::pair<QString, long long>> out;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile sched(tasks.filePath(tid + QStringLiteral("/schedstat")));
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!sched.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        out[tid.toInt()] = {QString::fromUtf8(comm.readAll().trimmed()), sched.readAll().split(' ').value(0).toLongLong()};
    }
    return out;
}

// Records the frame time of the first sample above the threshold.
struct Detector {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    std::atomic<int> xruns{0};   // reported by the server
    static int xrun(void* arg)
    {
        static_cast<Detector*>(arg)->xruns.fetch_add(1);
        return 0;
    }
    std::atomic<bool> armed{false};
    std::atomic<int64_t> detected{-1};
    static int process(jack_nframes_t n, void* arg)
    {
        nameThread("bench-capture");
        auto* d = static_cast<Detector*>(arg);
        if (!d->armed.load(std::memory_order_acquire))
            return 0;
        const auto* x = static_cast<const float*>(jack_port_get_buffer(d->in, n));
        for (jack_nframes_t i = 0; i < n; ++i)
            if (std::fabs(x[i]) > 0.01f) {
                d->detected.store(int64_t(jack_last_frame_time(d->client)) + i, std::memory_order_release);
                d->armed.store(false, std::memory_order_release);
                break;
            }
        return 0;
    }
};

// Sends one note-on in the next period, at the frame offset asked for (the
// start of the period unless told), and records the note's frame.
struct NoteSender {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    std::atomic<int> pending{0};       // note number + 1, or 0
    std::atomic<int> channel{1};       // 1-16, for the note pending
    std::atomic<int> offset{0};        // frame within the period
    std::atomic<int64_t> sentFrame{-1};
    static int process(jack_nframes_t n, void* arg)
    {
        nameThread("bench-keys");
        auto* s = static_cast<NoteSender*>(arg);
        void* buf = jack_port_get_buffer(s->out, n);
        jack_midi_clear_buffer(buf);
        const int p = s->pending.exchange(0, std::memory_order_acq_rel);
        if (p > 0) {
            const auto status = static_cast<unsigned char>(0x90 | ((s->channel.load(std::memory_order_acquire) - 1) & 0x0F));
            const unsigned char msg[3] = {status, static_cast<unsigned char>(p - 1), 100};
            const auto at = jack_nframes_t(std::clamp(s->offset.load(std::memory_order_acquire), 0, int(n) - 1));
            jack_midi_event_write(buf, at, msg, 3);
            s->sentFrame.store(int64_t(jack_last_frame_time(s->client)) + at, std::memory_order_release);
        }
        return 0;
    }
};

// The JACK frame at which the window receives a key (the key's way from
// the test's synthetic press to the widget is not the program's).
struct KeyStamp : QObject {
    jack_client_t* client = nullptr;
    int64_t at = -1;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress && at < 0)
            at = int64_t(jack_frame_time(client));
        return false;
    }
};

struct Stats {
    std::vector<double> frames;
    void print(const char* what) const
    {
        if (frames.empty()) {
            std::printf("  %-46s no measurement\n", what);
            return;
        }
        std::vector<double> v = frames;
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
        auto ms = [](double f) { return f * 1000.0 / kRate; };
        std::printf("  %-46s n=%zu  min %.2f  median %.2f  p99 %.2f  max %.2f ms"
                    "  (frames: %.0f / %.0f / %.0f / %.0f)\n",
                    what, v.size(), ms(v.front()), ms(at(0.5)), ms(at(0.99)), ms(v.back()), v.front(), at(0.5),
                    at(0.99), v.back());
    }
};

long rssKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(strlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}
}

int main(int argc, char** argv)
{
    const QByteArray server = "spotdeck-bench-latency";
    const QString jackctl = QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh");
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("jack.pid"));
    if (QProcess::execute(jackctl, {QStringLiteral("start"), QString::fromLatin1(server), pidFile}) != 0) {
        std::fprintf(stderr, "bench_latency: the private JACK server did not start\n");
        return 1;
    }
    qputenv("JACK_DEFAULT_SERVER", server);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int trials = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
    const int floodSeconds = argc > 2 ? atoi(argv[2]) : 60;
    // notes over the whole set: each a random card of the 1,000
    const int setNotes = argc > 3 ? std::max(10, atoi(argv[3])) : 1000;

    // The MIDI source exists before the program reads its device list.
    NoteSender sender;
    sender.client = jack_client_open("benchkeys", JackNoStartServer, nullptr);
    sender.out = jack_port_register(sender.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(sender.client, &NoteSender::process, &sender);
    jack_activate(sender.client);

    int rc = 0;
    {
        ComMidiIn_Create();
        TApplication app(argc, argv);
        const QString wav = dir.filePath(QStringLiteral("tone.wav"));
        const QString mp3 = dir.filePath(QStringLiteral("tone.mp3"));
        const QString quiet = dir.filePath(QStringLiteral("quiet.wav"));
        // tones that are loud from their first sample: the latency is the
        // program's alone
        const auto tone = [](int rate) {
            return [rate](long i, int) { return float(0.5 * std::cos(2 * M_PI * 1000.0 * double(i) / rate)); };
        };
        writeSound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 5, tone(kRate));
        writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, 44100 / 5, tone(44100));
        writeSound(quiet, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate * 600, [](long, int) { return 0.0f; });

        // 1,000 cards; card 1 plays the WAV (F1, note 60 on channel 1), card
        // 2 the MP3 (F2, note 62); each of the others a WAV of its own, fired
        // by a note of its own on channels 2-10 (cardNote).
        auto cardChannel = [](int i) { return i <= 2 ? 1 : 2 + (i - 3) / 120; };
        auto cardNote = [](int i) { return i == 1 ? 60 : i == 2 ? 62 : (i - 3) % 120; };
        for (int i = 3; i <= 1000; ++i)
            writeSound(dir.filePath(QStringLiteral("tone%1.wav").arg(i)), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1,
                       kRate / 5, tone(kRate));
        QByteArray set = "[CardsCount]\r\nCount=1000\r\n";
        for (int i = 1; i <= 1000; ++i) {
            const QString file = i == 1 ? wav : i == 2 ? mp3 : dir.filePath(QStringLiteral("tone%1.wav").arg(i));
            set += QStringLiteral("[Card_%1]\r\nName=Carte %1\r\nAudioFileName=%2\r\nCardTrigEventKeyboard=1\r\n"
                                  "CardTrigEventKeyboardShortcut=%3\r\nTrigEventMidiInChannel=%5\r\n"
                                  "TrigEventMidiInNote=%4\r\n")
                       .arg(i, 3, 10, QLatin1Char('0'))
                       .arg(file)
                       .arg(i <= 12 ? QStringLiteral("F%1").arg(i) : QString())
                       .arg(cardNote(i))
                       .arg(cardChannel(i))
                       .toUtf8();
        }
        WriteFileBytes(dir.filePath(QStringLiteral("Cards.dat")), set);
        // the remote control on 127.0.0.1
        const int oscPort = OscTestClient::freePort();
        WriteFileBytes(dir.filePath(QStringLiteral("spotdeck.ini")),
                       QStringLiteral("[Osc]\r\nEnabled=1\r\nPort=%1\r\n").arg(oscPort).toUtf8());
        OscTestClient remote;
        auto w = StartMainWindow(dir.path(), true);
        (void)QTest::qWaitForWindowExposed(w.get());
        std::printf("remote control: %s\n", qPrintable(w->Remote()->StateText()));
        std::printf("output: %s, %d Hz, %d frames per period; cards: %d; MIDI devices: %s\n",
                    qPrintable(MediaPlayer::OutputName()), MediaPlayer::OutputRate(), MediaPlayer::OutputPeriod(),
                    w->Controls().lstCards->Count(), qPrintable(MidiInPort().MidiInDevList().join(QStringLiteral(", "))));

        // the heads of the sounds, decoded in advance: the notes start from them
        QElapsedTimer headsTime;
        headsTime.start();
        const bool headsDone = SoundStarter::instance().WaitHeads(std::chrono::seconds(120));
        const SoundStarter::Figures heads = SoundStarter::instance().figures();
        std::printf("heads: %d decoded in %lld ms%s (at most %u frames each at %d Hz), %d past the budget, %d failed, "
                    "%d waiting; %.1f MB held of a budget of %.1f MB\n",
                    heads.heads, (long long)headsTime.elapsed(), headsDone ? "" : " (not all)", heads.headFrames,
                    heads.rate, heads.overBudget, heads.failed, heads.waiting, heads.headBytes / 1048576.0,
                    heads.budget / 1048576.0);

        Detector det;
        det.client = jack_client_open("benchcapture", JackNoStartServer, nullptr);
        det.in = jack_port_register(det.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(det.client, &Detector::process, &det);
        jack_set_xrun_callback(det.client, &Detector::xrun, &det);
        jack_activate(det.client);
        if (const char** ports = jack_get_ports(det.client, "^Spotdeck:outport", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
            jack_connect(det.client, ports[0], jack_port_name(det.in));
            jack_free(ports);
        }
        if (const char** ports = jack_get_ports(det.client, "benchkeys:out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput)) {
            std::printf("MIDI source port: %s\n", ports[0]);
            jack_free(ports);
        }

        KeyStamp keyStamp;
        keyStamp.client = det.client;
        w->Controls().lstCards->installEventFilter(&keyStamp);

        std::uint64_t cyclesBefore = 0, cyclesDuring = 0;
        qint64 waitedMs = 0;
        int early = 0; // captured at a frame before the firing frame
        auto quietThen = [&](auto fire) -> double {
            w->Player()->Audio_FilePlay(quiet);   // a sound counting down, silent
            QTest::qWait(30 + std::rand() % 10);
            det.detected.store(-1);
            det.armed.store(true, std::memory_order_release);
            cyclesBefore = AudioOutput::instance().renderCycles();
            const int64_t start = fire();
            QElapsedTimer t;
            t.start();
            while (det.detected.load(std::memory_order_acquire) < 0 && t.elapsed() < 2000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            waitedMs = t.elapsed();
            const int64_t hit = det.detected.load();
            det.armed.store(false);
            cyclesDuring = AudioOutput::instance().renderCycles() - cyclesBefore;
            if (hit < 0 || start < 0)
                return -1;
            // The firing frame comes from JACK's running clock (jack_frame_time,
            // mid-period, an estimate that can run ahead after an xrun), the
            // capture frame from the start of the period that carried the
            // sound. A sound mixed into the period already under way when the
            // card fired (Spotdeck's process callback ran after the voice was
            // attached) is therefore captured "before" it was fired. It was
            // heard at once: no delay, not a miss.
            if (hit < start) {
                if (std::getenv("BENCH_SHOW_EARLY"))
                    std::printf("    early: fired at %lld, heard at %lld\n", (long long)start, (long long)hit);
                ++early;
                return 0;
            }
            return double(hit - start);
        };

        // how: 0 call, 1 F-key, 2 MIDI note at the start of a period, 3 at a
        // random frame of the period, 4 the same while the window is busy
        // (the GUI thread stalls 200 ms as the note leaves), 5 an OSC fire by
        // place leaving the bench's socket, 6 by name; card 0: each trial a
        // random card of the 1,000 (setNotes trials)
        struct Case { const char* name; int card; int how; };
        const Case cases[] = {
            {"Audio_FilePlay, WAV", 1, 0}, {"Audio_FilePlay, MP3 44.1 kHz", 2, 0},
            {"F-key press, WAV", 1, 1},    {"F-key press, MP3 44.1 kHz", 2, 1},
            {"MIDI note-on, WAV", 1, 2},   {"MIDI note-on, MP3 44.1 kHz", 2, 2},
            {"MIDI note-on, random frame, WAV", 1, 3},
            {"MIDI note-on, random frame, GUI stall", 1, 4},
            {"MIDI note-on, any of 1,000 cards, random frame", 0, 3},
            {"MIDI note-on, any of 1,000 cards, GUI stall", 0, 4},
            {"OSC /spotdeck/fire ,i (place), WAV", 1, 5},
            {"OSC /spotdeck/fire ,s (name), WAV", 1, 6},
            {"OSC /spotdeck/fire ,s, any of 1,000 cards", -1, 6},
        };
        std::printf("latency to the first non-silent sample, %d trials each:\n", trials);
        for (const Case& c : cases) {
            Stats s, received;   // received: from the window's receipt of the key
            int notStarted = 0, notHeard = 0;
            early = 0;
            const int n = c.card == 0 ? setNotes : trials;
            if (c.how >= 5 && !w->Remote()->Listening()) {
                std::printf("  %-46s no measurement: the remote control does not listen\n", c.name);
                continue;
            }
            const int xrunsBefore = det.xruns.load();
            for (int t = 0; t < n; ++t) {
                const int card = c.card <= 0 ? 1 + std::rand() % 1000 : c.card;
                const double f = quietThen([&]() -> int64_t {
                    if (c.how >= 5) {
                        const QByteArray packet =
                            c.how == 5 ? OscTestClient::message("/spotdeck/fire", "i", {card})
                                       : OscTestClient::message("/spotdeck/fire", "s", {},
                                                                {QStringLiteral("Carte %1").arg(card, 3, 10, QLatin1Char('0')).toStdString()});
                        const int64_t now = int64_t(jack_frame_time(det.client));
                        remote.sendBytes(oscPort, packet);
                        return now;
                    }
                    if (c.how >= 2) {
                        sender.sentFrame.store(-1);
                        sender.offset.store(c.how >= 3 ? std::rand() % kPeriod : 0);
                        sender.channel.store(cardChannel(card));
                        sender.pending.store(cardNote(card) + 1);
                        QElapsedTimer wait;
                        wait.start();
                        while (sender.sentFrame.load() < 0 && wait.elapsed() < 1000)
                            QThread::usleep(50);
                        if (c.how == 4)
                            QThread::msleep(200);   // the window is busy
                        return sender.sentFrame.load();
                    }
                    keyStamp.at = -1;
                    const int64_t now = int64_t(jack_frame_time(det.client));
                    if (c.how == 0)
                        w->Player()->Audio_FilePlay(w->Controls().lstCards->Item(c.card - 1)->AsString(ctiAudioFileName));
                    else
                        QTest::keyClick(w->Controls().lstCards, c.card == 1 ? Qt::Key_F1 : Qt::Key_F2);
                    return now;
                });
                if (f > (c.how >= 2 ? 0 : 256) && std::getenv("BENCH_SHOW_EARLY"))
                    std::printf("    late: card %d, %.0f frames\n", card, f);
                if (f >= 0 && c.how == 1 && keyStamp.at >= 0)
                    received.frames.push_back(double(std::max<int64_t>(0, det.detected.load() - keyStamp.at)));
                if (f >= 0)
                    s.frames.push_back(f);
                else if (w->Player()->MediaPlayer1->Mode() != mpPlaying)
                    ++notStarted;
                else {
                    ++notHeard;
                    std::printf("    no sound: position %d ms of %d, underruns %u, output cycles while waiting %llu in %lld ms\n",
                                w->Player()->MediaPlayer1->Position(), w->Player()->MediaPlayer1->Length(), w->Player()->MediaPlayer1->Underruns(),
                                (unsigned long long)cyclesDuring, (long long)waitedMs);
                }
            }
            s.print(c.name);
            if (c.how == 1)
                received.print("  the same, from the window's receipt");
            if (early)
                std::printf("  %-46s %d trials heard in the period under way when fired (counted as 0)\n", "", early);
            if (c.card == -1 && (notStarted || notHeard))
                std::printf("  %-46s %d trials where the card did not start, %d where no sound was captured\n", "",
                            notStarted, notHeard);
            else if (c.card == 0)
                std::printf("  %-46s notes without sound: %d of %d; the server's xruns meanwhile: %d\n", "",
                            notStarted + notHeard, n, det.xruns.load() - xrunsBefore);
            else if (notStarted || notHeard)
                std::printf("  %-46s %d trials where the card did not start, %d where no sound was captured\n", "",
                            notStarted, notHeard);
            const SoundStarter::Figures o = SoundStarter::instance().figures();
            std::printf("  %-46s plays so far: %llu started from a head, %llu once their file opened, %llu superseded "
                        "before they started, %llu notes firing no card, %llu files that failed, %llu commands "
                        "that found the queue full\n",
                        "", (unsigned long long)o.started, (unsigned long long)o.opened,
                        (unsigned long long)o.superseded, (unsigned long long)o.skipped,
                        (unsigned long long)o.failedOpens, (unsigned long long)o.queueFull);
        }
        std::printf("targets: median within 1 period + 1 ms (%.2f ms), p99 within 2 periods + 1 ms (%.2f ms);\n"
                    "         a note started in the audio callback: 0 frames from the note's frame, stall or not\n",
                    kPeriod * 1000.0 / kRate + 1, 2 * kPeriod * 1000.0 / kRate + 1);

        // CPU while idle and while playing an MP3
        auto cpuOver = [&](int ms) {
            rusage a{}, b{};
            getrusage(RUSAGE_SELF, &a);
            // the event loop alone: no polling of the bench's own
            QEventLoop idle;
            QTimer::singleShot(ms, &idle, &QEventLoop::quit);
            idle.exec();
            getrusage(RUSAGE_SELF, &b);
            const double used = (b.ru_utime.tv_sec - a.ru_utime.tv_sec) + (b.ru_stime.tv_sec - a.ru_stime.tv_sec) +
                                ((b.ru_utime.tv_usec - a.ru_utime.tv_usec) + (b.ru_stime.tv_usec - a.ru_stime.tv_usec)) / 1e6;
            return 100.0 * used / (ms / 1000.0);
        };
        w->Player()->Audio_FileStop(true);
        {
            // thread by thread: the program's share is the process less the
            // bench's two JACK clients
            constexpr int kIdleMs = 10000;
            const auto before = threadTimes();
            const double whole = cpuOver(kIdleMs);
            const auto after = threadTimes();
            double bench = 0;
            std::map<QString, double> program;
            for (const auto& [tid, t] : after) {
                const auto b = before.find(tid);
                const double pct = 100.0 * double(t.second - (b == before.end() ? 0 : b->second.second)) / (kIdleMs * 1e6);
                if (t.first.startsWith(QLatin1String("bench-")))
                    bench += pct;
                else
                    program[t.first] += pct;
            }
            double programTotal = 0;
            for (const auto& [name, pct] : program)
                programTotal += pct;
            std::printf("CPU, stream open and nothing playing, over %d s: the whole process %.2f %% of a core; "
                        "the bench's two JACK clients %.2f %%; the program %.2f %% (target < 1 %%):",
                        kIdleMs / 1000, whole, bench, programTotal);
            for (const auto& [name, pct] : program)
                if (pct >= 0.05)
                    std::printf(" %s %.2f %%;", qPrintable(name), pct);
            std::printf("\n");
        }

        // The remote control's feedback while a (silent) sound plays for 3 s:
        // how many "/spotdeck/remaining" a subscriber gets per second, and the
        // longest gap between two.
        if (w->Remote()->Listening()) {
            remote.send(oscPort, "/spotdeck/subscribe");
            QTest::qWait(200);
            remote.drain(0);
            w->Player()->Audio_FilePlay(quiet);
            // read as they come, while the window runs
            std::vector<qint64> at;
            QElapsedTimer play;
            play.start();
            OscMessage m;
            while (play.elapsed() < 3000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                while (remote.receive(&m, 0))
                    if (m.path == QLatin1String("/spotdeck/remaining"))
                        at.push_back(m.atMs);
                QThread::usleep(500);
            }
            w->Player()->Audio_FileStop(true);
            qint64 gap = 0;
            for (size_t i = 1; i < at.size(); ++i)
                gap = std::max(gap, at[i] - at[i - 1]);
            const double span = at.size() > 1 ? double(at.back() - at.front()) / 1000.0 : 0;
            std::printf("remote control feedback: %zu \"/spotdeck/remaining\" over %.2f s (%.1f per second, target "
                        ">= 10), longest gap %lld ms; packets received %llu, dropped %llu\n",
                        at.size(), span, span > 0 ? double(at.size() - 1) / span : 0.0, (long long)gap,
                        (unsigned long long)w->Remote()->Server().figures().received,
                        (unsigned long long)w->Remote()->Server().figures().dropped());
            remote.send(oscPort, "/spotdeck/unsubscribe");
        }

        // Note flood: 100 notes per second alternating the two cards.
        if (floodSeconds > 0) {
            sender.channel.store(1);
            int reports = 0;
            QObject::connect(w->Player()->MediaPlayer1, &MediaPlayer::OnNotify, [&] { ++reports; });
            const long rssBefore = rssKb("VmRSS:");
            QElapsedTimer t;
            t.start();
            int sent = 0;
            while (t.elapsed() < floodSeconds * 1000) {
                if (t.elapsed() >= sent * 10) {
                    sender.pending.store(sent % 2 ? 63 : 61);
                    ++sent;
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
                QThread::usleep(200);
            }
            QTest::qWait(500);
            std::printf("note flood: %d notes in %d s, %d play reports (each fired card ends the one before), "
                        "RSS %ld kB before, %ld kB after\n",
                        sent, floodSeconds, reports, rssBefore, rssKb("VmRSS:"));
        }
        w->Player()->Audio_FileStop(true);
        Cards.Modified = false;
        CloseMainWindow(w);
        jack_client_close(det.client);
    }
    ComMidiIn_Destroy();
    jack_client_close(sender.client);
    QProcess::execute(jackctl, {QStringLiteral("stop"), QString::fromLatin1(server), pidFile});
    std::printf("peak memory (VmHWM): %.1f MB\n", rssKb("VmHWM:") / 1024.0);
    return rc;
}
