// Start-up as the operator sees it: the real program, started as a process
// beside a 1,000-card "Cards.dat" whose cards each have a sound, with a
// private JACK server running, on a private X display. Timed from the
// process start to its window mapped with its title ("Spotdeck - ..."),
// watched from outside through the X server. Arguments: [runs] [cards].
// Prints figures; never fails on time.
#include "AudioTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace audiotest;

namespace {

using Clock = std::chrono::steady_clock;

// A private X server on a display number of its own choosing.
struct Display_ {
    // Started by start() and stopped by the destructor, so the server lives exactly as long as
    // this object.
    QProcess proc;
    QString name;
    bool start()
    {
        // The pipe brings the display number back: with -displayfd the server picks a free number
        // itself and writes it to the given descriptor, so no number has to be guessed that
        // another server may hold.
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        proc.setProgram(QStringLiteral("Xvfb"));
        proc.setArguments({QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
        // Runs in the child between fork and exec. Clearing the close-on-exec flag lets the server
        // inherit the write end under the very number given in its arguments.
        proc.setChildProcessModifier([fd = fds[1]] { fcntl(fd, F_SETFD, 0); });
        proc.start();
        ::close(fds[1]);
        char buf[32] = {};
        // This process has closed its own copy of the write end by now. A server that exits
        // without writing therefore gives end of file (n == 0) instead of a read that blocks for
        // good.
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        if (n <= 0)
            return false;
        // The server ends the number with a newline: "5\n" becomes ":5".
        name = QStringLiteral(":") + QString::fromLatin1(buf).trimmed();
        return true;
    }
    ~Display_()
    {
        proc.terminate();
        proc.waitForFinished(5000);
    }
};

// True once the window carries the program's title. A window with no WM_NAME yet, or with another
// one, gives false, so the caller can ask again at a later event. The name belongs to Xlib's
// allocator, hence XFree.
bool titled(::Display* d, Window w)
{
    char* name = nullptr;
    if (!XFetchName(d, w, &name) || !name)
        return false;
    const bool ours = QByteArray(name).startsWith("Spotdeck - ");
    XFree(name);
    return ours;
}

// Milliseconds from the start of the program to its titled window mapped;
// -1 when it did not come within the timeout.
double timeOneStart(const QString& display, const QString& program, const QString& dir, int timeoutMs)
{
    ::Display* d = nullptr;
    // At most 100 tries with 50 ms between them, about 5 seconds in all.
    for (int i = 0; i < 100 && !d; ++i) {   // a busy machine: the server may be slow to take clients
        d = XOpenDisplay(display.toLocal8Bit().constData());
        if (!d)
            usleep(50000);
    }
    if (!d) {
        std::fprintf(stderr, "bench_startup: cannot open the display %s\n", qPrintable(display));
        return -1;
    }
    const Window root = DefaultRootWindow(d);
    // Asks for the creation and mapping of the root's children. XSync makes the server take the
    // request before the program is forked, so even the first window it creates is reported.
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    // Taken before the fork, so that creating the process, exec and the loading of libraries all
    // count.
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    // The child leaves by _exit, which skips the exit handlers and unflushed output copied from
    // this process. The parent does not look at the 127: a failed exec shows as a timeout.
    if (pid == 0) {
        if (chdir(dir.toLocal8Bit().constData()) != 0)
            _exit(127);
        const QByteArray p = program.toLocal8Bit();
        execl(p.constData(), p.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    double ms = -1;
    std::vector<Window> mapped;
    while (ms < 0) {
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (waited > timeoutMs)
            break;
        // Xlib may already have read events into its own queue, where poll cannot see them, so the
        // queue is asked first. The 20 ms limit on poll brings the loop back to its timeout test.
        if (!XPending(d)) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 20);
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        // Read before titled() asks the server for the name, so that round trip is not in the
        // figure.
        const auto now = Clock::now();
        Window w = 0;
        // The title may come before or after the mapping. Listening to each new window's
        // properties covers both: MapNotify finds a title already set, PropertyNotify counts only
        // for a window already mapped. Mapped at 180 ms and titled at 190 ms gives 190.
        if (e.type == CreateNotify) {
            XSelectInput(d, e.xcreatewindow.window, PropertyChangeMask);
        } else if (e.type == MapNotify) {
            w = e.xmap.window;
            mapped.push_back(w);
        } else if (e.type == PropertyNotify && e.xproperty.atom == XA_WM_NAME &&
                   std::find(mapped.begin(), mapped.end(), e.xproperty.window) != mapped.end()) {
            w = e.xproperty.window;
        }
        if (w && titled(d, w))
            ms = std::chrono::duration<double, std::milli>(now - t0).count();
    }
    if (ms < 0)
        std::fprintf(stderr, "bench_startup: no titled window in %d ms\n", timeoutMs);
    // Done after a timeout too. Waiting for the process to end keeps one start from overlapping
    // the next.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    XCloseDisplay(d);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const int cards = argc > 2 ? std::max(1, atoi(argv[2])) : 1000;
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("spotdeck"));
    if (!QFile::copy(QStringLiteral(SPOTDECK_PROGRAM), program)) {
        std::fprintf(stderr, "bench_startup: cannot copy the program\n");
        return 1;
    }
    QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
    QDir(dir.path()).mkdir(QStringLiteral("sons"));
    QByteArray set = "[CardsCount]\r\nCount=" + QByteArray::number(cards) + "\r\n";
    for (int i = 1; i <= cards; ++i) {
        const QString sound = dir.filePath(QStringLiteral("sons/s%1.wav").arg(i));
        writeSound(sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 / 5, sine(200 + i, 48000, {0.3}));
        // Numbers are padded to three digits but not cut: 7 gives Card_007, 1000 gives Card_1000.
        // The channel and note pair is distinct for 2,048 cards in a row: card 1000 gets channel 8
        // (1000 / 128 = 7, plus 1) and note 104, and card 2048 starts again at channel 1, note 0.
        set += "[Card_" + QByteArray::number(i).rightJustified(3, '0') + "]\r\nName=Carte " + QByteArray::number(i) +
               "\r\nAudioFileName=" + sound.toLocal8Bit() + "\r\nTrigEventClick=1\r\nTrigEventMidiIn=1\r\n"
               "TrigEventMidiInChannel=" + QByteArray::number(1 + (i / 128) % 16) + "\r\nTrigEventMidiInNote=" +
               QByteArray::number(i % 128) + "\r\n";
    }
    QFile f(dir.filePath(QStringLiteral("Cards.dat")));
    if (!f.open(QIODevice::WriteOnly) || f.write(set) != set.size())
        return 1;
    f.close();

    Display_ x;
    if (!x.start()) {
        std::fprintf(stderr, "bench_startup: Xvfb did not start\n");
        return 1;
    }
    const QByteArray server = "spotdeck-bench-startup";
    const QString jackctl = QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh");
    const QString pidFile = dir.filePath(QStringLiteral("jack.pid"));
    // A JACK server that does not start is no failure: the starts are still timed and the result
    // line says so.
    const bool jack = QProcess::execute(jackctl, {QStringLiteral("start"), QString::fromLatin1(server), pidFile}) == 0;
    // The forked program inherits these variables, so they must be set before the first timed
    // start, and DISPLAY only once the X server has given its number.
    qputenv("JACK_DEFAULT_SERVER", server);
    qputenv("DISPLAY", x.name.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("JACK_NO_AUDIO_RESERVATION", "1");

    std::vector<double> times;
    int missed = 0;
    // the first start after the files were written (the caches are warm
    // from writing them: a start after a reboot is slower still)
    const double first = timeOneStart(x.name, program, dir.path(), 30000);
    for (int r = 0; r < runs; ++r) {
        const double ms = timeOneStart(x.name, program, dir.path(), 30000);
        if (ms < 0)
            ++missed;
        else
            times.push_back(ms);
    }
    if (jack)
        QProcess::execute(jackctl, {QStringLiteral("stop"), QString::fromLatin1(server), pidFile});
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("start-up: the titled window never came (%d runs)\n", runs);
        return 1;
    }
    // With an even number of runs the median is the upper of the two middle values: index 3 of 6.
    std::printf("start-up of the program to its titled window, %d cards with a sound each, %s: "
                "min %.0f  median %.0f  max %.0f ms over %zu runs%s, the first start %.0f ms (target < 300 ms)\n",
                cards, jack ? "JACK server running" : "no JACK server (it did not start)", times.front(),
                times[times.size() / 2], times.back(), times.size(),
                missed ? qPrintable(QStringLiteral(", %1 runs without a window").arg(missed)) : "", first);
    return 0;
}
