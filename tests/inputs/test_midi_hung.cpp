// A JACK server that hangs (stopped by SIGSTOP) holds nothing on the MIDI
// side: the window comes up with the device list read without JACK, the
// Options dialog's device switch comes back with the port shown as not open,
// closing the window with a JACK MIDI port open comes back, and the program
// ends. Runs the real window against a JACK server of its own, started,
// stopped (SIGSTOP), resumed and stopped here, so that the shared test server
// is never touched; a controller client on that server sends real notes.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackMidiSource.h"
#include "ResendOnXruns.h"

#include "platform/ui/LampShape.h"
#include "platform/midi/MidiInput.h"
#include "platform/ServerCalls.h"
#include "app/frmMain.h"
#include "dialogs/frmOptions.h"
#include "inputs/uComm.h"
#include "prefs/uUserPrefs.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/types.h>

using namespace audiotest;

namespace {

const QColor kLime(0, 255, 0);
const char* const kChildVar = "SPOTDECK_HUNG_EXIT_CHILD";

// The window's start-up and close as main() runs them, in a process of its
// own: tells "open" or "closed" once the port chose the controller, waits
// for a line on its input, closes the window and ends the way the program
// ends.
int exitChild(int argc, char** argv)
{
    ComMidiIn_Create();
    {
        TApplication app(argc, argv);
        QTemporaryDir dir;
        auto w = StartMainWindow(dir.path());
        ComMidiIn_SetDevName(QStringLiteral("hungkeys:a"));
        std::printf("%s\n", MidiInPort().bMidiInOpen() && MidiInPort().MidiIn()->ProductName() == QLatin1String("hungkeys:a") ? "open" : "closed");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            return 3;
        Cards.Modified = false;
        CloseMainWindow(w);
    }
    ComMidiIn_Destroy();
    return spotdeck::finishProcess(0);
}

} // namespace

class TestMidiHung : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_server;
    OwnJackServer m_jack;
    std::unique_ptr<JackMidiSource> m_keys;

    QString pidFile() const { return m_dir.filePath(QStringLiteral("jack.pid")); }
    // Waits until the program's MIDI side answers again after the server
    // was resumed: a fresh device list shows the controller (the calls
    // given up while it hung have ended by then).
    static bool waitListed(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            MidiInput probe;
            if (probe.ProductNames().contains(QStringLiteral("hungkeys:a")))
                return true;
            QTest::qWait(100);
        }
        return false;
    }

private slots:
    void initTestCase();
    void stoppedServerAtStart();
    void serverStopsWithPortOpen_data();
    void serverStopsWithPortOpen();
    void programEndsWithPortOpen();
    void cleanupTestCase();
};

void TestMidiHung::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // one name per build folder, so that runs reuse the same server entry
    m_server = QStringLiteral("spotdeck-hung-%1").arg(qHash(QStringLiteral(SPOTDECK_BINARY_DIR)) % 100000);
    m_jack = {m_server, pidFile()};
    QVERIFY(m_jack.control("start"));
    qputenv("JACK_DEFAULT_SERVER", m_server.toLocal8Bit()); // before any client opens
    QVERIFY(m_jack.pid() > 0);
    m_keys = std::make_unique<JackMidiSource>(QStringLiteral("hungkeys"),
                                              QStringList{QStringLiteral("a"), QStringLiteral("b")});
    MidiInPort().SetDelayMs(200);
}

// The server hangs from before the start: the window still shows, within the
// bound, with a device list that lacks the JACK ports, and it closes again.
void TestMidiHung::stoppedServerAtStart()
{
    const pid_t pid = m_jack.pid();
    QVERIFY(pid > 0);
    ServerHang hang(pid);
    QVERIFY(hang.stopped());
    // libjack waits for a stopped server for ever: should the program wait
    // for it, this wakes the server so that the test ends, and fails it
    Watchdog watchdog(20000, [&hang] { hang.resume(); });

    QElapsedTimer t;
    t.start();
    ComMidiIn_Create();
    auto w = StartMainWindow(m_dir.path());
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const qint64 shown = t.elapsed();
    QVERIFY2(!watchdog.fired(), "the start waited for the hung JACK server");
    QVERIFY(!MidiInPort().MidiInDevList().contains(QStringLiteral("hungkeys:a")));
    QVERIFY(!MidiInPort().MidiInDevList().contains(QStringLiteral("hungkeys:b")));
    QVERIFY(!MidiInPort().bMidiInOpen() || !MidiInPort().MidiIn()->ProductName().startsWith(QLatin1String("hungkeys")));

    t.restart();
    Cards.Modified = false;
    QVERIFY(CloseMainWindow(w));
    ComMidiIn_Destroy();
    const qint64 closed = t.elapsed();
    watchdog.disarm();
    QVERIFY2(!watchdog.fired(), "closing waited for the hung JACK server");
    qInfo("window shown after %lld ms, closed in %lld ms", shown, closed);
}

