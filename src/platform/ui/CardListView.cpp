// The card wall: see CardListView.h. Geometry lives in CardWallLayout.
#include "platform/ui/CardListView.h"
#include "platform/ui/CardWallLayout.h"
#include "platform/ui/CardListViewAccessible.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// A press that strays by 3 pixels on both axes is still a click; 4 pixels on one axis ends the
// click and, on the selected card, starts a move.
constexpr int DragThreshold = 4;   // pixels, either axis
constexpr int ShadowOffset = 2;
constexpr int DirtyPad = 4;        // shadow and drop mark around a card
// and the on-air frame and the current card's pointer
constexpr int MarkPad = 20;
constexpr int ProgressInset = 3;   // clear of the rounded corners
constexpr int AlertHeight = 28;    // the words across the bottom of the wall

// Gives Picture() something to return by reference for a slot that does not exist.
const QImage& nullImage()
{
    static const QImage img;
    return img;
}

// The size is set in pixels, not points, because the cards are laid out in pixels: the text keeps
// its place in a card whatever the desktop's font resolution.
QFont itemFont()
{
    QFont f(QStringLiteral("Liberation Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    f.setPixelSize(11);
    return f;
}

// The time left on the playing card: large enough to read from afar.
QFont remainingFont()
{
    QFont f = itemFont();
    f.setPixelSize(CardListView::OnAirTimePixels);
    f.setWeight(QFont::Bold);
    return f;
}

// Width of the progress bar filled for a fraction of the sound played.
int progressPixels(double fraction)
{
    // Whole pixels, so that SetPlayingProgress can compare two fractions by what they would draw.
    // The fraction must already lie between 0 and 1, or the bar would leave its track.
    return qRound(fraction * (CardListView::CardWidth - 2 * ProgressInset));
}

// Relative luminance of an sRGB colour as WCAG defines it, 0 for black and 1 for white. The
// channels are made linear before they are weighted; toRgb lets a colour given in another model,
// HSV for example, be read by its red, green and blue.
double relativeLuminance(const QColor& c)
{
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const QColor rgb = c.toRgb();
    return 0.2126 * lin(rgb.redF()) + 0.7152 * lin(rgb.greenF()) + 0.0722 * lin(rgb.blueF());
}

QFont captionFont(bool selected)
{
    QFont f = itemFont();
    f.setPixelSize(selected ? 16 : 14);
    f.setWeight(selected ? QFont::Bold : QFont::DemiBold);
    return f;
}

// Rectangle with its top corners rounded: the caption bar.
QPainterPath topRounded(const QRectF& r, qreal rad)
{
    // Runs clockwise from the bottom left. arcTo counts its angles in degrees, counter-clockwise
    // from three o'clock, so 180 with a sweep of -90 goes from the left edge up to the top one,
    // and 90 with -90 from the top to the right edge.
    QPainterPath path;
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + rad);
    path.arcTo(QRectF(r.left(), r.top(), 2 * rad, 2 * rad), 180, -90);
    path.lineTo(r.right() - rad, r.top());
    path.arcTo(QRectF(r.right() - 2 * rad, r.top(), 2 * rad, 2 * rad), 90, -90);
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
    return path;
}

} // namespace

// ---------------------------------------------------------------- card

void CardViewCard::changed()
{
    // A card cut loose by its view's destructor still takes values, and tells nobody.
    if (m_view)
        m_view->cardChanged(this);
}

// An equal caption is not filtered out: it goes through cardChanged like a new one, with the same
// effect on the display order.
void CardViewCard::SetCaption(const QString& s)
{
    m_caption = s;
    changed();
}

QString CardViewCard::AsString(int slot) const
{
    return validSlot(slot) ? m_slots[slot].text : QString();
}

void CardViewCard::SetAsString(int slot, const QString& s)
{
    if (!validSlot(slot))
        return;
    m_slots[slot].text = s;
    changed();
}

// Slots hold text, and numbers are read from it on demand: " 12 " gives 12, while "12a", an empty
// text and a slot out of range give 0. The base is fixed at 10, so "010" is 10 and not an octal 8.
int CardViewCard::AsInteger(int slot) const
{
    if (!validSlot(slot))
        return 0;
    bool ok = false;
    const int v = m_slots[slot].text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

void CardViewCard::SetAsInteger(int slot, int v)
{
    SetAsString(slot, QString::number(v));
}

// True for "true" in any case and for a whole number other than 0, so "True" and "-1" hold; "yes",
// "2.5" and an empty text are false.
bool CardViewCard::AsBoolean(int slot) const
{
    if (!validSlot(slot))
        return false;
    const QString t = m_slots[slot].text.trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok, 10);
    return ok && v != 0;
}

void CardViewCard::SetAsBoolean(int slot, bool b)
{
    SetAsString(slot, b ? QStringLiteral("1") : QStringLiteral("0"));
}

const QImage& CardViewCard::Picture(int slot) const
{
    return validSlot(slot) ? m_slots[slot].picture : nullImage();
}

void CardViewCard::SetPicture(int slot, const QImage& img)
{
    if (!validSlot(slot))
        return;
    m_slots[slot].picture = img;
    // paintPicture checks its scaled copy by size alone, so without this a new picture shown at
    // the same size would keep the old one's pixels.
    m_slots[slot].scaled = QImage();
    changed();
}

// Goes straight to updateCard instead of changed(): the band is painted over the card, so its
// derived look stays valid and an order made by moving cards is kept. In a batch updateCard does
// nothing, and EndUpdate repaints the wall.
void CardViewCard::SetFileMissing(bool missing)
{
    if (missing == m_fileMissing)
        return;
    m_fileMissing = missing;
    if (m_view)
        m_view->updateCard(m_index);
}

// Takes the same short way as SetFileMissing. Both strings are compared, as the text can change
// while the mark stays; the badge on the card draws the mark alone.
void CardViewCard::SetShadowed(const QString& mark, const QString& text)
{
    if (mark == m_shadowMark && text == m_shadowText)
        return;
    m_shadowMark = mark;
    m_shadowText = text;
    if (m_view)
        m_view->updateCard(m_index);
}

// ---------------------------------------------------------------- view

CardListView::CardListView(QWidget* parent)
    : QAbstractScrollArea(parent), m_metrics(std::make_unique<CardWallLayout::Metrics>())
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Cards that do not fit below one another go into a further column, so the wall moves sideways
    // and has nothing to scroll vertically.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, moves arrive only while a button is held, and pointing at a card would not
    // give it its hover look.
    viewport()->setMouseTracking(true);
    // files dropped from a file manager (the view's own card moves are
    // mouse work, not drags)
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // Qt then no longer clears the viewport before a paint, so paintBackground has to cover the
    // whole exposed rectangle.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // A quarter of a column; wheelEvent builds its step on this value.
    horizontalScrollBar()->setSingleStep(ColumnWidth / 4);
    m_chrome.setMaxCost(8 * 1024);   // KiB: a few dozen looks
    InstallCardWallAccessibility();
}

CardListView::~CardListView()
{
    // The cards outlive no view: cut them loose before they go.
    for (auto& c : m_cards) {
        ForgetCardAccessible(c.get());
        c->m_view = nullptr;
    }
}

void CardListView::SetCardTemplate(const QVector<CardTemplateItem>& items)
{
    m_template = items;
    TemplateChanged();
}

// The metrics and the template must change together, since paintCard uses slot numbers from
// m_metrics to index m_template. Resizing keeps the content of the slots that remain and drops
// those past the end of a shorter template. The scaled pictures go because their boxes may have
// changed.
void CardListView::TemplateChanged()
{
    *m_metrics = CardWallLayout::measure(m_template);
    const size_t n = size_t(m_template.size());
    for (auto& c : m_cards) {
        c->m_slots.resize(n);
        for (auto& s : c->m_slots)
            s.scaled = QImage();
    }
    updateAll();
}

