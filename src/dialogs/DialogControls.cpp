/*
 * Implements the small controls the dialogs share, and the common window frame. ColorButton sends
 * palette picks and the colour dialog's result through SetColorValue, the one place that stores
 * the colour and reports a change. FileNameEdit joins a line edit and a button, and passes on the
 * edit's changes as its own signal. ClampSpinBox lets unfinished numbers be typed, then corrects
 * them in fixup. ScrollText moves its line from a timer that is started on show and stopped on
 * hide.
 */
#include "dialogs/DialogControls.h"

#include "platform/ui/Dialogs.h"

#include <QColorDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QToolButton>

#include <QDialog>

#include <algorithm>

void SetupFixedDialog(QDialog* dialog, const QString& objectName, const QString& caption, const QFont& font,
                      const QSize& clientSize)
{
    dialog->setObjectName(objectName);
    // CustomizeWindowHint drops the default title-bar buttons, so just the hints listed here
    // remain. Call this before the dialog is shown: setWindowFlags hides a window that is already
    // visible.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    dialog->setWindowTitle(caption);
    dialog->setFont(font);
    dialog->setFixedSize(clientSize);
}

// ---- ColorButton ----

const QVector<ColorButton::StandardColor>& ColorButton::StandardColors()
{
    // Red is in the low byte: "Rouge" is 0x0000FF and "Bleu" is 0xFF0000.
    static const QVector<StandardColor> colors = {
        {"Noir", 0x000000},     {"Marron", 0x000080},      {"Vert", 0x008000},   {"Olive", 0x008080},
        {"Bleu marine", 0x800000}, {"Pourpre", 0x800080},  {"Sarcelle", 0x808000}, {"Gris", 0x808080},
        {"Argent", 0xC0C0C0},   {"Rouge", 0x0000FF},       {"Citron vert", 0x00FF00}, {"Jaune", 0x00FFFF},
        {"Bleu", 0xFF0000},     {"Fuchsia", 0xFF00FF},     {"Cyan", 0xFFFF00},   {"Blanc", 0xFFFFFF},
    };
    return colors;
}

ColorButton::ColorButton(QWidget* parent) : QPushButton(parent)
{
    m_menu = new QMenu(this);
    for (const StandardColor& c : StandardColors()) {
        QPixmap swatch(12, 12);
        swatch.fill(ColorFromValue(c.value));
        {
            // The inner block ends the painter before the pixmap is copied into the icon. A
            // one-pixel outline of 11 by 11 covers pixels 0 to 11, the full swatch.
            QPainter p(&swatch);
            p.setPen(Qt::black);
            p.drawRect(0, 0, 11, 11);
        }
        QAction* a = m_menu->addAction(QIcon(swatch), QString::fromUtf8(c.name));
        // Copied because the lambda runs long after this loop has ended.
        const int value = c.value;
        connect(a, &QAction::triggered, this, [this, value] { SetColorValue(value); });
    }
    m_menu->addSeparator();
    QAction* other = m_menu->addAction(QStringLiteral("&Autre..."));
    connect(other, &QAction::triggered, this, &ColorButton::chooseOther);
    connect(this, &QPushButton::clicked, this, &ColorButton::showPalette);
}

void ColorButton::SetColorValue(int value)
{
    // Drops anything above the 24 colour bits before comparing, so 0x1FFFFFF counts as white and
    // raises no signal on a button that is already white.
    value &= 0xFFFFFF;
    if (value == m_value)
        return;
    // Stored before the signal, so a slot that calls ColorValue gets the new colour.
    m_value = value;
    setToolTip(ColorFromValue(value).name(QColor::HexRgb).toUpper());
    update();
    emit colorChanged(value);
}

void ColorButton::showPalette()
{
    // Opens just under the button's lower left corner and returns when the menu closes.
    m_menu->exec(mapToGlobal(QPoint(0, height())));
}

void ColorButton::chooseOther()
{
    const QColor c = QColorDialog::getColor(ColorFromValue(m_value), window());
    // A cancelled dialog returns an invalid colour; the current one is then kept.
    if (c.isValid())
        SetColorValue(ColorToValue(c));
}

void ColorButton::paintEvent(QPaintEvent* e)
{
    QPushButton::paintEvent(e);
    QPainter p(this);
    const int arrowWidth = 9;
    // Leaves room on the right for the arrow. On a 75 x 25 button the outline spans x 4 to 61, and
    // the triangle x 63 to 69.
    QRect swatch = rect().adjusted(4, 4, -(5 + arrowWidth), -5);
    p.fillRect(swatch, ColorFromValue(m_value));
    p.setPen(isEnabled() ? palette().color(QPalette::ButtonText) : palette().color(QPalette::Mid));
    p.drawRect(swatch);
    // the drop-down mark
    const int ax = width() - 4 - arrowWidth + 1;
    const int ay = height() / 2 - 1;
    p.setBrush(p.pen().color());
    const QPoint tri[3] = {QPoint(ax, ay), QPoint(ax + 6, ay), QPoint(ax + 3, ay + 3)};
    p.drawPolygon(tri, 3);
}

