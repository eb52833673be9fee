// The MIDI In port follows its JACK server and its devices: the device
// chosen in the Options dialog that registers after the start connects by
// itself, the Options dialog lists a device that came after the start, and
// when the server goes away the lamp says the port is lost, then the port
// comes back on the restarted server and its notes reach the window. Runs the
// real window against a JACK server of its own (started, stopped and started
// again here). The controllers are JACK clients in processes of their own (this
// test program started again), so that nothing of the window's process is
// freed by libjack when the server goes.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackMidiSource.h"

#include "app/frmMain.h"
#include "app/uRes.h"
#include "dialogs/frmOptions.h"
#include "inputs/uComm.h"
#include "platform/midi/MidiInput.h"
#include "platform/ui/LampShape.h"
#include "prefs/uUserPrefs.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace audiotest;

namespace {

const char* const kChildVar = "SPOTDECK_RESTART_KEYS";
const QColor kLime(0, 255, 0);
const QColor kRed(255, 0, 0);

// The controller process: a JACK client of the given name with a port "a".
// Says "ready"; for each line "n S D1 D2" sends that message once the port
// is connected and says "sent N" (N: the xruns its client counted before
// the message went out) or "fail"; for each line "x" says "xruns N" (the
// xruns counted so far); ends at "q" or at the end of its input.
int keysChild(const QString& client)
{
    std::unique_ptr<JackMidiSource> src;
    for (int i = 0; i < 200 && !src; ++i) {
        try {
            src = std::make_unique<JackMidiSource>(client, QStringList{QStringLiteral("a")});
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::puts(src ? "ready" : "fail");
    std::fflush(stdout);
    if (!src)
        return 2;
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        int s = 0, a = 0, b = 0;
        if (line[0] == 'q')
            break;
        if (line[0] == 'x') {
            std::printf("xruns %d\n", src->Xruns());
            std::fflush(stdout);
            continue;
        }
        if (std::sscanf(line, "n %d %d %d", &s, &a, &b) != 3)
            continue;
        const uint64_t before = src->Written();
        bool ok = src->WaitConnected(0, 20000);
        const int xruns = src->Xruns();
        ok = ok && src->Send({uint8_t(s), uint8_t(a), uint8_t(b)}) && src->WaitWritten(before + 1, 10000);
        if (ok)
            std::printf("sent %d\n", xruns);
        else
            std::puts("fail");
        std::fflush(stdout);
    }
    if (!src->ServerGone())
        src.reset();
    std::fflush(nullptr);
    _exit(0);   // a client of a dead server is libjack's to free
}

class Keys {
public:
    explicit Keys(const QString& client)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVar), client);
        m_p.setProcessEnvironment(env);
        m_p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_p.start(QCoreApplication::applicationFilePath(), {});
        m_ready = m_p.waitForStarted(10000) && line() == "ready";
    }
    ~Keys() { quit(); }
    bool ready() const { return m_ready; }
    // Sends one message once the controller's port is connected.
    bool send(int s, int d1, int d2)
    {
        m_p.write(QStringLiteral("n %1 %2 %3\n").arg(s).arg(d1).arg(d2).toLatin1());
        const QByteArray said = line();
        bool ok = false;
        if (said.startsWith("sent "))
            m_xrunsAtSend = said.mid(5).toInt(&ok);
        return ok;
    }
    // Whether the controller's client counted xruns since it sent the last
    // message (false when it cannot tell).
    bool xrunsSinceSend()
    {
        m_p.write("x\n");
        const QByteArray said = line();
        bool ok = false;
        const int now = said.startsWith("xruns ") ? said.mid(6).toInt(&ok) : 0;
        return ok && now > m_xrunsAtSend;
    }
    void quit()
    {
        if (m_p.state() == QProcess::NotRunning)
            return;
        m_p.write("q\n");
        m_p.closeWriteChannel();
        if (!m_p.waitForFinished(15000)) {
            m_p.kill();
            m_p.waitForFinished(5000);
        }
    }

