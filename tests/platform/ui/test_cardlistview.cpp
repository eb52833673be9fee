// The card wall: layout, mouse and key events, appearance, batches.
#include "platform/ui/CardListView.h"
#include "platform/ui/CardWallLayout.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Positions in the vector built by programTemplate, used both to switch items on and to aim the
// mouse. The rows of rightClickThenMenu_data spell the same numbers out in their expected text,
// such as "itemright:3:13", so a change here has to be made there too.
constexpr int FileSlot = 3;
constexpr int PictureSlot = 5;
constexpr int DurationSlot = 13;

// The program's card: fifteen items, three of them shown.
QVector<CardTemplateItem> programTemplate()
{
    // Fifteen entries to match the loop below; the index of a caption is its slot number, so 3 is
    // "Fichier son", 5 "Image" and 13 "Durée". The text is UTF-8, hence fromUtf8 for the accents.
    const char* captions[15] = {"Nom", "Fichier", "Dossier", "Fichier son", "Couleur", "Image",
                                "Volume", "Boucle", "Fondu", "Touche", "MIDI", "Groupe",
                                "Début", "Durée", "Notes"};
    QVector<CardTemplateItem> t;
    for (int k = 0; k < 15; ++k) {
        CardTemplateItem it;
        it.caption = QString::fromUtf8(captions[k]);
        t.push_back(it);
    }
    // Only these three get a row on the card. The other slots still hold values, and the tests use
    // some of them (4, 6, 7, 8, 9) for contents that are never drawn.
    t[FileSlot].shown = true;
    t[PictureSlot].shown = true;
    t[PictureSlot].isPicture = true;
    t[DurationSlot].shown = true;
    // The duration row has its label on the left and its value after it, which is why tests aim
    // separately at the label part and at the right end of this row.
    t[DurationSlot].showLabel = true;
    return t;
}

// Finds the measured box of one slot. A slot that measure does not list gives a default box, so
// callers pass one of the three shown slots.
CardWallLayout::ItemBox boxOf(const QVector<CardTemplateItem>& t, int slot)
{
    for (const auto& b : CardWallLayout::measure(t).items)
        if (b.slot == slot)
            return b;
    return {};
}

// The main window stands in: it sees the keys and context menus the view lets through.
class Host : public QWidget {
public:
    // Borrowed from the Wall that holds this window. Both handlers use it unchecked, so it must be
    // set before the first event arrives; Wall does that first of all.
    QStringList* log = nullptr;

protected:
    // Reached when the view leaves the context menu event to its parent. With a custom menu policy
    // the view emits a signal instead, and rightClickThenMenu logs the same word from there.
    void contextMenuEvent(QContextMenuEvent* e) override
    {
        log->append(QStringLiteral("menu"));
        e->accept();
    }
    // A key press the view does not accept travels up to its parent and lands here. A "hostkey"
    // line in the log therefore proves that the view let the key through, and its absence that the
    // view kept it.
    void keyPressEvent(QKeyEvent* e) override
    {
        log->append(QStringLiteral("hostkey:%1").arg(e->key()));
        e->accept();
    }
};

// A window with one filled view, and a single log for everything that comes out of it. The view's
// signals and the events that reach Host go into the same list, so a test can compare the whole
// sequence, order included, and an unexpected extra entry fails it.
struct Wall {
    Host host;
    // Created with the host as its parent, so Qt deletes it together with the host; nothing here
    // deletes it.
    CardListView* view = nullptr;
    QStringList log;

    // Builds the wall without showing it. Tests that watch the look of cards pass 0 cards, connect
    // their own handler to OnCardAppearance and add the cards afterwards, so that the handler is
    // there for the first one.
    explicit Wall(int cards = 10, QSize size = QSize(1000, 700))
    {
        host.log = &log;
        host.resize(size);
        view = new CardListView(&host);
        auto* lay = new QVBoxLayout(&host);
        // Without margins the view fills the host, so viewport coordinates start at the window's
        // corner and the host's height is what the cards have. hitTest depends on this for its 700
        // pixels.
        lay->setContentsMargins(0, 0, 0, 0);
        lay->addWidget(view);
        // Before the cards are added, since a new card has as many slots as the template has
        // items.
        view->SetCardTemplate(programTemplate());
        for (int i = 0; i < cards; ++i)
            addCard(i);
        // Names a card by its place in the collection, not by where it is displayed, so a card
        // keeps its name in the log after a drag.
        auto name = [](CardViewCard* c) { return QString::number(c->Index()); };
        // The logging handlers are connected after the cards are in, so the log starts empty
        // whatever filling the wall raised.
        QObject::connect(view, &CardListView::OnCardClick, [this, name](CardViewCard* c) { log << "click:" + name(c); });
        QObject::connect(view, &CardListView::OnCardCaptionClick, [this, name](CardViewCard* c) { log << "caption:" + name(c); });
        QObject::connect(view, &CardListView::OnCardDblClick, [this, name](CardViewCard* c) { log << "dbl:" + name(c); });
        QObject::connect(view, &CardListView::OnCardCaptionDblClick, [this, name](CardViewCard* c) { log << "capdbl:" + name(c); });
        QObject::connect(view, &CardListView::OnCardRightClick, [this, name](CardViewCard* c) { log << "right:" + name(c); });
        QObject::connect(view, &CardListView::OnCardItemRightClick,
                         [this](int card, int item) { log << QStringLiteral("itemright:%1:%2").arg(card).arg(item); });
        QObject::connect(view, &CardListView::OnCardRearranged, [this] { log << "rearranged"; });
        // The key comes by reference and a handler may zero it to take it. This one only reads,
        // and since Qt calls handlers in the order they were connected, it logs the code before a
        // handler added later by a test can change it.
        QObject::connect(view, &CardListView::OnKeyDown, [this](quint16& key, int shift, bool rep) {
            log << QStringLiteral("key:%1:%2:%3").arg(key).arg(shift).arg(rep ? 1 : 0);
        });
    }

    // Gives every card its own texts: card 4 is "Jingle 4", "jingle_4.wav" and "0:14". The
    // duration is plain text, so numbers past 59 do no harm in the large batches.
    CardViewCard* addCard(int i)
    {
        CardViewCard* c = view->Add();
        c->SetCaption(QStringLiteral("Jingle %1").arg(i));
        c->SetAsString(FileSlot, QStringLiteral("jingle_%1.wav").arg(i));
        c->SetAsString(DurationSlot, QStringLiteral("0:%1").arg(10 + i));
        return c;
    }

    // Waits until the window system has exposed the window, because hover, grabs and paint counts
    // need a laid-out, visible viewport. It returns false when that does not happen in time, so
    // callers wrap it in QVERIFY.
    bool show()
    {
        host.show();
        return QTest::qWaitForWindowExposed(&host);
    }

    // A scroll area receives its mouse and paint events on the viewport, so clicks, grabs and
    // event filters go there; keys go to the view itself.
    QWidget* vp() const { return view->viewport(); }
    // Takes an index in the collection and gives the rectangle where that card stands now, in
    // viewport coordinates, after any rearranging or scrolling. The point helpers build on it and
    // so follow a moved card.
    QRect rect(int i) const { return view->VisualCardRect(i); }
    QPoint captionPoint(int i) const { return rect(i).topLeft() + QPoint(40, CardWallLayout::CaptionHeight / 2); }
    // Measures a fresh programTemplate, not the view's own template. The point is right only while
    // the view shows the same items, so a test that hides or adds items must not use it.
    QPoint itemPoint(int i, int slot) const
    {
        return CardWallLayout::itemRect(boxOf(programTemplate(), slot), rect(i)).center();
    }
    // Two pixels above the card's last row, in the padding below the last item. No text or picture
    // is drawn there, so a grabbed pixel gives the body colour. On a playing card the progress bar
    // runs through this same row.
    QPoint bodyPoint(int i) const { return QPoint(rect(i).center().x(), rect(i).bottom() - 2); }
    // For events sent to the window handle, which counts from the host's corner and lets Qt do the
    // delivery to the viewport.
    QPoint windowPoint(const QPoint& viewportPos) const { return vp()->mapTo(&host, viewportPos); }

    // Press and release on the same pixel, so the pointer never leaves the click threshold.
    void click(const QPoint& p, Qt::MouseButton b = Qt::LeftButton)
    {
        QTest::mousePress(vp(), b, {}, p);
        QTest::mouseRelease(vp(), b, {}, p);
    }
    // The first move goes 6 pixels to the right, past the threshold at which a press stops being a
    // click (4 pixels, see clickThreshold). The second goes to the target before the button is
    // released there. It rearranges only when the pressed card was selected beforehand.
    void dragTo(const QPoint& from, const QPoint& to)
    {
        QTest::mousePress(vp(), Qt::LeftButton, {}, from);
        QTest::mouseMove(vp(), from + QPoint(6, 0));
        QTest::mouseMove(vp(), to);
        QTest::mouseRelease(vp(), Qt::LeftButton, {}, to);
    }
    // The cards from first to last place on the wall. It equals collectionOrder until a drag
    // changes it, and again after a change of contents resets it.
    QList<CardViewCard*> displayOrder() const
    {
        QList<CardViewCard*> l;
        for (int p = 0; p < view->Count(); ++p)
            l << view->GetSortedCard(p);
        return l;
    }
    // The cards by their index, which a drag leaves alone. Comparing the pointers of both lists
    // shows which card moved without relying on its texts.
    QList<CardViewCard*> collectionOrder() const
    {
        QList<CardViewCard*> l;
        for (int i = 0; i < view->Count(); ++i)
            l << view->Item(i);
        return l;
    }
};

// A different solid colour for each state that is painted in the tests, so one pixel of a card's
// body tells which state it was drawn in.
QColor stateColour(CardState s)
{
    switch (s) {
    case CardState::Hover: return QColor(0x30, 0x70, 0x50);
    case CardState::Selected: return QColor(0x70, 0x30, 0x40);
    default: return QColor(0x20, 0x30, 0x60);
    }
}

