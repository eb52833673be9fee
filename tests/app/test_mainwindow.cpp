// The main window as a user sees it: title, commands and their enabling,
// the current card's hints and pop-up captions, logos and card colours,
// start-up and close.
#include "AppTestSupport.h"

#include "app/frmMain.h"
#include "app/uApp.h"
#include "prefs/uUserPrefs.h"

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QHelpEvent>
#include <QtTest>

namespace {
CardViewCard* addCard(TfmMain* w, const QString& name, int color = 16777215)
{
    CardViewCard* c = w->Controls().lstCards->Add();
    c->SetCaption(name);
    c->SetAsString(ctiCardName, name);
    c->SetAsInteger(ctiCardColor, color);
    c->SetAsBoolean(ctiTrigEventClick, true);
    return c;
}

QPoint cardCenter(TfmMain* w, int index)
{
    return w->Controls().lstCards->VisualCardRect(index).center();
}
}

class TestMainWindow : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    void cleanup()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        w.reset();
    }

    void startupWithoutCardSet()
    {
        QCOMPARE(w->windowTitle(), QStringLiteral("Spotdeck -  - [Aucune cartouche]"));
        QVERIFY(!w->Controls().ActCardEdit->isEnabled());
        QVERIFY(!w->Controls().ActCardDelete->isEnabled());
        QVERIFY(!w->Controls().ActCardPlay->isEnabled());
        QVERIFY(!w->Controls().ActCardStop->isEnabled());
        QVERIFY(!w->Controls().ActAppHelpIndex->isEnabled());
        QVERIFY(w->Controls().ActCardAdd->isEnabled());
        QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("00:00:00.000"));
        QCOMPARE(w->CardSet()->OpenDialogInitialDir, dir->path() + QStringLiteral("/"));
        QVERIFY(Cards.FileName.isEmpty());
        // the preferences file was created by the write test
        QVERIFY(ReadFileBytes(dir->filePath(QStringLiteral("spotdeck.ini"))).startsWith("[Test]\r\nWriteTest=1\r\n"));
    }

    void titleCounts_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("title");
        QTest::newRow("none") << 0 << "Spotdeck -  - [Aucune cartouche]";
        QTest::newRow("one") << 1 << "Spotdeck -  - [1 cartouche]";
        QTest::newRow("twelve") << 12 << "Spotdeck -  - [12 cartouches]";
    }
    void titleCounts()
    {
        QFETCH(int, n);
        QFETCH(QString, title);
        for (int i = 0; i < n; ++i)
            addCard(w.get(), QStringLiteral("C%1").arg(i));
        w->App_UpdateTitle();
        QCOMPARE(w->windowTitle(), title);
    }

    // Clicking a card names it in the hints and pop-up captions; the menu bar
    // keeps its captions (with their access keys); the commands follow the
    // current card.
    void selectNamesTheCard()
    {
        addCard(w.get(), QStringLiteral("Jingle"));
        addCard(w.get(), QStringLiteral("Pub"));
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, cardCenter(w.get(), 0));
        QCOMPARE(w->CurrentCard(), w->Controls().lstCards->Item(0));
        QCOMPARE(w->Controls().lstCards->SelectedIndex(), 0);
        QCOMPARE(w->Controls().ActCardEdit->toolTip(), QStringLiteral("Modifier cartouche [Jingle]"));
        QCOMPARE(w->Controls().ActCardDelete->toolTip(), QStringLiteral("Supprimer cartouche [Jingle]"));
        QCOMPARE(w->Controls().ActCardPlay->toolTip(), QStringLiteral("Jouer cartouche [Jingle]"));
        QCOMPARE(w->Controls().puMnuCardEdit->text(), QStringLiteral("Modifier cartouche [Jingle]"));
        QCOMPARE(w->Controls().puMnuCardDelete->text(), QStringLiteral("Supprimer cartouche [Jingle]"));
        QCOMPARE(w->Controls().puMnuCardPlay->text(), QStringLiteral("Jouer cartouche [Jingle]"));
        QCOMPARE(w->Controls().ActCardEdit->text(), QStringLiteral("&Modifier"));
        QCOMPARE(w->Controls().ActCardDelete->text(), QStringLiteral("&Supprimer"));
        QVERIFY(w->Controls().mnuEdit->actions().contains(w->Controls().ActCardEdit));
        QVERIFY(w->Controls().ActCardEdit->isEnabled() && w->Controls().ActCardDelete->isEnabled() && w->Controls().ActCardPlay->isEnabled());
        QVERIFY(w->Controls().puMnuCardEdit->isEnabled());

        // a right click on the other card selects it before the menu opens
        QTest::mousePress(w->Controls().lstCards->viewport(), Qt::RightButton, {}, cardCenter(w.get(), 1));
        QCOMPARE(w->CurrentCard(), w->Controls().lstCards->Item(1));
        QCOMPARE(w->Controls().puMnuCardPlay->text(), QStringLiteral("Jouer cartouche [Pub]"));
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();

        // deselecting keeps the hints naming the card last selected
        w->Card_DeselectAll();
        w->App_UpdateActions();
        QVERIFY(!w->Controls().ActCardEdit->isEnabled() && !w->Controls().puMnuCardEdit->isEnabled());
        QCOMPARE(w->Controls().puMnuCardEdit->text(), QStringLiteral("Modifier cartouche [Pub]"));
    }

    // At the narrowest the window goes, every tool bar button and the
    // countdown show whole inside the tool bar (none behind its overflow
    // button). Hints show as tool tips only, and a command without a hint
    // shows none.
    void toolBarShowsWhole()
    {
        w->resize(1, 500);
        QCOMPARE(w->width(), w->minimumWidth());
        QTRY_VERIFY(w->Controls().lblPlayerPos->isVisible());
        const QRect bar = w->Controls().ToolBar1->rect();
        for (QAction* a : w->Controls().ToolBar1->actions()) {
            QWidget* b = w->Controls().ToolBar1->widgetForAction(a);
            if (!b)
                continue;
            QVERIFY2(b->isVisible(), qPrintable(a->text()));
            QVERIFY2(bar.contains(b->geometry()), qPrintable(a->text()));
        }
        QCOMPARE(w->Controls().lblPlayerPos->size(), QSize(159, 37));
        QVERIFY(bar.contains(w->Controls().lblPlayerPos->geometry()));

        for (QAction* a : w->findChildren<QAction*>())
            QVERIFY2(a->statusTip().isEmpty(), qPrintable(a->text()));
        const auto tipOf = [](QWidget* b) {
            QToolTip::hideText();
            QHelpEvent e(QEvent::ToolTip, QPoint(5, 5), b->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(b, &e);
            const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
            QToolTip::hideText();
            return text;
        };
        QCOMPARE(tipOf(w->Controls().ToolBar1->widgetForAction(w->Controls().ActCardStop)), QString());
        QCOMPARE(tipOf(w->Controls().ToolBar1->widgetForAction(w->Controls().ActCardsLoad)), QStringLiteral("Charger cartouche..."));
    }

    // A stored frame is brought onto the available screen: no larger than
    // it, the title bar on it, enough of it to grab; sane frames stay.
    void fitFrameToScreen_data()
    {
        QTest::addColumn<QRect>("stored");
        QTest::addColumn<QRect>("fitted");
        const QRect screen(0, 0, 1280, 800);
        QTest::newRow("inside") << QRect(100, 80, 700, 600) << QRect(100, 80, 700, 600);
        QTest::newRow("partly off to the right") << QRect(1000, 80, 700, 600) << QRect(1000, 80, 700, 600);
        QTest::newRow("partly off to the left") << QRect(-550, 80, 700, 600) << QRect(-550, 80, 700, 600);
        QTest::newRow("far right") << QRect(100000, 80, 700, 600) << QRect(580, 80, 700, 600);
        QTest::newRow("far left") << QRect(-100000, 80, 700, 600) << QRect(0, 80, 700, 600);
        QTest::newRow("title bar above") << QRect(100, -30, 700, 600) << QRect(100, 0, 700, 600);
        QTest::newRow("far below") << QRect(100, 1 << 20, 700, 600) << QRect(100, 200, 700, 600);
        QTest::newRow("huge") << QRect(0, 0, 1 << 20, 1 << 20) << screen;
        QTest::newRow("tiny") << QRect(10, 10, 1, 1) << QRect(10, 10, 665, 300);
    }
    void fitFrameToScreen()
    {
        QFETCH(QRect, stored);
        QFETCH(QRect, fitted);
        QCOMPARE(TfmMain::FitFrameToScreen(stored, QRect(0, 0, 1280, 800), QSize(665, 300)), fitted);
    }

    // The layout: tool bar buttons in order with separators (showing the
    // captions without access keys), the position display, the status
    // panel and the status bar; the menus with their access keys.
    void layout()
    {
        const QList<QAction*> acts = w->Controls().ToolBar1->actions();
        QStringList order;
        for (QAction* a : acts)
            order << (a->isSeparator() ? QStringLiteral("|") : a->iconText());
        QCOMPARE(order.join(QLatin1Char(',')),
                 QStringLiteral("Ouvrir...,Sauver,|,Créer,Modifier,Supprimer,|,Jouer,Arrêter,|,Quitter,|,|,"));
        QCOMPARE(w->Controls().ToolBar1->height(), 37);
        auto* open = qobject_cast<QToolButton*>(w->Controls().ToolBar1->widgetForAction(w->Controls().ActCardsLoad));
        QVERIFY(open);
        QCOMPARE(open->size(), QSize(56, 37));
        QCOMPARE(w->Controls().lblPlayerPos->size(), QSize(159, 37));
        QCOMPARE(w->Controls().Panel1->height(), 28);
        QCOMPARE(w->Controls().lblMidiInNote->text(), QStringLiteral("Statut / réception note MIDI"));
        QStringList menus;
        for (QAction* a : w->menuBar()->actions())
            menus << a->text();
        QCOMPARE(menus, QStringList({"&Fichier", "&Edition", "&Aide"}));
        QStringList entries;
        for (QMenu* m : {w->Controls().mnuFile, w->Controls().mnuEdit, w->Controls().mnuHelp})
            for (QAction* a : m->actions())
                entries << (a->isSeparator() ? QStringLiteral("|") : a->text());
        QCOMPARE(entries, QStringList({"&Ouvrir...", "&Sauver", "Sauver so&us...", "|", "&Jouer", "&Arrêter",
                                       "Arrêter en &fondu", "|", "Sortie et &niveaux...", "O&ptions", "Commande à &distance...", "&Rendre l'antenne au principal", "Ouvrir &le dossier du journal", "|", "&Quitter", "&Créer", "&Modifier", "&Supprimer",
                                       "Créer depuis des &fichiers...",
                                       "&Index de l'aide", "|", "&Lisez-moi", "|", "&A propos..."}));
        // the tool bar's buttons show no access key: ALT+letter stays the menus'
        for (QAction* a : acts)
            if (auto* b = qobject_cast<QToolButton*>(w->Controls().ToolBar1->widgetForAction(a)))
                QVERIFY2(!b->text().contains(QLatin1Char('&')), qPrintable(b->text()));
        QStringList popup;
        for (QAction* a : w->Controls().puCards->actions())
            popup << (a->isSeparator() ? QStringLiteral("|") : a->text());
        QCOMPARE(popup, QStringList({"Créer nouvelle cartouche", "Modifier", "Supprimer", "|", "Jouer", "Arrêter"}));
    }

    // Logos load by extension in any case; other kinds load nothing even
    // though the file exists, and the slots keep what they held.
    void logoByExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<bool>("loads");
        QTest::newRow("bmp") << "logo.bmp" << QByteArray("BMP") << true;
        QTest::newRow("BMP upper") << "LOGO.BMP" << QByteArray("BMP") << true;
        QTest::newRow("jpeg") << "logo.jpeg" << QByteArray("JPEG") << true;
        QTest::newRow("JPG") << "logo.JPG" << QByteArray("JPEG") << true;
        QTest::newRow("png") << "logo.png" << QByteArray("PNG") << false;
        QTest::newRow("gif name with jpeg inside") << "logo.gif" << QByteArray("JPEG") << false;
        QTest::newRow("jpg that is not a picture") << "broken.jpg" << QByteArray() << false;
    }
    void logoByExtension()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, format);
        QFETCH(bool, loads);
        const QString path = dir->filePath(name);
        if (format.isEmpty()) {
            WriteFileBytes(path, "not a picture");
        } else {
            QImage img(40, 20, QImage::Format_RGB32);
            img.fill(Qt::red);
            QVERIFY(img.save(path, format.constData()));
        }
        CardViewCard* c = addCard(w.get(), QStringLiteral("L"));
        c->SetAsString(ctiLogoFileName, QStringLiteral("before"));
        w->CardSet()->Card_LoadLogo(c, path);
        QCOMPARE(!c->Picture(ctiLogoPicture).isNull(), loads);
        QCOMPARE(c->AsString(ctiLogoFileName), loads ? path : QStringLiteral("before"));
    }

    // A huge logo is decoded near the card's picture size.
    void hugeLogoDecodedSmall()
    {
        const QString path = dir->filePath(QStringLiteral("big.jpg"));
        QImage img(4000, 3000, QImage::Format_RGB32);
        img.fill(Qt::blue);
        QVERIFY(img.save(path, "JPEG"));
        CardViewCard* c = addCard(w.get(), QStringLiteral("Big"));
        w->CardSet()->Card_LoadLogo(c, path);
        const QImage& pic = c->Picture(ctiLogoPicture);
        QVERIFY(!pic.isNull());
        const QSize area = w->Controls().lstCards->PictureAreaSize();
        QVERIFY(pic.width() <= 4 * area.width() && pic.height() <= 4 * area.height());
        QVERIFY(pic.width() >= area.width() || pic.height() >= area.height());
    }

    // A card's colour comes from slot 14 in every state.
    void cardColourInEveryState()
    {
        CardViewCard* c = addCard(w.get(), QStringLiteral("Rouge"), 255);
        CardAppearance a{Qt::white, Qt::white};
        for (CardState s : {CardState::Normal, CardState::Hover, CardState::Selected}) {
            w->lstCardsCardAppearance(c, s, &a);
            QCOMPARE(a.bodyFrom, QColor(255, 0, 0));
            QCOMPARE(a.bodyTo, QColor(255, 0, 0));
        }
        c->SetAsString(ctiCardColor, QString());
        a = CardAppearance{Qt::white, Qt::gray};
        w->lstCardsCardAppearance(c, CardState::Normal, &a);
        QCOMPARE(a.bodyFrom, QColor(Qt::white));
        c->SetAsInteger(ctiCardColor, 0x00FF00);   // 0x00BBGGRR: green
        w->lstCardsCardAppearance(c, CardState::Selected, &a);
        QCOMPARE(a.bodyFrom, QColor(0, 255, 0));
    }

    // "Lisez-moi" on a desktop that cannot open the guide (no opener at
    // all, or one that fails as xdg-open does when no viewer takes the
    // file) shows the guide in a window of the program's own; an opener
    // that opens it is left to it.
    void readmeWithoutViewer_data()
    {
        QTest::addColumn<QByteArray>("opener");   // the xdg-open on the PATH; empty: none
        QTest::addColumn<bool>("ownWindow");
        QTest::newRow("no opener") << QByteArray() << true;
        QTest::newRow("opener fails")
            << QByteArray("#!/bin/sh\necho \"$1\" > \"$0.seen\"\n"
                          "echo 'xdg-open: no method available for opening' >&2\nexit 3\n")
            << true;
        QTest::newRow("opener opens") << QByteArray("#!/bin/sh\necho \"$1\" > \"$0.seen\"\nexit 0\n") << false;
        // the system's own xdg-open, with no viewer, browser or desktop tool
        // it could hand the file to
        QTest::newRow("xdg-open, no viewer") << QByteArray("system") << true;
    }
    void readmeWithoutViewer()
    {
        QFETCH(QByteArray, opener);
        QFETCH(bool, ownWindow);
        const QString guide = dir->filePath(QStringLiteral("a_lire.txt"));
        QVERIFY(QFile::copy(QStringLiteral(SPOTDECK_SOURCE_DIR "/doc/a_lire.txt"), guide));
        QCOMPARE(sReadmeFile, guide);
        QTemporaryDir bin;
        const QString xdgOpen = bin.filePath(QStringLiteral("xdg-open"));
        const bool system = opener == "system";
        if (system) {
            const QString real = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
            if (real.isEmpty())
                QSKIP("no xdg-open on this machine");
            QVERIFY(QFile::link(real, xdgOpen));
        } else if (!opener.isEmpty()) {
            WriteFileBytes(xdgOpen, opener);
            QVERIFY(QFile::setPermissions(xdgOpen, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        struct EnvBack {
            const char* name;
            QByteArray value = qgetenv(name);
            bool set = qEnvironmentVariableIsSet(name);
            ~EnvBack() { set ? qputenv(name, value) : qunsetenv(name); }
        } const pathBack{"PATH"}, browserBack{"BROWSER"};
        qputenv("PATH", QFile::encodeName(bin.path()));
        qunsetenv("BROWSER");

        RunCommand(w->Controls().ActAppReadme);
        if (!opener.isEmpty() && !system)   // the opener was given the guide
            QTRY_COMPARE(ReadFileBytes(xdgOpen + QStringLiteral(".seen")), QFile::encodeName(guide) + "\n");
        if (ownWindow) {
            QTRY_VERIFY(w->ReadmeWindow() && w->ReadmeWindow()->isVisible());
            QDialog* d = w->ReadmeWindow();
            QCOMPARE(d->windowTitle(), QStringLiteral("Lisez-moi"));
            auto* text = d->findChild<QPlainTextEdit*>();
            QVERIFY(text);
            QVERIFY(text->isReadOnly());
            QCOMPARE(text->toPlainText(), QString::fromUtf8(ReadFileBytes(guide)));
            // asked again: the same window, not a second one
            RunCommand(w->Controls().ActAppReadme);
            QTRY_COMPARE(w->findChildren<QProcess*>().size(), 0);
            QCOMPARE(w->findChildren<QPlainTextEdit*>().size(), 1);
            QVERIFY(d->isVisible());
        } else {
            // the opener has ended, saying it opened the guide: no window of ours
            QTRY_COMPARE(w->findChildren<QProcess*>().size(), 0);
            QVERIFY(!w->ReadmeWindow());
        }
    }

    // Readme opens nothing when the guide is missing, and Quit closes.
    void quitCloses()
    {
        w->Controls().ActAppReadme->trigger();
        w->Controls().ActAppClose->trigger();
        QVERIFY(!w->isVisible());
    }
};

SPOTDECK_TEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
