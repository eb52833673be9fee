// The program as a screen reader sees it over AT-SPI: the real program runs
// on a private X display with a private accessibility bus; this test reads
// its tree with libatspi from outside, as Orca does. The cards are items
// of the wall, named by their captions and described by their file and
// trigger line; pressing one plays it and it shows "checked" while it
// plays; real key presses move the selection and the focus, which are
// announced.
//
// Run as "test_atspi nobus": the program starts normally where no
// accessibility bus exists.
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#undef signals   // glib headers use the word
#include <atspi/atspi.h>

namespace {

constexpr int kWaitMs = 20000;
const char* const kEvents[] = {"object:state-changed:checked", "object:state-changed:selected",
                               "object:state-changed:focused"};

struct Unref {
    void operator()(void* p) const
    {
        if (p)
            g_object_unref(p);
    }
};
using Acc = std::unique_ptr<AtspiAccessible, Unref>;

QString takeString(gchar* s)
{
    const QString r = QString::fromUtf8(s ? s : "");
    g_free(s);
    return r;
}

QString nameOf(AtspiAccessible* a)
{
    return takeString(atspi_accessible_get_name(a, nullptr));
}

QString descriptionOf(AtspiAccessible* a)
{
    return takeString(atspi_accessible_get_description(a, nullptr));
}

bool hasState(AtspiAccessible* a, AtspiStateType st)
{
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    const bool on = set && atspi_state_set_contains(set, st);
    if (set)
        g_object_unref(set);
    return on;
}

int childCount(AtspiAccessible* a)
{
    return atspi_accessible_get_child_count(a, nullptr);
}

Acc childAt(AtspiAccessible* a, int i)
{
    return Acc(atspi_accessible_get_child_at_index(a, i, nullptr));
}

// Lets the test's own event loop and libatspi's events run until the
// condition holds or the bound is reached.
bool waitFor(const std::function<bool()>& cond, int ms = kWaitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (cond())
            return true;
        if (clock.elapsed() > ms)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

Acc findDescendant(AtspiAccessible* root, AtspiRole role, const QString& name, int depth = 0)
{
    if (!root || depth > 30)
        return nullptr;
    const int n = childCount(root);
    for (int i = 0; i < n; ++i) {
        Acc c = childAt(root, i);
        if (!c)
            continue;
        if (atspi_accessible_get_role(c.get(), nullptr) == role && nameOf(c.get()) == name)
            return c;
        if (Acc d = findDescendant(c.get(), role, name, depth + 1))
            return d;
    }
    return nullptr;
}

bool doNamedAction(AtspiAccessible* a, const QString& wanted)
{
    AtspiAction* act = atspi_accessible_get_action_iface(a);
    if (!act)
        return false;
    bool done = false;
    const int n = atspi_action_get_n_actions(act, nullptr);
    for (int i = 0; i < n && !done; ++i)
        if (takeString(atspi_action_get_action_name(act, i, nullptr)).compare(wanted, Qt::CaseInsensitive) == 0)
            done = atspi_action_do_action(act, i, nullptr);
    g_object_unref(act);
    return done;
}

// A 16-bit mono WAV file of a quiet tone.
void writeWav(const QString& path, double seconds)
{
    const int rate = 44100;
    const quint32 frames = quint32(seconds * rate);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QDataStream s(&f);
    s.setByteOrder(QDataStream::LittleEndian);
    s.writeRawData("RIFF", 4);
    s << quint32(36 + frames * 2);
    s.writeRawData("WAVEfmt ", 8);
    s << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    s.writeRawData("data", 4);
    s << quint32(frames * 2);
    for (quint32 i = 0; i < frames; ++i)
        s << qint16(3000 * std::sin(2 * M_PI * 440.0 * i / rate));
}

QByteArray cardSection(int n, const QByteArray& name, const QString& sound, bool click, const QByteArray& key)
{
    QByteArray b = "[Card_" + QByteArray::number(n).rightJustified(3, '0') + "]\r\n";
    b += "Name=" + name + "\r\nColor=16777215\r\nRem1=-\r\nRem2=-\r\n";
    b += "AudioFileName=" + sound.toUtf8() + "\r\nLogoFileName=\r\n";
    b += "CardTrigEventKeyboard=" + QByteArray(key.isEmpty() ? "0" : "1") + "\r\n";
    b += "CardTrigEventKeyboardShortcut=" + key + "\r\n";
    b += "TrigEventClick=" + QByteArray(click ? "1" : "0") + "\r\nTrigEventDblClickNeeded=0\r\n";
    b += "TrigEventMidiIn=0\r\nTrigEventMidiInChannel=1\r\nTrigEventMidiInNote=60\r\n";
    return b;
}

// A copy of the program in its own folder: its card set and preferences
// live beside it.
bool installProgram(const QString& dir)
{
    const QString exe = QStringLiteral(SPOTDECK_BINARY_DIR "/bin/spotdeck");
    return QFile::copy(exe, dir + QStringLiteral("/spotdeck"));
}

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("JACK_DEFAULT_SERVER"), QStringLiteral("spotdeck-no-such-server"));
    env.insert(QStringLiteral("JACK_NO_AUDIO_RESERVATION"), QStringLiteral("1"));
    return env;
}