// Turns a state into the word used in the event lists, for instance "5:hover" for card 5 under the
// pointer.
QString stateName(CardState s)
{
    switch (s) {
    case CardState::Hover: return QStringLiteral("hover");
    case CardState::Selected: return QStringLiteral("selected");
    case CardState::Editing: return QStringLiteral("editing");
    default: return QStringLiteral("normal");
    }
}

} // namespace

// A slot ending in _data fills a table, and Qt Test runs the slot of the same name once per row,
// with QFETCH reading the columns by name. Each test builds its own wall or view, so none depends
// on the order in which they run.
class TestCardListView : public QObject {
    Q_OBJECT
private slots:
    void cardsPerColumn_data();
    void cardsPerColumn();
    void cardHeightFollowsTemplate();
    void cardRectPositions();
    void hitTest_data();
    void hitTest();
    void slotValues_data();
    void slotValues();
    void collectionAndDelete();
    void clickThreshold_data();
    void clickThreshold();
    void captionClickFollowsClick_data();
    void captionClickFollowsClick();
    void pressOnSelectedOrEmptyGivesNoClick();
    void doubleClickSequence_data();
    void doubleClickSequence();
    void rightClickThenMenu_data();
    void rightClickThenMenu();
    void dragRearranges_data();
    void dragRearranges();
    void displayOrderResets_data();
    void displayOrderResets();
    void appearanceEvents();
    void paintedBodyColour_data();
    void paintedBodyColour();
    void pictureFit_data();
    void pictureFit();
    void stateChangeRepaintsOnlyThatCard();
    void playingMark();
    void progressRepaintsOnlyThePlayingCard();
    void onAirLook_data();
    void onAirLook();
    void currentCardMark();
    void textReadsOnBody_data();
    void textReadsOnBody();
    void keys_data();
    void keys();
    void arrowsMoveSelection();
    void focusOnClick();
    void selectionScrollsIntoView();
    void batchUpdate();
};

// ------------------------------------------------------------------ layout

void TestCardListView::cardsPerColumn_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("expected");
    // What one more card in a column costs: its height and the margin below it. The extra margin m
    // is the one above the first card. Taking both from the layout keeps the rows right when its
    // constants change.
    const int step = CardWallLayout::measure(programTemplate()).cardHeight + CardListView::Margin;
    const int m = CardListView::Margin;
    // The count has a floor of one, so that dividing by the cards per column never divides by
    // zero, even in a viewport without height.
    QTest::newRow("nothing fits still gives one") << 0 << 1;
    QTest::newRow("one card exactly") << m + step << 1;
    // The count is the whole part of (height - m) / step. With a margin of 10 and a step of 200,
    // for example, 210 holds one card, 409 still one, 410 two, and 1110 five.
    QTest::newRow("one pixel short of two") << m + 2 * step - 1 << 1;
    QTest::newRow("two exactly") << m + 2 * step << 2;
    QTest::newRow("five and a half") << m + 5 * step + step / 2 << 5;
}

void TestCardListView::cardsPerColumn()
{
    QFETCH(int, height);
    QFETCH(int, expected);
    const int ch = CardWallLayout::measure(programTemplate()).cardHeight;
    // The layout function is asked first, then the view, which must reach the same answer from its
    // own template.
    QCOMPARE(CardWallLayout::cardsPerColumn(ch, height), expected);
    CardListView view;
    view.SetCardTemplate(programTemplate());
    QCOMPARE(view.CardHeight(), ch);
    QCOMPARE(view.CardsPerColumn(height), expected);
}

void TestCardListView::cardHeightFollowsTemplate()
{
    CardListView view;
    view.SetCardTemplate(programTemplate());
    // Later differences are all taken against this first height, so each one sums up every change
    // made so far.
    const int full = view.CardHeight();
    // Each shown item takes its own height; hidden ones take nothing.
    view.TemplateItem(DurationSlot).shown = false;
    // The item was edited in place; the view is told here and its height is read only afterwards.
    // Each edit below follows the same order.
    view.TemplateChanged();
    // A hidden text item gives back its row and also the gap that went with it.
    QCOMPARE(full - view.CardHeight(), CardWallLayout::TextRowHeight + CardWallLayout::ItemGap);
    view.TemplateItem(PictureSlot).shown = false;
    view.TemplateChanged();
    // Both items are gone now: one text row, the picture area, and a gap for each of the two.
    QCOMPARE(full - view.CardHeight(),
             CardWallLayout::TextRowHeight + view.PictureAreaSize().height() + 2 * CardWallLayout::ItemGap);
    view.TemplateItem(0).shown = true;   // a text item more
    view.TemplateChanged();
    // The row gained by slot 0 makes up for the duration row lost before, gap included, so only
    // the picture and its gap are still missing.
    QCOMPARE(full - view.CardHeight(), view.PictureAreaSize().height() + CardWallLayout::ItemGap);

    // The picture area of a card is the size the view announces, and inside the card.
    const auto t = programTemplate();
    // Uses an unchanged template, as the view's own no longer shows the picture, and the first
    // place in a viewport 700 high.
    const QRect card = CardWallLayout::cardRect(0, CardWallLayout::measure(t).cardHeight, 700);
    const QRect pic = CardWallLayout::itemRect(boxOf(t, PictureSlot), card);
    QCOMPARE(pic.size(), view.PictureAreaSize());
    QVERIFY(card.contains(pic));
    // A card has a slot for each template item, shown or hidden, so hiding an item does not shift
    // the slot numbers.
    QCOMPARE(view.Add()->SlotCount(), view.TemplateCount());
}

void TestCardListView::cardRectPositions()
{
    CardListView view;
    view.SetCardTemplate(programTemplate());
    const int vh = 700;
    const int per = view.CardsPerColumn(vh);
    // With a single card per column the checks between neighbours in a column would never run.
    QVERIFY(per >= 2);
    // Three full columns, so the step from column to column is checked twice for each row.
    const int n = 3 * per;
    for (int pos = 0; pos < n; ++pos) {
        const QRect r = view.CardRect(pos, vh);
        // Places count down the column first. With 3 per column, place 4 is in column 1, row 1.
        const int col = pos / per, row = pos % per;
        QCOMPARE(r.size(), QSize(CardListView::CardWidth, view.CardHeight()));
        // Filled top to bottom, then the next column to the right.
        QVERIFY(r.left() >= col * CardListView::ColumnWidth);
        // The card ends before the separator line, which takes the last GridLineWidth pixels of
        // its column.
        QVERIFY(r.right() < (col + 1) * CardListView::ColumnWidth - CardListView::GridLineWidth);
        QCOMPARE(r.top(), CardListView::Margin + row * (view.CardHeight() + CardListView::Margin));
        // A whole margin is left under the lowest card of a column as well.
        QVERIFY(r.bottom() + CardListView::Margin < vh);
        if (row > 0) {
            const QRect above = view.CardRect(pos - 1, vh);
            QCOMPARE(above.left(), r.left());
            // QRect::bottom is the last row inside the rectangle, hence the 1 taken off: a card
            // ending at row 199 with the next starting at 210 leaves 210 - 199 - 1 = 10 empty
            // rows.
            QCOMPARE(r.top() - above.bottom() - 1, CardListView::Margin);
        }
        if (col > 0)
            QCOMPARE(r.left() - view.CardRect(pos - per, vh).left(), CardListView::ColumnWidth);
    }
}

void TestCardListView::hitTest_data()
{
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<int>("pos");
    QTest::addColumn<bool>("onCaption");
    // The template slot under the point, or -1 on the caption, on bare card body and off the
    // cards.
    QTest::addColumn<int>("item");

    const auto t = programTemplate();
    const int ch = CardWallLayout::measure(t).cardHeight;
    const int vh = 700;
    const int per = CardWallLayout::cardsPerColumn(ch, vh);
    // Neither the first column nor the first row, so an answer that mixes up rows and columns, or
    // forgets one of them, gives another place.
    const int p = per + 1;   // second column, second row
    const QRect r = CardWallLayout::cardRect(p, ch, vh);
    auto item = [&](int slot) { return CardWallLayout::itemRect(boxOf(t, slot), r); };

    QTest::newRow("caption") << r.topLeft() + QPoint(5, 3) << p << true << -1;
    QTest::newRow("file name") << item(FileSlot).center() << p << false << FileSlot;
    QTest::newRow("picture top left") << item(PictureSlot).topLeft() << p << false << PictureSlot;
    // Near the right end of the row, so that the value side counts as the item too, not only the
    // label on the left.
    QTest::newRow("duration value") << QPoint(item(DurationSlot).right() - 2, item(DurationSlot).center().y())
                                    << p << false << DurationSlot;
    // The last pixel row of the card still belongs to it. The next row starts the gap, where the
    // answer becomes -1.
    QTest::newRow("card bottom padding") << QPoint(r.center().x(), r.bottom()) << p << false << -1;
    QTest::newRow("gap below card") << QPoint(r.center().x(), r.bottom() + CardListView::Margin / 2) << -1 << false << -1;
    QTest::newRow("left of card") << QPoint(r.left() - 1, r.center().y()) << -1 << false << -1;
    // The last pixel column of the second wall column, where the separator line is.
    QTest::newRow("separator") << QPoint(2 * CardListView::ColumnWidth - 1, r.center().y()) << -1 << false << -1;
    QTest::newRow("top margin") << QPoint(r.center().x(), CardListView::Margin - 1) << -1 << false << -1;
    // The test has 20 cards, at places 0 to 19, so place 20 has a valid rectangle but no card in
    // it.
    QTest::newRow("past last card") << CardWallLayout::cardRect(20, ch, vh).center() << -1 << false << -1;
    QTest::newRow("below last row") << QPoint(r.center().x(), vh - 1) << -1 << false << -1;
}