QSize CardListView::PictureAreaSize() const
{
    return CardWallLayout::pictureAreaSize();
}

// ------------------------------------------------------------ batches

void CardListView::BeginUpdate()
{
    // Batches nest: the EndUpdate that brings the depth back to zero does the work put off
    // meanwhile, that is the looks, the scroll range, the repaint and the last ScrollIntoView.
    ++m_updateDepth;
}

void CardListView::EndUpdate()
{
    // An EndUpdate without its BeginUpdate leaves the depth at zero; a negative one would upset
    // the next batch.
    if (m_updateDepth <= 0)
        return;
    if (--m_updateDepth > 0)
        return;
    // The depth is already zero here, so a slot that an OnCardAppearance handler writes takes the
    // direct way through cardChanged and does not open the batch's work again.
    if (m_appearancePending) {
        m_appearancePending = false;
        for (size_t i = 0; i < m_cards.size(); ++i) {
            CardViewCard* c = m_cards[i].get();
            if (!c->m_appearanceValid)
                deriveAppearance(c);
        }
    }
    updateAll();
    if (m_accessibleReorder) {
        m_accessibleReorder = false;
        accessibleCardsReordered();
    }
    // Has to come after updateAll: the scroll bar holds its value within its range, and that range
    // has only now been brought up to the new cards. The request is cleared before it is carried
    // out.
    if (m_pendingScroll >= 0) {
        const int i = m_pendingScroll;
        m_pendingScroll = -1;
        ScrollIntoView(i);
    }
}

void CardListView::updateAll()
{
    if (m_updateDepth > 0) {
        m_layoutDirty = true;
        return;
    }
    m_layoutDirty = false;
    updateScrollBars();
    viewport()->update();
}

void CardListView::updateScrollBars()
{
    if (m_updateDepth > 0) {
        m_layoutDirty = true;
        return;
    }
    const QSize vs = viewport()->size();
    const int w = CardWallLayout::contentsWidth(Count(), CardHeight(), vs.height());
    QScrollBar* hb = horizontalScrollBar();
    hb->setPageStep(std::max(1, vs.width()));
    // The range ends where the contents' right edge meets the viewport's: contents 1000 wide in a
    // viewport of 600 scroll from 0 to 400. A wall that fits gets 0 to 0, which hides the bar and
    // makes wheelEvent pass the wheel on.
    hb->setRange(0, std::max(0, w - vs.width()));
}

// --------------------------------------------------------- collection

void CardListView::Clear()
{
    // The mouse state holds a card index and display positions that mean nothing without the
    // cards. It goes first because cancelMouse still uses the positions to repaint.
    cancelMouse();
    for (auto& c : m_cards)
        ForgetCardAccessible(c.get());
    m_cards.clear();
    m_display.clear();
    m_displayCustom = false;
    m_selected = -1;
    m_hover = -1;
    m_pendingScroll = -1;
    m_progress = 0;
    m_remaining.clear();
    // Sent only when a card was playing, and after the members above are reset, so a handler finds
    // an empty wall. The current card's id is left as it is: ids are not used twice, so
    // CurrentCard finds nothing for it.
    if (m_playing != -1) {
        m_playing = -1;
        emit PlayingIndexChanged(-1);
    }
    horizontalScrollBar()->setValue(0);
    updateAll();
    accessibleCardsReordered();
}

CardViewCard* CardListView::Add()
{
    // cards of every wall of the run draw from one count (GUI thread only)
    static std::uint64_t lastId = 0;
    auto card = std::make_unique<CardViewCard>();
    card->m_view = this;
    // Counting from 1 leaves 0 free to mean no current card. As an id is not given out again, one
    // that outlives its card cannot point at another.
    card->m_id = ++lastId;
    card->m_index = Count();
    card->m_slots.resize(size_t(m_template.size()));
    CardViewCard* c = card.get();
    m_cards.push_back(std::move(card));
    // A new card ends an order made by moving cards, and the wall goes back to index order.
    // Otherwise its index is appended. Either way m_display holds each index from 0 to Count() - 1
    // once, which the lookups by position rely on.
    if (m_displayCustom)
        resetDisplayOrder();
    else
        m_display.push_back(c->m_index);

    // In a batch the work for each card is put off, so adding a thousand cards brings one repaint
    // and one report to accessibility instead of a thousand.
    if (m_updateDepth > 0) {
        m_appearancePending = true;
        m_layoutDirty = true;
        m_accessibleReorder = true;
        return c;
    }
    deriveAppearance(c);
    updateScrollBars();
    updateCard(c->m_index);
    accessibleCardAdded(c);
    return c;
}

CardViewCard* CardListView::Item(int i) const
{
    return (i >= 0 && i < Count()) ? m_cards[size_t(i)].get() : nullptr;
}

void CardListView::Delete(int i)
{
    if (i < 0 || i >= Count())
        return;
    cancelMouse();
    // Comes before the erase, while the card and its index still exist.
    accessibleCardGoing(m_cards[size_t(i)].get());
    m_cards.erase(m_cards.begin() + i);
    reindex();
    // Keeps an index on its card after the erase. With card 3 deleted, 5 becomes 4, 2 stays, 3
    // itself becomes -1, and a -1 that meant no card stays -1.
    auto shift = [i](int& k) {
        if (k == i)
            k = -1;
        else if (k > i)
            --k;
    };
    shift(m_selected);
    shift(m_hover);
    shift(m_pendingScroll);
    const bool playingGone = m_playing == i;
    shift(m_playing);
    m_displayCustom = true;   // force the rebuild
    resetDisplayOrder();
    updateAll();
    // The signal goes out last, when the indexes, the display order and the scroll range agree
    // again, so a handler that reads the view finds them in step.
    if (playingGone) {
        m_progress = 0;
        m_remaining.clear();
        emit PlayingIndexChanged(-1);
    }
}

// An index out of range means that no card plays. Progress and time left belong to the card that
// played before, so they are cleared ahead of the repaints and the signal; the caller gives the
// new card's through SetPlayingProgress afterwards.
void CardListView::SetPlayingIndex(int i)
{
    if (i < -1 || i >= Count())
        i = -1;
    if (i == m_playing)
        return;
    const int old = m_playing;
    m_playing = i;
    m_progress = 0;
    m_remaining.clear();
    if (old >= 0)
        updateCardMarks(old);
    if (i >= 0)
        updateCardMarks(i);
    accessiblePlayingChanged(old, i);
    emit PlayingIndexChanged(i);
}

// Kept as an id and not as an index or a pointer: it stays on its card when Delete shifts the
// indexes, and leads to nothing once the card is gone. Null, or a card of another view, clears it.
void CardListView::SetCurrentCard(const CardViewCard* c)
{
    const std::uint64_t id = c && c->m_view == this ? c->m_id : 0;
    if (id == m_currentId)
        return;
    // Looked up before m_currentId changes, as the old card could not be found through it
    // afterwards.
    CardViewCard* old = CurrentCard();
    m_currentId = id;
    if (old)
        updateCardMarks(old->m_index);
    if (CardViewCard* now = CurrentCard())
        updateCardMarks(now->m_index);
    accessibleCurrentChanged(old, CurrentCard());
}

CardViewCard* CardListView::CurrentCard() const
{
    if (m_currentId == 0)
        return nullptr;
    for (const auto& c : m_cards)
        if (c->m_id == m_currentId)
            return c.get();
    return nullptr;
}

// The mark reaches OnAirFrame + 13 pixels to the left of the card, plus its outline, and stays
// outside the on-air frame so that one card can show both. MarkPad has to cover that reach, or a
// repaint would leave parts of an old pointer behind.
QRect CardListView::CurrentMarkRect(const QRect& cardRect)
{
    // a pointer in the column's left margin, level with the caption bar
    return QRect(cardRect.left() - OnAirFrame - 13, cardRect.top(), 12, CardWallLayout::CaptionHeight);
}