void stopProgram(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

struct SeenEvent {
    QString type;
    Acc source;     // its name is asked for when a test looks for it
    QString name;   // empty until the program answered
    int detail1;
};
std::vector<SeenEvent> g_events;

void onEvent(AtspiEvent* e, void*)
{
    Acc source(e->source ? static_cast<AtspiAccessible*>(g_object_ref(e->source)) : nullptr);
    g_events.push_back(SeenEvent{QString::fromUtf8(e->type), std::move(source), QString(), e->detail1});
    g_boxed_free(ATSPI_TYPE_EVENT, e);
}

// The program may be too busy to answer a name at once (a loaded machine, a
// sanitizer build): a name not had yet is asked for again at each look. The
// call may take in more events meanwhile: the list is walked by index.
bool seen(const QString& type, const QString& source, int detail1)
{
    for (std::size_t i = 0; i < g_events.size(); ++i) {
        if (g_events[i].type != type || g_events[i].detail1 != detail1 || !g_events[i].source)
            continue;
        if (g_events[i].name.isEmpty()) {
            const QString name = nameOf(g_events[i].source.get());
            g_events[i].name = name;
        }
        if (g_events[i].name == source)
            return true;
    }
    return false;
}

// What came so far, for a failure's message.
QByteArray eventsSeen()
{
    QStringList all;
    for (const SeenEvent& e : g_events)
        all << QStringLiteral("%1 %2 %3").arg(e.type, e.name.isEmpty() ? QStringLiteral("?") : e.name).arg(e.detail1);
    return all.join(QStringLiteral("; ")).toUtf8();
}

} // namespace