void TestCardListView::hitTest()
{
    QFETCH(QPoint, point);
    QFETCH(int, pos);
    QFETCH(bool, onCaption);
    QFETCH(int, item);
    const auto t = programTemplate();
    // The layout is asked directly with 20 cards and a height of 700, the same numbers the points
    // were worked out with.
    const CardWallLayout::Hit h = CardWallLayout::hitTest(point, 20, CardWallLayout::measure(t), 700);
    QCOMPARE(h.pos, pos);
    QCOMPARE(h.onCaption, onCaption);
    QCOMPARE(h.item, item);

    // The view answers the same for its own viewport height.
    Wall w(20, QSize(1400, 700));
    QVERIFY(w.show());
    // The points hold for this height only. Were the viewport lower, for example because a scroll
    // bar took part of it, fewer cards might fit in a column and the places would differ.
    QCOMPARE(w.vp()->height(), 700);
    // Both outputs start with values that cannot be right, the opposite flag and -2, so the
    // comparison fails if HitTest leaves either of them unwritten.
    bool cap = !onCaption;
    int it = -2;
    QCOMPARE(w.view->HitTest(point, &cap, &it), pos);
    QCOMPARE(cap, onCaption);
    QCOMPARE(it, item);
}

// ------------------------------------------------------------------ slots

void TestCardListView::slotValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("integer");
    QTest::addColumn<bool>("boolean");
    QTest::newRow("plain") << "42" << 42 << true;
    QTest::newRow("negative") << "-7" << -7 << true;
    // A sign and spaces around the number are accepted. Anything else in the text makes the whole
    // value 0: "12abc" gives 0, not 12, and "3.5" gives 0, not 3.
    QTest::newRow("plus sign") << "+5" << 5 << true;
    QTest::newRow("spaces") << "  12 " << 12 << true;
    QTest::newRow("zero") << "0" << 0 << false;
    QTest::newRow("one") << "1" << 1 << true;
    QTest::newRow("empty") << "" << 0 << false;
    QTest::newRow("word") << "abc" << 0 << false;
    QTest::newRow("trailing junk") << "12abc" << 0 << false;
    QTest::newRow("decimal point") << "3.5" << 0 << false;
    // A text is true when it is a number other than 0 or the word "true" in any case, so "true" is
    // true although its integer is 0, and "-7" is true as well.
    QTest::newRow("true") << "true" << 0 << true;
    QTest::newRow("TRUE") << "TRUE" << 0 << true;
    QTest::newRow("false") << "false" << 0 << false;
}

void TestCardListView::slotValues()
{
    QFETCH(QString, text);
    QFETCH(int, integer);
    QFETCH(bool, boolean);
    CardListView view;
    view.SetCardTemplate(programTemplate());
    CardViewCard* c = view.Add();
    c->SetAsString(7, text);
    // The text is kept exactly as written, spaces included; the conversions happen on reading.
    QCOMPARE(c->AsString(7), text);
    QCOMPARE(c->AsInteger(7), integer);
    QCOMPARE(c->AsBoolean(7), boolean);

    // Writing back through the typed setters gives the text form.
    c->SetAsInteger(8, integer);
    // The plain decimal form is stored, so the row "  12 " comes back from this slot as "12".
    QCOMPARE(c->AsString(8), QString::number(integer));
    QCOMPARE(c->AsInteger(8), integer);
    c->SetAsBoolean(9, boolean);
    // A boolean is stored as "1" or "0" and not as a word, so AsInteger would read it too.
    QCOMPARE(c->AsString(9), boolean ? QStringLiteral("1") : QStringLiteral("0"));
    QCOMPARE(c->AsBoolean(9), boolean);
}

// Deleting closes the gap in the indices, while the selection belongs to the card and not to its
// number.
void TestCardListView::collectionAndDelete()
{
    CardListView view;
    view.SetCardTemplate(programTemplate());
    QList<CardViewCard*> cards;
    for (int i = 0; i < 5; ++i) {
        CardViewCard* c = view.Add();
        QCOMPARE(c->SlotCount(), view.TemplateCount());
        // A new card starts with empty texts and null pictures, even though the template describes
        // its items.
        QVERIFY(c->AsString(FileSlot).isEmpty());
        QVERIFY(c->Picture(PictureSlot).isNull());
        c->SetCaption(QString::number(i));
        cards << c;
    }
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::red);
    cards[4]->SetPicture(PictureSlot, img);
    QVERIFY(!cards[4]->Picture(PictureSlot).isNull());

    // Card 3 is selected and card 1 deleted, leaving 0, 2, 3, 4. The selected card keeps the
    // selection and its index drops from 3 to 2.
    view.SelectCard(3);
    view.Delete(1);
    QCOMPARE(view.Count(), 4);
    for (int i = 0; i < view.Count(); ++i) {
        QCOMPARE(view.Item(i)->Index(), i);
        QCOMPARE(view.DisplayPosition(view.Item(i)), i);
    }
    QCOMPARE(view.Item(1), cards[2]);
    QCOMPARE(view.SelectedCard(), cards[3]);   // the selection follows its card
    QCOMPARE(view.SelectedIndex(), 2);
    // Index 2 is now the selected card itself, so the selection goes with it and is not handed to
    // a neighbour.
    view.Delete(2);
    QCOMPARE(view.SelectedIndex(), -1);
    // One past the end and below zero both give null, so a caller can test the pointer instead of
    // the range.
    QVERIFY(!view.Item(view.Count()));
    QVERIFY(!view.Item(-1));
    view.SetSelectedIndex(1);
    QCOMPARE(view.SelectedCard(), cards[2]);
    // An index without a card clears the selection; it neither keeps the old one nor picks the
    // nearest.
    view.SetSelectedIndex(99);
    QCOMPARE(view.SelectedIndex(), -1);
    view.SelectCard(0);
    view.DeSelectAll();
    QVERIFY(!view.SelectedCard());
    view.Clear();
    QCOMPARE(view.Count(), 0);
    // The display order is emptied together with the collection, so no deleted card can be reached
    // through it.
    QVERIFY(!view.GetSortedCard(0));
}

// ------------------------------------------------------------------ mouse

void TestCardListView::clickThreshold_data()
{
    // Offset of the pointer between press and release.
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<bool>("click");
    QTest::newRow("still") << QPoint(0, 0) << true;
    QTest::newRow("3 right") << QPoint(3, 0) << true;
    QTest::newRow("3 down") << QPoint(0, 3) << true;
    // The limit holds for each axis by itself. This move is about 4.2 pixels long in a straight
    // line and still clicks, because neither axis passes 3.
    QTest::newRow("3 up left") << QPoint(-3, -3) << true;
    QTest::newRow("4 right") << QPoint(4, 0) << false;
    QTest::newRow("4 left") << QPoint(-4, 0) << false;
    QTest::newRow("4 down") << QPoint(0, 4) << false;
    // One axis over the limit is enough, whatever the other one does.
    QTest::newRow("3 right 4 up") << QPoint(3, -4) << false;
}

void TestCardListView::clickThreshold()
{
    QFETCH(QPoint, move);
    QFETCH(bool, click);
    Wall w;
    QVERIFY(w.show());
    // On the picture, so that a click leaves one line in the log and no caption line after it. The
    // card is not selected, so the longer moves rearrange nothing either.
    const QPoint p = w.itemPoint(2, PictureSlot);
    QTest::mousePress(w.vp(), Qt::LeftButton, {}, p);
    QTest::mouseMove(w.vp(), p + move);
    QTest::mouseRelease(w.vp(), Qt::LeftButton, {}, p + move);
    QCOMPARE(w.log, click ? QStringList{"click:2"} : QStringList{});
}

void TestCardListView::captionClickFollowsClick_data()
{
    QTest::addColumn<QString>("where");
    // The caption signal comes in addition to the click and after it. A handler that selects the
    // card on the click has done so by the time the caption handler runs.
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("caption") << "caption" << QStringList{"click:4", "caption:4"};
    QTest::newRow("file name") << "file" << QStringList{"click:4"};
    QTest::newRow("body padding") << "body" << QStringList{"click:4"};
}

void TestCardListView::captionClickFollowsClick()
{
    QFETCH(QString, where);
    QFETCH(QStringList, expected);
    Wall w;
    QVERIFY(w.show());
    const QPoint p = where == "caption" ? w.captionPoint(4)
        : where == "file"               ? w.itemPoint(4, FileSlot)
                                        : w.bodyPoint(4);
    w.click(p);
    QCOMPARE(w.log, expected);
}

void TestCardListView::pressOnSelectedOrEmptyGivesNoClick()
{
    Wall w;
    QVERIFY(w.show());
    // The selected card clicks like any other when released before the
    // move threshold, so a card just fired can be fired again.
    w.view->SelectCard(1);
    w.click(w.captionPoint(1));
    w.click(w.itemPoint(1, FileSlot));
    // Both presses on the selected card give their click, and the one on the caption its second
    // signal.
    QCOMPARE(w.log, (QStringList{"click:1", "caption:1", "click:1"}));
    QCOMPARE(w.view->SelectedIndex(), 1);
    w.log.clear();

    // Moved past the threshold, it is rearranged and not clicked.
    const auto order = w.displayOrder();
    // The same press as before on the selected card, but now with a move beyond the threshold.
    w.dragTo(w.itemPoint(1, FileSlot), w.itemPoint(4, FileSlot));
    QCOMPARE(w.log, QStringList{"rearranged"});
    QVERIFY(w.displayOrder() != order);
    w.log.clear();

    // Empty areas: the top margin, the space past the last card.
    w.click(QPoint(w.rect(0).center().x(), 2));
    // Ten cards do not reach the lower right corner of a wall 1000 by 700, so nothing lies under
    // this point.
    w.click(w.vp()->rect().bottomRight() - QPoint(5, 5));
    QCOMPARE(w.log, QStringList{});

    // A press on another card clicks.
    w.click(w.captionPoint(2));
    QCOMPARE(w.log, (QStringList{"click:2", "caption:2"}));

    // A press on an unselected card dragged away: neither click nor move.
    const auto before = w.displayOrder();
    w.dragTo(w.itemPoint(3, FileSlot), w.itemPoint(0, FileSlot));
    // The log was not cleared after the previous click, so the same two lines mean that the drag
    // added nothing.
    QCOMPARE(w.log, (QStringList{"click:2", "caption:2"}));
    QCOMPARE(w.displayOrder(), before);
}

