/*
 * Turns a card template and a viewport height into pixel positions, and pixels back into display
 * positions and slots. Cards fill a column from top to bottom, then the next column to the right.
 * measure gives one height for the whole wall; the other functions take it along with the viewport
 * height, so painting and hit testing agree only when both are given the same two numbers.
 */
#include "platform/ui/CardWallLayout.h"

#include <algorithm>

namespace CardWallLayout {

// Stacks the shown items under the caption. One text row then one picture: the row takes 28 to 45,
// the gap moves on to 47, the picture ends at 119 and the card is 125 high.
Metrics measure(const QVector<CardTemplateItem>& items)
{
    Metrics m;
    int y = CaptionHeight + BodyTopPad;
    bool first = true;
    for (int k = 0; k < items.size(); ++k) {
        const CardTemplateItem& t = items[k];
        if (!t.shown)
            continue;
        if (!first)
            y += ItemGap;
        first = false;
        ItemBox b;
        b.slot = k;
        b.top = y;
        b.picture = t.isPicture;
        b.label = t.showLabel && !t.isPicture;
        b.height = t.isPicture ? PictureHeight : TextRowHeight;
        y += b.height;
        m.items.push_back(b);
    }
    m.cardHeight = y + BodyBottomPad;
    return m;
}

int cardsPerColumn(int cardHeight, int viewportHeight)
{
    const int step = cardHeight + CardListView::Margin;
    // Never below 1: callers divide by this, and a viewport shorter than a card still gets one
    // row.
    return std::max(1, (viewportHeight - CardListView::Margin) / step);
}

int columnCount(int cardCount, int cardHeight, int viewportHeight)
{
    const int per = cardsPerColumn(cardHeight, viewportHeight);
    // Rounds up: 10 cards at 4 per column make (10 + 3) / 4 = 3 columns; no cards make 0.
    return (cardCount + per - 1) / per;
}

int contentsWidth(int cardCount, int cardHeight, int viewportHeight)
{
    return columnCount(cardCount, cardHeight, viewportHeight) * CardListView::ColumnWidth;
}

QRect cardRect(int displayPos, int cardHeight, int viewportHeight)
{
    if (displayPos < 0)
        return QRect();
    const int per = cardsPerColumn(cardHeight, viewportHeight);
    const int col = displayPos / per;
    const int row = displayPos % per;
    return QRect(col * CardListView::ColumnWidth + CardLeft,
                 CardListView::Margin + row * (cardHeight + CardListView::Margin),
                 CardListView::CardWidth, cardHeight);
}

QRect itemRect(const ItemBox& box, const QRect& card)
{
    return QRect(card.left() + CardListView::Margin, card.top() + box.top,
                 CardListView::CardWidth - 2 * CardListView::Margin, box.height);
}

Hit hitTest(const QPoint& p, int cardCount, const Metrics& m, int viewportHeight)
{
    Hit h;
    if (p.x() < 0 || p.y() < CardListView::Margin)
        return h;
    const int col = p.x() / CardListView::ColumnWidth;
    const int cx = p.x() - col * CardListView::ColumnWidth - CardLeft;
    if (cx < 0 || cx >= CardListView::CardWidth)
        return h;
    const int step = m.cardHeight + CardListView::Margin;
    const int row = (p.y() - CardListView::Margin) / step;
    const int cy = (p.y() - CardListView::Margin) % step;
    const int per = cardsPerColumn(m.cardHeight, viewportHeight);
    // The strip below the last full row belongs to no card; without the row test it would count as
    // the top of the next column.
    if (cy >= m.cardHeight || row >= per)
        return h;
    const int pos = col * per + row;
    if (pos >= cardCount)
        return h;
    h.pos = pos;
    h.onCaption = cy < CaptionHeight;
    if (!h.onCaption && cx >= CardListView::Margin && cx < CardListView::CardWidth - CardListView::Margin) {
        for (const ItemBox& b : m.items) {
            if (cy >= b.top && cy < b.top + b.height) {
                h.item = b.slot;
                break;
            }
        }
    }
    return h;
}

Range visibleRange(const QRect& r, int cardHeight, int viewportHeight)
{
    const int per = cardsPerColumn(cardHeight, viewportHeight);
    const int step = cardHeight + CardListView::Margin;
    Range g;
    g.firstColumn = std::max(0, r.left()) / CardListView::ColumnWidth;
    g.lastColumn = std::max(0, r.right()) / CardListView::ColumnWidth;
    g.firstRow = std::max(0, r.top() - CardListView::Margin) / step;
    // Rows stop at the column's last, but neither bound knows the card count, so a caller must
    // still check each position against it.
    g.lastRow = std::min(per - 1, std::max(0, r.bottom() - CardListView::Margin) / step);
    return g;
}

} // namespace CardWallLayout