class TestAtspi : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QProcess m_program;
    Acc m_app;
    Acc m_wall;
    AtspiEventListener* m_listener = nullptr;

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    Acc card(const QString& name) const
    {
        for (int i = 0; i < childCount(m_wall.get()); ++i) {
            Acc c = childAt(m_wall.get(), i);
            if (c && nameOf(c.get()) == name)
                return c;
        }
        return nullptr;
    }

    void key(unsigned keysym)
    {
        GError* err = nullptr;
        const bool ok = atspi_generate_keyboard_event(long(keysym), nullptr, ATSPI_KEY_SYM, &err);
        if (err) {
            qWarning("%s", err->message);
            g_error_free(err);
        }
        QVERIFY(ok);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        for (const char* name : {"alpha.wav", "jingle.wav", "pub.wav"})
            writeWav(path(name), 30.0);
        QByteArray set = "[CardsCount]\r\nCount=3\r\n";
        set += cardSection(1, "Alpha", path("alpha.wav"), true, "F3");
        set += cardSection(2, "Jingle", path("jingle.wav"), true, "F2");
        set += cardSection(3, "Pub", path("pub.wav"), false, "");
        QFile f(path("Cards.dat"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(set);
        f.close();
        QVERIFY(installProgram(m_dir.path()));

        atspi_init();
        // libatspi gives a program 800 ms per call once it is 15 s old; a
        // loaded machine (and a sanitizer build) can need more
        atspi_set_timeout(20000, 60000);
        m_listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
        for (const char* type : kEvents)
            QVERIFY(atspi_event_listener_register(m_listener, type, nullptr));

        m_program.setProcessEnvironment(programEnvironment());
        m_program.setProcessChannelMode(QProcess::ForwardedChannels);
        m_program.start(path("spotdeck"), {});
        QVERIFY(m_program.waitForStarted());

        // the program's application on the desktop, by its process id
        const auto pid = guint(m_program.processId());
        QVERIFY2(waitFor([&] {
                     Acc desktop(atspi_get_desktop(0));
                     atspi_accessible_clear_cache(desktop.get());
                     for (int i = 0; i < childCount(desktop.get()); ++i) {
                         Acc app = childAt(desktop.get(), i);
                         GError* err = nullptr;
                         if (app && atspi_accessible_get_process_id(app.get(), &err) == pid && !err) {
                             m_app = std::move(app);
                             return true;
                         }
                         if (err)
                             g_error_free(err);
                     }
                     return false;
                 }),
                 "the program never showed on the accessibility bus");
        // every read asks the program: states are watched as they change
        atspi_accessible_set_cache_mask(m_app.get(), ATSPI_CACHE_NONE);
        QVERIFY(waitFor([&] {
            m_wall = findDescendant(m_app.get(), ATSPI_ROLE_LIST, QStringLiteral("Mur de cartouches"));
            return m_wall && childCount(m_wall.get()) == 3;
        }));
    }

    void cleanupTestCase()
    {
        if (m_listener) {
            for (const char* type : kEvents)
                atspi_event_listener_deregister(m_listener, type, nullptr);
            g_object_unref(m_listener);
        }
        m_wall.reset();
        m_app.reset();
        stopProgram(m_program);
    }

    // Each card is an item of the wall in display order, named by its
    // caption and described by its sound file and trigger line.
    void cardsAreNamedItems()
    {
        QStringList names;
        for (int i = 0; i < childCount(m_wall.get()); ++i) {
            Acc c = childAt(m_wall.get(), i);
            QVERIFY(c);
            QCOMPARE(atspi_accessible_get_role(c.get(), nullptr), ATSPI_ROLE_LIST_ITEM);
            names << nameOf(c.get());
        }
        QCOMPARE(names, QStringList({"Alpha", "Jingle", "Pub"}));
        Acc jingle = card(QStringLiteral("Jingle"));
        QCOMPARE(descriptionOf(jingle.get()), path("jingle.wav") + QStringLiteral(", Déclenchement : [Click] ou [F2]"));
        Acc pub = card(QStringLiteral("Pub"));
        QCOMPARE(descriptionOf(pub.get()), path("pub.wav") + QStringLiteral(", Déclenchement : <aucun>"));

        // the countdown is named, its reading is its text
        Acc countdown = findDescendant(m_app.get(), ATSPI_ROLE_LABEL, QStringLiteral("Temps restant"));
        QVERIFY(countdown);
        AtspiText* text = atspi_accessible_get_text_iface(countdown.get());
        QVERIFY(text);
        QCOMPARE(takeString(atspi_text_get_text(text, 0, -1, nullptr)), QStringLiteral("00:00:00.000"));
        g_object_unref(text);
    }

    // Pressing a card plays it: it becomes selected and "checked", and
    // the change is announced; the stop button ends it.
    void pressPlaysAndStopEnds()
    {
        g_events.clear();
        Acc jingle = card(QStringLiteral("Jingle"));
        QVERIFY(jingle);
        QVERIFY(!hasState(jingle.get(), ATSPI_STATE_CHECKED));
        QVERIFY(doNamedAction(jingle.get(), QStringLiteral("Press")));
        QVERIFY(waitFor([&] { return hasState(jingle.get(), ATSPI_STATE_CHECKED); }));
        QVERIFY(hasState(jingle.get(), ATSPI_STATE_SELECTED));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:checked"), QStringLiteral("Jingle"), 1); }));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:selected"), QStringLiteral("Jingle"), 1); }));
        QVERIFY(!hasState(card(QStringLiteral("Alpha")).get(), ATSPI_STATE_CHECKED));
        // the countdown runs
        Acc countdown = findDescendant(m_app.get(), ATSPI_ROLE_LABEL, QStringLiteral("Temps restant"));
        QVERIFY(countdown);
        AtspiText* text = atspi_accessible_get_text_iface(countdown.get());
        QVERIFY(waitFor([&] {
            return takeString(atspi_text_get_text(text, 0, -1, nullptr)) != QStringLiteral("00:00:00.000");
        }));
        g_object_unref(text);

        Acc stop = findDescendant(m_app.get(), ATSPI_ROLE_PUSH_BUTTON, QStringLiteral("Arrêter"));
        QVERIFY(stop);
        QVERIFY(doNamedAction(stop.get(), QStringLiteral("Press")));
        QVERIFY(waitFor([&] { return !hasState(jingle.get(), ATSPI_STATE_CHECKED); }));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:checked"), QStringLiteral("Jingle"), 0); }));
    }

    // Real key presses on the display: Home and Down move the selection
    // (announced, nothing plays), F3 fires its card, Space stops it.
    void keysSelectAndFire()
    {
        g_events.clear();
        Acc alpha = card(QStringLiteral("Alpha"));
        Acc jingle = card(QStringLiteral("Jingle"));
        key(0xff50);   // Home
        QVERIFY(waitFor([&] { return hasState(alpha.get(), ATSPI_STATE_SELECTED); }));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:selected"), QStringLiteral("Alpha"), 1); }));
        key(0xff54);   // Down
        QVERIFY(waitFor([&] { return hasState(jingle.get(), ATSPI_STATE_SELECTED); }));
        QVERIFY(!hasState(alpha.get(), ATSPI_STATE_SELECTED));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:selected"), QStringLiteral("Jingle"), 1); }));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:selected"), QStringLiteral("Alpha"), 0); }));
        // the wall has the keyboard: the selected card takes the focus
        QVERIFY2(waitFor([] { return seen(QStringLiteral("object:state-changed:focused"), QStringLiteral("Jingle"), 1); }),
                 eventsSeen().constData());
        QVERIFY(hasState(jingle.get(), ATSPI_STATE_FOCUSED));
        QVERIFY(!hasState(jingle.get(), ATSPI_STATE_CHECKED));

        key(0xffc0);   // F3: Alpha's key
        QVERIFY(waitFor([&] { return hasState(alpha.get(), ATSPI_STATE_CHECKED); }));
        QVERIFY(waitFor([] { return seen(QStringLiteral("object:state-changed:checked"), QStringLiteral("Alpha"), 1); }));
        key(0x20);   // Space
        QVERIFY(waitFor([&] { return !hasState(alpha.get(), ATSPI_STATE_CHECKED); }));
    }
};

// Without any accessibility bus (no session bus either) the program comes
// up as usual, even with accessibility forced on.
class TestNoBus : public QObject {
    Q_OBJECT
private slots:
    void startsWithoutAccessibilityBus()
    {
        QTemporaryDir dir;
        QVERIFY(installProgram(dir.path()));
        QProcessEnvironment env = programEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir.filePath("no-bus"));
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(dir.filePath(QStringLiteral("spotdeck")), {});
        QVERIFY(program.waitForStarted());
        // its window maps on the display with its title
        const bool shown = waitFor([] {
            QProcess xw;
            xw.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
            xw.waitForFinished(10000);
            return xw.readAllStandardOutput().contains("\"Spotdeck -  - [Aucune cartouche]\"");
        });
        const bool running = program.state() == QProcess::Running;
        stopProgram(program);
        QVERIFY(shown);
        QVERIFY(running);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() > 1 && args.at(1) == QLatin1String("nobus")) {
        args.removeAt(1);
        TestNoBus t;
        return QTest::qExec(&t, args);
    }
    TestAtspi t;
    return QTest::qExec(&t, args);
}

#include "test_atspi.moc"
