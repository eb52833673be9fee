// A small lamp of the status panel: a filled rectangle with a colour and a hint.
#pragma once

#include <QColor>
#include <QWidget>

class LampShape : public QWidget {
    Q_OBJECT
public:
    explicit LampShape(QWidget* parent = nullptr);
    QColor BrushColor() const { return m_color; }
    void SetBrushColor(const QColor& c);
    QSize sizeHint() const override { return QSize(17, 13); }

signals:
    void BrushColorChanged(const QColor& c);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_color{128, 128, 128};
};
