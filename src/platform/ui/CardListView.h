// The card wall: cards laid out in columns, each with a caption and a fixed
// list of slots given by the card template. The view owns the cards.
#pragma once

#include <QAbstractScrollArea>
#include <QCache>
#include <QPair>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <QVector>
#include <cstdint>
#include <memory>
#include <vector>

class CardListView;
class QAccessibleInterface;
class QPainter;
namespace CardWallLayout { struct Metrics; }

enum class CardState { Normal, Hover, Selected, Editing };

// How a card looks in a state; the appearance event may change it.
struct CardAppearance {
    QColor bodyFrom;   // body gradient start (top)
    QColor bodyTo;     // body gradient end (bottom)
};

enum class ImageFit { Natural, Stretch, StretchKeepRatio };

struct CardTemplateItem {
    QString caption;
    bool shown = false;        // drawn on the card
    bool showLabel = false;    // label column (89 px) drawn before the value
    bool isPicture = false;    // the slot holds a picture
    ImageFit imageSize = ImageFit::StretchKeepRatio;
};

// One card of the wall. Slot values are kept as text (integers as decimal
// text, Booleans as "1"/"0"), pictures apart.
class CardViewCard {
public:
    int Index() const { return m_index; }
    // The card's identity for the whole run: never given to another card,
    // whatever is added, moved or deleted (unlike its index or address).
    std::uint64_t Id() const { return m_id; }
    QString Caption() const { return m_caption; }
    void SetCaption(const QString& s);

    int SlotCount() const { return int(m_slots.size()); }
    QString AsString(int slot) const;
    void SetAsString(int slot, const QString& s);
    int AsInteger(int slot) const;          // text that is not a number reads as 0
    void SetAsInteger(int slot, int v);
    bool AsBoolean(int slot) const;         // "1", "true" (any case) or a non-zero number
    void SetAsBoolean(int slot, bool b);
    const QImage& Picture(int slot) const;  // null image: no picture
    void SetPicture(int slot, const QImage& img);
    // The card's file cannot be found: the wall marks the card.
    bool FileMissing() const { return m_fileMissing; }
    void SetFileMissing(bool missing);
    // Triggers of the card that can never fire it (another card answers
    // them first): a short mark on the wall ("F1", "note") and the words
    // that say who fires instead; empty: none.
    QString ShadowMark() const { return m_shadowMark; }
    QString ShadowText() const { return m_shadowText; }
    void SetShadowed(const QString& mark, const QString& text);

private:
    friend class CardListView;
    friend class CardAccessible;
    friend QAccessibleInterface* CardAccessibleItem(CardViewCard* c);
    friend void ForgetCardAccessible(CardViewCard* c);
    struct Slot {
        QString text;
        QImage picture;
        QImage scaled;   // picture fitted to its area, when it needs scaling
    };
    CardListView* m_view = nullptr;
    int m_index = 0;
    std::uint64_t m_id = 0;
    unsigned m_accessibleId = 0;   // the card's accessible item, once a screen reader asked for it
    QString m_caption;
    std::vector<Slot> m_slots;
    bool m_appearanceValid = false;
    bool m_fileMissing = false;
    QString m_shadowMark, m_shadowText;
    CardState m_lastState = CardState::Normal;
    CardAppearance m_appearance;
    void changed();
    bool validSlot(int slot) const { return slot >= 0 && slot < int(m_slots.size()); }
};

class CardListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Layout constants, pixels.
    static constexpr int ColumnWidth = 280;
    static constexpr int CardWidth = 240;
    static constexpr int ItemLabelWidth = 89;
    static constexpr int Margin = 8;
    static constexpr int GridLineWidth = 2;

    explicit CardListView(QWidget* parent = nullptr);
    ~CardListView() override;

    void SetCardTemplate(const QVector<CardTemplateItem>& items);
    int TemplateCount() const { return m_template.size(); }
    CardTemplateItem& TemplateItem(int k) { return m_template[k]; }
    void TemplateChanged();                 // after TemplateItem(k) was changed
    QSize PictureAreaSize() const;          // size of the picture area of a card

    // Batch updates: no layout or repaint until the outermost EndUpdate.
    void BeginUpdate();
    void EndUpdate();

    void Clear();
    CardViewCard* Add();
    int Count() const { return int(m_cards.size()); }
    CardViewCard* Item(int i) const;        // collection order; null out of range
    void Delete(int i);
    CardViewCard* GetSortedCard(int pos) const;  // display order
    int DisplayPosition(const CardViewCard* c) const;

    void SelectCard(int i);                 // select card i and scroll it into view
    void DeSelectAll();
    void SetSelectedIndex(int i);           // only card i selected; out of range: none
    int SelectedIndex() const;
    CardViewCard* SelectedCard() const;
    void ScrollIntoView(int i);

    // The card whose sound plays (collection index; -1: none). It follows
    // deletions; Clear ends it.
    void SetPlayingIndex(int i);
    int PlayingIndex() const { return m_playing; }
    // How far the playing card's sound is (0 to 1) and the time left as the
    // card shows it; only that card is repainted. A new playing card starts
    // from nothing.
    void SetPlayingProgress(double fraction, const QString& remaining);
    double PlayingProgress() const { return m_progress; }
    QString PlayingRemaining() const { return m_remaining; }

    // The window's current card (what Modify and Play act on), which may
    // differ from the selection (what the function keys move): marked on
    // the wall by a pointer of its own. Found by identity: none once it is
    // deleted.
    void SetCurrentCard(const CardViewCard* c);
    CardViewCard* CurrentCard() const;
    // Where the current card's pointer lies on a card whose rectangle is
    // cardRect (left of it, in the column's margin).
    static QRect CurrentMarkRect(const QRect& cardRect);
    // The playing card's look: a frame in the on-air colour around it, its
    // time left large at its top right, its progress along its bottom.
    static constexpr int OnAirFrame = 6;        // frame width, outside the card (4 px of colour)
    static constexpr int OnAirProgress = 10;    // progress bar height
    static constexpr int OnAirTimePixels = 26;  // time left, font pixel size
    static QColor OnAirColor() { return QColor(0x00, 0xC8, 0x00); }
    QRect OnAirTimeRect(const QRect& cardRect) const;   // empty when no time is shown
    static QRect OnAirProgressRect(const QRect& cardRect);

    // Words across the bottom of the wall, where the operator looks (the
    // output is silent or was lost); the wall makes room for them rather
    // than hide cards. Empty: none.
    void SetAlert(const QString& text);
    QString Alert() const;
    QWidget* AlertWidget() const;

    // WCAG contrast ratio of two colours (1 to 21).
    static double ContrastRatio(const QColor& a, const QColor& b);
    // Colour of text on a card body: the preferred one when it reads on both
    // ends of the body (contrast at least MinTextContrast), otherwise black
    // or white, whichever contrasts more with the worse end.
    static constexpr double MinTextContrast = 4.5;
    static QColor ReadableTextColor(const QColor& preferred, const CardAppearance& body);

    // What a screen reader says of a card besides its caption: the shown
    // slots' texts in template order, a labelled slot as "label : text".
    QString CardDescription(const CardViewCard* c) const;

    // The words on the mark of a card whose file is missing.
    void SetFileMissingText(const QString& s);
    QString FileMissingText() const { return m_fileMissingText; }
    // Where that mark lies on a card whose rectangle is cardRect.
    QRect FileMissingRect(const QRect& cardRect) const;

    // Plain layout arithmetic, usable without a display.
    int CardHeight() const;
    int CardsPerColumn(int viewportHeight) const;
    QRect CardRect(int displayPos, int viewportHeight) const;   // contents coordinates
    // Hit test in contents coordinates: display position or -1; *onCaption and
    // *item (slot index or -1) describe where the point fell.
    int HitTest(const QPoint& contentsPos, bool* onCaption = nullptr, int* item = nullptr) const;

    // Card under the given viewport point (collection index) or -1.
    int CardAt(const QPoint& viewportPos) const;
    QRect VisualCardRect(int index) const;  // viewport coordinates

    // Virtual-key code of a Qt key as OnKeyDown reports it (0: no mapping).
    static quint16 VirtualKey(int qtKey, Qt::KeyboardModifiers modifiers);
    // Shift state of OnKeyDown: 1 shift, 2 alt, 4 ctrl.
    static int ShiftState(Qt::KeyboardModifiers modifiers);