// The port is open on the controller and notes come through; then the server
// hangs. Switching the device in the Options dialog comes back with the port
// shown as not open; closing the window comes back.
void TestMidiHung::serverStopsWithPortOpen_data()
{
    QTest::addColumn<bool>("switchFirst");
    QTest::newRow("closing the window") << false;
    QTest::newRow("device switch, then closing the window") << true;
}

void TestMidiHung::serverStopsWithPortOpen()
{
    QFETCH(bool, switchFirst);
    const pid_t pid = m_jack.pid();
    QVERIFY(pid > 0);
    QVERIFY2(waitListed(60000), "the MIDI side does not see the resumed server");

    ComMidiIn_Create();
    auto w = StartMainWindow(m_dir.path());
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    ComMidiIn_SetDevName(QStringLiteral("hungkeys:a"));
    QVERIFY(MidiInPort().bMidiInOpen());
    QCOMPARE(MidiInPort().MidiIn()->ProductName(), QStringLiteral("hungkeys:a"));
    QVERIFY(m_keys->WaitConnected(0, 10000));
    // a note written in a cycle the program missed (an xrun, on a loaded
    // machine) never reaches it: sent again then, and only then
    const QString shown = QStringLiteral("Réception note MIDI [90-3C-100]");
    const auto seen = [&] { return w->Controls().lblMidiInNote->text() == shown; };
    const auto send = [&] {
        const uint64_t before = m_keys->Written();
        return m_keys->Send({0x90, 60, 100}) && m_keys->WaitWritten(before + 1, 5000);
    };
    QVERIFY(SendUntilArrived(*m_keys, send, seen, 2000, "the note") >= 0);
    QCOMPARE(w->Controls().lblMidiInNote->text(), shown);

    ServerHang hang(pid);
    QVERIFY(hang.stopped());
    Watchdog watchdog(20000, [&hang] { hang.resume(); });
    QElapsedTimer t;

    if (switchFirst) {
        bool switched = false;
        qint64 took = -1;
        WhenModal<TfmOptions>([&](TfmOptions* dlg) {
            const int b = int(MidiInPort().MidiInDevList().indexOf(QStringLiteral("hungkeys:b")));
            QVERIFY(b >= 0);
            dlg->edComMidiInDevName->setCurrentIndex(b);
            t.start();
            emit dlg->edComMidiInDevName->activated(b);
            took = t.elapsed();
            switched = true;
            dlg->reject();
        });
        RunCommand(w->Controls().ActAppOptions);
        QVERIFY(switched);
        QVERIFY2(!watchdog.fired(), "the device switch waited for the hung JACK server");
        QVERIFY(!MidiInPort().bMidiInOpen());
        QVERIFY(!MidiInPort().MidiIn()->IsOpen());
        QVERIFY(w->Controls().shMidiInState->BrushColor() != kLime);
        qInfo("device switch came back after %lld ms", took);
    }

    t.start();
    Cards.Modified = false;
    QVERIFY(CloseMainWindow(w));
    ComMidiIn_Destroy();
    const qint64 closed = t.elapsed();
    watchdog.disarm();
    QVERIFY2(!watchdog.fired(), "closing waited for the hung JACK server");
    qInfo("window closed in %lld ms", closed);
}

// The whole program ends while the server hangs with the port open on it:
// the start-up and close sequence of main() in a process of its own.
void TestMidiHung::programEndsWithPortOpen()
{
    const pid_t pid = m_jack.pid();
    QVERIFY(pid > 0);
    QVERIFY2(waitListed(60000), "the MIDI side does not see the resumed server");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVar), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted(10000));
    QByteArray said;
    QElapsedTimer t;
    t.start();
    while (!said.contains('\n') && t.elapsed() < 60000 && child.state() == QProcess::Running) {
        child.waitForReadyRead(200);
        said += child.readAllStandardOutput();
    }
    QCOMPARE(said.trimmed(), QByteArray("open"));

    ServerHang hang(pid);
    QVERIFY(hang.stopped());
    t.restart();
    child.write("close\n");
    const bool ended = child.waitForFinished(15000);
    const qint64 took = t.elapsed();
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    QVERIFY2(ended, "the program did not end while the JACK server hangs");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    qInfo("the program ended %lld ms after the close", took);
}

void TestMidiHung::cleanupTestCase()
{
    if (const pid_t pid = m_jack.pid())
        ::kill(pid, SIGCONT);
    // the clients first, then the server
    m_keys.reset();
    QVERIFY(m_jack.control("stop"));
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kChildVar))
        return exitChild(argc, argv);
    TApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestMidiHung tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_midi_hung.moc"