void TestCardListView::doubleClickSequence_data()
{
    QTest::addColumn<bool>("onCaption");
    QTest::addColumn<QStringList>("expected");
    // The second press adds only the double click signals; the click and caption signals are not
    // repeated before them.
    QTest::newRow("caption") << true << QStringList{"click:6", "caption:6", "dbl:6", "capdbl:6"};
    QTest::newRow("body") << false << QStringList{"click:6", "dbl:6"};
}

void TestCardListView::doubleClickSequence()
{
    QFETCH(bool, onCaption);
    QFETCH(QStringList, expected);
    Wall w;
    QVERIFY(w.show());
    // As the program does: the first click selects the card.
    QObject::connect(w.view, &CardListView::OnCardClick, w.view,
                     [&w](CardViewCard* c) { w.view->SelectCard(c->Index()); });
    const QPoint p = onCaption ? w.captionPoint(6) : w.itemPoint(6, DurationSlot);
    QTest::mousePress(w.vp(), Qt::LeftButton, {}, p);
    QTest::mouseRelease(w.vp(), Qt::LeftButton, {}, p);
    QCOMPARE(w.view->SelectedIndex(), 6);
    // By now the first click has selected card 6, so an ordinary press followed by a move would
    // pick it up. The checks after the release show that the double click does not.
    QTest::mouseDClick(w.vp(), Qt::LeftButton, {}, p);   // in place of the second press
    // The second press neither clicks nor picks the card up, even if the
    // pointer then wanders off to another card.
    QTest::mouseMove(w.vp(), w.itemPoint(0, FileSlot));
    QTest::mouseRelease(w.vp(), Qt::LeftButton, {}, w.itemPoint(0, FileSlot));
    QCOMPARE(w.log, expected);
    // If the card had been picked up, the release over card 0 would have put card 6 there.
    QCOMPARE(w.view->GetSortedCard(0), w.view->Item(0));
    QCOMPARE(w.view->DisplayPosition(w.view->Item(6)), 6);
}

void TestCardListView::rightClickThenMenu_data()
{
    // Passed as int because the column then needs no registered type; it is turned back into a
    // policy in the test.
    QTest::addColumn<int>("policy");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QStringList>("expected");
    const int def = int(Qt::DefaultContextMenu), custom = int(Qt::CustomContextMenu);
    QTest::newRow("parent menu, duration") << def << DurationSlot << QStringList{"right:3", "itemright:3:13", "menu"};
    QTest::newRow("parent menu, picture") << def << PictureSlot << QStringList{"right:3", "itemright:3:5", "menu"};
    // Slot -1 stands for the caption, which is no template item, so the item signal is missing
    // from the expected list.
    QTest::newRow("parent menu, caption") << def << -1 << QStringList{"right:3", "menu"};
    QTest::newRow("custom menu, file") << custom << FileSlot << QStringList{"right:3", "itemright:3:3", "menu"};
    QTest::newRow("custom menu, caption") << custom << -1 << QStringList{"right:3", "menu"};
}

void TestCardListView::rightClickThenMenu()
{
    QFETCH(int, policy);
    QFETCH(int, slot);
    QFETCH(QStringList, expected);
    Wall w;
    QVERIFY(w.show());
    w.view->setContextMenuPolicy(Qt::ContextMenuPolicy(policy));
    // The custom policy ends in this signal and the default one in Host's handler. Each row sets
    // one policy, so "menu" comes once, and after the right click signals, which lets a program
    // select the card before its menu opens.
    QObject::connect(w.view, &QWidget::customContextMenuRequested, [&w](const QPoint&) { w.log << "menu"; });
    const QPoint p = slot < 0 ? w.captionPoint(3) : w.itemPoint(3, slot);
    // Through the window, as the system delivers it: Qt raises the context
    // menu event itself after the press.
    QTest::mousePress(w.host.windowHandle(), Qt::RightButton, {}, w.windowPoint(p));
    QTest::mouseRelease(w.host.windowHandle(), Qt::RightButton, {}, w.windowPoint(p));
    // Lets events that are still queued arrive before the log is compared.
    QCoreApplication::processEvents();
    QCOMPARE(w.log, expected);
}

void TestCardListView::dragRearranges_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // One row for a move towards the front, one towards the back, and one from further inside the
    // wall, since the cards between the two places shift in opposite directions.
    QTest::newRow("last to front") << 9 << 0;
    QTest::newRow("front to middle") << 0 << 5;
    QTest::newRow("across columns") << 2 << 7;
}

void TestCardListView::dragRearranges()
{
    QFETCH(int, from);
    QFETCH(int, to);
    Wall w;
    QVERIFY(w.show());
    // Taken before the drag, as the order that the collection must still have afterwards.
    const auto collection = w.collectionOrder();
    // Only a selected card can be dragged.
    w.view->SelectCard(from);
    w.dragTo(w.itemPoint(from, FileSlot), w.itemPoint(to, DurationSlot));

    QList<CardViewCard*> expected = collection;
    // QList::move takes the card out and puts it in at the target's place. From 0 to 5 the order
    // becomes 1, 2, 3, 4, 5, 0, 6 and so on; from 9 to 0 it becomes 9, 0, 1 and so on.
    expected.move(from, to);
    QCOMPARE(w.displayOrder(), expected);
    QCOMPARE(w.log, QStringList{"rearranged"});
    // Dragging changes only the display order; the cards keep their index, so whatever the program
    // has stored by index stays valid.
    QCOMPARE(w.collectionOrder(), collection);
    for (int i = 0; i < w.view->Count(); ++i)
        QCOMPARE(w.view->Item(i)->Index(), i);
    QCOMPARE(w.view->DisplayPosition(collection[from]), to);
    // The moved card is drawn where it now stands.
    QCOMPARE(w.view->CardAt(w.itemPoint(from, FileSlot)), from);
    // The card is asked for by its index on the left and by its place on the right; both must give
    // the same rectangle. The ten cards fit without scrolling, so the coordinates agree.
    QCOMPARE(w.view->VisualCardRect(from), w.view->CardRect(to, w.vp()->height()));

    // Dropped back onto its own place: nothing moves, nothing is raised.
    w.log.clear();
    // itemPoint follows the card to its new place. The move from the file row to the duration row
    // is long enough for a drag but ends on the same card.
    w.dragTo(w.itemPoint(from, FileSlot), w.itemPoint(from, DurationSlot));
    QCOMPARE(w.log, QStringList{});
    QCOMPARE(w.displayOrder(), expected);
}

void TestCardListView::displayOrderResets_data()
{
    QTest::addColumn<QString>("change");
    // The row names pick the change in the test below, so the strings must be the same in both.
    for (const char* c : {"text", "integer", "boolean", "picture", "caption", "add", "delete"})
        QTest::newRow(c) << QString::fromLatin1(c);
}

void TestCardListView::displayOrderResets()
{
    QFETCH(QString, change);
    Wall w;
    QVERIFY(w.show());
    // Card 9 is first dragged to the front, and the next check makes sure that there is a changed
    // order to reset.
    w.view->SelectCard(9);
    w.dragTo(w.itemPoint(9, FileSlot), w.itemPoint(0, FileSlot));
    QCOMPARE(w.view->GetSortedCard(0), w.view->Item(9));

    // A change to any card puts the whole wall back in collection order. The integer and boolean
    // rows write to slots that are not shown, so it does not depend on whether the change can be
    // seen.
    CardViewCard* other = w.view->Item(4);   // not the moved card
    if (change == "text")
        other->SetAsString(DurationSlot, "1:00");
    else if (change == "integer")
        other->SetAsInteger(6, 80);
    else if (change == "boolean")
        other->SetAsBoolean(7, true);
    else if (change == "picture")
        other->SetPicture(PictureSlot, QImage(8, 8, QImage::Format_RGB32));
    else if (change == "caption")
        other->SetCaption("Renamed");
    else if (change == "add")
        w.addCard(10);
    else if (change == "delete")
        w.view->Delete(4);
    // After the reset, card 9 is at the end again, or followed by the added card, or one place
    // earlier after the deletion.
    QCOMPARE(w.displayOrder(), w.collectionOrder());
}

// ------------------------------------------------------------- appearance

void TestCardListView::appearanceEvents()
{
    // Starts empty so that the handler below is connected before the first card and hears its
    // event too.
    Wall w(0);
    QStringList events;
    QObject::connect(w.view, &CardListView::OnCardAppearance,
                     [&events](CardViewCard* c, CardState s, CardAppearance* a) {
                         // The view's own look comes in first.
                         QVERIFY(a->bodyFrom.isValid() && a->bodyTo.isValid());
                         events << QStringLiteral("%1:%2").arg(c->Index()).arg(stateName(s));
                     });
    for (int i = 0; i < 6; ++i)
        w.view->Add();
    // One event for each card added. Add is called directly because addCard sets three texts as
    // well, and each change of contents asks for the look again.
    QCOMPARE(events, (QStringList{"0:normal", "1:normal", "2:normal", "3:normal", "4:normal", "5:normal"}));
    QVERIFY(w.show());
    events.clear();

    w.view->SelectCard(2);
    QCOMPARE(events, QStringList{"2:selected"});
    w.view->SelectCard(3);
    // The card that loses the selection is asked about first, then the one that gets it.
    QCOMPARE(events, (QStringList{"2:selected", "2:normal", "3:selected"}));
    w.view->DeSelectAll();
    QCOMPARE(events.last(), QString("3:normal"));
    events.clear();

    // A change of contents asks again for the look of that card alone, so a handler can base the
    // colours on what the card holds.
    w.view->Item(4)->SetAsString(FileSlot, "x.wav");
    w.view->Item(1)->SetPicture(PictureSlot, QImage(2, 2, QImage::Format_RGB32));
    QCOMPARE(events, (QStringList{"4:normal", "1:normal"}));
    events.clear();

    // Hover: the event comes with the move itself (sent straight to the
    // viewport, nothing painted in between), not later from painting.
    auto hoverTo = [&w](const QPoint& p) {
        // Built by hand with no button down, since a move with a button held would be a drag and
        // not a hover.
        QMouseEvent move(QEvent::MouseMove, QPointF(p), QPointF(w.vp()->mapToGlobal(p)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w.vp(), &move);
    };
    hoverTo(w.itemPoint(5, FileSlot));
    QCOMPARE(events, QStringList{"5:hover"});
    QCoreApplication::processEvents();
    // Still a single event after the repaint has run: painting does not ask again.
    QCOMPARE(events, QStringList{"5:hover"});
    // An empty corner of the viewport, so the card goes back to normal without another one taking
    // the hover.
    hoverTo(w.vp()->rect().bottomRight() - QPoint(4, 4));
    QCOMPARE(events, (QStringList{"5:hover", "5:normal"}));
    // Through the window, as the system delivers it, and out again.
    QTest::mouseMove(w.host.windowHandle(), w.windowPoint(w.captionPoint(0)));
    QTest::mouseMove(w.host.windowHandle(), w.windowPoint(w.vp()->rect().bottomRight() - QPoint(4, 4)));
    QCOMPARE(events, (QStringList{"5:hover", "5:normal", "0:hover", "0:normal"}));
    QCoreApplication::processEvents();
    events.clear();

    // Painting uses the kept look: no event.
    w.vp()->grab();
    w.vp()->grab();
    QCOMPARE(events, QStringList{});
}

void TestCardListView::paintedBodyColour_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("normal") << int(CardState::Normal);
    QTest::newRow("hover") << int(CardState::Hover);
    QTest::newRow("selected") << int(CardState::Selected);
}

