/*
 * Shows a colour as a small outlined box of fixed size, repainting and signalling only when the
 * colour changes.
 */
#include "platform/ui/LampShape.h"

#include <QPainter>

LampShape::LampShape(QWidget* parent) : QWidget(parent)
{
    setFixedSize(17, 13);
}

void LampShape::SetBrushColor(const QColor& c)
{
    if (c == m_color)
        return;
    m_color = c;
    update();
    emit BrushColorChanged(c);
}

void LampShape::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(Qt::black);
    p.setBrush(m_color);
    // One pixel smaller, or the right and bottom outline would fall outside.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
