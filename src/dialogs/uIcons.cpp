/*
 * Draws the command pictures and the program's own icon with QPainter at run time, so no image
 * files are read. Each call paints a new pixmap and wraps it in a QIcon; nothing is cached or
 * shared between calls. Coordinates are absolute, on a 20 by 20 canvas for commands and 64 by 64
 * for the program icon. As these are QPixmaps, the QGuiApplication must exist before either
 * function is called.
 */
#include "dialogs/uIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {
QPixmap canvas()
{
    QPixmap pm(20, 20);
    // A new QPixmap holds undefined pixels; without this fill they would show around the shapes.
    pm.fill(Qt::transparent);
    return pm;
}
}

QIcon AppCommandIcon(int index)
{
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The thin dark outline holds for every case until that case sets a pen of its own.
    p.setPen(QPen(QColor(40, 40, 40), 1.2));
    switch (index) {
    case 1: { // open: a folder
        p.setBrush(QColor(240, 200, 80));
        p.drawRect(QRectF(2, 6, 16, 11));
        // Drawn after the body, so the tab (y 4 to 7) covers the body's top edge at y 6.
        p.drawRect(QRectF(2, 4, 7, 3));
        break;
    }
    case 2: { // save: a diskette
        p.setBrush(QColor(60, 90, 180));
        p.drawRect(QRectF(3, 3, 14, 14));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(6, 3, 8, 5));
        p.drawRect(QRectF(5, 11, 10, 6));
        break;
    }
    case 10: { // options: a cog
        p.setBrush(QColor(150, 150, 160));
        p.drawEllipse(QPointF(10, 10), 7, 7);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(10, 10), 3, 3);
        break;
    }
    case 12: { // help
        p.setBrush(QColor(80, 140, 220));
        p.drawEllipse(QPointF(10, 10), 8, 8);
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setBold(true);
        // A size in pixels keeps the glyph in proportion to the canvas whatever the screen's DPI.
        f.setPixelSize(12);
        p.setFont(f);
        p.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    case 13: { // quit: a door with an arrow
        p.setBrush(QColor(170, 110, 60));
        p.drawRect(QRectF(3, 2, 9, 16));
        p.setPen(QPen(QColor(200, 0, 0), 2));
        p.drawLine(QPointF(9, 10), QPointF(18, 10));
        p.drawLine(QPointF(15, 7), QPointF(18, 10));
        p.drawLine(QPointF(15, 13), QPointF(18, 10));
        break;
    }
    case 15: { // stop: a square
        p.setBrush(QColor(200, 30, 30));
        p.drawRect(QRectF(4, 4, 12, 12));
        break;
    }
    case 22: { // create: a card with a plus
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2, 4, 13, 12));
        p.setPen(QPen(QColor(0, 150, 0), 2.5));
        p.drawLine(QPointF(15, 9), QPointF(15, 19));
        p.drawLine(QPointF(10, 14), QPointF(20, 14));
        break;
    }
    case 23: { // delete: a card with a cross
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2, 4, 13, 12));
        p.setPen(QPen(QColor(200, 0, 0), 2.5));
        p.drawLine(QPointF(11, 10), QPointF(18, 17));
        p.drawLine(QPointF(18, 10), QPointF(11, 17));
        break;
    }
    case 24: { // modify: a card with a pencil
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2, 4, 13, 12));
        p.setPen(QPen(QColor(30, 60, 160), 3));
        p.drawLine(QPointF(8, 17), QPointF(18, 7));
        break;
    }
    case 25: { // play: a triangle
        p.setBrush(QColor(0, 170, 0));
        QPainterPath path;
        path.moveTo(5, 3);
        path.lineTo(17, 10);
        path.lineTo(5, 17);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    // An index without a picture gives a null icon. The painter, declared after the pixmap, is
    // destroyed before it on this early return.
    default:
        return QIcon();
    }
    p.end();
    return QIcon(pm);
}

QIcon AppProgramIcon()
{
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // a stack of three cards with a play mark
    const QColor colors[3] = {QColor(255, 128, 64), QColor(128, 255, 255), QColor(255, 255, 255)};
    // Later cards cover earlier ones, each 6 right and 8 down: the last spans x 18 to 58, y 22 to
    // 52, and the play mark lies inside it.
    for (int i = 0; i < 3; ++i) {
        p.setPen(QPen(QColor(60, 20, 20), 2));
        p.setBrush(colors[i]);
        p.drawRoundedRect(QRectF(6 + i * 6, 6 + i * 8, 40, 30), 4, 4);
    }
    // Otherwise the triangle would get the cards' outline.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 0, 0));
    QPainterPath path;
    path.moveTo(32, 30);
    path.lineTo(48, 40);
    path.lineTo(32, 50);
    path.closeSubpath();
    p.drawPath(path);
    p.end();
    return QIcon(pm);
}