void TestCardListView::paintedBodyColour()
{
    QFETCH(int, state);
    const CardState st = CardState(state);
    Wall w(0);
    QObject::connect(w.view, &CardListView::OnCardAppearance,
                     [](CardViewCard*, CardState s, CardAppearance* a) {
                         // The same colour at both ends removes the gradient, so that a single
                         // pixel can be compared exactly.
                         a->bodyFrom = a->bodyTo = stateColour(s);
                     });
    // Added after the handler is connected, so each card gets its colour from the first event on.
    for (int i = 0; i < 8; ++i)
        w.addCard(i);
    QVERIFY(w.show());
    const int target = 5;
    if (st == CardState::Selected)
        w.view->SelectCard(target);
    if (st == CardState::Hover) {
        // Sent through the window, so that the view sees the pointer the way it does in use.
        QTest::mouseMove(w.host.windowHandle(), w.windowPoint(w.captionPoint(target)));
        QCoreApplication::processEvents();
    }
    const QImage img = w.vp()->grab().toImage();
    QCOMPARE(img.pixelColor(w.bodyPoint(target)), stateColour(st));
    // A second point further left shows that the fill covers the body and not only its middle.
    QCOMPARE(img.pixelColor(w.bodyPoint(target) - QPoint(CardListView::CardWidth / 3, 0)), stateColour(st));
    // Its neighbour stays in the normal look.
    QCOMPARE(img.pixelColor(w.bodyPoint(target - 1)), stateColour(CardState::Normal));
}

void TestCardListView::pictureFit_data()
{
    QTest::addColumn<int>("fit");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("inside");    // relative to the picture area: must show the picture
    QTest::addColumn<QPoint>("outside");   // must not
    // The points are worked out from the real area, so they follow it if the layout changes.
    const QSize area = CardWallLayout::pictureAreaSize();
    const int w = area.width(), h = area.height();
    // Twice as wide as high: keeping the ratio it fills the height, centred.
    QTest::newRow("keep ratio, wide picture, centre")
        << int(ImageFit::StretchKeepRatio) << QSize(100, 50) << QPoint(w / 2, h - 2) << QPoint(3, h / 2);
    // At height h a picture of 100 by 50 is 2h wide and centred, from w/2 - h to w/2 + h. The
    // inside point is 3 pixels short of that right end, and the outside one lies in the strip left
    // bare at the edge of the area.
    QTest::newRow("keep ratio, wide picture, right edge")
        << int(ImageFit::StretchKeepRatio) << QSize(100, 50) << QPoint(w / 2 + h - 3, 2) << QPoint(w - 3, h / 2);
    // Wider than the area: fills the width, sits at the top.
    QTest::newRow("keep ratio, panorama at the top")
        << int(ImageFit::StretchKeepRatio) << QSize(448, 20) << QPoint(2, 2) << QPoint(w / 2, 30);
    QTest::newRow("stretch fills the corners")
        << int(ImageFit::Stretch) << QSize(10, 10) << QPoint(w - 2, h - 2) << QPoint(w / 2, h + 4);
    // Unscaled, the picture covers rows 0 to 19, centred across the area: row 18 shows it, row 30
    // does not.
    QTest::newRow("natural keeps its size")
        << int(ImageFit::Natural) << QSize(20, 20) << QPoint(w / 2, 18) << QPoint(w / 2, 30);
    // A picture larger than the area must stop at its edges; the outside point is 3 pixels below
    // it, where the picture would otherwise run into the next item.
    QTest::newRow("natural clipped to the area")
        << int(ImageFit::Natural) << QSize(400, 400) << QPoint(1, h - 1) << QPoint(w / 2, h + 3);
}

void TestCardListView::pictureFit()
{
    QFETCH(int, fit);
    QFETCH(QSize, size);
    QFETCH(QPoint, inside);
    QFETCH(QPoint, outside);
    Wall w(3);
    // Set on the view's own template and announced right after. The fit does not alter the box of
    // the item, so measuring a fresh template further down still gives the right area.
    w.view->TemplateItem(PictureSlot).imageSize = ImageFit(fit);
    w.view->TemplateChanged();
    QImage pic(size, QImage::Format_RGB32);
    // A green used by nothing else in the checks; the outside point may have any colour but this
    // one.
    pic.fill(QColor(0, 0xC0, 0));
    w.view->Item(1)->SetPicture(PictureSlot, pic);
    QVERIFY(w.show());
    const QRect area = CardWallLayout::itemRect(boxOf(programTemplate(), PictureSlot), w.rect(1));
    QCOMPARE(area.size(), w.view->PictureAreaSize());
    const QImage img = w.vp()->grab().toImage();
    QCOMPARE(img.pixelColor(area.topLeft() + inside), QColor(0, 0xC0, 0));
    QVERIFY(img.pixelColor(area.topLeft() + outside) != QColor(0, 0xC0, 0));
}

void TestCardListView::stateChangeRepaintsOnlyThatCard()
{
    Wall w;
    QVERIFY(w.show());
    // Grows with each paint event the filter sees, so its bounding rectangle covers everything
    // that was repainted.
    QRegion painted;
    struct Filter : QObject {
        QRegion* r;
        explicit Filter(QRegion* reg) : r(reg) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                *r += static_cast<QPaintEvent*>(e)->region();
            // False passes the event on, so the viewport still paints as usual while it is
            // watched.
            return false;
        }
    } filter(&painted);
    // Lets the paints left over from showing the window finish first. Otherwise they would be
    // counted as caused by the selection.
    QCoreApplication::processEvents();
    w.vp()->installEventFilter(&filter);
    painted = QRegion();
    w.view->SelectCard(7);
    QCoreApplication::processEvents();
    // Without this, a selection that repainted nothing at all would pass the check below, as an
    // empty region lies inside any rectangle.
    QVERIFY(!painted.isEmpty());
    // One margin around the card is allowed, because a look may draw just outside the card's edge;
    // anything wider would touch the neighbours.
    const QRect around = w.rect(7).adjusted(-CardListView::Margin, -CardListView::Margin,
                                            CardListView::Margin, CardListView::Margin);
    QVERIFY2(around.contains(painted.boundingRect()),
             qPrintable(QStringLiteral("painted %1,%2 %3x%4")
                            .arg(painted.boundingRect().x()).arg(painted.boundingRect().y())
                            .arg(painted.boundingRect().width()).arg(painted.boundingRect().height())));
    w.vp()->removeEventFilter(&filter);
}

// ------------------------------------------------------- playing card

namespace {

constexpr QRgb LightBody = 0xFFF0F0F0;
const QColor ValueInk(0x10, 0x10, 0x10);
// Must be exactly the colour the view paints behind the time left, since the counts compare pixels
// for equality.
const QColor BadgeBack(0x00, 0x00, 0x40);

// Pixels of the given colour in a rectangle of the image.
int countColour(const QImage& img, const QRect& r, const QColor& c)
{
    // Counts exact matches only, so softened edge pixels of a text do not count and the limits in
    // the tests are set low. The loops include bottom() and right(), which are the last row and
    // column inside a QRect.
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += img.pixelColor(x, y) == c;
    return n;
}

// The pixel of a rectangle that stands out most from a background.
QColor strongest(const QImage& img, const QRect& r, const QColor& background)
{
    QColor best = background;
    // A contrast of 1 means no difference in brightness, the lowest ratio there is. If nothing
    // stands out, the background itself is returned.
    double most = 1;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            const double k = CardListView::ContrastRatio(c, background);
            if (k > most) {
                most = k;
                best = c;
            }
        }
    return best;
}

// The row of the progress bar, inside a card.
QRect progressRow(const QRect& card)
{
    // A single row high, so the number of coloured pixels in it is directly the length of the bar.
    return QRect(card.left(), card.bottom() - 2, card.width(), 1);
}

// The caption bar's right end, where the time left shows.
QRect badgeArea(const QRect& card)
{
    return QRect(card.right() - 70, card.top() + 2, 70, CardWallLayout::CaptionHeight - 4);
}

} // namespace

