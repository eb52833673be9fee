// The program's dialogs, driven through the real main window: the card
// editor, the commands that open it, the delete question, the options and
// the About box.
#include "platform/ini/IniFile.h"
#include "app/frmMain.h"
#include "app/uApp.h"
#include "app/uRes.h"
#include "cards/uCardSet.h"
#include "cards/uCards.h"
#include "cards/uCardsFile.h"
#include "dialogs/DialogControls.h"
#include "dialogs/frmAbout.h"
#include "dialogs/frmCard.h"
#include "dialogs/frmLevels.h"
#include "dialogs/frmOptions.h"
#include "platform/ui/Dialogs.h"
#include "inputs/uComm.h"
#include "platform/audio/Loudness.h"
#include "platform/audio/LoudnessWorker.h"
#include "inputs/uMidiNotes.h"
#include "prefs/uUserPrefs.h"
#include "uVersion.h"
#include "AudioTestSupport.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

namespace {

// The ceiling for waits on the user interface, 10 seconds, used by ModalAnswer's deadline and by
// the QTRY_ macros. Those macros return as soon as their condition holds, so a passing run does
// not spend this time; it bounds how long a failing one takes.
constexpr int kWaitMs = 10000;
// a measure runs at low priority: on a busy machine it may wait its turn
constexpr int kMeasureWaitMs = 60000;

// Answers the next modal window that comes up (one other than `skip`), as a
// user would. Gives up after a while: the window found then, if any, is
// closed so that the test goes on and fails instead of hanging.
class ModalAnswer : public QObject {
public:
    // Create it before the call that opens the dialog: that call does not return until the dialog
    // closes, so the answer has to be waiting already. The deadline runs from this constructor,
    // not from the moment a window shows. The callback usually captures locals of the test by
    // reference, so those locals are declared before the ModalAnswer and outlive it.
    ModalAnswer(std::function<void(QWidget*)> answer, QWidget* skip = nullptr)
        : m_answer(std::move(answer)), m_skip(skip), m_deadline(kWaitMs)
    {
        // The ticks are delivered by whatever event loop is running, which includes the dialog's
        // own loop. That is how poll() gets to run while the test itself is stuck in the action
        // that opened the window.
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::poll);
        m_timer.start();
    }
    // Tells that a window came up and was handed to the callback, not that the checks in the
    // callback passed. Tests verify it right after the blocking call, since otherwise a dialog
    // that did not open would leave the callback's checks silently undone.
    bool answered() const { return m_answered; }

private:
    std::function<void(QWidget*)> m_answer;
    // Null when no window is to be skipped, and it turns null by itself if that window is
    // destroyed; in both cases the comparison in poll() excludes nothing.
    QPointer<QWidget> m_skip;
    QDeadlineTimer m_deadline;
    QTimer m_timer;
    bool m_answered = false;

    // One tick: look at the active modal window and, if it is a visible one other than m_skip,
    // answer it and finish. Otherwise keep ticking until the deadline. At most one window is
    // answered per object, so a test with several dialogs makes one ModalAnswer for each, as
    // aboutBox() does.
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (w && w != m_skip && w->isVisible()) {
            // Stopped before the callback runs, because the callback's waits process events too. A
            // tick arriving there would enter poll() again and answer the same window a second
            // time.
            m_timer.stop();
            m_answered = true;
            // The answer normally closes the window and may lead to its destruction, so w may
            // dangle once the callback is back. The QPointer becomes null in that case, and the
            // clean-up below tests it instead of w.
            QPointer<QWidget> open = w;
            m_answer(w);
            // a check that failed half-way leaves the window up: close it
            if (open && open->isVisible())
                open->close();
            return;
        }
        // Reached while no window qualifies. Closing the modal window found at this point, be it
        // the skipped one or one not visible, lets the blocked call return; m_answered stays
        // false, so the test's check of answered() then fails.
        if (m_deadline.hasExpired()) {
            m_timer.stop();
            if (w)
                w->close();
        }
    }
};

// Compares the whole caption exactly and returns the first match, or null when there is none. The
// result can go straight into click(), which reports a null button as a failure.
QPushButton* buttonWithText(QWidget* w, const QString& text)
{
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// A failed check in a helper like this one returns from the helper, not from the test that called
// it. The test is marked as failed all the same, but its next statements still run.
void click(QAbstractButton* b)
{
    QVERIFY(b);
    // Four pixels from the left edge at mid height, rather than the centre: a check box reacts on
    // its indicator and its text, and when the widget is wider than both, its centre can lie
    // beyond them. A push button takes the click there as well.
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(4, b->height() / 2));
}

// Brings the page holding the control to the front by clicking its tab.
void showPageOf(TfmCard& dlg, QWidget* control)
{
    // The page is found by ancestry, so a control nested in a group on the page is found too. A
    // page widget does not count as its own ancestor, so pass a control on the page and not the
    // page.
    QTabWidget* tabs = dlg.AdvPageControl1;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->widget(i)->isAncestorOf(control)) {
            QTabBar* bar = tabs->tabBar();
            // tabRect() is in the coordinates of the tab bar, so the click goes to the bar and not
            // to the tab widget. The comparison after it proves that the tab took the click.
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(i).center());
            QCOMPARE(tabs->currentIndex(), i);
            return;
        }
    }
    // Reached when no page contains the control, for example because it sits directly on the
    // dialog.
    QFAIL("control on no page");
}

// A real click on a check box, its page in front first.
void toggle(TfmCard& dlg, QCheckBox* box)
{
    showPageOf(dlg, box);
    // The state before the click is what the final comparison is made against. A disabled box
    // ignores the mouse and keeps its state, so clicking one by mistake shows up as a failure here
    // and not somewhere later.
    const bool before = box->isChecked();
    click(box);
    QCOMPARE(box->isChecked(), !before);
}

// Clicks when the state has to change and does nothing otherwise. A disabled box is therefore
// acceptable as long as it already has the wanted state, while one that would have to change fails
// in toggle().
void setChecked(TfmCard& dlg, QCheckBox* box, bool on)
{
    if (box->isChecked() != on)
        toggle(dlg, box);
}

// Replaces the text of a field by typing.
void typeInto(QWidget* field, const QString& text)
{
    // Select all, then Backspace, so that an empty text really empties the field. The field sees
    // each keystroke as a change of its own: slots connected to it run on the empty text and on
    // the unfinished ones as well, not just on the final text.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    for (const QChar c : text) {
        // A plain character can be sent as a key of its own. A letter such as the é of "Météo" has
        // no ASCII key, so it goes as an event that carries the text with an unknown key; a text
        // field inserts the text of the event.
        if (c.unicode() < 128) {
            QTest::keyClick(field, char(c.unicode()));
        } else {
            QTest::sendKeyEvent(QTest::Press, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
}

// A card that answers a click and the MIDI note 60 on channel 1, the start for the cards of most
// tests here. The keyboard trigger and the file names stay as TCard sets them, and the trigger
// description is left unset. Two cards made from it share the same MIDI trigger, which matters in
// tests about rivals.
TCard cardValues(const QString& name)
{
    TCard t;
    t.CardName = name;
    // 16777215 is 0xFFFFFF: the three colour bytes are full, so this is white whichever end red is
    // at.
    t.CardColor = 16777215;
    t.Rem1 = QStringLiteral("r1");
    t.Rem2 = QStringLiteral("r2");
    t.TrigEventClick = true;
    t.TrigEventMidiIn = true;
    t.TrigEventMidiInChannel = 1;
    t.TrigEventMidiInNote = 60;
    return t;
}

// Saves a plain picture of the given size and returns its full path. QImage picks the file format
// from the suffix, so the name has to carry one: "logo.bmp" gives a BMP file.
QString pictureFile(const QString& dir, const QString& name, QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor(200, 30, 30));
    const QString path = dir + QLatin1Char('/') + name;
    img.save(path);
    return path;
}

} // namespace

// Qt Test calls the private slots by name: init() and cleanup() around each test row, and a slot
// ending in _data to supply the rows. Cards and UserPrefs are globals shared by the tests, so
// init() puts them back. A modal dialog is tested by creating a ModalAnswer, triggering the
// action, then checking what was recorded; openEditor() gives a non-modal editor that the test can
// drive directly.
class TestDialogs : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared after m_dir, so it is destroyed first even without cleanup(): the window goes while
    // its folder still exists.
    std::unique_ptr<TfmMain> m_main;

    // Usable from init() to cleanup(); outside that span m_dir is null.
    QString dir() const { return m_dir->path(); }

    // The main window, started in the test folder with these cards in its
    // default card set.
    void startMain(const QList<TCard>& cards = {})
    {
        // The order lets a test call this a second time with its own cards, after init() has
        // already started an empty window: the old window goes first, then the global set is
        // emptied, then the file is written and a new window built. An empty list writes no
        // Cards.dat but removes none either, so an empty start needs a folder without one.
        m_main.reset();
        Cards = TCards();
        if (!cards.isEmpty()) {
            IniFile ini(dir() + QStringLiteral("/Cards.dat"));
            // The count and the cards are stored separately, and the cards are numbered from 1:
            // the element at index 0 of the list is written as card 1.
            CardsFile_WriteCount(ini, int(cards.size()));
            for (int i = 0; i < cards.size(); ++i)
                CardsFile_WriteCard(ini, i + 1, cards.at(i));
            // Written out before the main window is built below, because the window looks for its
            // default set as it starts.
            ini.Commit();
        }
        // Makes the program believe that it lives in the test folder, so that files looked up
        // beside the executable are the test's own. No executable has to exist there. It has to be
        // set before TfmMain is constructed.
        sAppExePathOverride = dir() + QStringLiteral("/spotdeck");
        m_main = std::make_unique<TfmMain>();
        m_main->show();
        // Mouse clicks and checks of visibility need a window that is really on the screen, which
        // show() alone does not guarantee.
        QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
        // Proves that the file was read back: three cards given must be three on the wall. Without
        // it a set that failed to load would show up much later, as a click on a card that is not
        // there.
        QCOMPARE(m_main->Controls().lstCards->Count(), int(cards.size()));
    }

    // A click on the card of the wall, as the user selects it.
    void clickCard(int index)
    {
        // Selects by mouse instead of by calling the view, so the main window's own reaction to a
        // selection runs too and CurrentCard() is set for the commands that need it.
        CardListView* v = m_main->Controls().lstCards;
        const QRect r = v->VisualCardRect(index);
        QVERIFY(r.isValid());
        // Events of a scrolling view arrive at its viewport, and the card's rectangle is used in
        // those coordinates. The point is in the middle of the card's width, 40 pixels below its
        // top.
        QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(r.center().x(), r.top() + 40));
        QCOMPARE(v->SelectedIndex(), index);
    }

    // An editor shown beside the main window, not modal.
    std::unique_ptr<TfmCard> openEditor(bool newCard)
    {
        // The caller owns the dialog although the main window is its parent. As a local of the
        // test it is destroyed before cleanup() destroys the main window, and a child that goes
        // first takes itself off its parent's list, so it is not deleted twice. For an existing
        // card, select one with clickCard() first: with no current card the editor is left
        // unfilled.
        auto dlg = std::make_unique<TfmCard>(m_main.get(), m_main->Player());
        if (newCard)
            dlg->Card_NewParams();
        else
            dlg->Card_GetParams(m_main->CurrentCard());
        dlg->show();
        // Null tells that the window did not come up in time. The function returns a value, so it
        // cannot use QVERIFY itself; the tests check the pointer before they use it.
        if (!QTest::qWaitForWindowExposed(dlg.get()))
            return nullptr;
        return dlg;
    }

