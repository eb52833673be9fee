// Small controls of the program's dialogs: the colour button with its
// palette menu, the file-name field with its browse button, the spin field
// that keeps its value inside its range, and the scrolling credits line.
#pragma once

#include <QColor>

#include "platform/ui/ColorValue.h"
#include <QPushButton>
#include <QSpinBox>
#include <QString>
#include <QWidget>

class QDialog;
class QFont;
class QLineEdit;
class QMenu;
class QTimer;
class QToolButton;


// Gives a dialog the program's frame: fixed client size, a close box only,
// its name, caption and font.
void SetupFixedDialog(QDialog* dialog, const QString& objectName, const QString& caption, const QFont& font,
                      const QSize& clientSize);

// A button that shows its colour. A click opens a menu of the sixteen
// standard colours and "&Autre..." for any other colour.
class ColorButton : public QPushButton {
    Q_OBJECT
public:
    explicit ColorButton(QWidget* parent = nullptr);

    int ColorValue() const { return m_value; }
    // Raises colorChanged when the colour differs from the current one.
    void SetColorValue(int value);
    QMenu* PaletteMenu() const { return m_menu; }

    struct StandardColor {
        const char* name;   // UTF-8
        int value;          // 0x00BBGGRR
    };
    static const QVector<StandardColor>& StandardColors();

signals:
    void colorChanged(int value);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    int m_value = 0xFFFFFF;
    QMenu* m_menu = nullptr;
    void showPalette();
    void chooseOther();
};

// A file-name field followed by a browse button, the button next after the
// field in the keyboard order. The field's changes are
// reported as they are typed; afterDialog is raised each time the browse
// dialog closes, whether a file was chosen or not (a chosen file is in the
// field by then).
class FileNameEdit : public QWidget {
    Q_OBJECT
public:
    explicit FileNameEdit(QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& s);
    // "Fichiers audio (wav, mp3) (*.wav *.mp3)"
    void setFilter(const QString& filter) { m_filter = filter; }
    QString filter() const { return m_filter; }
    // The field's caption, for screen readers: it names the field, and
    // describes the browse button ("Parcourir...").
    void SetCaption(const QString& caption);
    QLineEdit* LineEdit() const { return m_edit; }
    QToolButton* BrowseButton() const { return m_button; }
    void Browse();

signals:
    void textChanged(const QString& text);
    // The browse dialog was confirmed: the file chosen, already in the field
    // (raised before afterDialog).
    void fileChosen(const QString& file);
    void afterDialog();

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QLineEdit* m_edit = nullptr;
    QToolButton* m_button = nullptr;
    QString m_filter;
};

// A spin field whose value is always inside its range: a typed number
// outside is brought to the nearest limit, an empty entry reads as the
// lower limit.
class ClampSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit ClampSpinBox(QWidget* parent = nullptr);

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};

// One line of text that rises through its area a pixel at a time, and comes
// back in at the bottom once it has left at the top. It starts at the bottom
// each time it is shown.
class ScrollText : public QWidget {
    Q_OBJECT
public:
    explicit ScrollText(QWidget* parent = nullptr);

    void setText(const QString& s);
    QString text() const { return m_text; }
    // Top of the text, in pixels from the top of the area.
    int Offset() const { return m_offset; }
    int StepMs() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QString m_text;
    int m_offset = 0;
    QTimer* m_timer = nullptr;
    void step();
    void restart();
};
