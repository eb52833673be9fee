// Card wall figures: filling big walls in a batch, pictures, repaint while
// scrolling, a card playing. Prints times and peak memory; never fails on time.
//
//   bench_cardlistview [--only plain|pictures|scroll|playing] [--png FILE]
//   (--png only saves a picture of a small wall, to look at)
#include "platform/ui/CardListView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImageReader>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// makePicture() writes this file and loadPicture() reads it back, so the first has to run before
// any picture is loaded.
const char* const PicturePath = "/tmp/spotdeck-bench-picture.jpg";

// The order of the captions fixes the slot numbers that fillCard(), connectLook() and
// SetPicture(5, ...) rely on. Only slots 3, 5 and 13 are shown; the others hold data that is set
// but not drawn as items.
QVector<CardTemplateItem> programTemplate()
{
    const char* captions[15] = {"Nom", "Fichier", "Dossier", "Fichier son", "Couleur", "Image",
                                "Volume", "Boucle", "Fondu", "Touche", "MIDI", "Groupe",
                                "Début", "Durée", "Notes"};
    QVector<CardTemplateItem> t;
    for (int k = 0; k < 15; ++k) {
        CardTemplateItem it;
        it.caption = QString::fromUtf8(captions[k]);
        t.push_back(it);
    }
    t[3].shown = true;
    t[5].shown = true;
    t[5].isPicture = true;
    t[13].shown = true;
    t[13].showLabel = true;
    return t;
}

// Fifteen slots as a real card has them.
void fillCard(CardViewCard* c, int i)
{
    const QString file = QStringLiteral("jingle_%1_station_id_final_mix_master.wav").arg(i, 5, 10, QLatin1Char('0'));
    c->SetCaption(QStringLiteral("Jingle %1").arg(i));
    c->SetAsString(0, QStringLiteral("Jingle %1").arg(i));
    c->SetAsString(1, QStringLiteral("/srv/jingles/station/") + file);
    c->SetAsString(2, QStringLiteral("/srv/jingles/station"));
    c->SetAsString(3, file);
    // The hue steps by 37 degrees and wraps at 360, so card 10 gets 370 % 360 = 10. It is stored
    // as a colour name, which connectLook() parses back at slot 4. Slot 5, the picture, is left to
    // the caller.
    c->SetAsString(4, QColor::fromHsv((i * 37) % 360, 40, 255).name());
    c->SetAsInteger(6, 80 + i % 20);
    c->SetAsBoolean(7, i % 3 == 0);
    c->SetAsInteger(8, 250);
    c->SetAsInteger(9, 112 + i % 12);
    c->SetAsInteger(10, 36 + i % 48);
    c->SetAsInteger(11, i % 8);
    c->SetAsInteger(12, 0);
    // The seconds run from 5 to 54 and so never reach a full minute: card 60 gives 5 + 10, shown
    // as "0:15".
    c->SetAsString(13, QStringLiteral("0:%1").arg(5 + i % 50, 2, 10, QLatin1Char('0')));
    c->SetAsBoolean(14, false);
}

// The program colours a card body from its colour slot.
void connectLook(CardListView& v)
{
    // The handler fills in the appearance through the pointer it is given, so it has to run before
    // the signal returns; a queued call would come too late. A slot whose text is no valid colour
    // leaves the appearance as it was.
    QObject::connect(&v, &CardListView::OnCardAppearance, &v,
                     [](CardViewCard* c, CardState, CardAppearance* a) {
                         const QColor col(c->AsString(4));
                         if (col.isValid()) {
                             a->bodyFrom = col.lighter(112);
                             a->bodyTo = col;
                         }
                     }, Qt::DirectConnection);
}

// This is the highest resident memory of the whole process so far, not of one part: it never
// falls, so a later bench also shows the peak of an earlier one. Run a part alone with --only for
// its own figure. The result is -1 when it cannot be read.
long peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The line looks like "VmHWM:   51200 kB": the six characters of the tag are cut, the blanks
    // trimmed, and the first word taken, here 51200.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The events are processed once here so that showing and sizing the empty wall is over before a
// caller starts its clock.
std::unique_ptr<CardListView> newWall()
{
    auto v = std::make_unique<CardListView>();
    v->SetCardTemplate(programTemplate());
    connectLook(*v);
    v->resize(1280, 720);
    v->show();
    QCoreApplication::processEvents();
    return v;
}

void makePicture()
{
    QImage img(1000, 1000, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 1000, 1000);
    g.setColorAt(0, QColor(0x20, 0x40, 0xA0));
    g.setColorAt(1, QColor(0xF0, 0xA0, 0x30));
    p.fillRect(img.rect(), g);
    p.setPen(QPen(Qt::white, 12));
    // The radii go from 40 to 40 + 45 * 9 = 445, so the largest circle still fits in the 1000
    // pixel square around its centre.
    for (int k = 0; k < 10; ++k)
        p.drawEllipse(QPoint(500, 500), 40 + 45 * k, 40 + 45 * k);
    // The painter has to let go of the image before it is saved.
    p.end();
    img.save(QString::fromLatin1(PicturePath), "JPEG", 90);
}

