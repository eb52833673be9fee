// Card-set files: load and save of 1,000 and 10,000 cards, the 100,000-card
// hostile Count, and start-up to a shown window with a 1,000-card
// "Cards.dat". Prints medians and peak memory; never fails on time.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "app/uApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/ini/IniFile.h"
#include "cards/uCardsFile.h"

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {
QByteArray cardSet(int n)
{
    QByteArray b = "[CardsCount]\r\nCount=" + QByteArray::number(n) + "\r\n";
    for (int i = 1; i <= n; ++i) {
        // Three digits is the least width, not a limit: card 7 gives Card_007, card 1000 gives
        // Card_1000.
        b += QStringLiteral("[Card_%1]\r\n").arg(i, 3, 10, QLatin1Char('0')).toLatin1();
        // Keys and notes repeat in a large set: the shortcuts run through F1 to F12 (card 12 gets
        // F1, card 13 F2) and the notes through 0 to 127.
        b += "Name=Jingle " + QByteArray::number(i) + "\r\nColor=" + QByteArray::number(0x80FFFF + i) +
             "\r\nRem1=Commentaire\r\nRem2=-\r\nAudioFileName=/srv/sons/jingle" + QByteArray::number(i) +
             ".wav\r\nLogoFileName=\r\nCardTrigEventKeyboard=1\r\nCardTrigEventKeyboardShortcut=F" +
             QByteArray::number(i % 12 + 1) +
             "\r\nTrigEventClick=1\r\nTrigEventDblClickNeeded=0\r\nTrigEventMidiIn=1\r\n"
             "TrigEventMidiInChannel=1\r\nTrigEventMidiInNote=" +
             QByteArray::number(i % 128) + "\r\n";
    }
    return b;
}

// Peak memory of reading a file as the card-set reader does (the INI text
// and every card's values), measured in a child process of its own, in KB;
// and the time it took.
long iniLoadPeakKb(const QString& path, double* ms)
{
    // VmHWM only rises during a process's life, so measured in the bench itself a small case would
    // be hidden behind a bigger one before it. The child sends its two figures back through this
    // pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child starts with the memory it has from the parent; this peak is taken off so that
        // only the reading counts.
        const long before = audiotest::statusKb("VmHWM:");
        QElapsedTimer clock;
        clock.start();
        {
            // The inner block destroys the IniFile before the clock is read, so the time includes
            // freeing it.
            const IniFile ini(path);
            const int n = CardsFile_ReadCount(ini);
            // Volatile, so that the compiler has to keep the additions that use each card's name.
            volatile int sink = 0;
            for (int i = 1; i <= n; ++i)
                sink = sink + CardsFile_ReadCard(ini, i).CardName.size();
            (void)sink;
        }
        // The time travels in whole microseconds and the parent turns it into milliseconds:
        // 2,500,000 ns is sent as 2500 and becomes 2.5 ms.
        const long result[2] = {audiotest::statusKb("VmHWM:") - before, long(clock.nsecsElapsed() / 1000)};
        (void)!write(fds[1], result, sizeof result);
        // _exit skips the exit handlers and does not flush the stdio buffers copied from the
        // parent, which could print waiting lines twice.
        _exit(0);
    }
    // The parent's copy of the write end must be closed first: otherwise, if the child died
    // without writing, read would wait for ever instead of seeing the end of the pipe.
    close(fds[1]);
    long result[2] = {-1, -1};
    // A short read, as when the child died early, marks both figures as missing.
    if (read(fds[0], result, sizeof result) != sizeof result)
        result[0] = result[1] = -1;
    close(fds[0]);
    // Collects the child, so that no zombie is left after each case.
    waitpid(pid, nullptr, 0);
    *ms = result[1] / 1000.0;
    return result[0];
}

