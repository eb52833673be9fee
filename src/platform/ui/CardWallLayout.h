// Geometry of the card wall as plain arithmetic: no widget, no display.
// The view and its tests share these functions.
#pragma once

#include "platform/ui/CardListView.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QVector>

namespace CardWallLayout {

// Vertical pieces of a card, pixels.
constexpr int CaptionHeight = 24;
constexpr int TextRowHeight = 17;
constexpr int PictureWidth = CardListView::CardWidth - 2 * CardListView::Margin;
constexpr int PictureHeight = 72;
constexpr int BodyTopPad = 4;
constexpr int ItemGap = 2;
constexpr int BodyBottomPad = 6;
constexpr int CornerRadius = 4;
// Horizontal offset of a card inside its column: the card sits centred in
// the space left of the column's separator line.
constexpr int CardLeft =
    (CardListView::ColumnWidth - CardListView::GridLineWidth - CardListView::CardWidth) / 2;

// One shown item of the card; top is relative to the card's top edge.
struct ItemBox {
    int slot = -1;
    int top = 0;
    int height = 0;
    bool picture = false;
    bool label = false;
};

struct Metrics {
    int cardHeight = CaptionHeight + BodyTopPad + BodyBottomPad;
    QVector<ItemBox> items;   // shown items, top to bottom
};

// Where a point fell.
struct Hit {
    int pos = -1;          // display position, -1 when on no card
    bool onCaption = false;
    int item = -1;         // slot index of the shown item under the point
};

inline QSize pictureAreaSize() { return QSize(PictureWidth, PictureHeight); }

Metrics measure(const QVector<CardTemplateItem>& items);
int cardsPerColumn(int cardHeight, int viewportHeight);
int columnCount(int cardCount, int cardHeight, int viewportHeight);
int contentsWidth(int cardCount, int cardHeight, int viewportHeight);
QRect cardRect(int displayPos, int cardHeight, int viewportHeight);
// Area of a shown item (slot) inside a card whose rectangle is cardRect.
QRect itemRect(const ItemBox& box, const QRect& cardRect);
Hit hitTest(const QPoint& contentsPos, int cardCount, const Metrics& m, int viewportHeight);
// Display positions whose cards may intersect the contents rectangle r are
// those of columns [firstColumn, lastColumn] and rows [firstRow, lastRow].
struct Range { int firstColumn, lastColumn, firstRow, lastRow; };
Range visibleRange(const QRect& contentsRect, int cardHeight, int viewportHeight);

} // namespace CardWallLayout