// The badge is as wide as its text plus 6 pixels on either side, so it can grow or shrink with the
// time shown. Without a time the rectangle is null, and a null rectangle intersects nothing, so
// the texts in paintCard are not pushed aside.
QRect CardListView::OnAirTimeRect(const QRect& r) const
{
    if (m_remaining.isEmpty())
        return QRect();
    const QFontMetrics fm(remainingFont());
    const int w = fm.horizontalAdvance(m_remaining) + 12;
    return QRect(r.right() - 2 - w, r.top() + 2, w, fm.height() + 2);
}

// The bar's last row is r.bottom() - 2, which leaves the card's border visible. progressPixels
// works from CardWidth, so the filled part matches this track only for a rectangle of that width.
QRect CardListView::OnAirProgressRect(const QRect& r)
{
    return QRect(r.left() + ProgressInset, r.bottom() - 1 - OnAirProgress, r.width() - 2 * ProgressInset,
                 OnAirProgress);
}

// The label is made at the first text and afterwards only shown or hidden. It is a child of the
// view, not of the viewport, and sits in the bottom margin, so it neither scrolls nor covers a
// card. The margin makes the viewport 28 pixels shorter, and resizeEvent then lays the wall out
// again.
void CardListView::SetAlert(const QString& text)
{
    if (text == Alert())
        return;
    if (!m_alert) {
        m_alert = new QLabel(this);
        m_alert->setObjectName(QStringLiteral("lblWallAlert"));
        m_alert->setAlignment(Qt::AlignCenter);
        m_alert->setStyleSheet(QStringLiteral("QLabel { background: #FFB000; color: #000000; font: bold 15px; "
                                              "border-top: 2px solid #804000; }"));
        m_alert->setAccessibleName(QStringLiteral("Alerte"));
    }
    m_alertText = text;
    m_alert->setToolTip(text);
    m_alert->setAccessibleDescription(text);
    m_alert->setVisible(!text.isEmpty());
    setViewportMargins(0, 0, 0, text.isEmpty() ? 0 : AlertHeight);
    // Needed although a resize calls it too: replacing one alert by another leaves the margin as
    // it was, so no resize comes, and placeAlert is what puts the shortened text into the label.
    placeAlert();
    if (QAccessible::isActive() && !text.isEmpty()) {
        QAccessibleEvent e(m_alert, QAccessible::Alert);
        QAccessible::updateAccessibility(&e);
    }
}

QString CardListView::Alert() const
{
    return m_alertText;
}

QWidget* CardListView::AlertWidget() const
{
    return m_alert;
}

void CardListView::placeAlert()
{
    if (!m_alert)
        return;
    const QRect v = viewport()->geometry();
    // QRect::bottom() is the last row inside the rectangle, so one more is the first row of the
    // margin below the viewport.
    m_alert->setGeometry(v.left(), v.bottom() + 1, v.width(), AlertHeight);
    m_alert->ensurePolished();   // its style sheet's font
    // centred, a text wider than the band would lose its beginning: it is
    // cut at its end instead (the whole text in the hint)
    m_alert->setText(m_alert->fontMetrics().elidedText(m_alertText, Qt::ElideRight, std::max(0, v.width() - 8)));
}

// Takes the progress of the playing card, limited to 0 to 1. With a bar 200 pixels wide, going
// from 0.500 to 0.501 stays at 100 pixels and paints nothing unless the time text changed. In a
// batch the values are only stored, as EndUpdate repaints the wall.
void CardListView::SetPlayingProgress(double fraction, const QString& remaining)
{
    if (!(fraction >= 0))   // NaN as well
        fraction = 0;
    fraction = std::min(fraction, 1.0);
    // Only a change that shows repaints, and only the playing card.
    const bool shows = progressPixels(fraction) != progressPixels(m_progress) || remaining != m_remaining;
    m_progress = fraction;
    m_remaining = remaining;
    // the bar and the time left lie inside the card: its frame stays
    if (shows && m_playing >= 0 && m_updateDepth == 0)
        viewport()->update(VisualCardRect(m_playing));
}

// Has to follow an erase from m_cards: a card finds its state, its rectangle and its display
// position through m_index.
void CardListView::reindex()
{
    for (size_t k = 0; k < m_cards.size(); ++k)
        m_cards[k]->m_index = int(k);
}

void CardListView::resetDisplayOrder()
{
    // Already in index order, nothing to do. cardChanged comes through here for each write to a
    // card, so this way out has to stay cheap.
    if (!m_displayCustom && m_display.size() == m_cards.size())
        return;
    m_display.resize(m_cards.size());
    for (size_t k = 0; k < m_display.size(); ++k)
        m_display[k] = int(k);
    m_displayCustom = false;
    updateAll();
}

CardViewCard* CardListView::GetSortedCard(int pos) const
{
    if (pos < 0 || pos >= int(m_display.size()))
        return nullptr;
    return Item(m_display[size_t(pos)]);
}

int CardListView::DisplayPosition(const CardViewCard* c) const
{
    if (!c || c->m_view != this)
        return -1;
    // In index order the position is the index itself; the search is needed only after a card has
    // been moved.
    if (!m_displayCustom)
        return c->m_index;
    const auto it = std::find(m_display.begin(), m_display.end(), c->m_index);
    return it == m_display.end() ? -1 : int(it - m_display.begin());
}

// A write to a card's caption, text or picture drops an order made by moving cards. A handler of
// OnCardRearranged that wants the new order must therefore read it through GetSortedCard before it
// writes to a card.
void CardListView::cardChanged(CardViewCard* c)
{
    resetDisplayOrder();
    // In a batch the look is only marked as out of date; ten writes to one card then ask the
    // appearance handlers once, in EndUpdate.
    if (m_updateDepth > 0) {
        c->m_appearanceValid = false;
        m_appearancePending = true;
        return;
    }
    // A slot written from inside the appearance event needs no new look.
    if (!m_inAppearance)
        deriveAppearance(c);
    updateCard(c->m_index);
}

// ---------------------------------------------------------- selection

void CardListView::SelectCard(int i)
{
    if (i < 0 || i >= Count())
        return;
    setSelected(i);
    ScrollIntoView(i);
}

void CardListView::DeSelectAll()
{
    setSelected(-1);
}

// Clears the selection for an index out of range, where SelectCard leaves it as it was.
void CardListView::SetSelectedIndex(int i)
{
    if (i < 0 || i >= Count()) {
        setSelected(-1);
        return;
    }
    setSelected(i);
    ScrollIntoView(i);
}

int CardListView::SelectedIndex() const
{
    return m_selected;
}

CardViewCard* CardListView::SelectedCard() const
{
    return Item(m_selected);
}

// m_selected changes before the looks are derived, because stateOf reads it: the old card must
// come out as Normal or Hover and the new one as Selected. Either index may be -1, which rederive
// ignores.
void CardListView::setSelected(int index)
{
    if (index == m_selected)
        return;
    const int old = m_selected;
    m_selected = index;
    rederive(old);
    rederive(index);
    accessibleSelectionChanged(old, index);
}

void CardListView::setHover(int index)
{
    if (index == m_hover)
        return;
    const int old = m_hover;
    m_hover = index;
    rederive(old);
    rederive(index);
}

void CardListView::ScrollIntoView(int i)
{
    if (i < 0 || i >= Count())
        return;
    // One request is kept, the last of the batch. Delete shifts it with the other indexes and
    // Clear drops it.
    if (m_updateDepth > 0) {
        m_pendingScroll = i;
        return;
    }
    const int vh = viewport()->height();
    const int vw = viewport()->width();
    const QRect r = CardRect(DisplayPosition(Item(i)), vh);
    const int colStart = r.left() - CardWallLayout::CardLeft;
    const int colEnd = colStart + ColumnWidth;
    QScrollBar* hb = horizontalScrollBar();
    // Moves no further than needed to show the card's whole column. A column from 800 to 1000 in a
    // viewport of 600 scrolled to 0 gives 1000 - 600 = 400. In a viewport of 150, narrower than
    // the column, 850 would cut off the column's start, so the smaller value, 800, is taken.
    if (colStart < hb->value())
        hb->setValue(colStart);
    else if (colEnd > hb->value() + vw)
        hb->setValue(std::min(colStart, colEnd - vw));
}

