// The folders of a set's sounds: 10,000 cards over 100 folders, loaded as
// stored on this machine, as a set written under Windows opened from
// another folder (names found letter case aside), and with every file
// missing. Prints the load time (median), the memory the set takes, the
// folders watched, and how long a change in one folder takes to reach the
// marks with the longest the window's thread was held meanwhile. Never
// fails.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "app/uApp.h"
#include "cards/CardFileLocator.h"
#include "cards/uCardFileWatch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent>
#include <QtTest>
#include <algorithm>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {
constexpr int kFolders = 100;
int kPerFolder = 100;   // the first argument: how many cards in all (10,000 unless given)
int kCards = kFolders * kPerFolder;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QString folderName(int f) { return QStringLiteral("dossier%1").arg(f, 3, 10, QLatin1Char('0')); }
QString fileName(int i) { return QStringLiteral("jingle%1.wav").arg(i, 5, 10, QLatin1Char('0')); }

// name(card number from 0) gives the stored sound name.
QByteArray cardSet(const std::function<QString(int)>& name)
{
    QByteArray b = "[CardsCount]\r\nCount=" + QByteArray::number(kCards) + "\r\n";
    for (int i = 0; i < kCards; ++i) {
        b += QStringLiteral("[Card_%1]\r\nName=Jingle %2\r\nAudioFileName=%3\r\n")
                 .arg(i + 1, 3, 10, QLatin1Char('0'))
                 .arg(i)
                 .arg(name(i))
                 .toUtf8();
    }
    return b;
}