// Read the picture at the size it is shown at, as the program does.
QImage loadPicture(const QSize& area)
{
    // size() comes from the file's header, without decoding. Setting the scaled size before read()
    // lets the JPEG decoder reduce the picture as it goes, which costs less than decoding in full
    // and scaling after. The square picture in a 200x100 area would be read as 100x100.
    QImageReader r(QString::fromLatin1(PicturePath));
    r.setScaledSize(r.size().scaled(area, Qt::KeepAspectRatio));
    return r.read();
}

// Times the filling and the first painting separately. With pictures, the decoding falls inside
// the filling time, so it is also summed on its own and taken off in the second line printed: 900
// ms added, 20 ms painted and 700 ms decoded leave 220 ms for the wall itself.
void benchFill(int n, bool pictures)
{
    auto v = newWall();
    const QSize area = v->PictureAreaSize();
    QElapsedTimer t, d;
    qint64 decodeNs = 0;
    t.start();
    v->BeginUpdate();
    for (int i = 0; i < n; ++i) {
        CardViewCard* c = v->Add();
        fillCard(c, i);
        if (pictures) {
            d.start();
            const QImage img = loadPicture(area);
            decodeNs += d.nsecsElapsed();
            c->SetPicture(5, img);
        }
    }
    // The end of the batch belongs to the filling time, so that work put off until then is counted
    // too.
    v->EndUpdate();
    const double added = t.nsecsElapsed() / 1e6;
    t.restart();
    // grab() draws the viewport at once, without waiting for the event loop, so the time taken is
    // that of the painting.
    const QPixmap shot = v->viewport()->grab();
    const double painted = t.nsecsElapsed() / 1e6;
    std::printf("%6d cards%-16s add %8.1f ms  paint %6.1f ms  total %8.1f ms  peak %ld KiB\n", n,
                pictures ? " with pictures" : "", added, painted, added + painted, peakKiB());
    if (pictures)
        std::printf("%6s of which JPEG decoding %.1f ms (%.2f ms a picture), the wall itself %.1f ms\n", "",
                    decodeNs / 1e6, decodeNs / 1e6 / n, added + painted - decodeNs / 1e6);
    std::fflush(stdout);
    Q_UNUSED(shot);
}

void benchScroll(int n, int steps)
{
    auto v = newWall();
    v->BeginUpdate();
    for (int i = 0; i < n; ++i)
        fillCard(v->Add(), i);
    v->EndUpdate();
    // Pending layout and painting are done first, so that the first step is not charged for them.
    QCoreApplication::processEvents();
    QScrollBar* hb = v->horizontalScrollBar();
    std::vector<double> times;
    times.reserve(size_t(steps));
    QElapsedTimer t;
    for (int s = 0; s < steps; ++s) {
        // The scroll bar clamps its value: past the end the wall stays put, yet each step still
        // repaints the full viewport. The clock starts only after the move, so what the move
        // itself costs is left out.
        hb->setValue(hb->value() + 97);
        t.start();
        // repaint() paints before it returns, while update() would only ask for a later paint and
        // leave nothing to time.
        v->viewport()->repaint();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // With 200 steps the median is the sorted entry 100. There must be at least one step, or there
    // is no entry to read.
    std::printf("%6d cards scrolling: full viewport repaint (%dx%d) over %d steps: median %.2f ms  max %.2f ms  peak %ld KiB\n",
                n, v->viewport()->width(), v->viewport()->height(), steps, times[times.size() / 2],
                times.back(), peakKiB());
    std::fflush(stdout);
}

// Processor time of all the threads of the process, so time spent waiting does not count.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A wall that times its own paint events and keeps what they covered.
class TimedWall : public CardListView {
public:
    // One entry for each paint event, in milliseconds. Both fields are public so that
    // benchPlaying() can clear them once the wall has settled.
    std::vector<double> ms;
    qint64 largestArea = 0;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        QElapsedTimer t;
        t.start();
        CardListView::paintEvent(e);
        ms.push_back(t.nsecsElapsed() / 1e6);
        // This is the rectangle around all that was asked for: two small pieces in opposite
        // corners count as the whole wall.
        const QRect r = e->region().boundingRect();
        largestArea = std::max(largestArea, qint64(r.width()) * r.height());
    }
};