CardState CardListView::stateOf(int index) const
{
    // Selected comes before Hover, so pointing at the selected card does not change its look.
    if (index >= 0 && index == m_selected)
        return CardState::Selected;
    if (index >= 0 && index == m_hover)
        return CardState::Hover;
    return CardState::Normal;
}

// --------------------------------------------------------- appearance

CardAppearance CardListView::defaultAppearance(CardState)
{
    // The same body for each state; handlers of OnCardAppearance receive it as their starting
    // point and change what they want.
    CardAppearance a;
    a.bodyFrom = QColor(0xFF, 0xFF, 0xFF);
    a.bodyTo = QColor(0xE8, 0xE8, 0xE8);
    return a;
}

// Runs from 1 for equal colours to 21 for black and white, (1 + 0.05) / (0 + 0.05). The order of
// the two colours does not matter.
double CardListView::ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The body is a gradient, so a colour is judged by the end where it reads worse. If the preferred
// one stays under MinTextContrast there, black or white takes its place, whichever has the better
// worst case; black on a tie.
QColor CardListView::ReadableTextColor(const QColor& preferred, const CardAppearance& body)
{
    const auto worst = [&body](const QColor& ink) {
        return std::min(ContrastRatio(ink, body.bodyFrom), ContrastRatio(ink, body.bodyTo));
    };
    if (worst(preferred) >= MinTextContrast)
        return preferred;
    const QColor black(0, 0, 0);
    const QColor white(0xFF, 0xFF, 0xFF);
    return worst(white) > worst(black) ? white : black;
}

// Handlers fill the look through a pointer to a local variable, so they must be connected
// directly: a queued call would run after the variable is gone. The card stores the result
// together with the state it was made for.
void CardListView::deriveAppearance(CardViewCard* c)
{
    const CardState st = stateOf(c->m_index);
    CardAppearance a = defaultAppearance(st);
    // While the flag is up, a handler may write the card's slots without cardChanged deriving the
    // look again, which would call the handler without end. The old value is put back, not false,
    // so an inner call does not lower the flag for an outer one.
    const bool nested = m_inAppearance;
    m_inAppearance = true;
    emit OnCardAppearance(c, st, &a);
    m_inAppearance = nested;
    c->m_appearance = a;
    c->m_lastState = st;
    c->m_appearanceValid = true;
}

void CardListView::rederive(int index)
{
    CardViewCard* c = Item(index);
    if (!c)
        return;
    if (m_updateDepth > 0) {
        c->m_appearanceValid = false;
        m_appearancePending = true;
        return;
    }
    deriveAppearance(c);
    updateCard(index);
}

// The last check before painting: a look marked invalid, or made for a state the card has since
// left, is derived again here.
const CardAppearance& CardListView::appearanceFor(CardViewCard* c)
{
    if (!c->m_appearanceValid || c->m_lastState != stateOf(c->m_index))
        deriveAppearance(c);
    return c->m_appearance;
}

// ------------------------------------------------------------- layout

int CardListView::CardHeight() const
{
    return m_metrics->cardHeight;
}

int CardListView::CardsPerColumn(int viewportHeight) const
{
    return CardWallLayout::cardsPerColumn(CardHeight(), viewportHeight);
}

QRect CardListView::CardRect(int displayPos, int viewportHeight) const
{
    return CardWallLayout::cardRect(displayPos, CardHeight(), viewportHeight);
}

// Takes contents coordinates, not viewport ones, and returns a display position, not a card index;
// -1 means no card. onCaption and item may be null when the caller does not need them.
int CardListView::HitTest(const QPoint& contentsPos, bool* onCaption, int* item) const
{
    const CardWallLayout::Hit h =
        CardWallLayout::hitTest(contentsPos, Count(), *m_metrics, viewport()->height());
    if (onCaption)
        *onCaption = h.onCaption;
    if (item)
        *item = h.item;
    return h.pos;
}

int CardListView::CardAt(const QPoint& viewportPos) const
{
    // The wall scrolls sideways only, so adding the bar's value to x turns a viewport point into a
    // contents point; the mouse handlers do the same. m_display then turns the position into a
    // card index.
    const int pos = HitTest(viewportPos + QPoint(horizontalScrollBar()->value(), 0));
    return pos < 0 ? -1 : m_display[size_t(pos)];
}

QRect CardListView::VisualCardRect(int index) const
{
    const int pos = DisplayPosition(Item(index));
    if (pos < 0)
        return QRect();
    return CardRect(pos, viewport()->height()).translated(-horizontalScrollBar()->value(), 0);
}

void CardListView::updateCard(int index)
{
    if (m_updateDepth > 0 || index < 0)
        return;
    const QRect r = VisualCardRect(index);
    const CardViewCard* c = Item(index);
    // The on-air frame and the current card's pointer lie outside the card's rectangle, so a card
    // that has one of them needs the wider pad to be repainted whole.
    const int pad = index == m_playing || (c && c->m_id == m_currentId) ? MarkPad : DirtyPad;
    if (!r.isNull())
        viewport()->update(r.adjusted(-pad, -pad, pad, pad));
}

// Takes the wide pad without asking whether the card has a mark. Callers have already moved the
// mark when they come here, so updateCard would see the old card as a plain one and leave the rest
// of its frame or pointer on the wall.
void CardListView::updateCardMarks(int index)
{
    if (m_updateDepth > 0 || index < 0)
        return;
    const QRect r = VisualCardRect(index);
    if (!r.isNull())
        viewport()->update(r.adjusted(-MarkPad, -MarkPad, MarkPad, MarkPad));
}

// Covers a full Margin above and below the card, since paintEvent draws the drop bar in the gap
// beside it.
void CardListView::updateDisplayPos(int pos)
{
    if (m_updateDepth > 0 || pos < 0)
        return;
    const QRect r = CardRect(pos, viewport()->height())
                        .translated(-horizontalScrollBar()->value(), 0)
                        .adjusted(-DirtyPad, -Margin, DirtyPad, Margin);
    viewport()->update(r);
}

void CardListView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    placeAlert();
    // The height decides how many cards stand in a column, so a resize can move cards to other
    // columns; a new scroll range alone would not do.
    updateAll();
}

void CardListView::scrollContentsBy(int dx, int)
{
    // Moving the old pixels would be wasted, as EndUpdate repaints the whole viewport.
    if (m_updateDepth > 0)
        return;
    // The background only changes from top to bottom: a sideways blit is exact.
    viewport()->scroll(dx, 0);
}

// ----------------------------------------------------------- painting