// Waits (bounded) until done() holds; gives the time it took and the longest
// gap between two turns of the event loop meanwhile.
bool waitFor(const std::function<bool()>& done, double* ms, double* longestStallMs)
{
    QElapsedTimer clock, tick;
    clock.start();
    tick.start();
    qint64 longest = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longest = std::max(longest, tick.nsecsElapsed());
        tick.restart();
    });
    timer.start();
    while (!done() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    *ms = clock.nsecsElapsed() / 1e6;
    *longestStallMs = longest / 1e6;
    return done();
}
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    if (argc > 1 && std::atoi(argv[1]) >= kFolders) {
        kPerFolder = std::atoi(argv[1]) / kFolders;
        kCards = kFolders * kPerFolder;
    }
    QTemporaryDir dir;
    const int runs = 3;

    // 100 folders of 100 sounds (tiny files: only their presence counts).
    const QString sounds = dir.filePath(QStringLiteral("Jingles"));
    for (int f = 0; f < kFolders; ++f) {
        QDir().mkpath(sounds + QLatin1Char('/') + folderName(f));
        for (int k = 0; k < kPerFolder; ++k) {
            QFile file(sounds + QLatin1Char('/') + folderName(f) + QLatin1Char('/') + fileName(f * kPerFolder + k));
            if (file.open(QIODevice::WriteOnly))
                file.write("RIFF");
        }
    }
    struct Case {
        const char* name;
        QString setFile;
        std::function<QString(int)> sound;
    };
    const Case cases[] = {
        {"as stored", sounds + QStringLiteral("/here.dat"),
         [&](int i) { return sounds + QLatin1Char('/') + folderName(i / kPerFolder) + QLatin1Char('/') + fileName(i); }},
        {"from Windows, case aside", sounds + QStringLiteral("/windows.dat"),
         [&](int i) {
             return QStringLiteral("D:\\Radio\\Jingles\\") + folderName(i / kPerFolder).toUpper() + QLatin1Char('\\') +
                    fileName(i).toUpper();
         }},
        {"every file missing", sounds + QStringLiteral("/missing.dat"),
         [&](int i) { return QStringLiteral("D:\\Radio\\Ailleurs\\absent%1.wav").arg(i); }},
    };

    std::printf("%d cards over %d folders (median of %d loads)\n", kCards, kFolders, runs);
    for (const Case& c : cases) {
        WriteFileBytes(c.setFile, cardSet(c.sound));
        auto w = StartMainWindow(dir.path(), true);
        (void)QTest::qWaitForWindowExposed(w.get());
        CardListView* wall = w->Controls().lstCards;
        const long rssBefore = audiotest::statusKb("VmRSS:");
        const size_t heapBefore = mallinfo2().uordblks;
        std::vector<double> load, located, locateStall;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            w->CardSet()->Cards_LoadFromFile(c.setFile);
            wall->viewport()->repaint();
            load.push_back(t.nsecsElapsed() / 1e6);
            // the sounds are looked for away from the window's thread
            double ms = 0, stall = 0;
            if (waitFor([&] { return w->CardSet()->SoundsLocated(); }, &ms, &stall)) {
                located.push_back(load.back() + ms);
                locateStall.push_back(stall);
            }
        }
        const long rssAfter = audiotest::statusKb("VmRSS:");
        const size_t heapAfter = mallinfo2().uordblks;
        int missing = 0;
        for (int i = 0; i < wall->Count(); ++i)
            missing += wall->Item(i)->FileMissing() ? 1 : 0;
        std::printf("  %-26s load + paint %7.1f ms, every sound located after %7.1f ms (window held at most "
                    "%.1f ms meanwhile), %5d marked, %3d folders watched for %5d names, "
                    "set in memory %.1f MB (RSS %+.1f MB, %.1f MB)\n",
                    c.name, median(load), located.empty() ? -1.0 : median(located),
                    locateStall.empty() ? -1.0 : median(locateStall), missing, int(w->CardSet()->FileWatch()->Folders().size()),
                    w->CardSet()->FileWatch()->NameCount(), (double(heapAfter) - double(heapBefore)) / 1048576.0,
                    (rssAfter - rssBefore) / 1024.0, rssAfter / 1024.0);

        // One file goes, in one folder (in the set's own folder when every
        // file is missing, where all the cards look): time until its card
        // shows it, and the longest the window's thread was held.
        const int card = kCards / 2 + 7;
        double ms = 0, stall = 0;
        bool ok = false;
        if (missing == 0) {
            // five times: the median and the worst of the window's longest hold
            const QString gone = sounds + QLatin1Char('/') + folderName(card / kPerFolder) + QLatin1Char('/') + fileName(card);
            std::vector<double> goneMs, goneStall, backMs, backStall;
            bool seen = true;
            for (int r = 0; r < 5; ++r) {
                QFile::remove(gone);
                seen = waitFor([&] { return wall->Item(card)->FileMissing(); }, &ms, &stall) && seen;
                goneMs.push_back(ms);
                goneStall.push_back(stall);
                QFile f(gone);
                if (f.open(QIODevice::WriteOnly))
                    f.write("RIFF");
                f.close();
                seen = waitFor([&] { return !wall->Item(card)->FileMissing(); }, &ms, &stall) && seen;
                backMs.push_back(ms);
                backStall.push_back(stall);
            }
            std::printf("  %-26s a file removed: its card marked after %6.1f ms%s, window held at most %5.1f ms "
                        "(median of 5; worst %.1f ms)\n",
                        "", median(goneMs), seen ? "" : " (not always seen)", median(goneStall),
                        *std::max_element(goneStall.begin(), goneStall.end()));
            std::printf("  %-26s the file back:   its card clear after  %6.1f ms, window held at most %5.1f ms "
                        "(median of 5; worst %.1f ms)\n",
                        "", median(backMs), median(backStall), *std::max_element(backStall.begin(), backStall.end()));
        } else {
            const QString appears = sounds + QStringLiteral("/absent%1.wav").arg(card);
            QFile f(appears);
            if (f.open(QIODevice::WriteOnly))
                f.write("RIFF");
            f.close();
            ok = waitFor([&] { return !wall->Item(card)->FileMissing(); }, &ms, &stall);
            std::printf("  %-26s a file appears in the set's folder (all %d names looked for again): card clear "
                        "after %6.1f ms%s, window held at most %5.1f ms\n",
                        "", kCards, ms, ok ? "" : " (not seen)", stall);
            QFile::remove(appears);
        }
        Cards.Modified = false;
        CloseMainWindow(w);
    }
    // The part of a load that looks for the sounds, alone: 10,000 names
    // on a few threads, then the names found and their folders watched.
    std::printf("looking for the sounds alone (median of %d), and the memory of the names found and watched\n", runs);
    for (const Case& c : cases) {
        QStringList names;
        for (int i = 0; i < kCards; ++i)
            names << c.sound(i);
        const QString folder = CardSetFolder(c.setFile);
        std::vector<double> look;
        QList<CardFileLocation> found;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            CardFolderListings listings;
            found = QtConcurrent::blockingMapped<QList<CardFileLocation>>(
                names, [&](const QString& n) { return LocateCardFile(n, folder, &listings); });
            look.push_back(t.nsecsElapsed() / 1e6);
        }
        const size_t before = mallinfo2().uordblks;
        QElapsedTimer t;
        t.start();
        auto* watch = new TCardFileWatch;
        auto* files = new QHash<QString, QString>;
        for (int i = 0; i < kCards; ++i) {
            files->insert(names[i], found[i].file);
            watch->SetFolders(names[i], found[i].folders);
        }
        const double watchMs = t.nsecsElapsed() / 1e6;
        const size_t after = mallinfo2().uordblks;
        std::printf("  %-26s looked for in %6.1f ms; found names and %3d watches set in %5.1f ms, %.2f MB in use\n",
                    c.name, median(look), int(watch->Folders().size()), watchMs, (double(after) - double(before)) / 1048576.0);
        delete watch;
        delete files;
    }
    std::printf("peak memory (VmHWM): %.1f MB\n", audiotest::statusKb("VmHWM:") / 1024.0);
    return 0;
}