signals:
    // Raised whenever a card's look is derived anew: on creation, on every
    // change of its state, and after a slot of the card changed.
    void OnCardAppearance(CardViewCard* card, CardState state, CardAppearance* appearance);
    void OnCardClick(CardViewCard* card);
    void OnCardCaptionClick(CardViewCard* card);
    void OnCardDblClick(CardViewCard* card);
    void OnCardCaptionDblClick(CardViewCard* card);
    void OnCardRightClick(CardViewCard* card);
    void OnCardItemRightClick(int cardIndex, int itemIndex);
    void OnCardRearranged();
    // Virtual-key code (space 32, F1..F12 112..123, others as Qt gives them
    // mapped where a mapping exists), shift state (1 shift, 2 alt, 4 ctrl),
    // and whether the key is an auto-repeat of a key held down.
    void OnKeyDown(quint16& key, int shift, bool autoRepeat);
    // The playing card changed (collection index; -1: none).
    void PlayingIndexChanged(int index);
    // The arrow keys, Home or End moved the selection onto this card.
    void OnCardKeySelect(CardViewCard* card);
    // A screen reader pressed the card (its accessible "press" action).
    void OnCardActivate(CardViewCard* card);
    // Files dragged from outside the program (a file manager) were dropped
    // on the wall: the local files of the drop, in its order. Moving a card
    // on the wall is no drag of files and never raises it.
    void OnFilesDropped(const QStringList& files);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;   // the wheel scrolls the columns sideways
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    friend class CardViewCard;
    friend class CardWallAccessible;
    friend class CardAccessible;
    QVector<CardTemplateItem> m_template;
    std::vector<std::unique_ptr<CardViewCard>> m_cards;   // collection order
    std::vector<int> m_display;                           // display pos -> collection index
    int m_selected = -1;
    int m_hover = -1;
    int m_playing = -1;
    std::uint64_t m_currentId = 0;   // 0: no current card
    class QLabel* m_alert = nullptr;
    QString m_alertText;   // what the band says, whole (shown cut to its width)
    double m_progress = 0;      // of the playing card
    QString m_remaining;        // time left, as the playing card shows it
    int m_updateDepth = 0;
    bool m_layoutDirty = false;
    // mouse tracking
    int m_pressCard = -1;
    bool m_pressOnCaption = false;
    QPoint m_pressPos;
    bool m_pressMoves = false;   // press on the selected card: a move begins
    bool m_dragging = false;
    int m_dropPos = -1;
    bool m_pressClickable = false;  // the press may still become a click
    int m_dragFrom = -1;            // display position of the card being moved
    bool m_displayCustom = false;   // display order differs from collection order
    bool m_appearancePending = false;   // some card waits for its look (batch)
    bool m_inAppearance = false;        // the appearance event is running
    int m_pendingScroll = -1;           // card to scroll into view after the batch
    std::unique_ptr<CardWallLayout::Metrics> m_metrics;
    // Painting caches: a card's frame (shadow, body, caption bar) per look,
    // and one column of background with and without its separator line.
    QCache<QPair<quint64, int>, QImage> m_chrome;
    QString m_fileMissingText;
    QImage m_columnBackground[2];

    void cardChanged(CardViewCard* c);
    const CardAppearance& appearanceFor(CardViewCard* c);
    CardState stateOf(int index) const;
    void updateScrollBars();
    void resetDisplayOrder();
    void reindex();
    void updateCard(int index);
    void deriveAppearance(CardViewCard* c);
    void rederive(int index);
    void setSelected(int index);
    void setHover(int index);
    void updateDisplayPos(int pos);
    void updateAll();
    void cancelMouse();
    void paintCard(QPainter& p, CardViewCard* c, const QRect& r);
    // The playing card's mark: progress along the bottom of the body and the
    // time left at the right of the caption bar. Returns the caption's room.
    QRect paintPlayingMark(QPainter& p, const QRect& card, const QRect& caption, const QColor& ink);
    const QImage& chromeFor(const CardAppearance& a, CardState state);
    void paintBackground(QPainter& p, const QRect& exposed, int columns);
    void paintPicture(QPainter& p, CardViewCard::Slot& slot, ImageFit fit, const QRect& area);
    void paintFileMissing(QPainter& p, const QRect& cardRect);
    void paintShadowMark(QPainter& p, const CardViewCard* c, const QRect& cardRect);
    void paintCurrentMark(QPainter& p, const QRect& cardRect);
    void paintOnAirFrame(QPainter& p, const QRect& cardRect);
    void updateCardMarks(int index);   // the card with its marks around it
    void placeAlert();
    static CardAppearance defaultAppearance(CardState state);
    int keyTarget(int qtKey) const;
    // The local files a drag from outside carries (none for anything else).
    QStringList droppedFiles(const QDropEvent* e) const;   // display position an arrow, Home or End leads to; -1: none

    // Screen readers (CardListViewAccessible.cpp); nothing happens while no
    // assistive technology listens.
    bool m_accessibleReorder = false;   // cards came or went during a batch
    void accessibleSelectionChanged(int oldIndex, int newIndex);
    void accessiblePlayingChanged(int oldIndex, int newIndex);
    void accessibleCurrentChanged(CardViewCard* oldCard, CardViewCard* newCard);
    void accessibleCardAdded(CardViewCard* c);
    void accessibleCardGoing(CardViewCard* c);
    void accessibleCardsReordered();
    void accessibleFocusOnSelection();
    void activateCard(CardViewCard* c);
};