void CardListView::paintEvent(QPaintEvent* e)
{
    if (m_updateDepth > 0)
        return;
    QPainter p(viewport());
    const QRect exposed = e->rect();
    const int vh = viewport()->height();
    const int hoff = horizontalScrollBar()->value();
    const int ch = CardHeight();
    const int per = CardsPerColumn(vh);
    const int columns = CardWallLayout::columnCount(Count(), ch, vh);

    paintBackground(p, exposed, columns);

    // Only the cards the exposed rectangle reaches.
    const QRect contents = exposed.translated(hoff, 0).adjusted(-MarkPad, -MarkPad, MarkPad, MarkPad);
    // The exposed rectangle was widened by MarkPad first, so that a card just outside it is still
    // drawn when its frame or pointer reaches in.
    const CardWallLayout::Range g = CardWallLayout::visibleRange(contents, ch, vh);
    p.translate(-hoff, 0);
    for (int c = g.firstColumn; c <= g.lastColumn && c < columns; ++c) {
        for (int r = g.firstRow; r <= g.lastRow; ++r) {
            const int pos = c * per + r;
            // The last column may be short: 10 cards at 4 per column leave column 2 with positions
            // 8 and 9 only.
            if (pos >= Count())
                break;
            paintCard(p, m_cards[size_t(m_display[size_t(pos)])].get(), CardRect(pos, vh));
        }
    }

    // While a card is moved: mark the card itself and where it would land.
    if (m_dragging && m_dragFrom >= 0) {
        p.setRenderHint(QPainter::Antialiasing);
        const QRect from = CardRect(m_dragFrom, vh);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0x80, 0, 0), 2, Qt::DashLine));
        p.drawRoundedRect(QRectF(from).adjusted(1, 1, -1, -1), CardWallLayout::CornerRadius,
                          CardWallLayout::CornerRadius);
        // The bar shows on which side of the target the card will land. Moved up, it takes the
        // target's place and pushes it down, so the bar is above; moved down, the target closes
        // the gap and the card follows it, so the bar is below.
        if (m_dropPos >= 0 && m_dropPos != m_dragFrom) {
            const QRect to = CardRect(m_dropPos, vh);
            const int y = m_dropPos < m_dragFrom ? to.top() - Margin / 2 : to.bottom() + Margin / 2 + 1;
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xFF, 0x60, 0x20));
            p.drawRoundedRect(QRectF(to.left() - 2, y - 2, to.width() + 4, 4), 2, 2);
        }
    }
}

void CardListView::paintBackground(QPainter& p, const QRect& exposed, int columns)
{
    // Large gradient fills are slow in the raster engine; a column of
    // background is drawn once per height and then copied.
    const int vh = std::max(1, viewport()->height());
    const qreal dpr = viewport()->devicePixelRatioF();
    const QSize colSize(ColumnWidth, vh);
    // Both images are made together, so testing the first tells for both. They depend on the
    // viewport's height and the screen's pixel ratio, and are remade when either changes.
    if (m_columnBackground[0].size() != colSize * dpr || m_columnBackground[0].devicePixelRatio() != dpr) {
        QLinearGradient bg(0, 0, 0, vh);
        bg.setColorAt(0, QColor(0x80, 0xFF, 0xFF));
        bg.setColorAt(1, QColor(0x80, 0x80, 0xFF));
        for (int k = 0; k < 2; ++k) {
            QImage img(colSize * dpr, QImage::Format_RGB32);
            img.setDevicePixelRatio(dpr);
            QPainter q(&img);
            q.fillRect(QRect(QPoint(0, 0), colSize), bg);
            if (k == 1)   // the separator line at the column's right edge
                q.fillRect(ColumnWidth - GridLineWidth, 0, GridLineWidth, vh, QColor(255, 255, 255, 110));
            q.end();
            m_columnBackground[k] = img;
        }
    }
    const int hoff = horizontalScrollBar()->value();
    const int first = std::max(0, exposed.left() + hoff) / ColumnWidth;
    const int last = std::max(0, exposed.right() + hoff) / ColumnWidth;
    for (int c = first; c <= last; ++c) {
        const QRect col(c * ColumnWidth - hoff, 0, ColumnWidth, vh);
        const QRect part = col & exposed;
        if (part.isEmpty())
            continue;
        // The line separates columns that have cards on both sides: with 3 columns, 0 and 1 get
        // it, while the last one and the empty ones to its right do not.
        const QImage& img = m_columnBackground[c < columns - 1 ? 1 : 0];
        // The source rectangle counts in the image's own pixels, hence the factor dpr: at a ratio
        // of 2, a part that starts 10 pixels into the column is read from pixel 20.
        p.drawImage(QRectF(part), img,
                    QRectF(QPointF(part.topLeft() - col.topLeft()) * dpr, QSizeF(part.size()) * dpr));
    }
}

// Shadow, body and caption bar are drawn once for each combination of colours, state, height and
// pixel ratio and then copied; what differs from card to card is painted over them by paintCard.
// The reference points into m_chrome and holds only until another image is inserted, which may
// push this one out.
const QImage& CardListView::chromeFor(const CardAppearance& a, CardState st)
{
    const qreal dpr = viewport()->devicePixelRatioF();
    const int ch = CardHeight();
    // Whatever changes the drawing must be in the key, or a card would get another look's image.
    // The first half packs the two body colours, 32 bits each; the second has the state in the
    // lowest 3 bits, the height above it and, from bit 24, the pixel ratio in quarters, so 1.25
    // gives 5 and 1.5 gives 6.
    const QPair<quint64, int> key((quint64(a.bodyFrom.rgba()) << 32) | a.bodyTo.rgba(),
                                  int(st) | (ch << 3) | (qRound(dpr * 4) << 24));
    if (const QImage* img = m_chrome.object(key))
        return *img;

    const bool selected = st == CardState::Selected;
    const bool hover = st == CardState::Hover;
    const qreal rad = CardWallLayout::CornerRadius;
    const QRect r(0, 0, CardWidth, ch);
    // Half a pixel inwards puts the pen's 1-pixel line on whole pixels; on the edge itself,
    // antialiasing would blur it over two.
    const QRectF rf = QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);

    auto* img = new QImage(QSize(CardWidth + ShadowOffset, ch + ShadowOffset) * dpr,
                           QImage::Format_ARGB32_Premultiplied);
    img->setDevicePixelRatio(dpr);
    img->fill(Qt::transparent);
    QPainter p(img);
    p.setRenderHint(QPainter::Antialiasing);

    // Shadow, then the body.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 64, 45));
    p.drawRoundedRect(rf.translated(ShadowOffset, ShadowOffset), rad, rad);

    QLinearGradient body(0, CardWallLayout::CaptionHeight, 0, r.bottom());
    body.setColorAt(0, a.bodyFrom);
    body.setColorAt(1, a.bodyTo);
    p.setBrush(body);
    p.setPen(QPen(selected ? QColor(0x80, 0, 0) : hover ? QColor(0x4A, 0x6F, 0xA8) : QColor(0x7C, 0x88, 0xA0), 1));
    p.drawRoundedRect(rf, rad, rad);

    // Caption bar.
    const QRectF cap(rf.left(), rf.top(), rf.width(), CardWallLayout::CaptionHeight - 0.5);
    QLinearGradient cg;
    QColor capBorder;
    if (selected) {
        cg = QLinearGradient(cap.topLeft(), cap.topRight());
        cg.setColorAt(0, QColor(0xFF, 0x80, 0x40));
        cg.setColorAt(1, QColor(0xFF, 0x00, 0x00));
        capBorder = QColor(0x80, 0x00, 0x00);
    } else if (hover) {
        cg = QLinearGradient(cap.topLeft(), cap.bottomLeft());
        cg.setColorAt(0, QColor(0xFF, 0xFF, 0xFF));
        cg.setColorAt(1, QColor(0xC4, 0xDC, 0xFA));
        capBorder = QColor(0x4A, 0x6F, 0xA8);
    } else {
        cg = QLinearGradient(cap.topLeft(), cap.bottomLeft());
        cg.setColorAt(0, QColor(0xF4, 0xF6, 0xFA));
        cg.setColorAt(1, QColor(0xCF, 0xD8, 0xE6));
        capBorder = QColor(0x7C, 0x88, 0xA0);
    }
    p.setBrush(cg);
    p.setPen(QPen(capBorder, 1));
    p.drawPath(topRounded(cap, rad));
    p.end();

    // The cache owns the image from here on. Its cost is in KiB, the unit of the limit set in the
    // constructor, and at least 1 so that a small image is counted too.
    m_chrome.insert(key, img, int(std::max<qsizetype>(1, img->sizeInBytes() / 1024)));
    return *m_chrome.object(key);
}