// With the 5 runs used here this is index 2, the third smallest; an even count would give the
// upper of the middle two, and an empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    QTemporaryDir dir;
    const int runs = 5;

    // Memory of a load against the file's size (target: at most 10 times).
    {
        struct Case { const char* name; QByteArray bytes; };
        // Each line is 5 bytes, so 21 MB holds about 4.4 million lines, all with the same key in
        // the same section.
        QByteArray shortLines = "[CardsCount]\r\nCount=1\r\n[Card_001]\r\n";
        while (shortLines.size() < 21 * 1024 * 1024)
            shortLines += "a=b\r\n";
        QByteArray blank(21 * 1024 * 1024, '\n');
        // Grows by whole blocks of 21 MB, so it passes the limit at the fifth, at about 105 MB;
        // the section headers are repeated with each block.
        QByteArray largest = shortLines;
        while (largest.size() < 104 * 1024 * 1024)
            largest += shortLines;
        const Case cases[] = {
            {"100,000 cards", cardSet(100000)},
            {"21 MB of short keys in one card", shortLines},
            {"21 MB of empty lines", blank},
            {"104 MB of short keys", largest},
        };
        std::printf("card-set reading, peak memory against the file's size (target: 10 times at most)\n");
        for (const Case& c : cases) {
            const QString path = dir.filePath(QStringLiteral("memory.dat"));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                continue;
            f.write(c.bytes);
            f.close();
            double ms = 0;
            const long kb = iniLoadPeakKb(path, &ms);
            // The ratio is peak bytes over file bytes: a 21 MB file with a peak of 84 MB prints as
            // 4.0 times.
            std::printf("  %-34s %7.1f MB file, peak %7.1f MB = %4.1f times, read in %7.1f ms\n", c.name,
                        c.bytes.size() / 1048576.0, kb / 1024.0, kb * 1024.0 / double(c.bytes.size()), ms);
            QFile::remove(path);
        }
    }

    std::printf("card-set files (median of %d runs)\n", runs);
    for (int n : {1000, 10000}) {
        const QString file = dir.filePath(QStringLiteral("set%1.dat").arg(n));
        WriteFileBytes(file, cardSet(n));
        auto w = StartMainWindow(dir.path(), true);
        std::vector<double> load, save;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            w->CardSet()->Cards_LoadFromFile(file);
            // repaint() draws before it returns, so the painting falls within the time; update()
            // would only queue it.
            w->Controls().lstCards->viewport()->repaint();
            load.push_back(t.nsecsElapsed() / 1e6);
            // The run number in the name makes each save create a file; saving over an existing
            // one is timed apart, below.
            const QString out = dir.filePath(QStringLiteral("out%1-%2.dat").arg(n).arg(r));
            t.restart();
            w->CardSet()->Cards_SaveToFile(out);
            save.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("  %6d cards: load into the view + paint %8.1f ms, save %8.1f ms (new file)\n", n,
                    median(load), median(save));
        // saving over the file just written (every key replaced in place)
        std::vector<double> resave;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            w->CardSet()->Cards_SaveToFile(file);
            resave.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("  %6d cards: save over the existing file %8.1f ms\n", n, median(resave));
        Cards.Modified = false;
        CloseMainWindow(w);
    }

    // 1,000 cards with a 1-megapixel JPEG logo each: one file shared by all
    // cards, then a file of its own for every card.
    {
        QImage big(1000, 1000, QImage::Format_RGB32);
        // A QImage made from a size and a format starts with undefined pixels, so every one is
        // set.
        for (int y = 0; y < 1000; ++y)
            for (int x = 0; x < 1000; ++x)
                big.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
        const QString shared = dir.filePath(QStringLiteral("logo.jpg"));
        big.save(shared, "JPEG", 90);
        // QFile::copy does not create folders, so this one has to exist before the copies.
        QDir().mkpath(dir.filePath(QStringLiteral("logos")));
        for (int i = 1; i <= 1000; ++i)
            QFile::copy(shared, dir.filePath(QStringLiteral("logos/logo%1.jpg").arg(i)));
        // Both passes use the same image bytes, so they differ in the number of files and not in
        // what has to be decoded.
        for (int distinct = 0; distinct < 2; ++distinct) {
            QByteArray b = "[CardsCount]\r\nCount=1000\r\n";
            for (int i = 1; i <= 1000; ++i) {
                const QString logo = distinct ? dir.filePath(QStringLiteral("logos/logo%1.jpg").arg(i)) : shared;
                // The first arg() fills both %1 places, so card 7 is section Card_007 with the
                // name "Logo 007"; the second puts the path in %2.
                b += QStringLiteral("[Card_%1]\r\nName=Logo %1\r\nLogoFileName=%2\r\n")
                         .arg(i, 3, 10, QLatin1Char('0'))
                         .arg(logo)
                         .toUtf8();
            }
            const QString file = dir.filePath(QStringLiteral("logos%1.dat").arg(distinct));
            WriteFileBytes(file, b);
            auto w = StartMainWindow(dir.path(), true);
            QElapsedTimer t;
            t.start();
            w->CardSet()->Cards_LoadFromFile(file);
            w->Controls().lstCards->viewport()->repaint();
            std::printf("  1,000 cards with a 1-megapixel JPEG logo (%s): loaded and painted in %.1f ms\n",
                        distinct ? "a file per card" : "one file for all", t.nsecsElapsed() / 1e6);
            Cards.Modified = false;
            CloseMainWindow(w);
        }
    }

    {
        const QString file = dir.filePath(QStringLiteral("huge.dat"));
        // The count is the largest signed 32-bit number while the file holds a single card
        // section; the line printed below tells how many cards the list then has.
        WriteFileBytes(file, "[CardsCount]\r\nCount=2147483647\r\n[Card_001]\r\nName=Seule\r\n");
        auto w = StartMainWindow(dir.path(), true);
        QElapsedTimer t;
        t.start();
        w->CardSet()->Cards_LoadFromFile(file);
        w->Controls().lstCards->viewport()->repaint();
        std::printf("  Count=2147483647: %d cards loaded and painted in %.1f ms\n", w->Controls().lstCards->Count(),
                    t.nsecsElapsed() / 1e6);
        Cards.Modified = false;
        CloseMainWindow(w);
    }

    {
        // Written only now because the windows above start in this same folder: made earlier, it
        // would have been there for their start too.
        WriteFileBytes(dir.filePath(QStringLiteral("Cards.dat")), cardSet(1000));
        std::vector<double> startup;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            auto w = StartMainWindow(dir.path(), true);
            (void)QTest::qWaitForWindowExposed(w.get());
            // Once the window is exposed, a full paint is forced so that it counts as start-up;
            // closing comes after the time is taken.
            w->repaint();
            startup.push_back(t.nsecsElapsed() / 1e6);
            Cards.Modified = false;
            CloseMainWindow(w);
        }
        std::printf("start-up to a shown window with a 1,000-card Cards.dat: median %.1f ms\n", median(startup));
    }
    // This is the peak of the bench's own process; the children that read the memory cases have
    // their own and are not in it.
    std::printf("peak memory (VmHWM): %.1f MB\n", audiotest::statusKb("VmHWM:") / 1024.0);
    std::printf("targets: 10,000 cards loaded < 300 ms, saved < 100 ms; start-up with 1,000 cards < 500 ms\n");
    return 0;
}