// A card plays for some seconds on a wall of n cards: the countdown ticks
// every 100 ms as the window's does, and feeds the card its progress.
void benchPlaying(int n, int seconds)
{
    TimedWall v;
    v.SetCardTemplate(programTemplate());
    connectLook(v);
    v.resize(1280, 720);
    v.show();
    v.BeginUpdate();
    for (int i = 0; i < n; ++i)
        fillCard(v.Add(), i);
    v.EndUpdate();
    QCoreApplication::processEvents();
    const int playing = 5;   // on screen
    v.SetPlayingIndex(playing);
    QCoreApplication::processEvents();
    // The full paints caused by the filling and by the start of playing are done by now and
    // dropped here, so that the figures hold only the repaints while the card plays.
    v.ms.clear();
    v.largestArea = 0;

    const int soundMs = 20000;
    QElapsedTimer clock;
    QTimer tick;
    tick.setInterval(100);
    int ticks = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        ++ticks;
        const qint64 at = clock.elapsed();
        // The seconds left are rounded up: after 100 ms, 19900 ms are left and (19900 + 999) /
        // 1000 shows "-0:20"; at 1000 ms it turns to "-0:19". The text therefore changes once a
        // second, while the progress moves at each tick.
        const qint64 left = std::max<qint64>(0, soundMs - at);
        v.SetPlayingProgress(double(at) / soundMs,
                             QStringLiteral("-0:%1").arg((left + 999) / 1000, 2, 10, QLatin1Char('0')));
    });
    const double cpu0 = cpuSeconds();
    clock.start();
    tick.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    tick.stop();
    // This covers everything the process did meanwhile, the timer and the event loop as well as
    // the painting. It is divided by the time that really passed, not by the seconds asked for.
    const double cpu = cpuSeconds() - cpu0;
    const double wall = clock.elapsed() / 1000.0;
    std::vector<double> t = v.ms;
    std::sort(t.begin(), t.end());
    const QRect card = v.VisualCardRect(playing);
    std::printf("%6d cards, one playing for %.1f s: %d ticks, %zu repaints  CPU %.2f ms a second of playing (%.3f %%)\n",
                n, wall, ticks, t.size(), cpu * 1000 / wall, cpu * 100 / wall);
    // Without a single repaint there is no median or maximum to read, so the line is left out.
    if (!t.empty())
        std::printf("%6s repaint: median %.3f ms  max %.3f ms; largest area %lld px (the card %d px, the wall %d px)\n", "",
                    t[t.size() / 2], t.back(), static_cast<long long>(v.largestArea), (card.width() + 8) * (card.height() + 8),
                    v.viewport()->width() * v.viewport()->height());
    std::fflush(stdout);
}

void savePicture(const QString& file)
{
    auto v = newWall();
    v->resize(1000, 560);
    makePicture();
    for (int i = 0; i < 14; ++i) {
        CardViewCard* c = v->Add();
        fillCard(c, i);
        // Cards 1, 4, 7, 10 and 13 stay without a picture, so the image shows both kinds; the
        // selected card 4 and the hovered card 7 are among them, the playing card 6 is not.
        if (i % 3 != 1)
            c->SetPicture(5, loadPicture(v->PictureAreaSize()));
    }
    v->SelectCard(4);
    v->SetPlayingIndex(6);
    v->SetPlayingProgress(0.4, QStringLiteral("-0:12"));
    // The layout must be up to date before the place of card 7 is asked for below.
    QCoreApplication::processEvents();
    // Hover one card as a pointer would.
    QMouseEvent move(QEvent::MouseMove, QPointF(v->VisualCardRect(7).center()), QPointF(), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // The event goes straight to the viewport and is handled before the call returns, so the hover
    // is in place for the grab.
    QApplication::sendEvent(v->viewport(), &move);
    v->grab().save(file);
    std::printf("picture saved to %s\n", qPrintable(file));
}

} // namespace

int main(int argc, char** argv)
{
    // The platform is chosen when QApplication is built, so the default has to be set before that.
    // A value already in the environment is kept, which lets the walls be seen on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int png = int(args.indexOf(QStringLiteral("--png")));
    // The option needs a file name after it; as the last word it is ignored and the benches run.
    if (png > 0 && png + 1 < args.size()) {
        savePicture(args[png + 1]);
        return 0;
    }

    std::printf("card wall, viewport 1280x720 (targets: 10000 cards < 300 ms, 1000 with pictures < 1 s, repaint < 16 ms,\n"
                "a playing card's repaint < 1 ms)\n");
    // --only plain|pictures|scroll runs one part (for profiling).
    const int only = int(args.indexOf(QStringLiteral("--only")));
    // Without --only, or with no word after it, the part is empty and all the parts run. An
    // unknown word matches none of them, so only the heading is printed.
    const QString part = only > 0 && only + 1 < args.size() ? args[only + 1] : QString();
    makePicture();
    if (part.isEmpty() || part == QLatin1String("plain")) {
        benchFill(1000, false);
        benchFill(10000, false);
    }
    if (part.isEmpty() || part == QLatin1String("pictures"))
        benchFill(1000, true);
    if (part.isEmpty() || part == QLatin1String("scroll")) {
        benchScroll(0, 200);   // background and flush alone, for comparison
        benchScroll(10000, 200);
    }
    if (part.isEmpty() || part == QLatin1String("playing"))
        benchPlaying(10000, 5);
    return 0;
}
