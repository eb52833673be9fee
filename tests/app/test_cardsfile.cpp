// Card-set files through the main window: loading, saving, the ask-to-save
// prompt, failed saves, hostile files, and the close sequence.
#include "AppTestSupport.h"

#include "platform/ui/Dialogs.h"
#include "app/frmMain.h"
#include "app/uApp.h"
#include "prefs/uUserPrefs.h"
#include "cards/uCardSet.h"
#include "platform/ini/IniFile.h"

#include <QAction>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// A card set as the Windows profile functions write it: Windows-1252, CR LF.
QByteArray windowsCardSet()
{
    QByteArray b;
    b += "[CardsCount]\r\nCount=2\r\n";
    b += "[Card_001]\r\nName=G\xe9n\xe9rique d\xe9\x62ut\r\nColor=255\r\nRem1=Emission du matin\r\nRem2=\r\n"
         "AudioFileName=C:\\Sons\\g\xe9n\xe9rique.wav\r\nLogoFileName=C:\\Logos\\matin.bmp\r\n"
         "CardTrigEventKeyboard=1\r\nCardTrigEventKeyboardShortcut=F1\r\nTrigEventClick=1\r\n"
         "TrigEventDblClickNeeded=0\r\nTrigEventMidiIn=1\r\nTrigEventMidiInChannel=1\r\nTrigEventMidiInNote=60\r\n";
    b += "[Card_002]\r\nName=M\xe9t\xe9o\r\nColor=65280\r\nRem1=-\r\nRem2=-\r\nAudioFileName=C:\\Sons\\meteo.mp3\r\n"
         "LogoFileName=\r\nCardTrigEventKeyboard=0\r\nCardTrigEventKeyboardShortcut=CTRL+F2\r\nTrigEventClick=1\r\n"
         "TrigEventDblClickNeeded=1\r\nTrigEventMidiIn=0\r\nTrigEventMidiInChannel=16\r\nTrigEventMidiInNote=127\r\n";
    return b;
}

struct DialogAnswer {
    QList<FileDialogRequest> requests;
    QString answer;
    void install()
    {
        FileDialogHook = [this](const FileDialogRequest& r) {
            requests << r;
            return answer;
        };
    }
};
}