void CardListView::paintCard(QPainter& p, CardViewCard* c, const QRect& r)
{
    const CardAppearance& a = appearanceFor(c);
    const CardState st = stateOf(c->m_index);
    const bool selected = st == CardState::Selected;
    const bool playing = c->m_index == m_playing;
    // The frame goes under the card: it is drawn as filled shapes, and the card's image then
    // covers their middle.
    if (playing)
        paintOnAirFrame(p, r);
    p.drawImage(r.topLeft(), chromeFor(a, st));
    // Text on the body reads on its colour.
    const QColor valueInk = ReadableTextColor(QColor(0x10, 0x10, 0x10), a);
    const QColor labelInk = ReadableTextColor(QColor(0x50, 0x5A, 0x6C), a);

    QRect capRect(r.left() + Margin, r.top(), r.width() - 2 * Margin, CardWallLayout::CaptionHeight);
    if (m_currentId != 0 && c->m_id == m_currentId)
        paintCurrentMark(p, r);
    QRect timeRect;      // the playing card's time left, which the texts stay clear of
    QRect progressRect;  // and its progress
    if (playing) {
        // The caption gives way to the time badge and is shortened sooner. paintPlayingMark also
        // leaves its own font and pen in the painter, so the caption's are set after this call.
        capRect = paintPlayingMark(p, r, capRect, valueInk);
        timeRect = OnAirTimeRect(r);
        progressRect = OnAirProgressRect(r);
    }
    const QFont cf = captionFont(selected);
    p.setFont(cf);
    p.setPen(selected ? QColor(Qt::white) : st == CardState::Hover ? QColor(0x10, 0x28, 0x50) : QColor(0x1E, 0x26, 0x34));
    p.drawText(capRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(cf).elidedText(c->m_caption, Qt::ElideRight, capRect.width()));

    // Shown items.
    const QFont f = itemFont();
    const QFontMetrics fm(f);
    p.setFont(f);
    for (const CardWallLayout::ItemBox& b : m_metrics->items) {
        if (b.slot >= int(c->m_slots.size()))
            continue;
        CardViewCard::Slot& slot = c->m_slots[size_t(b.slot)];
        const QRect area = CardWallLayout::itemRect(b, r);
        if (b.picture) {
            paintPicture(p, slot, m_template[b.slot].imageSize, area);
            continue;
        }
        QRect value = area;
        // The order counts: the line is lifted above the progress bar first, and then tested
        // against the time badge where it now stands. With the bar's top at row 100 and the line's
        // bottom at 103, it moves by 100 - 1 - 103 = -4 and ends at row 99.
        if (playing) {
            // clear of the time left and above the progress bar
            if (value.intersects(progressRect))
                value.translate(0, progressRect.top() - 1 - value.bottom());
            if (value.intersects(timeRect))
                value.setRight(timeRect.left() - 4);
        }
        if (b.label) {
            const QRect label(value.left(), value.top(), ItemLabelWidth, value.height());
            p.setPen(labelInk);
            p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(m_template[b.slot].caption, Qt::ElideRight, label.width() - 4));
            value.setLeft(label.right() + 1);
            p.setPen(valueInk);
            p.drawText(value, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(slot.text, Qt::ElideRight, value.width()));
        } else {
            // A value alone is a file name: its end matters as much as its start.
            p.setPen(valueInk);
            p.drawText(value, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(slot.text, Qt::ElideMiddle, value.width()));
        }
    }
    // The two marks come last, so no text or picture covers them.
    if (c->m_fileMissing)
        paintFileMissing(p, r);
    if (!c->m_shadowMark.isEmpty())
        paintShadowMark(p, c, r);
}

// The current card: a dark blue pointer at its left, outlined in white so
// that it reads on the wall's background and on any card.
void CardListView::paintCurrentMark(QPainter& p, const QRect& r)
{
    const QRect m = CurrentMarkRect(r);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(m.left(), m.top());
    arrow.lineTo(m.right(), m.center().y());
    arrow.lineTo(m.left(), m.bottom());
    arrow.closeSubpath();
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(QColor(0x00, 0x20, 0x90));
    p.drawPath(arrow);
    p.restore();
}

// A trigger another card answers first: its words in black on amber at the
// bottom right of the body, where the triggers are listed.
void CardListView::paintShadowMark(QPainter& p, const CardViewCard* c, const QRect& r)
{
    QFont f = itemFont();
    f.setWeight(QFont::Bold);
    const QFontMetrics fm(f);
    const QString text = QStringLiteral("\u26A0 ") + c->m_shadowMark;
    const int w = fm.horizontalAdvance(text) + 8;
    // above the bottom line (the triggers), clear of the progress bar
    const int bottomLine = c->m_index == m_playing ? OnAirProgressRect(r).top() - 1 : r.bottom() - CardWallLayout::BodyBottomPad;
    // Leaves one line of text free below the badge. With a font height of 14 and the bottom line
    // at 200, the top is 200 - 14 - 2 - 18 = 166; the badge takes rows 166 to 181, and 18 rows
    // remain for the line under it.
    const int top = bottomLine - fm.height() - 2 - (fm.height() + 4);
    const QRect badge(r.right() - Margin / 2 - w, top, w, fm.height() + 2);
    p.save();
    p.fillRect(badge, QColor(0x60, 0x30, 0x00));
    p.fillRect(badge.adjusted(1, 1, -1, -1), QColor(0xFF, 0xC0, 0x00));
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(badge, Qt::AlignCenter, text);
    p.restore();
}

void CardListView::SetFileMissingText(const QString& s)
{
    m_fileMissingText = s;
    // The wall does not look up which cards show the band, so the whole viewport is repainted.
    viewport()->update();
}

QRect CardListView::FileMissingRect(const QRect& card) const
{
    // A band across the picture area, where nothing else is written; on a
    // card without one, the band sits under the caption bar.
    constexpr int BandHeight = 22;
    int top = CardWallLayout::CaptionHeight + CardWallLayout::BodyTopPad;
    for (const CardWallLayout::ItemBox& b : m_metrics->items) {
        if (b.picture) {
            // Centred in the first picture's box: a box that starts at 30 and is 60 high puts the
            // band at 30 + (60 - 22) / 2 = 49, counted from the card's top.
            top = b.top + (b.height - BandHeight) / 2;
            break;
        }
    }
    return QRect(card.left() + Margin / 2, card.top() + top, card.width() - Margin, BandHeight);
}

// Seen from a metre away: a red band with the words in bold, light yellow
// on red, as the card editor shows a file it cannot find.
void CardListView::paintFileMissing(QPainter& p, const QRect& cardRect)
{
    const QRect band = FileMissingRect(cardRect);
    p.save();
    p.fillRect(band, QColor(0x80, 0, 0));
    p.fillRect(band.adjusted(1, 1, -1, -1), QColor(255, 0, 0));
    QFont f = itemFont();
    f.setPixelSize(14);
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.setPen(QColor(255, 255, 225));
    p.drawText(band, Qt::AlignCenter,
               QFontMetrics(f).elidedText(m_fileMissingText, Qt::ElideRight, band.width() - 4));
    p.restore();
}

// On air: a frame in the on-air colour around the card, edged in black
// outside and white inside so that it reads on the wall and on any body;
// painted under the card.
void CardListView::paintOnAirFrame(QPainter& p, const QRect& r)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Each layer is a filled shape, and the next, smaller one leaves only a ring of it: 1 pixel of
    // black, OnAirFrame - 2 of the on-air colour, 1 of white. They must be drawn from the largest
    // to the smallest. The radius grows with the distance so that the corners stay parallel.
    const auto layer = [&](int out, const QColor& c) {
        p.setBrush(c);
        p.drawRoundedRect(QRectF(r.adjusted(-out, -out, out, out)), CardWallLayout::CornerRadius + out,
                          CardWallLayout::CornerRadius + out);
    };
    layer(OnAirFrame, Qt::black);
    layer(OnAirFrame - 1, OnAirColor());
    layer(1, Qt::white);
    p.restore();
}

