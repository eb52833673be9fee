// Card wall figures: filling big walls in a batch, pictures, repaint while
// scrolling. Prints times and peak memory; never fails on time.
//
//   bench_cardlistview [--only plain|pictures|scroll] [--png FILE]
//   (--png only saves a picture of a small wall, to look at)
#include "platform/ui/CardListView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char* const PicturePath = "/tmp/spotdeck-bench-picture.jpg";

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
    c->SetAsString(4, QColor::fromHsv((i * 37) % 360, 40, 255).name());
    c->SetAsInteger(6, 80 + i % 20);
    c->SetAsBoolean(7, i % 3 == 0);
    c->SetAsInteger(8, 250);
    c->SetAsInteger(9, 112 + i % 12);
    c->SetAsInteger(10, 36 + i % 48);
    c->SetAsInteger(11, i % 8);
    c->SetAsInteger(12, 0);
    c->SetAsString(13, QStringLiteral("0:%1").arg(5 + i % 50, 2, 10, QLatin1Char('0')));
    c->SetAsBoolean(14, false);
}

// The program colours a card body from its colour slot.
void connectLook(CardListView& v)
{
    QObject::connect(&v, &CardListView::OnCardAppearance, &v,
                     [](CardViewCard* c, CardState, CardAppearance* a) {
                         const QColor col(c->AsString(4));
                         if (col.isValid()) {
                             a->bodyFrom = col.lighter(112);
                             a->bodyTo = col;
                         }
                     }, Qt::DirectConnection);
}

long peakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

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
    for (int k = 0; k < 10; ++k)
        p.drawEllipse(QPoint(500, 500), 40 + 45 * k, 40 + 45 * k);
    p.end();
    img.save(QString::fromLatin1(PicturePath), "JPEG", 90);
}

// Read the picture at the size it is shown at, as the program does.
QImage loadPicture(const QSize& area)
{
    QImageReader r(QString::fromLatin1(PicturePath));
    r.setScaledSize(r.size().scaled(area, Qt::KeepAspectRatio));
    return r.read();
}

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
    v->EndUpdate();
    const double added = t.nsecsElapsed() / 1e6;
    t.restart();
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
    QCoreApplication::processEvents();
    QScrollBar* hb = v->horizontalScrollBar();
    std::vector<double> times;
    times.reserve(size_t(steps));
    QElapsedTimer t;
    for (int s = 0; s < steps; ++s) {
        hb->setValue(hb->value() + 97);
        t.start();
        v->viewport()->repaint();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("%6d cards scrolling: full viewport repaint (%dx%d) over %d steps: median %.2f ms  max %.2f ms  peak %ld KiB\n",
                n, v->viewport()->width(), v->viewport()->height(), steps, times[times.size() / 2],
                times.back(), peakKiB());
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
        if (i % 3 != 1)
            c->SetPicture(5, loadPicture(v->PictureAreaSize()));
    }
    v->SelectCard(4);
    QCoreApplication::processEvents();
    // Hover one card as a pointer would.
    QMouseEvent move(QEvent::MouseMove, QPointF(v->VisualCardRect(7).center()), QPointF(), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &move);
    v->grab().save(file);
    std::printf("picture saved to %s\n", qPrintable(file));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int png = int(args.indexOf(QStringLiteral("--png")));
    if (png > 0 && png + 1 < args.size()) {
        savePicture(args[png + 1]);
        return 0;
    }

    std::printf("card wall, viewport 1280x720 (targets: 10000 cards < 300 ms, 1000 with pictures < 1 s, repaint < 16 ms)\n");
    // --only plain|pictures|scroll runs one part (for profiling).
    const int only = int(args.indexOf(QStringLiteral("--only")));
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
    return 0;
}
