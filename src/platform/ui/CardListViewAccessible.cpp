// The card wall for screen readers: see CardListViewAccessible.h.
#include "platform/ui/CardListViewAccessible.h"
#include "platform/ui/CardListView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>

// One card: a list item with a "press" action that fires it.
class CardAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    CardAccessible(CardListView* view, CardViewCard* card) : m_view(view), m_card(card) {}

    // The view pointer is tested first: it turns null once the view is destroyed, and the card,
    // which the view owns, is then not read at all. The last test compares the card's own link
    // back to the view.
    bool isValid() const override { return m_view && m_card && m_card->m_view == m_view; }
    // Cards are not QObjects, so Qt tells their items apart by the id that CardAccessibleItem
    // registers.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        return m_view && m_view->window() ? m_view->window()->windowHandle() : nullptr;
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override
    {
        // The query goes through wallFactory and yields the CardWallAccessible of the view, which
        // closes the loop with its child().
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return QString();
        switch (t) {
        case QAccessible::Name: return m_card->Caption();
        case QAccessible::Description: return m_view->CardDescription(m_card);
        default: return QString();
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        if (!isValid())
            return QRect();
        const QRect r = m_view->VisualCardRect(m_card->Index());
        // A null rectangle is returned as it is, since mapping it would give an empty card a
        // position on the screen.
        if (r.isNull())
            return QRect();
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        // The index is read through the card, so an invalid item must leave before that and
        // reports nothing but the invalid flag.
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const int i = m_card->Index();
        s.selectable = true;
        s.focusable = true;
        s.selected = m_view->SelectedIndex() == i;
        // Same rule as CardWallAccessible::focusChild: the selected card has the focus while the
        // wall has it. The two must agree, or a reader would get two answers.
        s.focused = s.selected && m_view->hasFocus();
        s.checked = m_view->PlayingIndex() == i;   // its sound plays
        s.active = m_view->CurrentCard() == m_card;   // what Modify and Play act on
        // On a hidden wall the card is invisible; on a visible wall a card scrolled wholly out of
        // the viewport is only offscreen, as it can be brought back by scrolling.
        if (!m_view->isVisible())
            s.invisible = true;
        else if (!m_view->VisualCardRect(i).intersects(m_view->viewport()->rect()))
            s.offscreen = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // The cast is needed because the action interface is the second base class: its address
        // differs from that of the object, and the caller receives a bare void pointer.
        if (t == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    void doAction(const QString& name) override
    {
        if (name == pressAction() && isValid())
            m_view->activateCard(m_card);
    }

    CardViewCard* card() const { return m_card; }
    CardListView* view() const { return m_view; }

private:
    QPointer<CardListView> m_view;
    // Not owned. ForgetCardAccessible has to remove this item before the card is destroyed,
    // because isValid reads through this pointer.
    CardViewCard* m_card;
};

// The wall: a list of the cards in display order.
class CardWallAccessible : public QAccessibleWidget {
public:
    explicit CardWallAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::List) {}

    CardListView* view() const { return static_cast<CardListView*>(widget()); }

    // The cards stand in for the widget's own children, so the viewport and scroll bars are not
    // listed. Valid positions for child() run from 0 to this count less one, in display order.
    int childCount() const override { return view()->Count(); }
    QAccessibleInterface* child(int i) const override
    {
        CardViewCard* c = view()->GetSortedCard(i);
        return c ? CardAccessibleItem(c) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // The interface handed in may be of another kind, hence the checked cast; a card of
        // another wall also gives -1.
        const auto* card = dynamic_cast<const CardAccessible*>(child);
        return card && card->view() == view() ? view()->DisplayPosition(card->card()) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QPoint p = view()->viewport()->mapFromGlobal(QPoint(x, y));
        // CardAt gives -1 between cards and Item turns that into null, so a point on the
        // background has no child.
        CardViewCard* c = view()->Item(view()->CardAt(p));
        return c ? CardAccessibleItem(c) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        if (view()->hasFocus())
            if (CardViewCard* c = view()->SelectedCard())
                return CardAccessibleItem(c);
        return QAccessibleWidget::focusChild();
    }
};

namespace {
QAccessibleInterface* wallFactory(const QString& key, QObject* object)
{
    // Qt offers a factory class names and objects of many kinds. Null means "not mine" and lets it
    // try elsewhere; the qobject_cast makes sure that the static_cast below is right.
    if (key == QLatin1String("CardListView") && qobject_cast<CardListView*>(object))
        return new CardWallAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

void announce(QAccessibleInterface* iface, QAccessible::Event type)
{
    if (!iface)
        return;
    QAccessibleEvent e(iface, type);
    QAccessible::updateAccessibility(&e);
}
} // namespace

void InstallCardWallAccessibility()
{
    // The static's initializer runs on the first call only, so repeated calls install the factory
    // once.
    static const bool installed = [] {
        QAccessible::installFactory(wallFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

QAccessibleInterface* CardAccessibleItem(CardViewCard* c)
{
    if (!c || !c->m_view)
        return nullptr;
    // An id of 0 means no item was made yet. The item is reused while its id still resolves, so a
    // reader meets the same object for the same card each time; otherwise a new one is made.
    if (c->m_accessibleId)
        if (QAccessibleInterface* iface = QAccessible::accessibleInterface(c->m_accessibleId))
            return iface;
    auto* iface = new CardAccessible(c->m_view, c);
    // Registration hands the item over to Qt, which deletes it through its id; callers must not
    // delete the pointer they get.
    c->m_accessibleId = QAccessible::registerAccessibleInterface(iface);
    return iface;
}

void ForgetCardAccessible(CardViewCard* c)
{
    if (!c || !c->m_accessibleId)
        return;
    const QAccessible::Id id = c->m_accessibleId;
    // Cleared before the deletion, so the card at no time holds the id of a deleted item.
    c->m_accessibleId = 0;
    QAccessible::deleteAccessibleInterface(id);
}

// ------------------------------------------------ the view's side

QString CardListView::CardDescription(const CardViewCard* c) const
{
    if (!c)
        return QString();
    QStringList shown;
    if (c == CurrentCard())
        shown << QStringLiteral("Carte courante");
    if (!c->m_shadowText.isEmpty())
        shown << c->m_shadowText;
    // The template and the card's slots may differ in length; only the positions both have are
    // read.
    const int n = std::min(int(m_template.size()), int(c->m_slots.size()));
    for (int k = 0; k < n; ++k) {
        const CardTemplateItem& t = m_template[k];
        if (!t.shown || t.isPicture)
            continue;
        const QString& text = c->m_slots[size_t(k)].text;
        // A labelled slot is spoken even when empty, an unlabelled one is skipped so that no bare
        // separator is left. With "Titre" labelled holding "Pluie", then an empty unlabelled slot,
        // then "3:20", the current card gives "Carte courante, Titre : Pluie, 3:20".
        if (t.showLabel)
            shown << t.caption + QStringLiteral(" : ") + text;
        else if (!text.isEmpty())
            shown << text;
    }
    return shown.join(QStringLiteral(", "));
}

void CardListView::accessibleSelectionChanged(int oldIndex, int newIndex)
{
    // inside a batch (a set being loaded selects each card as it fills it)
    // nothing is announced card by card: the end of the batch tells once
    if (!QAccessible::isActive() || m_updateDepth > 0)
        return;
    // Item gives null for -1, so going from no selection to card 3 announces only the addition,
    // and clearing the selection only the removal.
    if (CardViewCard* c = Item(oldIndex))
        announce(CardAccessibleItem(c), QAccessible::SelectionRemove);
    if (CardViewCard* c = Item(newIndex)) {
        announce(CardAccessibleItem(c), QAccessible::SelectionAdd);
        if (hasFocus())
            announce(CardAccessibleItem(c), QAccessible::Focus);
    }
}

void CardListView::accessiblePlayingChanged(int oldIndex, int newIndex)
{
    if (!QAccessible::isActive())
        return;
    // The event names which flag changed, not its value: a reader gets that from state(), so the
    // view's playing index must already be the new one here.
    QAccessible::State changed;
    changed.checked = true;
    for (int i : {oldIndex, newIndex}) {
        if (CardViewCard* c = Item(i)) {
            QAccessibleStateChangeEvent e(CardAccessibleItem(c), changed);
            QAccessible::updateAccessibility(&e);
        }
    }
}

void CardListView::accessibleCurrentChanged(CardViewCard* oldCard, CardViewCard* newCard)
{
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.active = true;
    for (CardViewCard* c : {oldCard, newCard}) {
        if (c) {
            QAccessibleStateChangeEvent e(CardAccessibleItem(c), changed);
            QAccessible::updateAccessibility(&e);
        }
    }
}

void CardListView::accessibleCardAdded(CardViewCard* c)
{
    if (QAccessible::isActive())
        announce(CardAccessibleItem(c), QAccessible::ObjectCreated);
}

void CardListView::accessibleCardGoing(CardViewCard* c)
{
    // Announced only if an item exists, rather than building one just to report its end, and
    // before the item is deleted, since the event refers to it. The item is dropped even when no
    // reader listens any more.
    if (c && c->m_accessibleId && QAccessible::isActive())
        announce(CardAccessibleItem(c), QAccessible::ObjectDestroyed);
    ForgetCardAccessible(c);
}

void CardListView::accessibleCardsReordered()
{
    if (!QAccessible::isActive())
        return;
    // Raised on the wall, not on a card: it is the wall's list of children that has to be read
    // again.
    QAccessibleEvent e(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&e);
}

void CardListView::accessibleFocusOnSelection()
{
    if (!QAccessible::isActive())
        return;
    // after the focus event of the wall itself, which comes later
    QTimer::singleShot(0, this, [this] {
        // Focus and selection are looked up again when the timer fires, as both may have changed
        // since the call.
        if (hasFocus())
            if (CardViewCard* c = SelectedCard())
                announce(CardAccessibleItem(c), QAccessible::Focus);
    });
}

void CardListView::activateCard(CardViewCard* c)
{
    // Run from the event loop: the screen reader's call returns at once.
    QTimer::singleShot(0, this, [this, c] {
        const bool here = std::any_of(m_cards.begin(), m_cards.end(), [c](const auto& p) { return p.get() == c; });
        if (!here)
            return;
        // Selected before the signal, so its receivers already find this card as the selected one.
        SetSelectedIndex(c->m_index);
        emit OnCardActivate(c);
    });
}