// The playing card shows how far its sound is and the time left; its
// neighbours do not change; the mark goes with a new playing card or none.
void TestCardListView::playingMark()
{
    Wall w(8);
    QObject::connect(w.view, &CardListView::OnCardAppearance, [](CardViewCard*, CardState, CardAppearance* a) {
        a->bodyFrom = a->bodyTo = QColor::fromRgb(LightBody);
    });
    for (int i = 0; i < w.view->Count(); ++i)
        w.view->Item(i)->SetCaption(QStringLiteral("A rather long caption %1").arg(i));
    QVERIFY(w.show());
    // The wall with nothing playing, the reference for the neighbours, for the card that stops
    // playing and for the whole wall at the end.
    const QImage before = w.vp()->grab().toImage();
    const int target = 3;
    const QRect card = w.rect(target);

    const QColor onAir = CardListView::OnAirColor();
    // First the card, then its progress: changing the playing card sets the progress back to zero,
    // so the other order would lose it.
    w.view->SetPlayingIndex(target);
    w.view->SetPlayingProgress(0.25, QStringLiteral("-0:15"));
    const QImage quarter = w.vp()->grab().toImage();
    const int quarterInk = countColour(quarter, progressRow(card), onAir);
    // The full bar is 6 pixels shorter than the card. For a card 246 wide, a quarter is 0.25 * 240
    // = 60 pixels, with one pixel allowed for rounding.
    QVERIFY2(std::abs(quarterInk - qRound(0.25 * (CardListView::CardWidth - 6))) <= 1, qPrintable(QString::number(quarterInk)));
    QCOMPARE(quarter.pixelColor(card.left() + 10, card.bottom() - 2), onAir);
    // This point lies right of the middle: still empty at a quarter, filled at three quarters, so
    // the same point is checked again below for the opposite.
    QVERIFY(quarter.pixelColor(card.center().x() + 40, card.bottom() - 2) != onAir);
    // the time left: its dark box with light figures in it, over the caption
    QVERIFY(countColour(quarter, badgeArea(card), BadgeBack) > 100);
    QVERIFY(countColour(quarter, badgeArea(card), QColor(0x00, 0xFF, 0xFF)) > 10);
    QCOMPARE(countColour(before, badgeArea(card), BadgeBack), 0);
    // the other cards as they were
    for (int i : {target - 1, target + 1})
        QCOMPARE(quarter.copy(w.rect(i)), before.copy(w.rect(i)));

    // it grows
    w.view->SetPlayingProgress(0.75, QStringLiteral("-0:05"));
    const QImage threeQuarters = w.vp()->grab().toImage();
    const int moreInk = countColour(threeQuarters, progressRow(card), onAir);
    QVERIFY2(std::abs(moreInk - qRound(0.75 * (CardListView::CardWidth - 6))) <= 1, qPrintable(QString::number(moreInk)));
    QCOMPARE(threeQuarters.pixelColor(card.center().x() + 40, card.bottom() - 2), onAir);

    // another card cuts in: it starts from nothing, the first one is bare again
    w.view->SetPlayingIndex(target + 2);
    // The new card must not show the old one's progress until its own first tick arrives.
    QCOMPARE(w.view->PlayingProgress(), 0.0);
    QVERIFY(w.view->PlayingRemaining().isEmpty());
    const QImage cut = w.vp()->grab().toImage();
    // Compared with the frame's width added on each side, because the frame is drawn outside the
    // card and has to be cleared there as well.
    QCOMPARE(cut.copy(card.adjusted(-CardListView::OnAirFrame, -CardListView::OnAirFrame, CardListView::OnAirFrame,
                                    CardListView::OnAirFrame)),
             before.copy(card.adjusted(-CardListView::OnAirFrame, -CardListView::OnAirFrame, CardListView::OnAirFrame,
                                       CardListView::OnAirFrame)));
    QCOMPARE(countColour(cut, progressRow(w.rect(target + 2)), onAir), 0);

    // Stop or the end: no card plays
    w.view->SetPlayingProgress(0.5, QStringLiteral("-0:10"));
    w.view->SetPlayingIndex(-1);
    // The whole viewport is compared, so progress or frame left behind anywhere would show.
    QCOMPARE(w.vp()->grab().toImage(), before);
}

namespace {
// Pixels of a colour near c (antialiased edges included).
bool near(const QColor& a, const QColor& c, int d = 40)
{
    // Adds up the differences of the three channels and stays below d. With the default of 40, a
    // colour 10 off in each channel is near (30) and one 20 off in each is not (60).
    return std::abs(a.red() - c.red()) + std::abs(a.green() - c.green()) + std::abs(a.blue() - c.blue()) < d;
}
// Consecutive pixels near c going left from x at row y.
int runLeft(const QImage& img, int x, int y, const QColor& c)
{
    // Gives 0 when the starting pixel already differs, and stops at the left edge of the image.
    int n = 0;
    while (x - n >= 0 && near(img.pixelColor(x - n, y), c))
        ++n;
    return n;
}
} // namespace

// On air is the loudest thing on the wall, on any card colour: a frame of
// the on-air colour at least 4 px wide around the playing card (edged in
// black outside and white inside), its time left in figures at least 24 px
// high, its progress bar at least 10 px high; the selected card (another
// one) keeps its own look and none of these.
void TestCardListView::onAirLook_data()
{
    QTest::addColumn<QColor>("body");
    // Bodies that could swallow a part of the mark: white and black against its edges, the on-air
    // colour against the frame itself, navy against the dark time box.
    QTest::newRow("white") << QColor(0xFF, 0xFF, 0xFF);
    QTest::newRow("black") << QColor(0, 0, 0);
    QTest::newRow("the on-air colour itself") << CardListView::OnAirColor();
    QTest::newRow("navy") << QColor(0, 0, 0x80);
    QTest::newRow("red") << QColor(0xFF, 0, 0);
    QTest::newRow("yellow") << QColor(0xFF, 0xFF, 0);
}

void TestCardListView::onAirLook()
{
    QFETCH(QColor, body);
    Wall w(8);
    QObject::connect(w.view, &CardListView::OnCardAppearance, [body](CardViewCard*, CardState, CardAppearance* a) {
        a->bodyFrom = a->bodyTo = body;
    });
    QVERIFY(w.show());
    // Card 4 stands between the two, so the frame of one does not reach the other.
    const int target = 3, selected = 5;
    const QRect card = w.rect(target);
    w.view->SetSelectedIndex(selected);
    w.view->SetPlayingIndex(target);
    w.view->SetPlayingProgress(0.5, QStringLiteral("-0:15"));
    const QImage img = w.vp()->grab().toImage();
    const QColor onAir = CardListView::OnAirColor();

    // the frame, at mid-height of each side and mid-width of the top
    const int midY = card.center().y();
    // Starts two pixels left of the card, beyond the white inner edge, and counts outwards through
    // the coloured part of the frame.
    const int left = runLeft(img, card.left() - 2, midY, onAir);
    QVERIFY2(left >= 4, qPrintable(QStringLiteral("frame %1 px on the left").arg(left)));
    // The first pixel after the counted run has to be the dark outer edge. The wider tolerance of
    // 120 allows for blending with its neighbours.
    QVERIFY(near(img.pixelColor(card.left() - 2 - left, midY), Qt::black, 120));
    // The white edge may fall on the card's first pixel column or on the one before it.
    QVERIFY(near(img.pixelColor(card.left(), midY), Qt::white, 120) ||
            near(img.pixelColor(card.left() - 1, midY), Qt::white, 120));
    int top = 0;
    while (near(img.pixelColor(card.center().x(), card.top() - 2 - top), onAir))
        ++top;
    QVERIFY2(top >= 3, qPrintable(QStringLiteral("frame %1 px on the top").arg(top)));

    // the time left: a dark box at least 24 px high with its figures
    const QRect timeBox = w.view->OnAirTimeRect(card);
    QVERIFY(timeBox.height() >= 24);
    int box = 0, inkTop = -1, inkBottom = -1;
    for (int y = timeBox.top(); y <= timeBox.bottom(); ++y) {
        // One pixel inside the left end of the box, clear of the figures, so each row that has the
        // box colour there adds one to its height.
        box += img.pixelColor(timeBox.left() + 1, y) == BadgeBack;
        for (int x = timeBox.left(); x <= timeBox.right(); ++x)
            if (img.pixelColor(x, y) == QColor(0x00, 0xFF, 0xFF)) {
                // Keeps the first row with figure colour and then the last one. Ink from row 12 to
                // row 28 is 28 - 12 + 1 = 17 rows high; without any ink the first stays -1 and the
                // check fails.
                inkTop = inkTop < 0 ? y : inkTop;
                inkBottom = y;
            }
    }
    QVERIFY2(box >= 24, qPrintable(QString::number(box)));
    QVERIFY2(inkTop >= 0 && inkBottom - inkTop + 1 >= 17, qPrintable(QStringLiteral("figures %1 px high").arg(inkBottom - inkTop + 1)));

    // the progress bar, filled at its start
    int bar = 0;
    // Goes up from the card's last row to its middle, in a column near the left end that the bar
    // has already filled at half progress.
    for (int y = card.bottom(); y > card.top() + card.height() / 2; --y)
        bar += img.pixelColor(card.left() + 10, y) == onAir;
    QVERIFY2(bar >= 10, qPrintable(QString::number(bar)));

    // the selected card: its own look, nothing of the on-air one
    const QRect sel = w.rect(selected).adjusted(-8, -8, 8, 8);
    QCOMPARE(countColour(img, sel, onAir), body == onAir ? countColour(img, sel, onAir) : 0);
    QCOMPARE(countColour(img, w.rect(selected), BadgeBack), 0);
    QVERIFY(img.copy(w.rect(selected)) != img.copy(w.rect(target - 1)));   // selected differs from a plain card
}

// The current card (what Modify and Play act on) wears a pointer of its
// own at its left, apart from the selection's look; it follows its card by
// identity and goes with it.
void TestCardListView::currentCardMark()
{
    Wall w(8);
    QVERIFY(w.show());
    const QImage before = w.vp()->grab().toImage();
    CardViewCard* c = w.view->Item(2);
    w.view->SetSelectedIndex(4);
    // A second reference with only the selection on. Comparing the next grab with this one leaves
    // the mark as the single difference.
    const QImage selectedOnly = w.vp()->grab().toImage();
    w.view->SetCurrentCard(c);
    QCOMPARE(w.view->CurrentCard(), c);
    const QImage marked = w.vp()->grab().toImage();
    const QRect mark = CardListView::CurrentMarkRect(w.rect(2));
    // None of this colour before and more than 40 pixels after, so the count comes from the mark
    // and not from the wall behind it.
    QVERIFY(countColour(marked, mark, QColor(0x00, 0x20, 0x90)) > 40);
    QCOMPARE(countColour(before, mark, QColor(0x00, 0x20, 0x90)), 0);
    // the selection keeps its look, and the current card's body is unchanged
    QCOMPARE(marked.copy(w.rect(4)), selectedOnly.copy(w.rect(4)));
    // The card's own rectangle has not changed, so the mark is drawn wholly outside it.
    QCOMPARE(marked.copy(w.rect(2)), selectedOnly.copy(w.rect(2)));
    // deleted before it: still marked, by identity; deleted itself: none
    w.view->Delete(0);
    QCOMPARE(w.view->CurrentCard(), c);
    // Asks the card for its present index instead of using the old 2. After this line the pointer
    // must not be used again.
    w.view->Delete(c->Index());
    QCOMPARE(w.view->CurrentCard(), nullptr);
}

