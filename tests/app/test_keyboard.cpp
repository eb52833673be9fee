// The main window from the keyboard, with real key events on the real
// widgets: access keys open the menus and run their entries, the standard
// shortcuts run their commands, F1-F12 and CTRL+F1-F12 stay with the cards
// (no command takes them), and the arrows, Home and End move the current
// card through the wall in display order without firing it.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "app/uRes.h"
#include "cards/uCards.h"
#include "dialogs/frmCard.h"
#include "platform/ui/CardListView.h"
#include "platform/ui/Dialogs.h"

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QtTest>

namespace {

CardViewCard* addCard(TfmMain* w, const QString& name, const QString& sound, const QString& shortcut = QString())
{
    CardViewCard* c = w->Controls().lstCards->Add();
    c->SetCaption(name);
    c->SetAsString(ctiCardName, name);
    c->SetAsString(ctiAudioFileName, sound);
    c->SetAsBoolean(ctiTrigEventClick, true);   // a click would fire it
    c->SetAsBoolean(ctiTrigEventKeyboard, !shortcut.isEmpty());
    c->SetAsString(ctiTrigEventKeyboardShortcut, shortcut);
    return c;
}

// Rejects every modal dialog that comes up while it lives.
class ModalCloser : public QObject {
public:
    ModalCloser()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                ++closed;
                d->reject();
            }
        });
        m_timer.start();
    }
    int closed = 0;

private:
    QTimer m_timer;
};

bool isFunctionKey(const QKeyCombination& k)
{
    return k.key() >= Qt::Key_F1 && k.key() <= Qt::Key_F12;
}

} // namespace