// Returns the part of the caption bar left for the caption: it ends short of the time badge, or is
// unchanged when there is no time to show. The progress bar is drawn in both cases.
QRect CardListView::paintPlayingMark(QPainter& p, const QRect& r, const QRect& caption, const QColor& ink)
{
    Q_UNUSED(ink);
    // Progress along the bottom: the on-air colour over a dark track.
    const QRect track = OnAirProgressRect(r);
    p.fillRect(track, QColor(0x00, 0x00, 0x40));
    p.fillRect(QRect(track.topLeft(), QSize(progressPixels(m_progress), track.height())), OnAirColor());

    const QRect badge = OnAirTimeRect(r);
    if (badge.isEmpty())
        return caption;
    // The time left at the top right, as the countdown shows it.
    p.fillRect(badge, QColor(0x00, 0x00, 0x40));
    p.setFont(remainingFont());
    p.setPen(QColor(0x00, 0xFF, 0xFF));
    p.drawText(badge, Qt::AlignCenter, m_remaining);
    QRect rest = caption;
    rest.setRight(badge.left() - 4);
    return rest;
}

// Natural keeps the picture's own size, Stretch fills the box, and StretchKeepRatio fits inside
// it, so 400 by 300 in a box of 100 by 100 becomes 100 by 75. Except with Stretch, the picture is
// centred across the box and starts at its top.
void CardListView::paintPicture(QPainter& p, CardViewCard::Slot& slot, ImageFit fit, const QRect& area)
{
    const QImage& img = slot.picture;
    if (img.isNull())
        return;
    QRect target;
    switch (fit) {
    case ImageFit::Natural:
        target = QRect(QPoint(area.left() + (area.width() - img.width()) / 2, area.top()), img.size());
        break;
    case ImageFit::Stretch:
        target = area;
        break;
    case ImageFit::StretchKeepRatio: {
        const QSize s = img.size().scaled(area.size(), Qt::KeepAspectRatio);
        target = QRect(QPoint(area.left() + (area.width() - s.width()) / 2, area.top()), s);
        break;
    }
    }
    p.save();
    // Cuts off a Natural picture larger than its box. Intersecting keeps a clip already set on the
    // painter, where replacing it would let the picture paint outside.
    p.setClipRect(area, Qt::IntersectClip);
    if (target.size() == img.size()) {
        p.drawImage(target.topLeft(), img);
    } else {
        // Scale once and keep it: smooth scaling on every paint is too slow.
        if (slot.scaled.size() != target.size())
            slot.scaled = img.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        p.drawImage(target.topLeft(), slot.scaled);
    }
    p.restore();
}

// -------------------------------------------------------------- mouse

void CardListView::wheelEvent(QWheelEvent* e)
{
    // There is no vertical scrolling: either wheel direction moves the columns.
    QScrollBar* hb = horizontalScrollBar();
    const QPoint d = e->angleDelta();
    const int delta = std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
    if (delta == 0 || hb->maximum() == 0) {
        e->ignore();
        return;
    }
    // One notch of a common wheel is 120 units, so it moves 3 single steps, three quarters of a
    // column; turning the wheel away from the user goes left. Multiplying before dividing keeps
    // the small deltas of a touchpad, which 30 / 40 in whole numbers would turn into 0.
    hb->setValue(hb->value() - delta * hb->singleStep() / 40);
    e->accept();
}

// The repaints come first, while the two positions still tell where the move's marks are.
// m_pressPos is left alone on purpose: mouseReleaseEvent measures the distance from it after
// calling this.
void CardListView::cancelMouse()
{
    if (m_dragging) {
        updateDisplayPos(m_dragFrom);
        updateDisplayPos(m_dropPos);
    }
    m_pressCard = -1;
    m_pressOnCaption = false;
    m_pressMoves = false;
    m_pressClickable = false;
    m_dragging = false;
    m_dragFrom = -1;
    m_dropPos = -1;
}

bool CardListView::viewportEvent(QEvent* e)
{
    // The viewport's own leave does not reach leaveEvent (the pointer may
    // still be over the scroll bar).
    if (e->type() == QEvent::Leave)
        setHover(-1);
    return QAbstractScrollArea::viewportEvent(e);
}