// A tick of the countdown repaints the playing card and nothing else; a
// tick that changes nothing visible repaints nothing.
void TestCardListView::progressRepaintsOnlyThePlayingCard()
{
    Wall w(30);
    QVERIFY(w.show());
    QRegion painted;
    // Counts paint events next to the region, since two small repaints of the same card would not
    // show in the region alone.
    int paints = 0;
    struct Filter : QObject {
        QRegion* r;
        int* n;
        Filter(QRegion* reg, int* count) : r(reg), n(count) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint) {
                *r += static_cast<QPaintEvent*>(e)->region();
                ++*n;
            }
            return false;
        }
    } filter(&painted, &paints);
    const int target = 7;
    w.view->SetPlayingIndex(target);
    // The repaint for the new playing card has to be over before the filter starts to count.
    QCoreApplication::processEvents();
    w.vp()->installEventFilter(&filter);
    // Allows 4 pixels around the card and is then checked against both neighbours separately.
    const QRect around = w.rect(target).adjusted(-4, -4, 4, 4);
    for (int tick = 1; tick <= 5; ++tick) {
        painted = QRegion();
        paints = 0;
        // The progress and the text change together: tick 3 is 0.3 with "-0:07", and the last one,
        // tick 5, is 0.5 with "-0:05". Both changes have to end up in one paint event.
        w.view->SetPlayingProgress(tick / 10.0, QStringLiteral("-0:0%1").arg(10 - tick));
        QCoreApplication::processEvents();
        QCOMPARE(paints, 1);
        QVERIFY2(around.contains(painted.boundingRect()),
                 qPrintable(QStringLiteral("painted %1,%2 %3x%4")
                                .arg(painted.boundingRect().x()).arg(painted.boundingRect().y())
                                .arg(painted.boundingRect().width()).arg(painted.boundingRect().height())));
        for (int i : {target - 1, target + 1})
            QVERIFY(!painted.intersects(w.rect(i)));
    }
    // the same pixels and the same text: nothing to repaint
    paints = 0;
    // A tenth of a pixel further than the last tick and with the same text, so the bar rounds to
    // the same length and there is nothing new to draw.
    w.view->SetPlayingProgress(0.5 + 0.1 / CardListView::CardWidth, QStringLiteral("-0:05"));
    QCoreApplication::processEvents();
    QCOMPARE(paints, 0);
    // no card plays (a sound that is no card's): ticks repaint nothing
    w.view->SetPlayingIndex(-1);
    // Taking the mark off does repaint the card; that is let through before the count goes back to
    // zero.
    QCoreApplication::processEvents();
    paints = 0;
    w.view->SetPlayingProgress(0.9, QStringLiteral("-0:01"));
    QCoreApplication::processEvents();
    QCOMPARE(paints, 0);
    w.vp()->removeEventFilter(&filter);
}

// Text on a card body: its own colour where it reads (WCAG contrast of at
// least 4.5 on both ends of the body), black or white where it does not.
void TestCardListView::textReadsOnBody_data()
{
    QTest::addColumn<QColor>("from");
    QTest::addColumn<QColor>("to");
    QTest::addColumn<QColor>("value");   // the file name's colour
    QTest::addColumn<QColor>("label");   // the label's colour
    // The colours a value and a label have when nothing is in the way. The rows expect them
    // wherever they read well enough, and black or white elsewhere.
    const QColor ownValue(0x10, 0x10, 0x10);
    const QColor ownLabel(0x50, 0x5A, 0x6C);
    const QColor black(0, 0, 0), white(0xFF, 0xFF, 0xFF);
    QTest::newRow("the wall's own white") << QColor(0xFF, 0xFF, 0xFF) << QColor(0xE8, 0xE8, 0xE8) << ownValue << ownLabel;
    QTest::newRow("yellow") << QColor(0xFF, 0xFF, 0x00) << QColor(0xFF, 0xFF, 0x00) << ownValue << ownLabel;
    QTest::newRow("light green") << QColor(0x80, 0xFF, 0x80) << QColor(0x80, 0xFF, 0x80) << ownValue << ownLabel;
    // The value's near-black has a contrast of about 4.8 on this grey and stays. The label's own
    // colour has only about 1.8, and white would have about 3.9, so black with about 5.3 is
    // chosen.
    QTest::newRow("mid grey") << QColor(0x80, 0x80, 0x80) << QColor(0x80, 0x80, 0x80) << ownValue << black;
    QTest::newRow("red") << QColor(0xFF, 0x00, 0x00) << QColor(0xFF, 0x00, 0x00) << ownValue << black;
    QTest::newRow("orange") << QColor(0xFF, 0x80, 0x00) << QColor(0xFF, 0x80, 0x00) << ownValue << black;
    QTest::newRow("blue") << QColor(0x00, 0x00, 0xFF) << QColor(0x00, 0x00, 0xFF) << white << white;
    QTest::newRow("navy") << QColor(0x00, 0x00, 0x80) << QColor(0x00, 0x00, 0x80) << white << white;
    QTest::newRow("purple") << QColor(0x80, 0x00, 0x80) << QColor(0x80, 0x00, 0x80) << white << white;
    QTest::newRow("dark green") << QColor(0x00, 0x60, 0x00) << QColor(0x00, 0x60, 0x00) << white << white;
    QTest::newRow("black") << QColor(0, 0, 0) << QColor(0, 0, 0) << white << white;
    // a gradient reads at its worse end
    QTest::newRow("mid blue to dark blue") << QColor(0x40, 0x60, 0xFF) << QColor(0x00, 0x00, 0xC0) << white << white;
    // The label would read on the light end, at about 6.1, but falls to about 2.7 on the darker
    // one, so it turns black for the whole row.
    QTest::newRow("light to mid grey") << QColor(0xF0, 0xF0, 0xF0) << QColor(0xA0, 0xA0, 0xA0) << ownValue << black;
}

void TestCardListView::textReadsOnBody()
{
    QFETCH(QColor, from);
    QFETCH(QColor, to);
    QFETCH(QColor, value);
    QFETCH(QColor, label);
    CardAppearance body;
    body.bodyFrom = from;
    body.bodyTo = to;
    const QColor ownValue(0x10, 0x10, 0x10);
    const QColor ownLabel(0x50, 0x5A, 0x6C);
    // The same rule is tried on the value and on the label, each with the colour this row expects
    // for it.
    for (const auto& [own, expected] : {std::pair{ownValue, value}, std::pair{ownLabel, label}}) {
        const QColor ink = CardListView::ReadableTextColor(own, body);
        QCOMPARE(ink, expected);
        // The lower of the two contrasts counts, because the text may lie over any part of the
        // gradient.
        const double worst = std::min(CardListView::ContrastRatio(ink, from), CardListView::ContrastRatio(ink, to));
        QVERIFY2(worst >= 4.5, qPrintable(QStringLiteral("%1 on %2..%3: %4").arg(ink.name(), from.name(), to.name()).arg(worst)));
        // a colour that reads already is kept
        const double ownWorst = std::min(CardListView::ContrastRatio(own, from), CardListView::ContrastRatio(own, to));
        // Checks both directions: a colour that reads is not replaced, and one that does not read
        // is never kept.
        QCOMPARE(ink == own, ownWorst >= 4.5);
    }

    // On the wall: the file name and the label are drawn in those colours.
    Wall w(0);
    QObject::connect(w.view, &CardListView::OnCardAppearance, [from, to](CardViewCard*, CardState, CardAppearance* a) {
        a->bodyFrom = from;
        a->bodyTo = to;
    });
    w.addCard(0);
    // Wide capitals with long straight strokes, so that some pixels get the full text colour and
    // are not softened by antialiasing.
    w.view->Item(0)->SetAsString(FileSlot, QStringLiteral("HHHH MMMM WWWW"));
    QVERIFY(w.show());
    const QImage img = w.vp()->grab().toImage();
    const QRect fileRow = CardWallLayout::itemRect(boxOf(programTemplate(), FileSlot), w.rect(0));
    const QRect durationRow = CardWallLayout::itemRect(boxOf(programTemplate(), DurationSlot), w.rect(0));
    // Only the label's share of the row; the value beside it has another colour and could be the
    // stronger one.
    const QRect labelPart(durationRow.topLeft(), QSize(CardListView::ItemLabelWidth, durationRow.height()));
    // the text's strongest pixels are of the chosen colour (antialiasing
    // softens the others)
    for (const auto& [area, ink] : {std::pair{fileRow, value}, std::pair{labelPart, label}}) {
        const QColor drawn = strongest(img, area, from);
        // A ratio close to 1 means nearly equal brightness. Up to 1.3 is allowed, as even the
        // strongest pixel may be slightly blended.
        QVERIFY2(CardListView::ContrastRatio(drawn, ink) < 1.3, qPrintable(drawn.name() + QLatin1Char(' ') + ink.name()));
    }
}

// ------------------------------------------------------------------ keys