class TestCardsFile : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    DialogAnswer dlg;

    QString path(const QString& name) const { return dir->filePath(name); }
    void start()
    {
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        dlg = DialogAnswer();
        dlg.install();
    }
    void cleanup()
    {
        if (w) {
            Cards.Modified = false;
            CloseMainWindow(w);
        }
        w.reset();
        FileDialogHook = nullptr;
    }

    // "Cards.dat" beside the executable is loaded at start; saving it back
    // unchanged gives the same bytes; accents and backslashes survive.
    void loadAtStartAndSaveUnchanged()
    {
        WriteFileBytes(path("Cards.dat"), windowsCardSet());
        start();
        QCOMPARE(w->Controls().lstCards->Count(), 2);
        QCOMPARE(w->windowTitle(), QStringLiteral("Spotdeck - Cards.dat - [2 cartouches]"));
        CardViewCard* c1 = w->Controls().lstCards->Item(0);
        QCOMPARE(c1->Caption(), QStringLiteral("Générique début"));
        QCOMPARE(c1->AsString(ctiAudioFileName), QStringLiteral("C:\\Sons\\générique.wav"));
        QCOMPARE(c1->AsString(ctiTrigEventTypeStr), QStringLiteral("[Click] ou [Midi] ou [F1]"));
        QCOMPARE(w->Controls().lstCards->Item(1)->AsString(ctiTrigEventTypeStr), QStringLiteral("[DblClk]"));
        QVERIFY(!w->CurrentCard());
        QCOMPARE(w->Controls().lstCards->SelectedIndex(), -1);
        QVERIFY(!Cards.Modified);
        RunCommand(w->Controls().ActCardsSave);
        QVERIFY(dlg.requests.isEmpty());
        QCOMPARE(ReadFileBytes(path("Cards.dat")), windowsCardSet());
    }

    // Count=3 with only Card_001: the other two take every default.
    void countAboveSections()
    {
        WriteFileBytes(path("Cards.dat"), "[CardsCount]\r\nCount=3\r\n[Card_001]\r\nName=Un\r\n");
        start();
        QCOMPARE(w->Controls().lstCards->Count(), 3);
        for (int i : {1, 2}) {
            CardViewCard* c = w->Controls().lstCards->Item(i);
            QCOMPARE(c->Caption(), QStringLiteral("-"));
            QCOMPARE(c->AsInteger(ctiCardColor), 16777215);
            QVERIFY(c->AsString(ctiAudioFileName).isEmpty());
            QCOMPARE(c->AsInteger(ctiTrigEventMidiNote), 63);
            QCOMPARE(c->AsInteger(ctiTrigEventMidiChannel), 1);
            QVERIFY(c->AsBoolean(ctiTrigEventKeyboard));
            QCOMPARE(c->AsString(ctiTrigEventTypeStr), QStringLiteral("[Click] ou [Midi]"));
        }
    }

    // Count=2 with sections up to Card_005: saving keeps Card_003 to 005,
    // and comments and foreign sections stay.
    void sectionsAboveCountKept()
    {
        QByteArray b = "; set du samedi\r\n[CardsCount]\r\nCount=2\r\n";
        for (int i = 1; i <= 5; ++i)
            b += QStringLiteral("[Card_%1]\r\nName=N%2\r\n").arg(i, 3, 10, QLatin1Char('0')).arg(i).toLatin1();
        b += "[Foreign]\r\nKey=Value\r\n";
        WriteFileBytes(path("Cards.dat"), b);
        start();
        QCOMPARE(w->Controls().lstCards->Count(), 2);
        RunCommand(w->Controls().ActCardsSave);
        const QByteArray after = ReadFileBytes(path("Cards.dat"));
        QVERIFY(after.startsWith("; set du samedi\r\n[CardsCount]\r\nCount=2\r\n[Card_001]\r\nName=N1\r\nColor=16777215\r\n"));
        for (const char* keep : {"[Card_003]\r\nName=N3\r\n", "[Card_004]\r\nName=N4\r\n",
                                 "[Card_005]\r\nName=N5\r\n", "[Foreign]\r\nKey=Value\r\n"})
            QVERIFY2(after.contains(keep), keep);
        QVERIFY(!after.contains("[Card_003]\r\nName=N3\r\nColor"));
    }

    // Saving after a drag writes the cards in display order.
    void dragThenSave()
    {
        QByteArray b = "[CardsCount]\r\nCount=4\r\n";
        for (int i = 1; i <= 4; ++i)
            b += QStringLiteral("[Card_%1]\r\nName=N%2\r\n").arg(i, 3, 10, QLatin1Char('0')).arg(i).toLatin1();
        WriteFileBytes(path("Cards.dat"), b);
        start();
        CardListView* v = w->Controls().lstCards;
        // select the last card, then drag it onto the first
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->VisualCardRect(3).center());
        DragCard(v, 3, 0);
        QCOMPARE(v->GetSortedCard(0)->Caption(), QStringLiteral("N4"));
        QVERIFY(Cards.Modified);
        dlg.answer = path("four.dat");
        RunCommand(w->Controls().ActCardsSaveAs);
        QVERIFY(ReadFileBytes(path("four.dat")).contains("[Card_001]\r\nName=N4\r\n"));
        w->CardSet()->Cards_LoadFromFile(path("four.dat"));
        QCOMPARE(v->Item(0)->Caption(), QStringLiteral("N4"));
        QCOMPARE(w->windowTitle(), QStringLiteral("Spotdeck - four.dat - [4 cartouches]"));
    }

    // A card's trim: "AudioGain" in tenths of a dB, kept in a slot of its own
    // as stored (empty without the key); a set saved unedited comes back
    // byte for byte, "AudioGain=0", the key's case and values out of range
    // included.
    void audioGainKeptAsStored_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("-6.0 dB, and 0 in lower case") << QByteArray("AudioGain=-60\r\n") << QByteArray("audiogain=0\r\n")
                                                      << QStringList{"-60", "0"};
        QTest::newRow("out of range, and no key") << QByteArray("AudioGain=500\r\n") << QByteArray()
                                                  << QStringList{"500", ""};
    }
    void audioGainKeptAsStored()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QStringList, stored);
        QByteArray set = windowsCardSet();
        set.replace("TrigEventMidiInNote=60\r\n", "TrigEventMidiInNote=60\r\n" + first);
        set.replace("TrigEventMidiInNote=127\r\n", "TrigEventMidiInNote=127\r\n" + second);
        WriteFileBytes(path("Cards.dat"), set);
        start();
        CardListView* v = w->Controls().lstCards;
        QCOMPARE(v->Count(), 2);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(v->Item(i)->AsString(ctiAudioGain), stored[i]);
        RunCommand(w->Controls().ActCardsSave);
        QCOMPARE(ReadFileBytes(path("Cards.dat")), set);
    }

    // Saving writes the cards into the sections in display order: a card
    // without a trim written into a section that held one takes the key
    // out (even twice over), a card with one brings it along, a stored 0
    // stays, a trim set to nothing on a card that never had one adds no key.
    void audioGainFollowsItsCard()
    {
        const QByteArray set = "[CardsCount]\r\nCount=3\r\n"
                               "[Card_001]\r\nName=N1\r\nAudioGain=-60\r\nAudioGain=-90\r\n"
                               "[Card_002]\r\nName=N2\r\nAudioGain=0\r\n"
                               "[Card_003]\r\nName=N3\r\nAudioGain=35\r\n";
        WriteFileBytes(path("Cards.dat"), set);
        start();
        CardListView* v = w->Controls().lstCards;
        // the third card loses its trim (no key), and moves to the front
        TCard t = TCardSet::Card_Values(v->Item(2));
        QCOMPARE(t.AudioGain, 35);
        QVERIFY(t.AudioGainInFile);
        t.AudioGain = 0;
        t.AudioGainInFile = false;
        w->CardSet()->Card_SetParams(v->Item(2), t);
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->VisualCardRect(2).center());
        DragCard(v, 2, 0);
        QCOMPARE(v->GetSortedCard(0)->Caption(), QStringLiteral("N3"));
        RunCommand(w->Controls().ActCardsSave);
        const IniFile after = IniFile::FromBytes(ReadFileBytes(path("Cards.dat")));
        struct Want {
            const char* section;
            const char* name;
            bool hasKey;
            int tenths;
        };
        const Want wants[] = {{"Card_001", "N3", false, 0}, {"Card_002", "N1", true, -60}, {"Card_003", "N2", true, 0}};
        for (const Want& want : wants) {
            const QString s = QString::fromLatin1(want.section);
            QCOMPARE(after.ReadString(s, QStringLiteral("Name"), QString()), QString::fromLatin1(want.name));
            QCOMPARE(after.ValueExists(s, QStringLiteral("AudioGain")), want.hasKey);
            QCOMPARE(after.ReadInteger(s, QStringLiteral("AudioGain"), 999), want.hasKey ? want.tenths : 999);
        }
        // read back: each card with its own trim
        w->CardSet()->Cards_LoadFromFile(path("Cards.dat"));
        QCOMPARE(v->Item(0)->AsString(ctiAudioGain), QString());
        QCOMPARE(v->Item(1)->AsString(ctiAudioGain), QStringLiteral("-60"));
        QCOMPARE(v->Item(2)->AsString(ctiAudioGain), QStringLiteral("0"));
    }

    // Save with no file yet opens Save as with "Cards.dat", the filter and
    // the default extension; Open proposes the open file.
    void dialogsAsked()
    {
        start();
        w->Controls().lstCards->Add();
        dlg.answer = QString();   // cancelled
        RunCommand(w->Controls().ActCardsSave);
        QCOMPARE(dlg.requests.size(), 1);
        const FileDialogRequest r = dlg.requests.at(0);
        QVERIFY(r.save);
        QCOMPARE(r.fileName, QStringLiteral("Cards.dat"));
        QCOMPARE(r.filterName, QStringLiteral("Fichiers Cartouches (*.dat)"));
        QCOMPARE(r.defaultSuffix, QStringLiteral("dat"));
        QCOMPARE(r.initialDir, dir->path() + QStringLiteral("/"));
        QVERIFY(Cards.FileName.isEmpty());

        dlg.answer = path("missing.dat");   // a name that does not exist
        RunCommand(w->Controls().ActCardsLoad);
        QCOMPARE(dlg.requests.size(), 2);
        QVERIFY(!dlg.requests.at(1).save);
        QCOMPARE(w->Controls().lstCards->Count(), 1);
        QVERIFY(Cards.FileName.isEmpty());
    }

    // The ask-to-save prompt on Open: its text, its three answers.
    void askForSaveOnOpen_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("dialogShown");
        QTest::addColumn<bool>("saved");
        QTest::newRow("Oui") << "&Oui" << true << true;
        QTest::newRow("Non") << "&Non" << true << false;
        QTest::newRow("Annuler") << "Annuler" << false << false;
        QTest::newRow("Escape") << "<escape>" << false << false;
        QTest::newRow("close box") << "<close>" << false << false;
    }
    void askForSaveOnOpen()
    {
        QFETCH(QString, answer);
        QFETCH(bool, dialogShown);
        QFETCH(bool, saved);
        WriteFileBytes(path("show.dat"), "[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=A\r\n");
        start();
        w->CardSet()->Cards_LoadFromFile(path("show.dat"));
        w->Controls().lstCards->Item(0)->SetAsString(ctiRem1, QStringLiteral("changed"));
        Cards.Modified = true;
        QString text, caption;
        QStringList buttons;
        AnswerNextBox(answer, &text, &caption, &buttons);
        dlg.answer = QString();
        RunCommand(w->Controls().ActCardsLoad);
        QCOMPARE(caption, QStringLiteral("Confirmer"));
        QCOMPARE(text, QStringLiteral("Liste des cartouches modifiée.\rSauvegarder dans \"show.dat\" avant de continuer ?"));
        QCOMPARE(buttons, QStringList({"&Oui", "&Non", "Annuler"}));
        QCOMPARE(dlg.requests.size(), dialogShown ? 1 : 0);
        QCOMPARE(ReadFileBytes(path("show.dat")).contains("Rem1=changed"), saved);
        QCOMPARE(Cards.Modified, !saved);
    }

    // A save that fails leaves the old file whole, keeps the name and the
    // modified flag, and always tells the operator why, in French, whatever
    // ShowExceptions says. From the close prompt, the prompt comes back so
    // that "Non" still closes.
    void failedSave_data()
    {
        QTest::addColumn<bool>("showExceptions");
        QTest::newRow("ShowExceptions off") << false;
        QTest::newRow("ShowExceptions on") << true;
    }
    void failedSave()
    {
        QFETCH(bool, showExceptions);
        if (showExceptions)
            WriteFileBytes(path("spotdeck.ini"), "[Debug]\r\nShowExceptions=1\r\n");
        const QByteArray old = "[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=A\r\n";
        WriteFileBytes(path("Cards.dat"), old);
        start();
        QCOMPARE(DebugOptions.ShowExceptions, showExceptions);
        QFile::setPermissions(path("Cards.dat"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        w->Controls().lstCards->Item(0)->SetAsString(ctiRem1, QStringLiteral("changed"));
        Cards.Modified = true;
        QStringList seen;
        AnswerBoxesInTurn({QStringLiteral("OK")}, &seen);
        // through the event loop, as a user's click would
        RunCommand(w->Controls().ActCardsSave);
        QCOMPARE(seen, QStringList{QStringLiteral("Impossible d'enregistrer « %1 » : le fichier est en lecture seule")
                                       .arg(path("Cards.dat"))});
        QCOMPARE(ReadFileBytes(path("Cards.dat")), old);
        QVERIFY(Cards.Modified);
        QCOMPARE(Cards.FileName, path("Cards.dat"));

        // close: "Oui", the error, the prompt again, "Oui" again, the error,
        // then "Non" closes without saving
        seen.clear();
        AnswerBoxesInTurn({"&Oui", "OK", "&Oui", "OK", "&Non"}, &seen);
        QVERIFY(w->close());
        QCOMPARE(seen.size(), 5);
        QVERIFY(seen[0].startsWith(QStringLiteral("Liste des cartouches modifiée.")));
        QVERIFY(seen[1].startsWith(QStringLiteral("Impossible d'enregistrer")));
        QCOMPARE(seen[2], seen[0]);
        QCOMPARE(seen[4], seen[0]);
        QCOMPARE(ReadFileBytes(path("Cards.dat")), old);
        w.reset();
        QFile::setPermissions(path("Cards.dat"), QFile::ReadOwner | QFile::WriteOwner);
    }

    // Reasons the system gives come in French; a failed Save as into a
    // folder that cannot take the file is shown as well, and "Annuler" at
    // the prompt that comes back keeps the window open.
    void failedSaveAsShowsSystemReason()
    {
        start();
        w->CardSet()->Card_New();
        QVERIFY(Cards.Modified);
        dlg.answer = path("no-such-folder/set.dat");
        QStringList seen;
        AnswerBoxesInTurn({"OK"}, &seen);
        RunCommand(w->Controls().ActCardsSaveAs);
        QCOMPARE(seen, QStringList{QStringLiteral("Impossible d'enregistrer « %1 » : Aucun fichier ou dossier de ce type")
                                       .arg(path("no-such-folder/set.dat"))});
        QVERIFY(Cards.Modified);
        QVERIFY(Cards.FileName.isEmpty());
        seen.clear();
        AnswerBoxesInTurn({"&Oui", "OK", "Annuler"}, &seen);
        QVERIFY(!w->close());
        QCOMPARE(seen.size(), 3);
        QVERIFY(w->isVisible());
    }

    // Closing: "Annuler" keeps the window and writes nothing; "Non" closes
    // without saving the set but saves position and preferences.
    void closeAnswers()
    {
        WriteFileBytes(path("Cards.dat"), "[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=A\r\n");
        start();
        const QByteArray prefsBefore = ReadFileBytes(path("spotdeck.ini"));
        Cards.Modified = true;
        AnswerNextBox(QStringLiteral("Annuler"));
        QVERIFY(!w->close());
        QVERIFY(!bAppClosing);
        QCOMPARE(ReadFileBytes(path("spotdeck.ini")), prefsBefore);

        AnswerNextBox(QStringLiteral("&Non"));
        QVERIFY(w->close());
        QVERIFY(bAppClosing);
        w.reset();
        const QByteArray prefs = ReadFileBytes(path("spotdeck.ini"));
        QVERIFY(prefs.contains("[Position]\r\nLeft="));
        QVERIFY(prefs.contains("[Debug]\r\nEnabled=0\r\nShowExceptions=0\r\n"));
        QCOMPARE(ReadFileBytes(path("Cards.dat")), QByteArray("[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=A\r\n"));
    }

    // The next start opens "Cards.dat" again, not the set opened last.
    void nextStartOpensCardsDat()
    {
        WriteFileBytes(path("Cards.dat"), "[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=Default\r\n");
        WriteFileBytes(path("other.dat"), "[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=Other\r\n");
        start();
        dlg.answer = path("other.dat");
        RunCommand(w->Controls().ActCardsLoad);
        QCOMPARE(w->Controls().lstCards->Item(0)->Caption(), QStringLiteral("Other"));
        QVERIFY(CloseMainWindow(w));
        start();
        QCOMPARE(w->Controls().lstCards->Item(0)->Caption(), QStringLiteral("Default"));
        QCOMPARE(w->windowTitle(), QStringLiteral("Spotdeck - Cards.dat - [1 cartouche]"));
    }

    // Hostile files load without a crash or a hang, with bounded cards.
    void hostileFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("cards");
        QByteArray random(50 * 1024 * 1024, '\0');
        QRandomGenerator gen(1234);
        gen.fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
        QTest::newRow("50 MB of random bytes") << random << 0;
        QTest::newRow("one 10 MB line") << QByteArray("[CardsCount]\r\nCount=1\r\n[Card_001]\r\nName=") +
                                                 QByteArray(10 * 1024 * 1024, 'x')
                                          << 1;
        const QString u16 = QStringLiteral("[CardsCount]\r\nCount=2\r\n");
        QByteArray odd("\xff\xfe", 2);
        odd += QByteArray(reinterpret_cast<const char*>(u16.utf16()), u16.size() * 2);
        odd.chop(1);
        QTest::newRow("UTF-16 with an odd length") << odd << 2;
        QTest::newRow("NUL bytes") << QByteArray("[CardsCount]\r\nCo\0unt=5\r\nCount=1\r\n", 32) << 1;
        QTest::newRow("header without bracket") << QByteArray("[CardsCount\r\nCount=7\r\n") << 0;
    }
    void hostileFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, cards);
        start();
        WriteFileBytes(path("hostile.dat"), bytes);
        w->CardSet()->Cards_LoadFromFile(path("hostile.dat"));
        QCOMPARE(w->Controls().lstCards->Count(), cards);
        QCOMPARE(Cards.FileName, path("hostile.dat"));
        if (cards == 1)
            QVERIFY(w->Controls().lstCards->Item(0)->Caption().size() <= 2047);
    }

    // A Count of 2147483647 with one section makes the largest set a load
    // creates, and the window still paints it.
    void hugeCount()
    {
        start();
        WriteFileBytes(path("huge.dat"), "[CardsCount]\r\nCount=2147483647\r\n[Card_001]\r\nName=Seule\r\n");
        w->CardSet()->Cards_LoadFromFile(path("huge.dat"));
        QCOMPARE(w->Controls().lstCards->Count(), 100000);
        QCOMPARE(w->Controls().lstCards->Item(0)->Caption(), QStringLiteral("Seule"));
        QCOMPARE(w->Controls().lstCards->Item(99999)->Caption(), QStringLiteral("-"));
        QVERIFY(!w->Controls().lstCards->viewport()->grab().isNull());
    }
};

SPOTDECK_TEST_MAIN(TestCardsFile)
#include "test_cardsfile.moc"