private slots:
    // Without animations a menu or a drop-down list has its final size at once, so positions
    // computed from its geometry, such as the palette entry clicked in fieldsWriteThrough(), are
    // right from the first moment.
    void initTestCase()
    {
        QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
        QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
    }

    // Runs before each test and each data row. The preferences, the MIDI device list and the file
    // dialog hook are reset before startMain(), so the window is built on the defaults and not on
    // what the previous test left.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        FileDialogHook = nullptr;
        MidiInPort().SetMidiInDevList({});
        UserPrefs = TUserPrefs();
        startMain();
    }

    // Runs after a failed test as well. The window goes before the folder it works in. The hook
    // has to be cleared because the tests' lambdas capture their locals by reference, and those
    // are gone by now.
    void cleanup()
    {
        m_main.reset();
        FileDialogHook = nullptr;
        MidiInPort().SetMidiInDevList({});
        m_dir.reset();
    }

    // ---- The editor's look ----

    void editorGeometry_data()
    {
        // Rectangles are relative to the parent of each widget: the note field at (95, 52) is
        // measured on its page, while the two buttons are measured on the dialog. As an example of
        // how they fit, btnOK ends at 313 + 81 = 394 and btnCancel starts at 401; the latter ends
        // at 482, 8 pixels short of the dialog's 490.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
        QTest::newRow("edName") << "edName" << QRect(16, 48, 274, 21);
        QTest::newRow("edRem1") << "edRem1" << QRect(16, 88, 321, 21);
        QTest::newRow("imgLogo") << "imgLogo" << QRect(368, 64, 89, 73);
        QTest::newRow("edAudioFileName") << "edAudioFileName" << QRect(16, 176, 457, 21);
        QTest::newRow("lblLogoFileNotFound") << "lblLogoFileNotFound" << QRect(192, 202, 105, 13);
        QTest::newRow("btnTestPlayFile") << "btnTestPlayFile" << QRect(368, 247, 105, 25);
        QTest::newRow("AdvPageControl1") << "AdvPageControl1" << QRect(16, 280, 457, 169);
        QTest::newRow("seTrigEventMidiInNote") << "seTrigEventMidiInNote" << QRect(95, 52, 82, 21);
        QTest::newRow("lstTrigEventKeyboardShortcut") << "lstTrigEventKeyboardShortcut" << QRect(24, 53, 169, 21);
        QTest::newRow("btnOK") << "btnOK" << QRect(313, 473, 81, 25);
        QTest::newRow("btnCancel") << "btnCancel" << QRect(401, 473, 81, 25);
    }

    // The dialog is neither shown nor filled, so these are the sizes and places that its
    // constructor gives. Each row looks up one widget by its object name, which makes renaming an
    // object a failure here.
    void editorGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, rect);
        TfmCard dlg(m_main.get());
        QCOMPARE(dlg.size(), QSize(490, 506));
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog, which is
        // what lets the positions be fixed numbers.
        QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
        auto* w = dlg.findChild<QWidget*>(name);
        QVERIFY(w);
        QCOMPARE(w->geometry(), rect);
    }

    // Walks once round the whole Tab chain from the name field back to it. The focus widget is
    // meaningful just in the active window, hence the activation and the wait before the first
    // key.
    void editorKeyboardOrder()
    {
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        dlg->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(dlg->isActiveWindow(), kWaitMs);
        dlg->edName->setFocus();
        QCOMPARE(QApplication::focusWidget(), dlg->edName);
        // each file field's browse button ("...") comes right after it
        const QList<QWidget*> expected = {dlg->edRem1,
                                          dlg->edRem2,
                                          dlg->edAudioFileName->LineEdit(),
                                          dlg->edAudioFileName->BrowseButton(),
                                          dlg->edLogoFileName->LineEdit(),
                                          dlg->edLogoFileName->BrowseButton(),
                                          dlg->btnOK,
                                          dlg->btnCancel};
        // Each Tab is sent to the widget that has the focus at that moment, as the keyboard would
        // do it, so one widget out of order is reported at its own place in the list.
        for (QWidget* w : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), w);
        }
        // through the pages' controls, then the test button and the colour
        QList<QWidget*> rest;
        // Gathers what the focus passes until the colour button, with a limit of 12 steps so that
        // a chain that misses it ends in a failed check instead of running on. The controls on the
        // page are not listed one by one: the checks below pin the first as lying on the pages and
        // the last two exactly.
        for (int i = 0; i < 12 && QApplication::focusWidget() != dlg->cbColor; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            rest << QApplication::focusWidget();
        }
        QVERIFY(!rest.isEmpty());
        QVERIFY(dlg->AdvPageControl1->isAncestorOf(rest.first()));
        // The element before the last. The guard on the size keeps the index from going below zero
        // when a single widget was gathered.
        QCOMPARE(rest.size() >= 2 ? rest.at(rest.size() - 2) : nullptr, dlg->btnTestPlayFile);
        QCOMPARE(rest.last(), dlg->cbColor);
        // One more Tab closes the circle: after the colour comes the name field, with nothing left
        // out at the end.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dlg->edName);

        // a browse button reached by the keyboard opens the file dialog on Space
        QList<FileDialogRequest> asked;
        // Stands in for the real file dialog: it records the request and returns an empty name,
        // which the program takes as a cancelled dialog. It captures the local list by reference,
        // so it is taken away again as soon as the key has been handled.
        FileDialogHook = [&](const FileDialogRequest& r) {
            asked << r;
            return QString();
        };
        dlg->edLogoFileName->LineEdit()->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dlg->edLogoFileName->BrowseButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        FileDialogHook = nullptr;
        // Exactly one request: the press and the release of Space together open the dialog once.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().filterName, QStringLiteral("Images (bmp, gif, jpeg) (*.bmp *.gif *.jpg *.jpeg)"));
    }

    // Screen readers name every field of the editor by its label: the
    // label's buddy relation, or the label's text as the field's name.
    void editorFieldsNamed_data()
    {
        // The first column is an object name, the second the French text that has to match to the
        // character, such as "Image associée :" with its space and colon.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("label");
        QTest::newRow("name") << "edName" << "Nom de la cartouche";
        QTest::newRow("colour") << "cbColor" << "Couleur";
        QTest::newRow("picture") << "imgLogo" << "Image associée :";
        QTest::newRow("remark 1") << "edRem1" << "Commentaire 1";
        QTest::newRow("remark 2") << "edRem2" << "Commentaire 2";
        QTest::newRow("sound") << "edAudioFileName" << "Nom du fichier audio à jouer";
        QTest::newRow("picture file") << "edLogoFileName" << "Nom du fichier image associée";
        QTest::newRow("trigger line") << "lblTrigEventType" << "Modes de déclenchement";
        QTest::newRow("channel") << "seTrigEventMidiInChannel" << "Canal MIDI";
        QTest::newRow("note") << "seTrigEventMidiInNote" << "Note MIDI";
        QTest::newRow("shortcut") << "lstTrigEventKeyboardShortcut" << "Raccourci clavier";
        QTest::newRow("click page") << "tsTrigClic" << "Clic";
        QTest::newRow("MIDI page") << "tsTrigMidi" << "MIDI";
        QTest::newRow("keys page") << "tsTrigSC" << "Raccourcis clavier";
        QTest::newRow("serial page") << "tsTrigCom" << "RS232";
    }
    void editorFieldsNamed()
    {
        QFETCH(QString, field);
        QFETCH(QString, label);
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        auto* w = dlg->findChild<QWidget*>(field);
        QVERIFY(w);
        // Asks through Qt's accessibility layer, the same one that a screen reader goes through,
        // so the names tested are those that are really announced and not the properties set on
        // the widget.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        QVERIFY(iface);
        QStringList labels;
        // Collects the names of the objects tied to this one as its labels. There may be none,
        // when the field carries the text itself, or several; the check below accepts either way
        // of naming.
        for (const auto& rel : iface->relations(QAccessible::Label))
            labels << rel.first->text(QAccessible::Name);
        QVERIFY2(iface->text(QAccessible::Name) == label || labels.contains(label),
                 qPrintable(iface->text(QAccessible::Name) + QStringLiteral(" / ") + labels.join(QLatin1Char('|'))));
        // A file field is made of a line edit and a button, and the focus lands on those two and
        // not on the field around them, so each needs a text of its own. The two browse buttons of
        // the editor have the same name; the description, which is the field's label, tells them
        // apart.
        if (auto* f = qobject_cast<FileNameEdit*>(w)) {
            QCOMPARE(QAccessible::queryAccessibleInterface(f->LineEdit())->text(QAccessible::Name), label);
            QAccessibleInterface* browse = QAccessible::queryAccessibleInterface(f->BrowseButton());
            QCOMPARE(browse->text(QAccessible::Name), QStringLiteral("Parcourir..."));
            QCOMPARE(browse->text(QAccessible::Description), label);
        }
    }

    // No control of the editor that takes the focus or shows a value is
    // left without a name or a label.
    void editorNothingUnnamed()
    {
        // Complements editorFieldsNamed(), which checks known fields: this one walks the whole
        // accessible tree, so a control added later without a name is found without anyone listing
        // it.
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        QStringList unnamed;
        // Held in a std::function so that the lambda can call itself for the children. It captures
        // its own variable by reference, so it is to be called while that variable exists.
        const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* iface) {
            for (int i = 0; i < iface->childCount(); ++i) {
                // A child can be null even when its index is within the count, so it is tested
                // before use.
                QAccessibleInterface* c = iface->child(i);
                if (!c)
                    continue;
                const bool named = !c->text(QAccessible::Name).isEmpty() || !c->relations(QAccessible::Label).isEmpty();
                // frames and lines, the tab widget's inner stack (its pages
                // are named) and a combo box's drop-down list are no controls
                const QAccessible::Role r = c->role();
                // The last condition looks at the parent, not at the child: what hangs directly
                // below a combo box is its list or its edit line, and the box itself carries the
                // name.
                const bool decoration = r == QAccessible::Separator || r == QAccessible::ScrollBar ||
                                        r == QAccessible::Border || r == QAccessible::LayeredPane ||
                                        iface->role() == QAccessible::ComboBox;
                // a hidden line (a warning with nothing to say) is not presented
                if (!named && !decoration && !c->state().invisible)
                    unnamed << QStringLiteral("%1 (%2)")
                                   .arg(c->object() ? c->object()->objectName() : QString())
                                   .arg(int(c->role()));
                // Goes down even through elements that are excused or hidden themselves, because a
                // real control may lie inside a frame that has no name.
                walk(c);
            }
        };
        walk(QAccessible::queryAccessibleInterface(dlg.get()));
        // The list is checked after the whole walk, so one run names every offender, with its
        // object name and role number, and not just the first.
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    }

    // ---- A new card ----

    void newCardDefaults()
    {
        Cards.CardTmp.CardIndex = 7;
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        // From here on the defaults are checked twice: in the controls first and in Cards.CardTmp
        // further down. The editor works on that global card, so the two have to agree before the
        // user has touched anything.
        QCOMPARE(dlg->AdvPageControl1->currentWidget(), dlg->tsTrigClic);
        QCOMPARE(dlg->AdvPageControl1->tabText(0), QStringLiteral("Clic"));
        QCOMPARE(dlg->edName->text(), QStringLiteral("Nouvelle cartouche"));
        QCOMPARE(dlg->edRem1->text(), QStringLiteral("-"));
        QCOMPARE(dlg->edRem2->text(), QStringLiteral("-"));
        QVERIFY(dlg->edAudioFileName->text().isEmpty());
        QVERIFY(dlg->edLogoFileName->text().isEmpty());
        // An empty sound name counts as a missing file and shows the warning, while an empty
        // picture name is a card without a picture and shows none. The two lines deliberately
        // differ.
        QVERIFY(dlg->lblAudioFileNotFound->isVisible());
        QVERIFY(!dlg->lblLogoFileNotFound->isVisible());
        QVERIFY(dlg->imgLogo->pixmap().isNull());
        QCOMPARE(dlg->lblTrigEventType->text(), QStringLiteral("[Click] ou [Midi]"));
        QCOMPARE(dlg->lstTrigEventKeyboardShortcut->count(), 24);
        // An index of -1 is no selection: a new card has no key, and the list does not propose its
        // first entry.
        QCOMPARE(dlg->lstTrigEventKeyboardShortcut->currentIndex(), -1);
        // what is enabled follows the boxes
        QVERIFY(!dlg->lstTrigEventKeyboardShortcut->isEnabled());
        QVERIFY(dlg->cbTrigEventDblClickNeeded->isEnabled());
        QVERIFY(dlg->cbTrigEventMidiInLearn->isEnabled());
        QVERIFY(dlg->seTrigEventMidiInChannel->isEnabled());
        QVERIFY(!dlg->cbTrigEventComIn->isEnabled());
        // 63 is the note of a new card. The text beside the field is compared with the function
        // that makes it, so this test does not fix its wording.
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), MidiNoteGetStr(63));

        const TCard& t = Cards.CardTmp;
        QCOMPARE(t.CardName, QStringLiteral("Nouvelle cartouche"));
        QCOMPARE(t.CardColor, 16777215);
        QCOMPARE(t.Rem1, QStringLiteral("-"));
        QCOMPARE(t.Rem2, QStringLiteral("-"));
        QVERIFY(t.AudioFileName.isEmpty());
        QVERIFY(t.LogoFileName.isEmpty());
        QVERIFY(!t.TrigEventKeyboard);
        QVERIFY(t.TrigEventKeyboardShortcut.isEmpty());
        QVERIFY(t.TrigEventClick);
        QVERIFY(!t.TrigEventDblClickNeeded);
        QVERIFY(t.TrigEventMidiIn);
        QCOMPARE(t.TrigEventMidiInChannel, 1);
        QCOMPARE(t.TrigEventMidiInNote, 63);
        QCOMPARE(t.TrigEventTypeStr, QStringLiteral("[Click] ou [Midi]"));
        // No picture object at all for a card without a picture, rather than an empty one.
        QVERIFY(t.LogoPicture == nullptr);
    }

    // Each change goes into the card at once.
    void fieldsWriteThrough()
    {
        // None of these checks comes after OK: name, remarks and colour are in Cards.CardTmp as
        // soon as they are typed or picked. File names follow other rules, which
        // soundFileTypedThenBrowsed() and pictureTyped() cover. The second remark is emptied to
        // show that the "-" it starts with is not put back.
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        typeInto(dlg->edName, QStringLiteral("Météo"));
        typeInto(dlg->edRem1, QStringLiteral("matin"));
        typeInto(dlg->edRem2, QString());
        QCOMPARE(Cards.CardTmp.CardName, QStringLiteral("Météo"));
        QCOMPARE(Cards.CardTmp.Rem1, QStringLiteral("matin"));
        QVERIFY(Cards.CardTmp.Rem2.isEmpty());

        // the palette of the colour button: "Rouge" is red in the low byte
        QPointer<QMenu> menu = dlg->cbColor->PaletteMenu();
        bool picked = false;
        // Queued before the click on the colour button, because the click opens the menu and does
        // not return until the menu is closed. The queued function therefore runs inside the
        // menu's loop, waits for the popup and picks the entry there.
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget() == menu, kWaitMs);
            for (QAction* a : menu->actions())
                if (a->text() == QStringLiteral("Rouge")) {
                    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(a).center());
                    picked = true;
                }
            // If no entry has that text, closing the menu lets the click return; the check of
            // picked then fails instead of the test hanging.
            if (!picked)
                menu->close();
        });
        click(dlg->cbColor);
        QVERIFY(picked);
        // Both the card and the button have to hold the new value, since the button is what the
        // user sees and the card is what gets stored.
        QCOMPARE(Cards.CardTmp.CardColor, 0x0000FF);
        QCOMPARE(dlg->cbColor->ColorValue(), 0x0000FF);
    }

    void triggerDescription_data()
    {
        // The rows fix how the description is built: the active triggers in the order click, MIDI,
        // key, joined by " ou ". A double click replaces "[Click]" by "[DblClk]" and counts only
        // while click is on. The key needs both its box and a choice, and it stands without
        // brackets when it is alone: "F5", but "[Click] ou [F1]". Nothing active gives "<aucun>".
        QTest::addColumn<bool>("keyboard");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("clickOn");
        QTest::addColumn<bool>("dblClick");
        QTest::addColumn<bool>("midi");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << false << "" << false << false << false << "<aucun>";
        QTest::newRow("click") << false << "" << true << false << false << "[Click]";
        QTest::newRow("double click") << false << "" << true << true << false << "[DblClk]";
        QTest::newRow("double click without click") << false << "" << false << true << true << "[Midi]";
        QTest::newRow("midi") << false << "" << false << false << true << "[Midi]";
        QTest::newRow("key alone") << true << "F5" << false << false << false << "F5";
        QTest::newRow("key box without key") << true << "" << true << false << false << "[Click]";
        QTest::newRow("key chosen, box off") << false << "F7" << false << false << true << "[Midi]";
        QTest::newRow("click and key") << true << "F1" << true << false << false << "[Click] ou [F1]";
        QTest::newRow("all") << true << "CTRL+F3" << true << true << true << "[DblClk] ou [Midi] ou [CTRL+F3]";
    }

    void triggerDescription()
    {
        QFETCH(bool, keyboard);
        QFETCH(QString, shortcut);
        QFETCH(bool, clickOn);
        QFETCH(bool, dblClick);
        QFETCH(bool, midi);
        QFETCH(QString, expected);
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        // double click first: it can only be clicked while click is on
        setChecked(*dlg, dlg->cbTrigEventDblClickNeeded, dblClick);
        setChecked(*dlg, dlg->cbTrigEventClick, clickOn);
        setChecked(*dlg, dlg->cbTrigEventMidiIn, midi);
        // The key box goes on before the key is chosen, since the list is enabled just with it,
        // and gets its final state afterwards. This is how the row "key chosen, box off" comes
        // about: F7 picked, then the box cleared.
        setChecked(*dlg, dlg->cbTrigEventKeyboard, true);
        if (!shortcut.isEmpty())
            dlg->lstTrigEventKeyboardShortcut->setCurrentIndex(CardShortcutNames().indexOf(shortcut));
        setChecked(*dlg, dlg->cbTrigEventKeyboard, keyboard);

        QCOMPARE(dlg->lblTrigEventType->text(), expected);
        const TCard& t = Cards.CardTmp;
        QCOMPARE(t.TrigEventTypeStr, expected);
        QCOMPARE(t.TrigEventKeyboard, keyboard);
        // Compared with the chosen key even when the box is off: clearing the box switches the
        // trigger off but keeps the key, so ticking it again brings the same key back.
        QCOMPARE(t.TrigEventKeyboardShortcut, shortcut);
        QCOMPARE(t.TrigEventClick, clickOn);
        QCOMPARE(t.TrigEventDblClickNeeded, dblClick);
        QCOMPARE(t.TrigEventMidiIn, midi);
        QCOMPARE(dlg->lstTrigEventKeyboardShortcut->isEnabled(), keyboard);
    }

    // Switching a trigger off greys what depends on it but does not clear it. The double click
    // stays ticked while click is off and counts again once click is back, which the description
    // shows: "[DblClk] ou [Midi]" without ticking the double click a second time.
    void dependentEnabling()
    {
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        toggle(*dlg, dlg->cbTrigEventDblClickNeeded);
        toggle(*dlg, dlg->cbTrigEventClick);            // off
        QVERIFY(!dlg->cbTrigEventDblClickNeeded->isEnabled());
        QVERIFY(dlg->cbTrigEventDblClickNeeded->isChecked());
        QVERIFY(Cards.CardTmp.TrigEventDblClickNeeded);
        toggle(*dlg, dlg->cbTrigEventClick);            // on again
        QVERIFY(dlg->cbTrigEventDblClickNeeded->isEnabled());
        QCOMPARE(Cards.CardTmp.TrigEventTypeStr, QStringLiteral("[DblClk] ou [Midi]"));

        // Listening is started first so that switching MIDI off meets an editor that waits for a
        // note. The learn box is greyed but remains ticked.
        toggle(*dlg, dlg->cbTrigEventMidiInLearn);       // listening
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), QStringLiteral("Attente réception note..."));
        toggle(*dlg, dlg->cbTrigEventMidiIn);            // MIDI off
        // The casts give the list one element type: the controls are of different classes, and a
        // braced list of mixed pointers would not compile.
        for (QWidget* w : {static_cast<QWidget*>(dlg->cbTrigEventMidiInLearn),
                           static_cast<QWidget*>(dlg->seTrigEventMidiInChannel),
                           static_cast<QWidget*>(dlg->seTrigEventMidiInNote),
                           static_cast<QWidget*>(dlg->lblMidiInNoteDetails)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        QVERIFY(dlg->cbTrigEventMidiInLearn->isChecked());
        QCOMPARE(Cards.CardTmp.TrigEventTypeStr, QStringLiteral("[DblClk]"));
    }

    // ---- A card of the wall in the editor ----

    void shortcutCaseMatching_data()
    {
        // The stored key is matched without regard to case, and what gets selected is the list's
        // own spelling: "Ctrl+f12" selects "CTRL+F12". A text that is not in the list, such as
        // "F13" or "ALT+F2", selects nothing.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("selected");
        QTest::newRow("lower case") << "f5" << "F5";
        QTest::newRow("mixed case ctrl") << "Ctrl+f12" << "CTRL+F12";
        QTest::newRow("exact") << "CTRL+F1" << "CTRL+F1";
        QTest::newRow("unknown") << "F13" << "";
        QTest::newRow("alt") << "ALT+F2" << "";
        QTest::newRow("empty") << "" << "";
    }

    void shortcutCaseMatching()
    {
        QFETCH(QString, stored);
        QFETCH(QString, selected);
        TCard t = cardValues(QStringLiteral("Pub"));
        t.TrigEventKeyboard = true;
        t.TrigEventKeyboardShortcut = stored;
        startMain({t});
        clickCard(0);
        QVERIFY(m_main->CurrentCard());

        TfmCard* seen = nullptr;
        // The pattern of the modal tests: the callback checks that the window is the expected
        // dialog, closes it if it is another, and leaves by a button. If another window came up,
        // seen stays null and the check after the command fails.
        ModalAnswer answer([&](QWidget* w) {
            seen = qobject_cast<TfmCard*>(w);
            if (!seen)
                { w->close(); return; }
            QCOMPARE(seen->lstTrigEventKeyboardShortcut->currentText(), selected);
            QCOMPARE(seen->lstTrigEventKeyboardShortcut->currentIndex(),
                     selected.isEmpty() ? -1 : CardShortcutNames().indexOf(selected));
            click(seen->btnOK);
        });
        // Blocks until the editor is closed, so the lines after it see the finished result,
        // including what the main window did with the card.
        m_main->Controls().ActCardEdit->trigger();
        QVERIFY(answer.answered());
        QVERIFY(seen);
        // OK writes the selection back, not the text that was stored: "f5" becomes "F5", and the
        // unknown "F13" becomes empty. Opening a card and confirming it can therefore change its
        // key.
        QCOMPARE(m_main->Controls().lstCards->Item(0)->AsString(ctiTrigEventKeyboardShortcut), selected);
    }

    // No card selected: the editor is left as it is.
    void getParamsWithoutCard()
    {
        // Nothing is clicked after the start, so there is no current card and the pointer passed
        // to the editor is null. The name planted in Cards.CardTmp shows that the call returns
        // without touching the working card.
        startMain({cardValues(QStringLiteral("Alpha"))});
        QVERIFY(!m_main->CurrentCard());
        Cards.CardTmp = TCard();
        Cards.CardTmp.CardName = QStringLiteral("avant");
        TfmCard dlg(m_main.get(), m_main->Player());
        dlg.Card_GetParams(m_main->CurrentCard());
        QVERIFY(dlg.edName->text().isEmpty());
        QCOMPARE(Cards.CardTmp.CardName, QStringLiteral("avant"));
        QVERIFY(Cards.CardTmp.TrigEventTypeStr.isEmpty());
        QCOMPARE(dlg.lblTrigEventType->text(), QStringLiteral("<aucun>"));
    }

    void channelAndNoteFromCard_data()
    {
        // Channels run from 1 to 16 and notes from 0 to 127. Values outside are brought to the
        // nearest limit: channel 17 becomes 16, note 200 becomes 127, note -3 becomes 0.
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("note");
        QTest::addColumn<int>("expectedChannel");
        QTest::addColumn<int>("expectedNote");
        QTest::newRow("inside") << 5 << 64 << 5 << 64;
        QTest::newRow("below") << 0 << -3 << 1 << 0;
        QTest::newRow("above") << 17 << 200 << 16 << 127;
    }

    void channelAndNoteFromCard()
    {
        QFETCH(int, channel);
        QFETCH(int, note);
        QFETCH(int, expectedChannel);
        QFETCH(int, expectedNote);
        TCard t = cardValues(QStringLiteral("Jingle"));
        t.TrigEventMidiInChannel = channel;
        t.TrigEventMidiInNote = note;
        startMain({t});
        clickCard(0);
        auto dlg = openEditor(false);
        QVERIFY(dlg);
        QCOMPARE(dlg->seTrigEventMidiInChannel->value(), expectedChannel);
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), expectedNote);
        // The working card has to hold the corrected values too. If just the fields were
        // corrected, OK would store the channel 17 of the file again while the screen shows 16.
        QCOMPARE(Cards.CardTmp.TrigEventMidiInChannel, expectedChannel);
        QCOMPARE(Cards.CardTmp.TrigEventMidiInNote, expectedNote);
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), MidiNoteGetStr(expectedNote));
        // The same value set directly ends at the same limit, so the range belongs to the field
        // and not just to the loading of a card.
        dlg->seTrigEventMidiInChannel->setValue(channel);
        QCOMPARE(dlg->seTrigEventMidiInChannel->value(), expectedChannel);
    }

    void typedChannelAndNote_data()
    {
        // What may be typed before OK: a number too large ends at the maximum, and an empty field
        // or one with letters at the minimum. "40" gives channel 16, and nothing at all gives
        // channel 1 and note 0.
        QTest::addColumn<QString>("channelTyped");
        QTest::addColumn<QString>("noteTyped");
        QTest::addColumn<int>("expectedChannel");
        QTest::addColumn<int>("expectedNote");
        QTest::newRow("inside") << "12" << "100" << 12 << 100;
        QTest::newRow("above") << "40" << "300" << 16 << 127;
        QTest::newRow("zero") << "0" << "0" << 1 << 0;
        QTest::newRow("emptied") << "" << "" << 1 << 0;
        QTest::newRow("letters") << "ab" << "x" << 1 << 0;
    }

    void typedChannelAndNote()
    {
        QFETCH(QString, channelTyped);
        QFETCH(QString, noteTyped);
        QFETCH(int, expectedChannel);
        QFETCH(int, expectedNote);
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        showPageOf(*dlg, dlg->seTrigEventMidiInChannel);
        // Starts from 7 so that the rows that expect 1 mean something: falling back to the
        // previous value would give 7 and fail, as would the note's default of 63.
        dlg->seTrigEventMidiInChannel->setValue(7);
        typeInto(dlg->seTrigEventMidiInChannel, channelTyped);
        typeInto(dlg->seTrigEventMidiInNote, noteTyped);
        click(dlg->btnOK);
        // Unusable text does not keep the dialog open: OK is accepted and the value corrected.
        QCOMPARE(dlg->result(), int(QDialog::Accepted));
        QCOMPARE(dlg->seTrigEventMidiInChannel->value(), expectedChannel);
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), expectedNote);
        QCOMPARE(Cards.CardTmp.TrigEventMidiInChannel, expectedChannel);
        QCOMPARE(Cards.CardTmp.TrigEventMidiInNote, expectedNote);
    }

    // ---- Files ----

    void soundFileTypedThenBrowsed()
    {
        const QString sound = dir() + QStringLiteral("/jingle.wav");
        {
            // Four bytes that no player could use. They are enough here, because the line that
            // warns about a missing file goes by the file's existence and not by its content.
            QFile f(sound);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("RIFF");
        }
        QList<FileDialogRequest> asked;
        QString chosen;
        // Returns the variable and not a fixed name, so the same hook serves for a choice and,
        // once chosen is cleared, for a cancelled dialog.
        FileDialogHook = [&](const FileDialogRequest& r) {
            asked << r;
            return chosen;
        };
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        QLineEdit* field = dlg->edAudioFileName->LineEdit();

        // typed: the indicator follows, the card does not
        typeInto(field, sound);
        QVERIFY(!dlg->lblAudioFileNotFound->isVisible());
        typeInto(field, sound + QStringLiteral("x"));
        QVERIFY(dlg->lblAudioFileNotFound->isVisible());
        typeInto(field, sound);
        QVERIFY(Cards.CardTmp.AudioFileName.isEmpty());

        // browsed and chosen
        chosen = sound;
        // Another name is typed first, so that the comparison after the browse button proves that
        // the chosen file replaced it in the field.
        typeInto(field, QStringLiteral("autre.wav"));
        click(dlg->edAudioFileName->BrowseButton());
        QCOMPARE(asked.size(), 1);
        // WAV and MP3 first, as ever; FLAC and Ogg in entries of their own
        QCOMPARE(asked.first().filterName, QStringLiteral("Fichiers audio (wav, mp3) (*.wav *.mp3);;"
                                                          "Fichiers audio (flac, ogg) (*.flac *.ogg);;"
                                                          "Tous les fichiers audio (*.wav *.mp3 *.flac *.ogg)"));
        QVERIFY(!asked.first().save);
        QCOMPARE(field->text(), sound);
        // Choosing in the dialog is the moment at which the card takes the name; before this line,
        // typing the very same path had left it empty.
        QCOMPARE(Cards.CardTmp.AudioFileName, sound);
        QVERIFY(!dlg->lblAudioFileNotFound->isVisible());

        // browsed and cancelled: what the field holds is taken
        chosen.clear();
        const QString missing = dir() + QStringLiteral("/absent.mp3");
        typeInto(field, missing);
        click(dlg->edAudioFileName->BrowseButton());
        QCOMPARE(asked.size(), 2);
        QCOMPARE(field->text(), missing);
        // A cancelled dialog commits what was typed, even though the file does not exist. The
        // warning is shown, but the card is not protected from the name.
        QCOMPARE(Cards.CardTmp.AudioFileName, missing);
        QVERIFY(dlg->lblAudioFileNotFound->isVisible());

        // typed again, then OK: the card keeps the name the field shows
        typeInto(field, sound);
        // OK takes over the field's text as well, without which a path typed and confirmed
        // directly would be lost.
        click(dlg->btnOK);
        QCOMPARE(Cards.CardTmp.AudioFileName, sound);
    }

    // A sound chosen with "..." names the card only while the card still has
    // the name every new card starts with; the sound's length shows beside
    // the field once it is read (away from the window's thread).
    void browsedSoundNamesNewCard_data()
    {
        // Three cases: the default name gives way to the file's name without its suffix, a name of
        // the user's own stays, and a cancelled dialog renames nothing.
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("after");
        QTest::newRow("default name") << "Nouvelle cartouche" << true << "Jingle été";
        QTest::newRow("own name") << "Générique" << true << "Générique";
        QTest::newRow("cancelled") << "Nouvelle cartouche" << false << "Nouvelle cartouche";
    }
    void browsedSoundNamesNewCard()
    {
        QFETCH(QString, before);
        QFETCH(bool, confirm);
        QFETCH(QString, after);
        const QString sound = dir() + QStringLiteral("/Jingle été.wav");
        // 48000 * 5 / 2 is 120000 frames; at 48000 frames a second that is 2.5 seconds, which the
        // label has to show as "0:00:02.500".
        QVERIFY(audiotest::writeSound(sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 * 5 / 2,
                                      audiotest::sine(440, 48000, {0.5})));
        FileDialogHook = [&](const FileDialogRequest&) { return confirm ? sound : QString(); };
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        QCOMPARE(dlg->edName->text(), QStringLiteral("Nouvelle cartouche"));
        QCOMPARE(dlg->lblAudioLength->text(), QString());
        if (before != dlg->edName->text())
            typeInto(dlg->edName, before);
        click(dlg->edAudioFileName->BrowseButton());
        QCOMPARE(dlg->edName->text(), after);
        QCOMPARE(Cards.CardTmp.CardName, after);
        QCOMPARE(Cards.CardTmp.AudioFileName, confirm ? sound : QString());
        // The sound is read in the background, so the length is waited for, whereas the name above
        // is compared at once: it comes from the path and needs no reading. In the cancelled row
        // the expected text is empty and holds from the start.
        QTRY_COMPARE_WITH_TIMEOUT(dlg->lblAudioLength->text(),
                                  confirm ? QStringLiteral("Durée : 0:00:02.500") : QString(), kWaitMs);
        QVERIFY(dlg->lblAudioLength->isVisible());
    }

    // The editor shows the loudness of the sound it names, measured away
    // from the window: the three values, or why there are none.
    void editorShowsLoudness_data()
    {
        // The second column is filled in by the test itself for the first row, because the
        // expected text comes from measuring the file that the test has just written.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shown");   // empty: the file's measure
        QTest::newRow("sound") << "sound" << QString();
        QTest::newRow("words named as a sound") << "words" << "Mesure impossible";
        QTest::newRow("no sound named") << "none" << QString();
    }
    void editorShowsLoudness()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shown);
        const QString sound = dir() + QStringLiteral("/Niveau.wav");
        if (kind == QLatin1String("sound")) {
            QVERIFY(audiotest::writeSound(sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 48000,
                                          audiotest::sine(1000, 48000, {0.1})));   // -20 dBFS
        } else if (kind == QLatin1String("words")) {
            // A file with the right suffix but plain words inside: it exists, so it is accepted as
            // the card's sound, and the failure appears at the measurement.
            QFile f(sound);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("no sound in here\n");
        }
        FileDialogHook = [&](const FileDialogRequest&) { return kind == QLatin1String("none") ? QString() : sound; };
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        // Hands the editor the measuring worker of the main window's set. It has to be given
        // before the file is chosen, since choosing is what asks for the measure.
        dlg->SetLoudness(m_main->CardSet()->Loudness());
        QCOMPARE(dlg->lblLoudness->text(), QString());
        click(dlg->edAudioFileName->BrowseButton());
        if (kind == QLatin1String("sound")) {
            // Measured a second time, here and directly, to get the text that the label has to end
            // up with. As both come from the same functions, the fixed beginning checked below
            // ties them to known values: a tone of amplitude 0.1 is 20 * log10(0.1) = -20 dB.
            const std::optional<LoudnessMeasure> m = Loudness::Measure(sound);
            QVERIFY(m);
            shown = Loudness::Describe(*m);
            QVERIFY2(shown.startsWith(QStringLiteral("Intégrée : -20.0 LUFS   Crête vraie : -20.0 dBTP")),
                     qPrintable(shown));
        }
        QTRY_COMPARE_WITH_TIMEOUT(dlg->lblLoudness->text(), shown, kMeasureWaitMs);
        QCOMPARE(dlg->lblLoudness->isVisible(), true);
        // Normaliser: the trim that brings the sound (-20 LUFS) to the target
        // of the levels' settings (here -18 LUFS): +2 dB
        QCOMPARE(dlg->btnNormalise->isEnabled(), kind == QLatin1String("sound"));
        if (kind == QLatin1String("sound")) {
            // Restored by a guard and not by a last line, because a failed comparison returns from
            // the test at once.
            const int kept = UserPrefs.LoudnessTarget;
            auto restore = qScopeGuard([kept] { UserPrefs.LoudnessTarget = kept; });
            // Kept in tenths, so -180 is -18.0 LUFS. The button sets the difference between target
            // and measure: -18 - (-20) = 2 dB.
            UserPrefs.LoudnessTarget = -180;
            dlg->btnNormalise->click();
            QCOMPARE(dlg->seAudioGain->value(), 2.0);
        }
    }

    // The set measures its cards' sounds at load and when a card's sound
    // changes; the window asks a card's measure and hears when one is known.
    void setMeasuresItsSounds()
    {
        // The amplitudes are the levels: 20 * log10(0.1) is -20 and 20 * log10(0.5) is -6.02. They
        // are far enough apart that a measure left over from the first file cannot pass for the
        // second.
        const QString quiet = dir() + QStringLiteral("/quiet.wav");
        const QString loud = dir() + QStringLiteral("/loud.wav");
        QVERIFY(audiotest::writeSound(quiet, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100,
                                      audiotest::sine(1000, 44100, {0.1})));    // -20 dBFS
        QVERIFY(audiotest::writeSound(loud, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100,
                                      audiotest::sine(1000, 44100, {0.5})));    // -6 dBFS
        TCard t = cardValues(QStringLiteral("Niveaux"));
        t.AudioFileName = QStringLiteral("quiet.wav");   // found below the set's folder
        startMain({t});
        TCardSet* set = m_main->CardSet();
        CardViewCard* card = m_main->Controls().lstCards->Item(0);
        QTRY_COMPARE_WITH_TIMEOUT(set->Card_Loudness(card).state, LoudnessWorker::State::Measured, kMeasureWaitMs);
        QVERIFY(std::abs(set->Card_Loudness(card).measure.integrated + 20.0) < 0.1);

        // Set up before the card is changed, so that a measure that finishes quickly is not
        // missed.
        QSignalSpy known(set, &TCardSet::CardsLoudnessKnown);
        // Changes the card through the set and without the editor, which shows that measuring
        // again is the set's work. The values are copied, one field altered, and the whole handed
        // back.
        TCard edited = TCardSet::Card_Values(card);
        edited.AudioFileName = loud;
        set->Card_SetParams(card, edited);
        // While the new sound is still being measured the old value may stand, and it fails this
        // test by 14 dB, so the wait ends with the new measure and not before.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(set->Card_Loudness(card).measure.integrated + 6.0) < 0.1, kMeasureWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!known.isEmpty(), kMeasureWaitMs);
        // The signal carries the list of the cards it is about; this card has to be in the last
        // one sent.
        QVERIFY(known.last().first().value<QList<CardViewCard*>>().contains(card));
        // a true peak of -6 dBTP is too loud for a short item: the wall tags
        // the card, and a trim of -15 dB takes the tag away (-21 dBTP)
        QTRY_VERIFY_WITH_TIMEOUT(card->ShadowMark().split(QStringLiteral(", ")).contains(Res::LoudMark), 5000);
        QVERIFY2(card->ShadowText().contains(QStringLiteral("crête vraie -6.0 dBTP")), qPrintable(card->ShadowText()));
        // The gain is in tenths of a decibel as well: -150 is -15.0 dB, and -6 - 15 gives the -21
        // dBTP at which the tag goes.
        edited.AudioGain = -150;
        edited.AudioGainInFile = true;
        set->Card_SetParams(card, edited);
        m_main->Cards_PublishSounds();
        QTRY_VERIFY_WITH_TIMEOUT(card->ShadowMark().isEmpty(), 5000);
    }

    // A pipe named as picture or sound is no file: the editor never opens it
    // (opening a pipe to read waits for a writer, for good). A thread plays
    // the writer: it can open the pipe only while somebody waits to read it.
    void pipeNamesAreNotFiles()
    {
        const QString fifo = dir() + QStringLiteral("/logo.bmp");
        // Read and write for the owner: the editor would be allowed to open the pipe, so a pipe
        // that stays unopened is the editor's own choice and not a matter of rights.
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Atomic because two threads share them: the test sets done and the writer reads it, and
        // the other way round for readerSeen.
        std::atomic<bool> done{false}, readerSeen{false};
        std::thread writer([&] {
            while (!done) {
                // Opening a pipe for writing with O_NONBLOCK fails at once while nobody has it
                // open for reading, and succeeds as soon as somebody does. A success is therefore
                // proof of a reader, and the thread itself never hangs. It tries again every 20
                // milliseconds.
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    readerSeen = true;
                    ::close(fd);   // the reader gets an end of file and goes on
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        typeInto(dlg->edLogoFileName->LineEdit(), fifo);
        typeInto(dlg->edAudioFileName->LineEdit(), fifo);
        // The thread is stopped and joined before the checks below, because a failed check returns
        // from the test and destroying a std::thread that was not joined ends the program.
        done = true;
        writer.join();
        QVERIFY(!readerSeen);
        QVERIFY(dlg->lblLogoFileNotFound->isVisible());
        QVERIFY(dlg->lblAudioFileNotFound->isVisible());
    }

    // The open and save dialogs list and complete names without opening any
    // file: a pipe, or a file under /proc that waits for data, would block
    // them for good. Every open of a file in the folder is counted.
    void fileDialogReadsNoContent_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("open") << false;
        QTest::newRow("save") << true;
    }
    void fileDialogReadsNoContent()
    {
        QFETCH(bool, save);
        // Names that say little about the type, with a content that would give it away: a dialog
        // that guesses the kind of a file from its content would have to open these.
        for (const char* name : {"kmsg", "show.dat", "notes"}) {
            QFile f(dir() + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n<6>a kind known only from the content\n");
        }
        // Non-blocking, so that the reading loop further down ends when the queue is empty instead
        // of waiting for another event.
        const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watcher >= 0);
        // Watching starts after the files have been written and closed, so the test's own opening
        // of them is not counted.
        QVERIFY(inotify_add_watch(watcher, QFile::encodeName(dir()).constData(), IN_OPEN) >= 0);
        bool typed = false;
        ModalAnswer answer([&](QWidget* w) {
            auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            // name completion over the folder, then the whole list shown
            for (const QString& text : {QStringLiteral("k"), QStringLiteral("n"), dir() + QStringLiteral("/")}) {
                name->clear();
                QTest::keyClicks(name, text);
                // Gives completion and listing time to do their work, including any opening of
                // files, before the next text is typed.
                QTest::qWait(300);
            }
            typed = true;
            // Leaves the dialog as a user who cancels, which is why the returned name has to be
            // empty.
            QTest::keyClick(w, Qt::Key_Escape);
        });
        FileDialogRequest r;
        r.save = save;
        r.initialDir = dir();
        r.filterName = QStringLiteral("Fichiers Cartouches (*.dat)");
        // No hook is set in this test, so the real dialog comes up; it blocks here until the
        // answer above presses Escape.
        const QString chosen = ExecFileDialog(m_main.get(), r);
        QStringList opened;
        // Aligned for the event structure, because the bytes read into it are looked at through a
        // pointer to that type.
        alignas(inotify_event) char buf[4096];
        // One read can bring several events, and they differ in length, so the inner loop goes
        // from one to the next within the n bytes received. The outer loop ends when nothing is
        // left to read.
        for (ssize_t n; (n = ::read(watcher, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                // Opening the folder itself is allowed, as a listing needs it. Such events carry
                // no name or have the directory flag, and both are passed over.
                if (ev->len && !(ev->mask & IN_ISDIR))
                    opened << QString::fromLocal8Bit(ev->name);
                // An event is the fixed header followed by len bytes of name, padding included, so
                // the sum leads to the next header.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        ::close(watcher);
        QVERIFY(answer.answered());
        QVERIFY(typed);
        QVERIFY(chosen.isEmpty());
        QCOMPARE(opened, QStringList());
    }

    void pictureTyped_data()
    {
        // The picture box is 89 by 73 pixels. 20 x 10 fits and stays as it is; 400 x 100 is
        // limited by its width and comes to about 89 x 22; 50 x 300 is limited by its height and
        // comes to about 12 x 73.
        QTest::addColumn<QSize>("size");   // empty: no such file
        QTest::newRow("small picture") << QSize(20, 10);
        QTest::newRow("large picture") << QSize(400, 100);
        QTest::newRow("tall picture") << QSize(50, 300);
        QTest::newRow("missing") << QSize();
    }

    void pictureTyped()
    {
        QFETCH(QSize, size);
        const QString path = size.isValid() ? pictureFile(dir(), QStringLiteral("logo.bmp"), size)
                                            : dir() + QStringLiteral("/absent.bmp");
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        const QString before = QStringLiteral("avant.bmp");
        // A name planted in the card, to see whether typing replaces it. The missing file has to
        // leave it standing.
        Cards.CardTmp.LogoFileName = before;
        // Unlike a sound, a picture typed by hand goes into the card without OK or the browse
        // button, at the moment when the text names an existing file. The unfinished paths on the
        // way there are not taken.
        typeInto(dlg->edLogoFileName->LineEdit(), path);
        QCOMPARE(dlg->edLogoFileName->text(), path);
        if (!size.isValid()) {
            QVERIFY(dlg->lblLogoFileNotFound->isVisible());
            QCOMPARE(Cards.CardTmp.LogoFileName, before);
            QVERIFY(dlg->imgLogo->pixmap().isNull());
            return;
        }
        QVERIFY(!dlg->lblLogoFileNotFound->isVisible());
        QCOMPARE(Cards.CardTmp.LogoFileName, path);
        const QPixmap pm = dlg->imgLogo->pixmap();
        QVERIFY(!pm.isNull());
        const QSize box = dlg->imgLogo->size();
        if (size.width() <= box.width() && size.height() <= box.height()) {
            QCOMPARE(pm.size(), size);
        } else {
            // shrunk to the box, one side filling it, proportions kept
            QVERIFY(pm.width() <= box.width() && pm.height() <= box.height());
            QVERIFY(pm.width() == box.width() || pm.height() == box.height());
            // Whole pixels cannot keep the proportions exactly, so the cross products may differ a
            // little. For 400 x 100 shown as 89 x 22 they are 8900 and 8800: a difference of 100,
            // where 500 is allowed.
            QVERIFY(qAbs(pm.width() * size.height() - pm.height() * size.width()) <= size.width() + size.height());
        }
    }

    // ---- The main window's commands ----

    void createCard_data()
    {
        // The same steps for both rows up to the last click, so the difference in the outcome
        // comes from the button alone.
        QTest::addColumn<bool>("ok");
        QTest::newRow("OK") << true;
        QTest::newRow("Annuler") << false;
    }

    void createCard()
    {
        QFETCH(bool, ok);
        startMain({cardValues(QStringLiteral("Alpha"))});
        // A card is selected beforehand, which makes both outcomes visible: with OK the selection
        // moves to the new card, with Annuler it is gone.
        clickCard(0);
        const QString titleBefore = m_main->windowTitle();
        QString caption;
        ModalAnswer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            caption = dlg->windowTitle();
            // The main window does not give out an editor for a card that does not exist yet;
            // modifyWithoutChange() shows the opposite for an existing one.
            QVERIFY(!m_main->fmCardEdit());
            typeInto(dlg->edName, QStringLiteral("Bravo"));
            click(ok ? dlg->btnOK : dlg->btnCancel);
        });
        m_main->Controls().ActCardAdd->trigger();
        QVERIFY(answer.answered());
        QCOMPARE(caption, QStringLiteral("Cartouche - Nouvelle"));
        CardListView* v = m_main->Controls().lstCards;
        if (ok) {
            // After OK the new card is on the wall, selected and current, so the commands for a
            // card act on it at once. The set counts as modified and the title shows the new
            // number of cards.
            QCOMPARE(v->Count(), 2);
            QVERIFY(m_main->CurrentCard());
            QCOMPARE(m_main->CurrentCard()->Caption(), QStringLiteral("Bravo"));
            QCOMPARE(m_main->CurrentCard()->AsString(ctiTrigEventTypeStr), QStringLiteral("[Click] ou [Midi]"));
            QCOMPARE(m_main->CurrentCard()->AsInteger(ctiTrigEventMidiNote), 63);
            QCOMPARE(v->SelectedCard(), m_main->CurrentCard());
            QVERIFY(Cards.Modified);
            QVERIFY(m_main->windowTitle().contains(QStringLiteral("[2") + Res::ManyCards + QStringLiteral("]")));
            QVERIFY(m_main->Controls().ActCardEdit->isEnabled());
        } else {
            QCOMPARE(v->Count(), 1);
            // Alpha was current before the command, yet after cancelling nothing is. The set
            // itself is as before: same count, same title, not modified.
            QVERIFY(!m_main->CurrentCard());
            QCOMPARE(v->SelectedIndex(), -1);
            QVERIFY(!Cards.Modified);
            QCOMPARE(m_main->windowTitle(), titleBefore);
            QVERIFY(!m_main->Controls().ActCardEdit->isEnabled());
        }
    }

    void modifyWithoutChange_data()
    {
        // Both rows confirm the editor without touching it; in the second the picture's file is
        // deleted in between.
        QTest::addColumn<bool>("pictureGone");
        QTest::newRow("picture there") << false;
        QTest::newRow("picture gone") << true;
    }

    void modifyWithoutChange()
    {
        QFETCH(bool, pictureGone);
        TCard t = cardValues(QStringLiteral("Alpha"));
        t.LogoFileName = pictureFile(dir(), QStringLiteral("alpha.bmp"), QSize(30, 30));
        t.TrigEventKeyboard = true;
        t.TrigEventKeyboardShortcut = QStringLiteral("F2");
        t.TrigEventMidiInChannel = 3;
        t.TrigEventMidiInNote = 70;
        startMain({t, cardValues(QStringLiteral("Beta"))});
        CardViewCard* card = m_main->Controls().lstCards->Item(0);
        QVERIFY(!card->Picture(ctiLogoPicture).isNull());
        // Deleted after the main window has loaded the set, so the wall still shows the picture
        // while the editor, which looks for the file when it opens, finds none.
        if (pictureGone)
            QVERIFY(QFile::remove(t.LogoFileName));
        clickCard(0);
        const TCard before = m_main->CardSet()->Card_Values(card);

        QString caption;
        bool editorKnown = false;
        ModalAnswer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            caption = dlg->windowTitle();
            // While an existing card is edited the main window knows its editor, and forgets it
            // once the dialog is closed. That is what lets incoming MIDI notes reach the editor,
            // as learnThroughMainWindow() shows.
            editorKnown = (m_main->fmCardEdit() == dlg);
            QCOMPARE(dlg->lblLogoFileNotFound->isVisible(), pictureGone);
            QCOMPARE(dlg->imgLogo->pixmap().isNull(), pictureGone);
            click(dlg->btnOK);
        });
        m_main->Controls().ActCardEdit->trigger();
        QVERIFY(answer.answered());
        QCOMPARE(caption, QStringLiteral("Cartouche - Modification"));
        QVERIFY(editorKnown);
        QVERIFY(!m_main->fmCardEdit());
        // OK marks the set as modified even when the values are the same: confirming counts, not a
        // comparison of the card.
        QVERIFY(Cards.Modified);
        const TCard after = m_main->CardSet()->Card_Values(card);
        QCOMPARE(after.CardName, before.CardName);
        QCOMPARE(after.CardColor, before.CardColor);
        QCOMPARE(after.Rem1, before.Rem1);
        QCOMPARE(after.Rem2, before.Rem2);
        QCOMPARE(after.AudioFileName, before.AudioFileName);
        // The name of the picture is kept although its file is gone, so the link works again once
        // the file is back.
        QCOMPARE(after.LogoFileName, t.LogoFileName);
        QCOMPARE(after.TrigEventKeyboardShortcut, before.TrigEventKeyboardShortcut);
        QCOMPARE(after.TrigEventMidiInChannel, 3);
        QCOMPARE(after.TrigEventMidiInNote, 70);
        QCOMPARE(after.TrigEventTypeStr, QStringLiteral("[Click] ou [Midi] ou [F2]"));
        // The wall's picture is replaced with what the editor had: with the file gone, a picture
        // that was still shown before OK is now lost from the wall.
        QCOMPARE(card->Picture(ctiLogoPicture).isNull(), pictureGone);
    }

    // A function key or a MIDI note that another card already answers is
    // named under its controls, following every change of key, channel,
    // note and flags; a card whose own flag is off competes only when it
    // comes first (the input stops at it); the card being edited does not
    // count; OK keeps what was chosen.
    void triggersInUse()
    {
        // Builds a card with both of its triggers spelled out, so the list below reads as a table.
        // The click trigger stays on but plays no part in the rivalry.
        auto card = [](const char* name, bool kbd, const char* key, bool midi, int channel, int note) {
            TCard t = cardValues(QString::fromUtf8(name));
            t.TrigEventKeyboard = kbd;
            t.TrigEventKeyboardShortcut = QString::fromLatin1(key);
            t.TrigEventMidiIn = midi;
            t.TrigEventMidiInChannel = channel;
            t.TrigEventMidiInNote = note;
            return t;
        };
        // The order matters, because the first card of the set with a trigger takes it. By index:
        // 0 Générique, F1 and channel 1 note 60; 1 Flash, F3 and 2/61 with both flags off; 2 Pub,
        // CTRL+F1 and 2/60, the one edited; 3 Autre, the same triggers as Générique.
        startMain({card("Générique", true, "F1", true, 1, 60), card("Flash", false, "F3", false, 2, 61),
                   card("Pub", true, "CTRL+F1", true, 2, 60), card("Autre", true, "F1", true, 1, 60)});
        auto shortcut = [](TfmCard* dlg, const char* key) {
            dlg->lstTrigEventKeyboardShortcut->setCurrentIndex(
                dlg->lstTrigEventKeyboardShortcut->findText(QString::fromLatin1(key)));
        };
        // who fires says the line: the first card of the set with the trigger
        const QString keyF1 = QStringLiteral("F1 joue « Générique »; cette cartouche ne partira pas par F1");
        const QString note60 =
            QStringLiteral("Canal 1, note 60 (Do4) joue « Générique »; cette cartouche ne partira pas par cette note");

        clickCard(2);
        QStringList seen;
        ModalAnswer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            QLabel* key = dlg->lblTrigEventKeyboardUsed;
            QLabel* midi = dlg->lblTrigEventMidiInUsed;
            auto look = [&] {
                // One entry for each look, the key's line and the note's line parted by a bar. The
                // entries are compared together at the end of the test, after the editor is
                // closed.
                seen << key->text() + QLatin1Char('|') + midi->text();
                // a line shows only with something to say
                QCOMPARE(!key->isHidden(), !key->text().isEmpty());
                // isHidden() and not isVisible(): a label on a page that is not in front is not
                // visible either, though it would show as soon as its page does.
                QCOMPARE(!midi->isHidden(), !midi->text().isEmpty());
            };
            look();                                           // CTRL+F1, 2/60: free
            shortcut(dlg, "F1");
            look();
            setChecked(*dlg, dlg->cbTrigEventKeyboard, false);
            look();
            setChecked(*dlg, dlg->cbTrigEventKeyboard, true);
            look();
            shortcut(dlg, "F3");                              // Flash's, keyboard off
            look();
            shortcut(dlg, "F1");
            dlg->seTrigEventMidiInChannel->setValue(1);
            look();
            // Brings the MIDI page to the front, so that the line can be seen for real this once
            // and is not merely unhidden.
            showPageOf(*dlg, midi);
            QVERIFY(midi->isVisible());
            dlg->seTrigEventMidiInNote->setValue(61);
            look();
            dlg->seTrigEventMidiInChannel->setValue(2);       // Flash's, MIDI off
            look();
            dlg->seTrigEventMidiInChannel->setValue(1);
            dlg->seTrigEventMidiInNote->setValue(60);
            setChecked(*dlg, dlg->cbTrigEventMidiIn, false);
            look();
            setChecked(*dlg, dlg->cbTrigEventMidiIn, true);
            look();
            // The lines appear inside the pages: the block of pages has the place and size that
            // editorGeometry() gives for it, even with both warnings showing.
            QCOMPARE(dlg->AdvPageControl1->geometry(), QRect(16, 280, 457, 169));
            // A conflict is a notice and no obstacle; the user may confirm a card that will not
            // fire.
            QVERIFY(dlg->btnOK->isEnabled());
            click(dlg->btnOK);
        });
        m_main->Controls().ActCardEdit->trigger();
        QVERIFY(answer.answered());
        // Flash comes before the edited card: with its own flag off it still
        // takes F3 and channel 2 / note 61 and plays nothing, so it is named
        const QString keyF3 = QStringLiteral("F3 s'arrête à « Flash », qui ne joue pas; cette cartouche ne partira pas par F3");
        const QString note61 = QStringLiteral("Canal 2, note 61 (%1) s'arrête à « Flash », qui ne joue pas; cette cartouche "
                                              "ne partira pas par cette note")
                                   .arg(MidiNoteGetName(61));
        // In order: free; F1 chosen; key box off; on again; F3 of Flash; F1 with 1/60; note 61 on
        // channel 1, which is free; 2/61 of Flash; MIDI off at 1/60; MIDI on again. The edited
        // card's own CTRL+F1 and 2/60 give no line at the start, since it is not its own rival.
        QCOMPARE(seen, QStringList({"|", keyF1 + "|", "|", keyF1 + "|", keyF3 + "|", keyF1 + "|" + note60, keyF1 + "|",
                                    keyF1 + "|" + note61, keyF1 + "|", keyF1 + "|" + note60}));
        CardViewCard* pub = m_main->Controls().lstCards->Item(2);
        // What was chosen in spite of the warnings is stored as it is; the program does not
        // resolve the conflict on its own.
        QCOMPARE(pub->AsString(ctiTrigEventKeyboardShortcut), QStringLiteral("F1"));
        QCOMPARE(pub->AsInteger(ctiTrigEventMidiChannel), 1);
        QCOMPARE(pub->AsInteger(ctiTrigEventMidiNote), 60);
        // the wall marks the cards that their key or note never fires
        CardListView* wall = m_main->Controls().lstCards;
        QCOMPARE(wall->Item(0)->ShadowMark(), QString());
        QCOMPARE(wall->Item(1)->ShadowMark(), QString());   // its flags are off: nothing to fire
        // Pub now has the triggers of Générique, so it is marked for both. The mark gives the
        // short form; the full sentences are in ShadowText(), joined by " ; ", and in the card's
        // description.
        QCOMPARE(wall->Item(2)->ShadowMark(), QStringLiteral("F1, note"));
        QCOMPARE(wall->Item(3)->ShadowMark(), QStringLiteral("F1, note"));
        QCOMPARE(wall->Item(3)->ShadowText(), keyF1 + QStringLiteral(" ; ") + note60);
        QVERIFY(wall->CardDescription(wall->Item(3)).contains(keyF1));

        // the first card itself is not its own rival: the next F1 card is
        clickCard(0);
        QString first;
        ModalAnswer again([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            first = dlg->lblTrigEventKeyboardUsed->text();
            click(dlg->btnCancel);
        });
        m_main->Controls().ActCardEdit->trigger();
        QVERIFY(again.answered());
        // Seen from the winner, the sentence turns round and names the first card that loses. Both
        // Pub and Autre have F1 by now; Pub, at index 2, comes before Autre at 3.
        QCOMPARE(first, QStringLiteral("F1 joue cette cartouche; « Pub » ne partira pas par F1"));

        // a new card with the MIDI note of the first
        QString fresh;
        ModalAnswer added([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            // A new card starts on channel 1, so setting the note to 60 is enough to meet
            // Générique. It comes after the existing cards, hence the sentence of a loser.
            dlg->seTrigEventMidiInNote->setValue(60);
            fresh = dlg->lblTrigEventMidiInUsed->text();
            click(dlg->btnCancel);
        });
        m_main->Controls().ActCardAdd->trigger();
        QVERIFY(added.answered());
        QCOMPARE(fresh, note60);
    }

    // The typed name goes into the working card at once, so this shows that the wall's card is a
    // separate one: it is changed when OK is pressed, and Annuler leaves both it and the modified
    // flag alone.
    void editCancelled()
    {
        startMain({cardValues(QStringLiteral("Alpha"))});
        clickCard(0);
        ModalAnswer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            typeInto(dlg->edName, QStringLiteral("Autre nom"));
            click(dlg->btnCancel);
        });
        m_main->Controls().ActCardEdit->trigger();
        QVERIFY(answer.answered());
        QVERIFY(!m_main->fmCardEdit());
        QVERIFY(!Cards.Modified);
        QCOMPARE(m_main->Controls().lstCards->Item(0)->Caption(), QStringLiteral("Alpha"));
    }

    void deleteCard_data()
    {
        // The columns are the cards at the start, the button pressed and the cards left. The last
        // row empties the wall, which has its own text in the title.
        QTest::addColumn<int>("cards");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("left");
        QTest::newRow("Oui") << 2 << Res::BtnYes << 1;
        QTest::newRow("Annuler") << 2 << Res::BtnCancel << 2;
        QTest::newRow("last card") << 1 << Res::BtnYes << 0;
    }

    void deleteCard()
    {
        QFETCH(int, cards);
        QFETCH(QString, button);
        QFETCH(int, left);
        QList<TCard> list;
        for (int i = 0; i < cards; ++i)
            list << cardValues(QStringLiteral("Carte %1").arg(i + 1));
        startMain(list);
        // The last card is selected, so "Carte 2" is to go and "Carte 1" to stay. Deleting by a
        // wrong index would be seen in the names below.
        clickCard(cards - 1);
        const QString name = QStringLiteral("Carte %1").arg(cards);
        QString text;
        ModalAnswer answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                { w->close(); return; }
            text = box->text();
            // Both buttons are looked up in each row, whichever is pressed, so the question is
            // known to offer a way out.
            QVERIFY(buttonWithText(box, Res::BtnYes));
            QVERIFY(buttonWithText(box, Res::BtnCancel));
            click(buttonWithText(box, button));
        });
        m_main->Controls().ActCardDelete->trigger();
        QVERIFY(answer.answered());
        QCOMPARE(text, QStringLiteral("Supprimer vraiment la cartouche \"%1\" ?").arg(name));
        QCOMPARE(m_main->Controls().lstCards->Count(), left);
        // Modified follows what happened and not the question: a cancelled deletion leaves the set
        // as it was.
        QCOMPARE(Cards.Modified, left != cards);
        // Counts the cards that bear the name in question: none after a deletion, one after
        // cancelling. The count of cards alone would not tell whether the right one went.
        int named = 0;
        for (int i = 0; i < m_main->Controls().lstCards->Count(); ++i)
            named += m_main->Controls().lstCards->Item(i)->Caption() == name ? 1 : 0;
        QCOMPARE(named, left == cards ? 1 : 0);
        if (left == 0)
            QVERIFY(m_main->windowTitle().contains(Res::NoCard));
    }

    // A function key moves the wall's selection; the question names that card.
    void deleteAfterFunctionKey()
    {
        TCard keyed = cardValues(QStringLiteral("Flash"));
        keyed.TrigEventKeyboard = true;
        keyed.TrigEventKeyboardShortcut = QStringLiteral("F5");
        startMain({cardValues(QStringLiteral("Alpha")), keyed, cardValues(QStringLiteral("Gamma"))});
        clickCard(0);
        QCOMPARE(m_main->CurrentCard()->Caption(), QStringLiteral("Alpha"));
        // The key goes to the wall, where F5 belongs to Flash at index 1. The mouse selected Alpha
        // before, so a command that remembered the last click would ask about, and delete, the
        // wrong card.
        QTest::keyClick(m_main->Controls().lstCards, Qt::Key_F5);
        QCOMPARE(m_main->Controls().lstCards->SelectedIndex(), 1);

        QString text;
        ModalAnswer answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                { w->close(); return; }
            text = box->text();
            click(buttonWithText(box, Res::BtnYes));
        });
        m_main->Controls().ActCardDelete->trigger();
        QVERIFY(answer.answered());
        QCOMPARE(text, QStringLiteral("Supprimer vraiment la cartouche \"Flash\" ?"));
        QCOMPARE(m_main->Controls().lstCards->Count(), 2);
        QCOMPARE(m_main->Controls().lstCards->Item(0)->Caption(), QStringLiteral("Alpha"));
        QCOMPARE(m_main->Controls().lstCards->Item(1)->Caption(), QStringLiteral("Gamma"));
    }

    // ---- Listening for a MIDI note ----

    void learnNote()
    {
        // A note arriving while the box is not ticked leaves the fields alone. One that arrives
        // while listening is taken into the field and the card, and listening ends with it, so the
        // next note is ignored again: 40 is refused, 72 taken, 20 refused.
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        showPageOf(*dlg, dlg->cbTrigEventMidiInLearn);
        // A channel other than the default of 1, to show that learning takes the note and leaves
        // the channel as the user set it.
        dlg->seTrigEventMidiInChannel->setValue(9);
        dlg->CheckTrigEventMidiInLearn(40);   // not listening: ignored
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), 63);

        toggle(*dlg, dlg->cbTrigEventMidiInLearn);
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), QStringLiteral("Attente réception note..."));
        dlg->CheckTrigEventMidiInLearn(72);
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), 72);
        QCOMPARE(Cards.CardTmp.TrigEventMidiInNote, 72);
        QCOMPARE(Cards.CardTmp.TrigEventMidiInChannel, 9);
        QCOMPARE(dlg->seTrigEventMidiInChannel->value(), 9);
        // The box clears itself: one tick learns one note. The waiting text gives way to the
        // description of the note just learnt.
        QVERIFY(!dlg->cbTrigEventMidiInLearn->isChecked());
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), MidiNoteGetStr(72));

        dlg->CheckTrigEventMidiInLearn(20);   // listening is over
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), 72);
        QCOMPARE(Cards.CardTmp.TrigEventMidiInNote, 72);
    }

    void learnEndsOnUncheckAndDeactivation()
    {
        // Two ways to end listening without a note: clearing the box, and switching to another
        // window of the program. After both the note is still 63 and the waiting text is gone.
        // Active windows are part of the test, so it begins by making the editor the active one.
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        dlg->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(dlg->isActiveWindow(), kWaitMs);
        toggle(*dlg, dlg->cbTrigEventMidiInLearn);
        toggle(*dlg, dlg->cbTrigEventMidiInLearn);   // the user gives up
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), MidiNoteGetStr(63));
        dlg->CheckTrigEventMidiInLearn(10);
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), 63);

        toggle(*dlg, dlg->cbTrigEventMidiInLearn);
        QVERIFY(dlg->isActiveWindow());
        m_main->activateWindow();   // another window of the program
        // Two waits in a row, because two things happen one after the other: the editor stops
        // being active, then it clears its box. Checking the box at once could come too early.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg->isActiveWindow(), kWaitMs);
        // the editor looks at which window took over once the switch is done
        QTRY_VERIFY_WITH_TIMEOUT(!dlg->cbTrigEventMidiInLearn->isChecked(), kWaitMs);
        QCOMPARE(dlg->lblMidiInNoteDetails->text(), MidiNoteGetStr(63));
        dlg->CheckTrigEventMidiInLearn(10);
        QCOMPARE(dlg->seTrigEventMidiInNote->value(), 63);
    }

    // A note reaches the open editor through the main window, whatever its kind.
    void learnThroughMainWindow()
    {
        TCard t = cardValues(QStringLiteral("Alpha"));
        t.TrigEventMidiInChannel = 4;
        startMain({t});
        clickCard(0);
        TMyMidiEvent noteOff;
        // 0x83 is a MIDI note-off: the upper half, 8, is the kind and the lower half, 3, the
        // channel counted from 0, so channel 4. Data1 is the note. A release instead of a press is
        // used because learning accepts either.
        noteOff.MidiMessage = 0x83;
        noteOff.Data1 = 45;
        // The same event as inside the editor, sent while none is open. It must do nothing, and
        // the event is then used again for the real case.
        m_main->MidiIn_LearnNote(noteOff);   // no editor open: nothing
        ModalAnswer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmCard*>(w);
            if (!dlg)
                { w->close(); return; }
            showPageOf(*dlg, dlg->cbTrigEventMidiInLearn);
            toggle(*dlg, dlg->cbTrigEventMidiInLearn);
            m_main->MidiIn_LearnNote(noteOff);
            click(dlg->btnOK);
        });
        m_main->Controls().ActCardEdit->trigger();
        QVERIFY(answer.answered());
        // The note has gone the whole way: main window, open editor, working card and, with OK,
        // the card on the wall.
        QCOMPARE(m_main->Controls().lstCards->Item(0)->AsInteger(ctiTrigEventMidiNote), 45);
        QCOMPARE(m_main->Controls().lstCards->Item(0)->AsInteger(ctiTrigEventMidiChannel), 4);
    }

    // A new card names no sound, and the button still changes to "Stop" and back, so its caption
    // follows the button's state and does not depend on something being heard.
    void testListeningCaption()
    {
        auto dlg = openEditor(true);
        QVERIFY(dlg);
        const QString idle = dlg->btnTestPlayFile->text();
        QCOMPARE(idle, QStringLiteral("Tester / écouter"));
        click(dlg->btnTestPlayFile);
        QCOMPARE(dlg->btnTestPlayFile->text(), QStringLiteral("Stop"));
        click(dlg->btnTestPlayFile);
        QCOMPARE(dlg->btnTestPlayFile->text(), idle);
    }

    // ---- Options ----

    void optionsWithoutMidiDevice()
    {
        // A stored port that is not there now. The list holds a single line saying that there is
        // no port, and OK must not store that sentence as a port name: the preference keeps the
        // absent port, ready for when the device is plugged in again.
        UserPrefs.ComMidiInDevName = QStringLiteral("Port absent");
        int count = -1;
        QString shown;
        int page = -1;
        ModalAnswer answer([&](QWidget* w) {
            auto* dlg = qobject_cast<TfmOptions*>(w);
            if (!dlg)
                { w->close(); return; }
            count = dlg->edComMidiInDevName->count();
            shown = dlg->edComMidiInDevName->currentText();
            page = dlg->AdvPageControl1->currentIndex();
            click(dlg->btnOK);
        });
        m_main->Controls().ActAppOptions->trigger();
        QVERIFY(answer.answered());
        QCOMPARE(count, 1);
        QCOMPARE(shown, QStringLiteral("Aucun port MIDI In détecté"));
        // The dialog opens on its first page.
        QCOMPARE(page, 0);
        QCOMPARE(UserPrefs.ComMidiInDevName, QStringLiteral("Port absent"));
    }

    void optionsDeviceList_data()
    {
        // With no port stored, the first of the list is selected and also written into the
        // preferences. "port b" finds "Port B" without regard to case and keeps its own spelling.
        // An unknown port selects nothing and stays stored.
        QTest::addColumn<QString>("pref");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("prefAfter");
        QTest::newRow("none chosen yet") << "" << 0 << "Port A";
        QTest::newRow("other case") << "port b" << 1 << "port b";
        QTest::newRow("unknown") << "Port Z" << -1 << "Port Z";
    }

    void optionsDeviceList()
    {
        QFETCH(QString, pref);
        QFETCH(int, index);
        QFETCH(QString, prefAfter);
        MidiInPort().SetMidiInDevList({QStringLiteral("Port A"), QStringLiteral("Port B"), QStringLiteral("Port C")});
        UserPrefs.ComMidiInDevName = pref;
        TfmOptions dlg(m_main.get());
        // Params_Get() fills the controls and is called directly here, without showing the dialog
        // or pressing OK. The change of the preference in the first row is therefore its doing.
        dlg.Params_Get();
        QCOMPARE(dlg.edComMidiInDevName->count(), MidiInPort().MidiInDevList().size());
        for (int i = 0; i < MidiInPort().MidiInDevList().size(); ++i)
            QCOMPARE(dlg.edComMidiInDevName->itemText(i), MidiInPort().MidiInDevList().at(i));
        QCOMPARE(dlg.edComMidiInDevName->currentIndex(), index);
        QCOMPARE(dlg.edComMidiInDevName->currentText(), index >= 0 ? MidiInPort().MidiInDevList().at(index) : QString());
        QCOMPARE(UserPrefs.ComMidiInDevName, prefAfter);
        // filling again gives the same list, not a longer one
        dlg.Params_Get();
        QCOMPARE(dlg.edComMidiInDevName->count(), MidiInPort().MidiInDevList().size());
    }

    // ---- About ----

    void aboutBox()
    {
        // The values are collected in the callback and compared after the box is closed; what
        // concerns the layout and the moving line has to be checked while the box is open.
        QStringList values;
        int startOffset = -1;
        int movedOffset = -1;
        ModalAnswer first([&](QWidget* w) {
            auto* box = qobject_cast<TfmAbout*>(w);
            if (!box)
                { w->close(); return; }
            values << box->lblVersion->text() << box->lblCopyright->text() << box->lblComments->text();
            // "Cartouchier audio" shows whole, right-aligned on its right edge
            QCOMPARE(box->Label2->text(), QStringLiteral("Cartouchier audio"));
            QVERIFY(box->Label2->width() >= box->Label2->fontMetrics().horizontalAdvance(box->Label2->text()));
            // right() is the left edge plus the width minus one, so the last pixel of the text's
            // label is in column 288.
            QCOMPARE(box->Label2->geometry().right(), 288);
            // The height of the scrolling field is the offset at which the line starts, just below
            // the visible part. From there the offset falls as the line rises.
            startOffset = box->JvScrollText1->height();
            QCOMPARE(box->JvScrollText1->text(), QStringLiteral("A la communauté JEDI (jcl, jvcl)"));
            // the line rises
            QTRY_VERIFY_WITH_TIMEOUT(box->JvScrollText1->Offset() <= startOffset - 5, kWaitMs);
            movedOffset = box->JvScrollText1->Offset();
            click(box->btnOK);
        });
        m_main->Controls().ActAppAbout->trigger();
        QVERIFY(first.answered());
        QCOMPARE(values, QStringList({QStringLiteral(SPOTDECK_FILE_VERSION), QStringLiteral(SPOTDECK_LEGAL_COPYRIGHT),
                                      QStringLiteral(SPOTDECK_COMMENTS)}));
        // The constants above only prove that the box shows the program's version entries; these
        // two lines fix what the entries say, and have to be changed along with the version.
        QCOMPARE(values.first(), QStringLiteral("1.4.0.0"));
        QCOMPARE(values.last(), QStringLiteral("Freeware"));
        QVERIFY(movedOffset >= 0 && movedOffset < startOffset);

        // a new box: the line starts again from the bottom; Enter closes it
        int reopenedOffset = -1;
        ModalAnswer second([&](QWidget* w) {
            auto* box = qobject_cast<TfmAbout*>(w);
            if (!box)
                { w->close(); return; }
            reopenedOffset = box->JvScrollText1->Offset();
            QTest::keyClick(box, Qt::Key_Return);
        });
        m_main->Controls().ActAppAbout->trigger();
        QVERIFY(second.answered());
        // A smaller offset means higher up. The first box had risen by at least 5 pixels, so a
        // larger value now means that the line began anew and did not go on from where it was.
        QVERIFY(reopenedOffset > movedOffset);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void versionEntries()
    {
        // An entry is found whatever the case of its name, as "legalcopyright" shows, and one that
        // does not exist gives an empty text and no error.
        const TExeInfo info = TExeInfo::Read();
        QCOMPARE(info.Value(QStringLiteral("FileVersion")), QStringLiteral(SPOTDECK_FILE_VERSION));
        QCOMPARE(info.Value(QStringLiteral("legalcopyright")), QStringLiteral(SPOTDECK_LEGAL_COPYRIGHT));
        QVERIFY(info.Value(QStringLiteral("InternalName")).isEmpty());
    }

    // The scrolling line re-enters at the bottom once it has left the top.
    // A card set built from an empty start through the editor, saved and
    // opened again, comes back identical.
    void buildSaveReopen()
    {
        // One card to be built, with values picked to be hard to carry through a file: accents, a
        // key with a modifier, and the limits of channel 16 and note 127. Every field of the
        // structure differs between the two, so cards that got mixed up would show.
        struct Want {
            QString name, rem1, shortcut;
            int color, channel, note;
            bool dbl;
        };
        const QList<Want> wants = {
            {QStringLiteral("Générique"), QStringLiteral("Matin"), QStringLiteral("F3"), 255, 2, 40, false},
            {QStringLiteral("Pub été"), QStringLiteral("Soir"), QStringLiteral("CTRL+F12"), 0x00FF00, 16, 127, true},
        };
        // Goes through the add command once per card, starting from the empty wall that init()
        // made. The callback enters the values in the order that the editor allows: key box first,
        // then the key.
        for (const Want& want : wants) {
            ModalAnswer answer([&](QWidget* w) {
                auto* dlg = qobject_cast<TfmCard*>(w);
                QVERIFY(dlg);
                typeInto(dlg->edName, want.name);
                typeInto(dlg->edRem1, want.rem1);
                dlg->cbColor->SetColorValue(want.color);
                setChecked(*dlg, dlg->cbTrigEventDblClickNeeded, want.dbl);
                setChecked(*dlg, dlg->cbTrigEventKeyboard, true);
                dlg->lstTrigEventKeyboardShortcut->setCurrentIndex(CardShortcutNames().indexOf(want.shortcut));
                dlg->seTrigEventMidiInChannel->setValue(want.channel);
                dlg->seTrigEventMidiInNote->setValue(want.note);
                click(dlg->btnOK);
            });
            m_main->Controls().ActCardAdd->trigger();
            QVERIFY(answer.answered());
        }
        QCOMPARE(m_main->Controls().lstCards->Count(), 2);
        const QString file = dir() + QStringLiteral("/built.dat");
        // Answers the save dialog with a name of its own. It is not the default Cards.dat, so a
        // new window does not pick it up by itself.
        FileDialogHook = [&](const FileDialogRequest&) { return file; };
        m_main->Controls().ActCardsSave->trigger();
        QCOMPARE(Cards.FileName, file);
        // The cards as they are on the wall after saving serve as the measure. Two of them are
        // checked against the wanted values first, so that the comparison below is not between two
        // sets that are wrong in the same way.
        QList<TCard> saved;
        for (int i = 0; i < 2; ++i)
            saved << m_main->CardSet()->Card_Values(m_main->Controls().lstCards->Item(i));
        QCOMPARE(saved.at(0).CardName, wants.at(0).name);
        QCOMPARE(saved.at(1).TrigEventMidiInChannel, 16);

        // A new window with an emptied set: what is compared afterwards can come only from the
        // file that is loaded next.
        startMain();
        m_main->CardSet()->Cards_LoadFromFile(file);
        QCOMPARE(m_main->Controls().lstCards->Count(), 2);
        for (int i = 0; i < 2; ++i) {
            const TCard back = m_main->CardSet()->Card_Values(m_main->Controls().lstCards->Item(i));
            const TCard& was = saved.at(i);
            QCOMPARE(back.CardName, was.CardName);
            QCOMPARE(m_main->Controls().lstCards->Item(i)->Caption(), was.CardName);
            QCOMPARE(back.CardColor, was.CardColor);
            QCOMPARE(back.Rem1, was.Rem1);
            QCOMPARE(back.Rem2, was.Rem2);
            QCOMPARE(back.AudioFileName, was.AudioFileName);
            QCOMPARE(back.LogoFileName, was.LogoFileName);
            QCOMPARE(back.TrigEventKeyboard, was.TrigEventKeyboard);
            QCOMPARE(back.TrigEventKeyboardShortcut, was.TrigEventKeyboardShortcut);
            QCOMPARE(back.TrigEventClick, was.TrigEventClick);
            QCOMPARE(back.TrigEventDblClickNeeded, was.TrigEventDblClickNeeded);
            QCOMPARE(back.TrigEventMidiIn, was.TrigEventMidiIn);
            QCOMPARE(back.TrigEventMidiInChannel, was.TrigEventMidiInChannel);
            QCOMPARE(back.TrigEventMidiInNote, was.TrigEventMidiInNote);
            QCOMPARE(back.TrigEventTypeStr, was.TrigEventTypeStr);
        }
        // Checked on the wall as well as in the values, since this is the text that the user reads
        // on the card.
        QCOMPARE(m_main->Controls().lstCards->Item(1)->AsString(ctiTrigEventTypeStr),
                 QStringLiteral("[DblClk] ou [Midi] ou [CTRL+F12]"));
    }

    void scrollTextWraps()
    {
        // The line tested on its own, without the About box, at a height of 25. Its offset starts
        // at the height, falls while the line rises, and jumps back to 25 once the line is gone at
        // the top.
        ScrollText s;
        s.resize(200, 25);
        s.setText(QStringLiteral("ligne"));
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        QCOMPARE(s.Offset(), 25);
        int lowest = s.Offset();
        bool wrapped = false;
        int previous = s.Offset();
        // Twice the usual limit, because the line has to travel the whole height of the field and
        // its own height besides.
        QDeadlineTimer deadline(20000);
        while (!wrapped && !deadline.hasExpired()) {
            QTest::qWait(20);
            const int now = s.Offset();
            // The offset may stay or fall; the one rise allowed is the jump to the start. The
            // value is looked at every 20 milliseconds, so several steps may lie between two
            // readings.
            QVERIFY(now <= previous || now == 25);
            if (now > previous)
                wrapped = true;
            lowest = std::min(lowest, now);
            previous = now;
        }
        QVERIFY(wrapped);
        // The jump must come when the line has left the field completely, which is at minus the
        // height of the text. Two pixels are allowed because the last step before the jump may
        // fall between two readings. With a text 15 high, the lowest value seen has to be below
        // -13.
        QVERIFY(lowest < -s.fontMetrics().height() + 2);
    }

    // "Sortie et niveaux...": the pre-listen device of PulseAudio and ALSA
    // shows as stored (listed even when it is not there), "Aucune" for none,
    // and is written to the section "Niveaux" as chosen, the key gone for
    // none; the other keys of the section stay.
    void levelsCueDevice_data()
    {
        // Four ways from the stored device to the chosen one: none to none, kept, taken off and
        // newly chosen. An empty text is no device in both columns.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("chosen");    // "": "Aucune"
        QTest::newRow("none stays none") << QString() << QString();
        QTest::newRow("a device kept") << QStringLiteral("hw:Casque USB,0") << QStringLiteral("hw:Casque USB,0");
        QTest::newRow("a device taken off") << QStringLiteral("hw:Casque USB,0") << QString();
        QTest::newRow("a device chosen") << QString() << QStringLiteral("default");
    }
    void levelsCueDevice()
    {
        QFETCH(QString, stored);
        QFETCH(QString, chosen);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("spotdeck.ini"));
        // The fade time is there as a neighbour in the same section: writing or removing the
        // device must leave it at 1500, which is checked at the end.
        QByteArray text = "[Niveaux]\r\nFadeOutMs=1500\r\n";
        if (!stored.isEmpty())
            text += "CueDevice=" + stored.toUtf8() + "\r\n";
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
        }
        // Copies the preferences before they are loaded from the test's file, puts them back when
        // the test is left by whatever way, and applies them again, so that the audio side follows
        // as well.
        auto restore = qScopeGuard([kept = UserPrefs] {
            UserPrefs = kept;
            Levels_Apply();
        });
        QVERIFY(uUserPrefs::WriteTest(file));
        uUserPrefs::LoadFromFile(file);
        TfmLevels dlg;
        dlg.Params_Get();
        QCOMPARE(dlg.lstCueDevice->itemText(0), QStringLiteral("Aucune"));
        QCOMPARE(dlg.lstCueDevice->currentData().toString(), stored);
        // The devices of the machine running the test are not known, so one that is missing from
        // the list is added by hand, with its name as both text and data.
        if (!chosen.isEmpty() && dlg.lstCueDevice->findData(chosen) < 0)
            dlg.lstCueDevice->addItem(chosen, chosen);   // as the devices' list brings it
        // The choice is made by the data and not by the text: the entry shown as "Aucune" is the
        // one whose data is empty.
        dlg.lstCueDevice->setCurrentIndex(dlg.lstCueDevice->findData(chosen));
        dlg.Params_Set(file);
        IniFile ini(file);
        // For no device the key itself must be gone; reading an empty text would not tell a
        // missing key from an empty one.
        QCOMPARE(ini.ValueExists(QStringLiteral("Niveaux"), QStringLiteral("CueDevice")), !chosen.isEmpty());
        QCOMPARE(ini.ReadString(QStringLiteral("Niveaux"), QStringLiteral("CueDevice"), QString()), chosen);
        QCOMPARE(ini.ReadInteger(QStringLiteral("Niveaux"), QStringLiteral("FadeOutMs"), 0), 1500);
        // Back to the defaults before reading, so that the device compared below comes from the
        // file and is not simply still in memory.
        UserPrefs = TUserPrefs();
        uUserPrefs::LoadFromFile(file);
        QCOMPARE(UserPrefs.CueDevice, chosen);
    }
};

// The program's own application object, so that errors escaping a handler
// reach the program's error handler as they do in the program.
int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    // Text is measured as on a screen of 96 dots per inch whatever the real one is. The tests
    // compare fixed pixel positions and the widths of texts, which would otherwise differ from
    // machine to machine.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestDialogs tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_dialogs.moc"
