// A reading with a fixed name: see ReadoutAccessible.h.
#include "platform/ui/ReadoutAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace {

// Dynamic property that marks a label as a readout; SetReadoutName sets it and the factory looks
// for it.
const char* const kReadoutProperty = "spotdeckReadout";

// Offers the label's text through the text interface, while the name stays the one given to
// SetReadoutName. The text is read from the label at each query, so nothing here has to be kept in
// step with it.
class ReadoutAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ReadoutAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    // The cast holds because the constructor accepts nothing but a QLabel.
    QLabel* label() const { return static_cast<QLabel*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return label()->text();
        return QAccessibleWidget::text(t);
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // Without this the text interface would not be found, and SetReadoutName would take the
        // readout for a plain interface and delete it.
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // Read-only text without caret or selection.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // Out-of-range bounds are clamped and a negative end means up to the end. For "-1:23", (1, -1)
    // gives "1:23" and (4, 2) gives an empty text.
    QString text(int start, int end) const override
    {
        const QString s = label()->text();
        start = qBound(0, start, int(s.size()));
        end = end < 0 ? int(s.size()) : qBound(start, end, int(s.size()));
        return s.mid(start, end - start);
    }
    int characterCount() const override { return int(label()->text().size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return QString();
    }
};

// Qt offers other widgets to this factory too; returning null leaves them, and unmarked labels, to
// the usual interfaces.
QAccessibleInterface* readoutFactory(const QString& key, QObject* object)
{
    if (key == QLatin1String("QLabel") && object && object->property(kReadoutProperty).toBool())
        return new ReadoutAccessible(static_cast<QLabel*>(object));
    return nullptr;
}

} // namespace

void SetReadoutName(QLabel* label, const QString& name)
{
    // The static runs its initialiser on the first call only, so the factory is installed once
    // however many labels are named.
    static const bool installed = [] {
        QAccessible::installFactory(readoutFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // Must come before the query below, which may already call the factory.
    label->setProperty(kReadoutProperty, true);
    // Qt made the label's plain interface when its first text was set: drop
    // it, the next query makes the readout's.
    if (QAccessibleInterface* plain = QAccessible::queryAccessibleInterface(label))
        if (!plain->textInterface())
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(plain));
    label->setAccessibleName(name);
}