private:
    // The child's next line; the window's events run meanwhile.
    QByteArray line()
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (!got.contains('\n') && t.elapsed() < 60000 && m_p.state() == QProcess::Running) {
            QTest::qWait(20);
            got += m_p.readLine();
        }
        return got.trimmed();
    }
    QProcess m_p;
    bool m_ready = false;
    int m_xrunsAtSend = 0;
};

QString hintOf(const QString& state, const QString& device)
{
    return state + QLatin1Char('\r') + QLatin1Char('(') + device + QLatin1Char(')');
}

}  // namespace

class TestMidiRestart : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    OwnJackServer m_jack;
    std::unique_ptr<TfmMain> m_w;

    // The window's label once it handled a note-on on channel 1.
    static QString shownFor(int note, int velocity)
    {
        return QStringLiteral("Réception note MIDI [90-%1-%2]")
            .arg(QString::number(note, 16).toUpper().rightJustified(2, QLatin1Char('0')))
            .arg(velocity);
    }
    void startWindow(const QString& chosen)
    {
        WriteFileBytes(m_dir.filePath(QStringLiteral("spotdeck.ini")),
                       "[Com]\r\nComMidiInDevName=" + chosen.toUtf8() + "\r\n");
        ComMidiIn_Create();
        m_w = StartMainWindow(m_dir.path());
        QVERIFY(QTest::qWaitForWindowExposed(m_w.get()));
    }
    void closeWindow()
    {
        if (m_w) {
            Cards.Modified = false;
            CloseMainWindow(m_w);
        }
        ComMidiIn_Destroy();
    }
    QString lampHint() const { return m_w->Controls().shMidiInState->toolTip(); }
    // Waits until the window shows the note-on the controller sent. A note
    // written in a cycle the program missed (an xrun, on a loaded machine)
    // never reaches it: the controller sends it again then, and only then;
    // without xruns the window has the whole ten seconds.
    void waitShown(Keys& keys, int note, int velocity)
    {
        const auto seen = [&] { return m_w->Controls().lblMidiInNote->text() == shownFor(note, velocity); };
        for (int attempt = 1; !QTest::qWaitFor(seen, 3000); ++attempt) {
            if (attempt == 4 || !keys.xrunsSinceSend()) {
                (void)QTest::qWaitFor(seen, 7000);   // compared by the caller
                return;
            }
            qInfo("note not shown, with JACK xruns meanwhile: sent again");
            if (!keys.send(0x90, note, velocity))
                return;
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // one name per build folder, so that runs reuse the same server entry
        const QString server =
            QStringLiteral("spotdeck-restart-%1").arg(qHash(QStringLiteral(SPOTDECK_BINARY_DIR)) % 100000);
        m_jack = {server, m_dir.filePath(QStringLiteral("jack.pid"))};
        QVERIFY(m_jack.control("start"));
        qputenv("JACK_DEFAULT_SERVER", server.toLocal8Bit());   // before any client opens
        MidiInPort().SetDelayMs(200);
    }

    // The device chosen in the Options dialog is not there at the start; it
    // registers later and the port moves to it by itself, and its notes
    // arrive. A device that comes later still is listed when the Options
    // dialog opens.
    void chosenDeviceAppearsLater()
    {
        startWindow(QStringLiteral("rslate:a"));
        auto done = qScopeGuard([this] { closeWindow(); });
        QVERIFY(!MidiInPort().MidiInDevList().contains(QStringLiteral("rslate:a")));
        QVERIFY(lampHint() != hintOf(Res::MidiPortOpen, QStringLiteral("rslate:a")));

        Keys late(QStringLiteral("rslate"));
        QVERIFY(late.ready());
        QTRY_COMPARE_WITH_TIMEOUT(lampHint(), hintOf(Res::MidiPortOpen, QStringLiteral("rslate:a")), 30000);
        QCOMPARE(m_w->Controls().shMidiInState->BrushColor(), kLime);
        QVERIFY(MidiInPort().bMidiInOpen());
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), QStringLiteral("rslate:a"));
        QVERIFY(late.send(0x90, 0x3C, 101));
        waitShown(late, 0x3C, 101);
        QCOMPARE(m_w->Controls().lblMidiInNote->text(), shownFor(0x3C, 101));

        Keys other(QStringLiteral("rsother"));
        QVERIFY(other.ready());
        QStringList listed;
        WhenModal<TfmOptions>([&](TfmOptions* dlg) {
            for (int i = 0; i < dlg->edComMidiInDevName->count(); ++i)
                listed << dlg->edComMidiInDevName->itemText(i);
            dlg->reject();
        });
        RunCommand(m_w->Controls().ActAppOptions);
        QVERIFY2(listed.contains(QStringLiteral("rsother:a")), qPrintable(listed.join(QLatin1Char('|'))));
        QVERIFY(listed.contains(QStringLiteral("rslate:a")));
        // the port stayed where it was
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), QStringLiteral("rslate:a"));
        // the lamp's timer of the first note could end right after the
        // second one shows: stopped, the second note starts it again
        m_w->Controls().TimerMidiIn->stop();
        QVERIFY(late.send(0x90, 0x3D, 102));
        waitShown(late, 0x3D, 102);
        QCOMPARE(m_w->Controls().lblMidiInNote->text(), shownFor(0x3D, 102));
    }

    // The server goes away with the port open on a JACK device: the lamp
    // says the port is lost. The server comes back and the device with it:
    // the port is made again on the program's client, connected, and a note
    // reaches the window.
    void serverRestarts()
    {
        auto keys = std::make_unique<Keys>(QStringLiteral("rskeys"));
        QVERIFY(keys->ready());
        startWindow(QStringLiteral("rskeys:a"));
        auto done = qScopeGuard([this] { closeWindow(); });
        QCOMPARE(lampHint(), hintOf(Res::MidiPortOpen, QStringLiteral("rskeys:a")));
        QVERIFY(keys->send(0x90, 0x40, 103));
        waitShown(*keys, 0x40, 103);
        QCOMPARE(m_w->Controls().lblMidiInNote->text(), shownFor(0x40, 103));

        // the controller goes first, then the server
        keys.reset();
        QVERIFY(m_jack.control("stop"));
        QTRY_COMPARE_WITH_TIMEOUT(lampHint(), hintOf(Res::MidiPortLost, QStringLiteral("rskeys:a")), 20000);
        QCOMPARE(m_w->Controls().shMidiInState->BrushColor(), kRed);
        QVERIFY(MidiInPort().bMidiInLost());
        // it stays lost while the server is away
        QTest::qWait(1500);
        QCOMPARE(lampHint(), hintOf(Res::MidiPortLost, QStringLiteral("rskeys:a")));

        QVERIFY(m_jack.control("start"));
        keys = std::make_unique<Keys>(QStringLiteral("rskeys"));
        QVERIFY(keys->ready());
        QTRY_COMPARE_WITH_TIMEOUT(lampHint(), hintOf(Res::MidiPortOpen, QStringLiteral("rskeys:a")), 30000);
        QCOMPARE(m_w->Controls().shMidiInState->BrushColor(), kLime);
        QVERIFY(!MidiInPort().bMidiInLost());
        QVERIFY(keys->send(0x90, 0x41, 104));
        waitShown(*keys, 0x41, 104);
        QCOMPARE(m_w->Controls().lblMidiInNote->text(), shownFor(0x41, 104));
        keys.reset();
    }

    void cleanupTestCase()
    {
        QVERIFY(m_jack.control("stop"));
        // the semaphores of the clients the stopped server left behind
        QDir shm(QStringLiteral("/dev/shm"));
        for (const QString& f :
             shm.entryList({QStringLiteral("jack_sem.*_%1_*").arg(m_jack.name)}, QDir::System | QDir::Files))
            shm.remove(f);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kChildVar)) {
        QCoreApplication app(argc, argv);
        return keysChild(qEnvironmentVariable(kChildVar));
    }
    TApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestMidiRestart tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_midi_restart.moc"