// ---- FileNameEdit ----

FileNameEdit::FileNameEdit(QWidget* parent) : QWidget(parent)
{
    m_edit = new QLineEdit(this);
    m_button = new QToolButton(this);
    m_button->setText(QStringLiteral("..."));
    m_button->setFocusPolicy(Qt::TabFocus);   // after the field in the keyboard order
    m_button->setToolTip(QStringLiteral("Parcourir..."));
    m_button->setAccessibleName(m_button->toolTip());
    // Focus given to the whole control lands in the text field, so callers can treat it as a
    // single widget.
    setFocusProxy(m_edit);
    setFocusPolicy(m_edit->focusPolicy());
    connect(m_edit, &QLineEdit::textChanged, this, &FileNameEdit::textChanged);
    connect(m_button, &QToolButton::clicked, this, &FileNameEdit::Browse);
}

QString FileNameEdit::text() const
{
    return m_edit->text();
}

void FileNameEdit::setText(const QString& s)
{
    m_edit->setText(s);
}

void FileNameEdit::SetCaption(const QString& caption)
{
    setAccessibleName(caption);
    m_edit->setAccessibleName(caption);
    m_button->setAccessibleDescription(caption);
}

void FileNameEdit::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    // The button is a square as wide as the control is high: at 200 x 21 the field gets 179 pixels
    // and the button the last 21.
    const int b = height();
    m_edit->setGeometry(0, 0, width() - b, height());
    m_button->setGeometry(width() - b, 0, b, height());
}

void FileNameEdit::Browse()
{
    FileDialogRequest r;
    r.save = false;
    r.filterName = m_filter;
    const QString current = m_edit->text();
    if (!current.isEmpty()) {
        const QFileInfo fi(current);
        // Starts in the folder of the current name; a relative name is resolved against the
        // working directory.
        r.initialDir = fi.absolutePath();
        r.fileName = current;
    }
    const QString chosen = ExecFileDialog(this, r);
    if (!chosen.isEmpty()) {
        // The field is set first, so textChanged, if the text differs, comes before fileChosen,
        // and afterDialog is last.
        m_edit->setText(chosen);
        emit fileChosen(chosen);
    }
    emit afterDialog();
}

// ---- ClampSpinBox ----

ClampSpinBox::ClampSpinBox(QWidget* parent) : QSpinBox(parent)
{
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

QValidator::State ClampSpinBox::validate(QString& input, int& pos) const
{
    Q_UNUSED(pos);
    const QString t = input.trimmed();
    if (t.isEmpty() || t == QLatin1String("-") || t == QLatin1String("+"))
        return QValidator::Intermediate;
    // Nine characters fit an int with room to spare, so toInt cannot overflow below.
    if (t.size() > 9)
        return QValidator::Invalid;
    bool ok = false;
    const int v = t.toInt(&ok);
    if (!ok)
        return QValidator::Invalid;
    // Out of range is Intermediate, not Invalid, so typing can go on: with a range of 10 to 200,
    // "1" must be accepted on the way to "15". What is left out of range is corrected by fixup.
    return (v >= minimum() && v <= maximum()) ? QValidator::Acceptable : QValidator::Intermediate;
}

void ClampSpinBox::fixup(QString& input) const
{
    bool ok = false;
    int v = input.trimmed().toInt(&ok);
    if (!ok)
        v = minimum();
    // With a range of 1 to 16, "20" becomes "16" and an empty entry becomes "1".
    input = QString::number(std::clamp(v, minimum(), maximum()));
}

// ---- ScrollText ----

ScrollText::ScrollText(QWidget* parent) : QWidget(parent)
{
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, &ScrollText::step);
    // Qt no longer clears the background, so paintEvent must fill the whole area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

int ScrollText::StepMs() const
{
    return m_timer->interval();
}

void ScrollText::setText(const QString& s)
{
    m_text = s;
    update();
}

void ScrollText::restart()
{
    // Puts the top of the text just below the visible area.
    m_offset = height();
    update();
}

void ScrollText::step()
{
    --m_offset;
    // Wraps once the last row has left. With a height of 25 and a 14-pixel font, the offset runs
    // from 25 down to -14, and -15 turns back into 25: 40 steps, about 4 seconds.
    if (m_offset + fontMetrics().height() < 0)
        m_offset = height();
    update();
}

void ScrollText::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    restart();
    m_timer->start();
}

void ScrollText::hideEvent(QHideEvent* e)
{
    m_timer->stop();
    QWidget::hideEvent(e);
}

void ScrollText::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    // While scrolling, a resize leaves the position alone; when stopped, the text goes back to the
    // new bottom edge.
    if (!m_timer->isActive())
        restart();
}

void ScrollText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    // The offset may be negative or equal to the height; the widget's edge clips the line as it
    // leaves or enters.
    const QRect line(2, m_offset, width() - 4, fontMetrics().height());
    p.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_text);
}