class TestKeyboard : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    QString sound;

    CardListView* wall() const { return w->Controls().lstCards; }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        sound = dir->filePath(QStringLiteral("tone.wav"));
        QVERIFY(audiotest::writeWavAnyRate(sound, 48000, 1, 48000 * 20));
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->activateWindow();
        QTRY_VERIFY(w->isActiveWindow());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(wall()));
    }
    void cleanup()
    {
        FileDialogHook = nullptr;
        Cards.Modified = false;
        CloseMainWindow(w);
        w.reset();
    }

    // ALT+letter opens each menu; in it, each entry's letter runs its
    // command. Access keys are unique in the menu bar and in each menu.
    void accessKeysRunMenuEntries()
    {
        int asked = 0;
        FileDialogHook = [&](const FileDialogRequest&) {
            ++asked;
            return QString();
        };
        ModalCloser closer;
        QList<int> titles;
        int run = 0;
        for (QMenu* m : {w->Controls().mnuFile, w->Controls().mnuEdit, w->Controls().mnuHelp}) {
            const QKeySequence title = QKeySequence::mnemonic(m->title());
            QVERIFY2(!title.isEmpty(), qPrintable(m->title()));
            QVERIFY2(!titles.contains(title[0].key()), qPrintable(m->title()));
            titles << title[0].key();
            QList<int> keys;
            for (QAction* a : m->actions()) {
                if (a->isSeparator())
                    continue;
                const QKeySequence k = QKeySequence::mnemonic(a->text());
                QVERIFY2(!k.isEmpty(), qPrintable(a->text()));
                QVERIFY2(!keys.contains(k[0].key()), qPrintable(a->text()));
                keys << k[0].key();
                if (!a->isEnabled() || a == w->Controls().ActAppClose)
                    continue;   // Quit is run by its shortcut below
                QSignalSpy spy(a, &QAction::triggered);
                // a dialog that closed leaves no active window offscreen:
                // a window manager would give the activation back
                w->activateWindow();
                QTRY_VERIFY(w->isActiveWindow());
                QTest::keyClick(w.get(), title[0].key(), Qt::AltModifier);
                QTRY_COMPARE(QApplication::activePopupWidget(), static_cast<QWidget*>(m));
                QTest::keyClick(m, k[0].key());
                QTRY_COMPARE(spy.count(), 1);
                QTRY_VERIFY(!QApplication::activePopupWidget());
                ++run;
            }
        }
        // Open, Save, Save as, Output and levels, Options, Remote control,
        // the log's folder, New card, Cards from files, Readme, About
        QCOMPARE(run, 11);
        QCOMPARE(asked, 4);
        QCOMPARE(closer.closed, 5);   // Output and levels, Options, Remote control, the editor, About
        QCOMPARE(wall()->Count(), 0);
    }

    // Each standard shortcut, typed on the wall, runs its command once.
    void shortcutsRunCommands_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("command");
        QTest::newRow("CTRL+O") << int(Qt::Key_O) << int(Qt::ControlModifier) << "open";
        QTest::newRow("CTRL+S") << int(Qt::Key_S) << int(Qt::ControlModifier) << "save";
        QTest::newRow("CTRL+SHIFT+S") << int(Qt::Key_S) << int(Qt::ControlModifier | Qt::ShiftModifier) << "save as";
        QTest::newRow("CTRL+N") << int(Qt::Key_N) << int(Qt::ControlModifier) << "new";
        QTest::newRow("Delete") << int(Qt::Key_Delete) << 0 << "delete";
        QTest::newRow("Return") << int(Qt::Key_Return) << 0 << "play";
        QTest::newRow("Enter (keypad)") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "play";
        QTest::newRow("CTRL+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier) << "quit";
    }
    void shortcutsRunCommands()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, command);
        const TfmMainControls c = w->Controls();
        addCard(w.get(), QStringLiteral("Alpha"), sound);
        CardViewCard* jingle = addCard(w.get(), QStringLiteral("Jingle"), sound);
        w->Card_Select(jingle);
        const QString setFile = dir->filePath(QStringLiteral("set.dat"));
        WriteFileBytes(setFile, "old");
        Cards.FileName = setFile;
        QList<FileDialogRequest> asked;
        FileDialogHook = [&](const FileDialogRequest& r) {
            asked << r;
            return QString();
        };
        QAction* action = command == QLatin1String("open")      ? c.ActCardsLoad
                          : command == QLatin1String("save")    ? c.ActCardsSave
                          : command == QLatin1String("save as") ? c.ActCardsSaveAs
                          : command == QLatin1String("new")     ? c.ActCardAdd
                          : command == QLatin1String("delete")  ? c.ActCardDelete
                          : command == QLatin1String("play")    ? c.ActCardPlay
                                                                : c.ActAppClose;
        QSignalSpy spy(action, &QAction::triggered);
        QString question;
        if (command == QLatin1String("new"))
            WhenModal<TfmCard>([](TfmCard* d) { d->btnOK->click(); });
        if (command == QLatin1String("delete"))
            AnswerNextBox(Res::BtnYes, &question);

        QTest::keyClick(wall(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

        QTRY_COMPARE(spy.count(), 1);
        if (command == QLatin1String("open")) {
            QCOMPARE(asked.size(), 1);
            QVERIFY(!asked.first().save);
        } else if (command == QLatin1String("save")) {
            QVERIFY(asked.isEmpty());
            QVERIFY(ReadFileBytes(setFile).contains("Count=2"));
        } else if (command == QLatin1String("save as")) {
            QCOMPARE(asked.size(), 1);
            QVERIFY(asked.first().save);
        } else if (command == QLatin1String("new")) {
            QTRY_COMPARE(wall()->Count(), 3);
        } else if (command == QLatin1String("delete")) {
            QCOMPARE(question, Res::MsgDeleteCard.arg(QStringLiteral("Jingle")));
            QCOMPARE(wall()->Count(), 1);
            QCOMPARE(wall()->Item(0)->Caption(), QStringLiteral("Alpha"));
        } else if (command == QLatin1String("play")) {
            QTRY_COMPARE(wall()->PlayingIndex(), jingle->Index());
            QVERIFY(w->Player()->Playing());
        } else {
            QTRY_VERIFY(!w->isVisible());
        }
    }

    // CTRL+N, a name typed, Enter: the card carries the typed name alone
    // (the editor's name field comes up selected).
    void newCardNamedFromTheKeyboard()
    {
        bool typed = false;
        WhenModal<TfmCard>([&](TfmCard* d) {
            QTRY_VERIFY(d->edName->hasFocus());
            QTest::keyClicks(d->edName, QStringLiteral("Essai"));
            typed = d->edName->text() == QLatin1String("Essai");
            QTest::keyClick(d->edName, Qt::Key_Return);
        });
        QTest::keyClick(wall(), Qt::Key_N, Qt::ControlModifier);
        QTRY_COMPARE(wall()->Count(), 1);
        QVERIFY(typed);
        QCOMPARE(wall()->Item(0)->Caption(), QStringLiteral("Essai"));
    }

    // Delete brushed by mistake, then the Enter that plays a card: the
    // question's default answer keeps the card.
    void deleteThenEnterKeepsTheCard()
    {
        CardViewCard* jingle = addCard(w.get(), QStringLiteral("Jingle"), sound);
        w->Card_Select(jingle);
        bool asked = false;
        WhenModalWidget([&](QWidget* box) {
            if (!qobject_cast<QMessageBox*>(box))
                return false;
            asked = true;
            QTest::keyClick(box, Qt::Key_Return);
            return true;
        });
        QTest::keyClick(wall(), Qt::Key_Delete);
        QTRY_VERIFY(asked);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QCOMPARE(wall()->Count(), 1);
        QCOMPARE(wall()->Item(0)->Caption(), QStringLiteral("Jingle"));
    }

    // F1-F12 and CTRL+F1-F12 fire the cards that carry them, whatever the
    // commands' shortcuts: no command takes them. Space stops the sound.
    void functionKeysStayWithCards()
    {
        const QStringList names = CardShortcutNames();
        QCOMPARE(names.size(), 24);
        for (const QString& n : names)
            addCard(w.get(), n, sound, n);
        int commands = 0;
        for (QAction* a : w->findChildren<QAction*>()) {
            for (const QKeySequence& seq : a->shortcuts())
                for (int i = 0; i < seq.count(); ++i)
                    QVERIFY2(!isFunctionKey(seq[i]), qPrintable(a->iconText() + QLatin1Char(' ') + seq.toString()));
            connect(a, &QAction::triggered, this, [&commands] { ++commands; });
        }
        for (int i = 0; i < names.size(); ++i) {
            const auto k = Qt::Key(Qt::Key_F1 + i % 12);
            QTest::keyClick(wall(), k, i < 12 ? Qt::NoModifier : Qt::ControlModifier);
            QTRY_COMPARE(wall()->PlayingIndex(), i);
            QCOMPARE(wall()->SelectedIndex(), i);
        }
        QCOMPARE(commands, 0);
        QTest::keyClick(wall(), Qt::Key_Space);
        QTRY_COMPARE(wall()->PlayingIndex(), -1);
        QTRY_VERIFY(!w->Player()->Playing());
        QCOMPARE(commands, 0);
    }

    // The arrows, Home and End move the selection through the wall in
    // display order (a moved card where it is shown); the card becomes the
    // current card as a click selects it, and nothing plays.
    void arrowsMoveInDisplayOrder()
    {
        const int per = wall()->CardsPerColumn(wall()->viewport()->height());
        QVERIFY(per >= 2);
        const int n = 2 * per + 1;   // two full columns and one card
        for (int i = 0; i < n; ++i)
            addCard(w.get(), QStringLiteral("C%1").arg(i), sound);
        // the last card moved to the front of the wall
        w->Card_Select(wall()->GetSortedCard(n - 1));
        DragCard(wall(), n - 1, 0);
        QCOMPARE(wall()->GetSortedCard(0)->Caption(), QStringLiteral("C%1").arg(n - 1));
        w->Card_DeselectAll();
        w->App_UpdateActions();

        struct Step {
            Qt::Key key;
            int pos;
        };
        const Step steps[] = {
            {Qt::Key_Down, 0},  {Qt::Key_Down, 1},        {Qt::Key_Up, 0},           {Qt::Key_Up, 0},
            {Qt::Key_Right, per}, {Qt::Key_Right, 2 * per}, {Qt::Key_Right, 2 * per}, {Qt::Key_Left, per},
            {Qt::Key_End, n - 1}, {Qt::Key_Home, 0},       {Qt::Key_Left, 0},         {Qt::Key_Down, 1},
        };
        int k = 0;
        for (const Step& s : steps) {
            QTest::keyClick(wall(), s.key);
            CardViewCard* want = wall()->GetSortedCard(s.pos);
            const QByteArray where = "step " + QByteArray::number(k++);
            QVERIFY2(wall()->SelectedCard() == want, where.constData());
            QVERIFY2(w->CurrentCard() == want, where.constData());
            QCOMPARE(w->Controls().ActCardPlay->toolTip(), Res::HintPlayCard.arg(want->Caption()));
            QVERIFY(w->Controls().ActCardEdit->isEnabled());
            QCOMPARE(wall()->PlayingIndex(), -1);
            QVERIFY(!w->Player()->Playing());
        }
        // a modifier leaves the selection where it is
        CardViewCard* before = wall()->SelectedCard();
        QTest::keyClick(wall(), Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(wall()->SelectedCard(), before);
    }
};

SPOTDECK_TEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