// An empty list means that the drag is refused. Links that are not local files are skipped, so a
// mixed drag delivers just its files; their type is not looked at here.
QStringList CardListView::droppedFiles(const QDropEvent* e) const
{
    QStringList files;
    const QMimeData* data = e->mimeData();
    if (!data || e->source() == this || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            files << url.toLocalFile();
    return files;
}

void CardListView::dragEnterEvent(QDragEnterEvent* e)
{
    dragMoveEvent(e);   // the same answer: sound files are taken, nothing else
}

void CardListView::dragMoveEvent(QDragMoveEvent* e)
{
    if (droppedFiles(e).isEmpty()) {
        e->ignore();
        return;
    }
    // Fixed to a copy whatever the source proposes: after a move, a file manager could remove the
    // original files.
    e->setDropAction(Qt::CopyAction);
    e->accept();
}

void CardListView::dropEvent(QDropEvent* e)
{
    const QStringList files = droppedFiles(e);
    if (files.isEmpty()) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    emit OnFilesDropped(files);
}

void CardListView::leaveEvent(QEvent* e)
{
    setHover(-1);
    QAbstractScrollArea::leaveEvent(e);
}

void CardListView::mousePressEvent(QMouseEvent* e)
{
    e->accept();
    const QPoint vp = e->position().toPoint();
    const QPoint cp = vp + QPoint(horizontalScrollBar()->value(), 0);
    bool onCaption = false;
    int item = -1;
    const int pos = HitTest(cp, &onCaption, &item);
    const int index = pos < 0 ? -1 : m_display[size_t(pos)];

    if (e->button() == Qt::RightButton) {
        // Raised here, on the way down: the context menu comes after them.
        CardViewCard* c = Item(index);
        if (!c)
            return;
        emit OnCardRightClick(c);
        // The first handler may have removed the card, and the index may now belong to another
        // one. The pointer is only compared here, not followed.
        if (item >= 0 && Item(index) == c)
            emit OnCardItemRightClick(index, item);
        return;
    }
    if (e->button() != Qt::LeftButton)
        return;

    cancelMouse();
    if (index < 0)
        return;
    m_pressCard = index;
    m_pressPos = vp;
    m_pressOnCaption = onCaption;
    // The selected card can be picked up and moved; released before the
    // move threshold, it is clicked like any other card.
    m_pressMoves = index == m_selected;
    m_pressClickable = true;
    // A display position, whereas m_pressCard is a card index; the two differ once cards have been
    // moved.
    m_dragFrom = m_pressMoves ? pos : -1;
}

void CardListView::mouseMoveEvent(QMouseEvent* e)
{
    e->accept();
    const QPoint vp = e->position().toPoint();
    const QPoint cp = vp + QPoint(horizontalScrollBar()->value(), 0);
    const int pos = HitTest(cp);

    // Hover follows the pointer only while no card is pressed, so cards passed over during a move
    // keep their look.
    if (!(e->buttons() & Qt::LeftButton) || m_pressCard < 0) {
        setHover(pos < 0 ? -1 : m_display[size_t(pos)]);
        return;
    }
    const QPoint d = vp - m_pressPos;
    const bool far = std::abs(d.x()) >= DragThreshold || std::abs(d.y()) >= DragThreshold;
    // Not set back when the pointer returns, so a press that strayed and came back does not end as
    // a click.
    if (far)
        m_pressClickable = false;
    // Once begun, the move goes on even when the pointer comes back within the threshold; the card
    // can thus be put down where it was, which changes nothing.
    if (m_pressMoves && (far || m_dragging)) {
        m_dragging = true;
        if (pos != m_dropPos) {
            updateDisplayPos(m_dropPos);
            m_dropPos = pos;
            updateDisplayPos(m_dropPos);
        }
        updateDisplayPos(m_dragFrom);
    }
}

void CardListView::mouseReleaseEvent(QMouseEvent* e)
{
    e->accept();
    // Also meets the release after a double click: mouseDoubleClickEvent has cleared m_pressCard,
    // so that release does not count as a click.
    if (e->button() != Qt::LeftButton || m_pressCard < 0) {
        if (e->button() == Qt::LeftButton)
            cancelMouse();
        return;
    }
    const QPoint vp = e->position().toPoint();
    const QPoint cp = vp + QPoint(horizontalScrollBar()->value(), 0);
    bool onCaption = false;
    const int pos = HitTest(cp, &onCaption);

    if (m_dragging) {
        // Copied before cancelMouse resets it. The mouse state has to be clear before the signal
        // below, as a handler may change the cards.
        const int from = m_dragFrom;
        const int to = pos;
        cancelMouse();
        if (from >= 0 && to >= 0 && to != from) {
            const int moved = m_display[size_t(from)];
            m_display.erase(m_display.begin() + from);
            // The target is counted after the removal. Moving A from 0 to 2 in A B C D leaves B C
            // D and then gives B C A D, so A follows C; moving C from 2 to 0 gives C A B D, so C
            // comes before A. In both cases the card ends at the position pointed at.
            m_display.insert(m_display.begin() + to, moved);
            m_displayCustom = true;
            viewport()->update();
            accessibleCardsReordered();
            emit OnCardRearranged();
        }
        return;
    }

    const int index = m_pressCard;
    const bool clickable = m_pressClickable;
    cancelMouse();
    const QPoint d = vp - m_pressPos;
    if (!clickable || std::abs(d.x()) >= DragThreshold || std::abs(d.y()) >= DragThreshold)
        return;
    // The button must come up over the card it went down on.
    if (pos < 0 || m_display[size_t(pos)] != index)
        return;
    CardViewCard* c = Item(index);
    // The view does not select the clicked card itself; that is left to the handler. As only the
    // selected card can be moved, a card has to be selected before it can be dragged.
    emit OnCardClick(c);
    // The handler may have removed the card.
    if (onCaption && Item(index) == c)
        emit OnCardCaptionClick(c);
}

void CardListView::mouseDoubleClickEvent(QMouseEvent* e)
{
    // Comes in place of the second press: no click, no move from it.
    if (e->button() != Qt::LeftButton) {
        mousePressEvent(e);
        return;
    }
    e->accept();
    cancelMouse();
    const QPoint cp = e->position().toPoint() + QPoint(horizontalScrollBar()->value(), 0);
    bool onCaption = false;
    const int pos = HitTest(cp, &onCaption);
    if (pos < 0)
        return;
    const int index = m_display[size_t(pos)];
    CardViewCard* c = Item(index);
    emit OnCardDblClick(c);
    if (onCaption && Item(index) == c)
        emit OnCardCaptionDblClick(c);
}

// --------------------------------------------------------------- keys

quint16 CardListView::VirtualKey(int k, Qt::KeyboardModifiers modifiers)
{
    // The codes are those of Windows virtual keys, whatever the platform. F1 is 112, so F5 gives
    // 116; a digit keeps its ASCII code in the main row and counts from 96 on the keypad, where 7
    // gives 103. A key without a code here gives 0.
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24)
        return quint16(112 + (k - Qt::Key_F1));
    if (k >= Qt::Key_0 && k <= Qt::Key_9)
        return (modifiers & Qt::KeypadModifier) ? quint16(96 + (k - Qt::Key_0)) : quint16(k);
    if (k >= Qt::Key_A && k <= Qt::Key_Z)
        return quint16(k);   // Qt's letter keys are the upper-case ASCII codes
    switch (k) {
    case Qt::Key_Space: return 32;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_Pause: return 19;
    case Qt::Key_CapsLock: return 20;
    case Qt::Key_Escape: return 27;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Print: return 44;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Asterisk: return (modifiers & Qt::KeypadModifier) ? 106 : 0;
    case Qt::Key_Plus: return (modifiers & Qt::KeypadModifier) ? 107 : 187;
    case Qt::Key_Minus: return (modifiers & Qt::KeypadModifier) ? 109 : 189;
    case Qt::Key_Period: return (modifiers & Qt::KeypadModifier) ? 110 : 190;
    case Qt::Key_Slash: return (modifiers & Qt::KeypadModifier) ? 111 : 191;
    case Qt::Key_Comma: return 188;
    case Qt::Key_NumLock: return 144;
    case Qt::Key_ScrollLock: return 145;
    default: return 0;
    }
}

// Packs the modifiers as bits, 1 for Shift, 2 for Alt and 4 for Control, so Control with Shift
// gives 5.
int CardListView::ShiftState(Qt::KeyboardModifiers m)
{
    return ((m & Qt::ShiftModifier) ? 1 : 0) | ((m & Qt::AltModifier) ? 2 : 0)
        | ((m & Qt::ControlModifier) ? 4 : 0);
}

// Returns a display position, or -1 for an empty wall or a key that does not move the selection.
int CardListView::keyTarget(int qtKey) const
{
    const int n = Count();
    if (n == 0)
        return -1;
    const int cur = m_selected >= 0 ? DisplayPosition(Item(m_selected)) : -1;
    if (qtKey == Qt::Key_Home)
        return 0;
    if (qtKey == Qt::Key_End)
        return n - 1;
    if (cur < 0)
        return 0;   // nothing selected yet: any arrow starts at the first card
    // Cards run down the columns: up and down go to the card before and
    // after, left and right to the same row of the column beside.
    const int per = std::max(1, CardsPerColumn(viewport()->height()));
    // Take 10 cards at 4 per column. Left from 5 goes to 1, and from 2 stays. Right from 7 would
    // reach 11, so it stops at the last card, 9, although that is another row; from 9, already in
    // the last column, it stays.
    switch (qtKey) {
    case Qt::Key_Up: return std::max(0, cur - 1);
    case Qt::Key_Down: return std::min(n - 1, cur + 1);
    case Qt::Key_Left: return cur >= per ? cur - per : cur;
    case Qt::Key_Right: return cur / per < (n - 1) / per ? std::min(n - 1, cur + per) : cur;
    default: return -1;
    }
}

void CardListView::keyPressEvent(QKeyEvent* e)
{
    quint16 key = VirtualKey(e->key(), e->modifiers());
    // The handlers hear of a key before the view uses it, and also of keys without a code, as 0.
    // They can take a key by setting it to 0, which works only with a direct connection, since the
    // value is read again below.
    emit OnKeyDown(key, ShiftState(e->modifiers()), e->isAutoRepeat());
    // The arrows, Home and End move the selection in display order, unless
    // the key handler took the key or a modifier is held.
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    const int k = e->key();
    const bool moves = k == Qt::Key_Up || k == Qt::Key_Down || k == Qt::Key_Left || k == Qt::Key_Right ||
                       k == Qt::Key_Home || k == Qt::Key_End;
    if (moves && key != 0 && mods == Qt::NoModifier) {
        // The key is used up even when the wall is empty and nothing moves, so it does not reach
        // the window as well.
        e->accept();
        const int pos = keyTarget(k);
        CardViewCard* c = GetSortedCard(pos);
        if (c) {
            // The selection is in place before OnCardKeySelect is sent, so a handler that asks for
            // the selected card gets the new one.
            SetSelectedIndex(c->m_index);
            emit OnCardKeySelect(c);
        }
        return;
    }
    // The window handles keys as well (shortcuts, firing): pass it on.
    e->ignore();
}

void CardListView::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    // The cards are painted, not widgets of their own, so Qt's focus stops at the view; the
    // accessibility side is called from here when focus arrives.
    accessibleFocusOnSelection();
}