void TestCardListView::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("repeat");
    // The code the handler receives, which is not Qt's own: the function keys count up from F1 =
    // 112, so F5 is 116 and F12 is 123, while letters and digits have their ASCII code.
    QTest::addColumn<int>("vk");
    // A sum of 1 for Shift, 2 for Alt and 4 for Ctrl, so Shift and Ctrl together give 5.
    QTest::addColumn<int>("shift");
    QTest::newRow("ctrl F5") << int(Qt::Key_F5) << int(Qt::ControlModifier) << false << 116 << 4;
    QTest::newRow("ctrl F5 held") << int(Qt::Key_F5) << int(Qt::ControlModifier) << true << 116 << 4;
    QTest::newRow("F1") << int(Qt::Key_F1) << 0 << false << 112 << 0;
    QTest::newRow("F12 shift ctrl") << int(Qt::Key_F12) << int(Qt::ShiftModifier | Qt::ControlModifier) << false << 123 << 5;
    QTest::newRow("space held") << int(Qt::Key_Space) << 0 << true << 32 << 0;
    QTest::newRow("return") << int(Qt::Key_Return) << 0 << false << 13 << 0;
    QTest::newRow("escape") << int(Qt::Key_Escape) << 0 << false << 27 << 0;
    QTest::newRow("shift A") << int(Qt::Key_A) << int(Qt::ShiftModifier) << false << int('A') << 1;
    QTest::newRow("alt Z") << int(Qt::Key_Z) << int(Qt::AltModifier) << false << int('Z') << 2;
    QTest::newRow("digit 7") << int(Qt::Key_7) << 0 << false << int('7') << 0;
}

void TestCardListView::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, repeat);
    QFETCH(int, vk);
    QFETCH(int, shift);
    Wall w;
    QVERIFY(w.show());
    const auto mods = Qt::KeyboardModifiers(modifiers);
    if (repeat) {
        // Built by hand because QTest::keyPress has no way to mark a press as the repeat of a held
        // key.
        QKeyEvent ev(QEvent::KeyPress, key, mods, QString(), true);
        QApplication::sendEvent(w.view, &ev);
    } else {
        QTest::keyPress(w.view, Qt::Key(key), mods);
    }
    // Raised, then passed on to the window. QTest presses the modifier keys
    // first: those come through the same way, before the key itself.
    const QStringList expected{QStringLiteral("key:%1:%2:%3").arg(vk).arg(shift).arg(repeat ? 1 : 0),
                               QStringLiteral("hostkey:%1").arg(key)};
    QVERIFY2(w.log.size() >= 2, qPrintable(w.log.join(' ')));
    // Only the last two entries belong to the key itself: first the signal, then the window, which
    // gets Qt's key code and not the translated one.
    QCOMPARE(w.log.mid(w.log.size() - 2), expected);
    // Whatever comes before may only be Shift, Ctrl or Alt (16, 17, 18) or their way up to the
    // window; another key in between fails the test.
    const QStringList modifierKeys{"key:16:", "key:17:", "key:18:", "hostkey:"};
    for (const QString& e : w.log.mid(0, w.log.size() - 2))
        QVERIFY2(std::any_of(modifierKeys.begin(), modifierKeys.end(), [&e](const QString& m) { return e.startsWith(m); }),
                 qPrintable(e));
}

void TestCardListView::focusOnClick()
{
    Wall w;
    auto* other = new QWidget(&w.host);
    // Able to take the focus, so that the view has to win it back with the click.
    other->setFocusPolicy(Qt::StrongFocus);
    w.host.layout()->addWidget(other);
    QVERIFY(w.show());
    w.host.activateWindow();
    other->setFocus();
    // Makes sure the focus really starts elsewhere. The host's focusWidget is its choice within
    // the window, which does not need the window to be active on the desktop.
    QCOMPARE(w.host.focusWidget(), other);
    w.click(w.captionPoint(0));
    QCOMPARE(w.host.focusWidget(), static_cast<QWidget*>(w.view));
}

void TestCardListView::selectionScrollsIntoView()
{
    // Forty cards in a small window need more columns than fit, so the wall has something to
    // scroll.
    Wall w(40, QSize(700, 400));
    QVERIFY(w.show());
    QScrollBar* hb = w.view->horizontalScrollBar();
    QVERIFY(hb->isVisible());
    QCOMPARE(hb->value(), 0);
    const int per = w.view->CardsPerColumn(w.vp()->height());
    // Rounded up, so a column that is only partly filled counts in full: with 3 per column, (40 +
    // 2) / 3 = 14 columns.
    const int columns = (40 + per - 1) / per;
    // The bar ends where the last column touches the right edge of the viewport.
    QCOMPARE(hb->maximum(), columns * CardListView::ColumnWidth - w.vp()->width());
    // The far end, back to the start, then somewhere between, so the wall has to scroll in both
    // directions.
    for (int i : {39, 0, 25}) {
        w.view->SelectCard(i);
        QCOMPARE(w.view->SelectedIndex(), i);
        QVERIFY2(w.vp()->rect().contains(w.rect(i)), qPrintable(QString::number(i)));
    }
    w.view->SetSelectedIndex(39);
    QVERIFY(w.vp()->rect().contains(w.rect(39)));
    // The hit test must take the scrolling into account; without that, this point would give a
    // card near the start.
    QCOMPARE(w.view->CardAt(w.itemPoint(39, FileSlot)), 39);

    // The wheel, turned towards the user, moves the wall back to its start.
    const int before = hb->value();
    // Card 39 has left the wall scrolled to the right, so there is room for the wheel to move it
    // back.
    QVERIFY(before > 0);
    const QPointF at(w.vp()->rect().center());
    // One notch of an ordinary vertical wheel, 120 in Qt's units. The wall only scrolls sideways,
    // so the view has to apply it to the horizontal bar.
    QWheelEvent wheel(at, w.vp()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w.vp(), &wheel);
    QVERIFY(hb->value() < before);
}

void TestCardListView::batchUpdate()
{
    Wall w(0, QSize(800, 400));
    int appearances = 0;
    QObject::connect(w.view, &CardListView::OnCardAppearance,
                     [&appearances](CardViewCard* c, CardState, CardAppearance* a) {
                         ++appearances;
                         // The look comes from the card's final contents.
                         a->bodyFrom = a->bodyTo = QColor(c->AsString(4));
                     });
    QVERIFY(w.show());
    int paints = 0;
    struct Filter : QObject {
        int* n;
        explicit Filter(int* p) : n(p) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++*n;
            return false;
        }
    } filter(&paints);
    QCoreApplication::processEvents();
    w.vp()->installEventFilter(&filter);

    const int n = 2000;
    w.view->BeginUpdate();
    // Opened twice to check that batches nest: a function that makes its own batch may then be
    // called inside a larger one.
    w.view->BeginUpdate();
    for (int i = 0; i < n; ++i) {
        CardViewCard* c = w.addCard(i);
        c->SetAsString(4, QColor(i % 2 ? "#112233" : "#445566").name());
    }
    w.view->SelectCard(n - 1);
    // Closes the inner batch only. The cards are already in the collection, but there is no look,
    // no paint and no scroll range yet.
    w.view->EndUpdate();
    QCoreApplication::processEvents();
    QCOMPARE(w.view->Count(), n);
    QCOMPARE(paints, 0);
    QCOMPARE(appearances, 0);
    QCOMPARE(w.view->horizontalScrollBar()->maximum(), 0);

    w.view->EndUpdate();
    QCoreApplication::processEvents();
    // Each card was changed several times and the last one selected as well, yet the handler runs
    // once per card: 2000 calls in all.
    QCOMPARE(appearances, n);   // one look per card, from its final contents
    QVERIFY(paints > 0);
    const int per = w.view->CardsPerColumn(w.vp()->height());
    // The number of columns is rounded up as in selectionScrollsIntoView; with 2 cards per column,
    // 2000 cards take 1000 columns.
    const int width = ((n + per - 1) / per) * CardListView::ColumnWidth;
    QCOMPARE(w.view->horizontalScrollBar()->maximum(), width - w.vp()->width());
    // The card selected during the batch is scrolled into view afterwards.
    QVERIFY(w.vp()->rect().contains(w.rect(n - 1)));
    auto colourOf = [](int i) { return QColor(i % 2 ? "#112233" : "#445566"); };
    const QImage img = w.vp()->grab().toImage();
    // Card 1999 is odd and card 1998 even, so the last two have different colours, and a look
    // taken from the wrong card would show.
    QCOMPARE(img.pixelColor(w.bodyPoint(n - 1)), colourOf(n - 1));
    QCOMPARE(img.pixelColor(w.bodyPoint(n - 2)), colourOf(n - 2));
    w.vp()->removeEventFilter(&filter);
}

// Starts a full QApplication, which widgets need. The class with Q_OBJECT is in this source file,
// so its generated code is included right after.
QTEST_MAIN(TestCardListView)
#include "test_cardlistview.moc"

// The arrows move the view's own selection and report the card, nothing
// else (no click); the key handler sees the key first and can take it; the
// key does not reach the window.
void TestCardListView::arrowsMoveSelection()
{
    // No card is selected at first. End then goes to the last of the ten, index 9, and Up to index
    // 8.
    Wall w(10);
    QVERIFY(w.show());
    QList<int> selected;
    QObject::connect(w.view, &CardListView::OnCardKeySelect, [&](CardViewCard* c) { selected << c->Index(); });
    bool take = false;
    // Connected after the wall's logging handler, so the log still gets the real code of a key
    // that this one takes by zeroing it.
    QObject::connect(w.view, &CardListView::OnKeyDown, [&](quint16& key, int, bool) {
        if (take)
            key = 0;
    });
    QTest::keyClick(w.view, Qt::Key_End);
    QTest::keyClick(w.view, Qt::Key_Up);
    QCOMPARE(selected, QList<int>({9, 8}));
    QCOMPARE(w.view->SelectedIndex(), 8);
    take = true;
    // The handler takes this key, so neither the selection nor the number of reports may change.
    QTest::keyClick(w.view, Qt::Key_Home);
    QCOMPARE(w.view->SelectedIndex(), 8);
    QCOMPARE(selected.size(), 2);
    QVERIFY(!w.log.contains(QStringLiteral("click:8")));
    // End, Up and Home give one line each; the releases that keyClick also sends raise nothing
    // here.
    QCOMPARE(w.log.filter(QRegularExpression(QStringLiteral("^key:"))).size(), 3);   // the handler saw every key
    // A key that moves the selection is used up by the view, unlike the keys in the test above,
    // which go on to the window.
    QVERIFY(!w.log.contains(QStringLiteral("hostkey:%1").arg(int(Qt::Key_End))));
    QVERIFY(!w.log.contains(QStringLiteral("hostkey:%1").arg(int(Qt::Key_Up))));
}
