// Card rules that need no window: trigger descriptions, shortcut lookup,
// note names, and the card-set file's keys and defaults.
#include "IniFile.h"
#include "cards/uCards.h"
#include "cards/uCardsFile.h"
#include "inputs/uMidiNotes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestCardRules : public QObject {
    Q_OBJECT
private slots:
    void trigDescription_data()
    {
        QTest::addColumn<bool>("click");
        QTest::addColumn<bool>("dbl");
        QTest::addColumn<bool>("midi");
        QTest::addColumn<bool>("kbd");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<QString>("expected");
        QTest::newRow("click midi") << true << false << true << false << QString() << "[Click] ou [Midi]";
        QTest::newRow("dblclick") << true << true << false << false << QString() << "[DblClk]";
        QTest::newRow("dbl ignored without click") << false << true << false << true << "F5" << "F5";
        QTest::newRow("click ctrl") << true << false << false << true << "CTRL+F2" << "[Click] ou [CTRL+F2]";
        QTest::newRow("midi F1") << false << false << true << true << "F1" << "[Midi] ou [F1]";
        QTest::newRow("all") << true << true << true << true << "F12" << "[DblClk] ou [Midi] ou [F12]";
        QTest::newRow("keyboard without key") << false << false << false << true << QString() << "<aucun>";
        QTest::newRow("shortcut without keyboard") << false << false << false << false << "F3" << "<aucun>";
    }
    void trigDescription()
    {
        QFETCH(bool, click);
        QFETCH(bool, dbl);
        QFETCH(bool, midi);
        QFETCH(bool, kbd);
        QFETCH(QString, shortcut);
        QFETCH(QString, expected);
        QCOMPARE(CardTrigEventGetTypeStr(kbd, shortcut, click, dbl, midi), expected);
    }

    // First match in list order; the key part must be the whole key name,
    // so F1 does not answer "F10"; CTRL must be held exactly when the
    // shortcut has it; SHIFT plays no part; ALT finds nothing.
    void shortcutLookup_data()
    {
        QTest::addColumn<QStringList>("shortcuts");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("shift");
        QTest::addColumn<int>("expected");
        const QStringList l{"F10", "CTRL+F1", "F1", "F5", "F5", "CTRL+F5", "f6"};
        QTest::newRow("F1 skips F10 and CTRL+F1") << l << VK_F1 << 0 << 2;
        QTest::newRow("CTRL+F1") << l << VK_F1 << int(ssCtrl) << 1;
        QTest::newRow("F5 first of two") << l << VK_F1 + 4 << 0 << 3;
        QTest::newRow("SHIFT+F5 like F5") << l << VK_F1 + 4 << int(ssShift) << 3;
        QTest::newRow("CTRL+SHIFT+F5") << l << VK_F1 + 4 << int(ssCtrl | ssShift) << 5;
        QTest::newRow("ALT+F5 nothing") << l << VK_F1 + 4 << int(ssAlt) << -1;
        QTest::newRow("F10") << l << VK_F1 + 9 << 0 << 0;
        QTest::newRow("case-sensitive") << l << VK_F1 + 5 << 0 << -1;
        QTest::newRow("F12 none") << l << VK_F12 << 0 << -1;
        QTest::newRow("not a function key") << l << 65 << 0 << -1;
        QTest::newRow("empty list") << QStringList() << VK_F1 << 0 << -1;
    }
    void shortcutLookup()
    {
        QFETCH(QStringList, shortcuts);
        QFETCH(int, key);
        QFETCH(int, shift);
        QFETCH(int, expected);
        QCOMPARE(FindShortcut(shortcuts, key, shift), expected);
    }

    void noteNames_data()
    {
        QTest::addColumn<int>("note");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::newRow("0") << 0 << "Do-1" << "0(dec) / 00(hex) / Do-1";
        QTest::newRow("12") << 12 << "Do0" << "12(dec) / 0C(hex) / Do0";
        QTest::newRow("60") << 60 << "Do4" << "60(dec) / 3C(hex) / Do4";
        QTest::newRow("63") << 63 << QString::fromUtf8("Ré#4") << QString::fromUtf8("63(dec) / 3F(hex) / Ré#4");
        QTest::newRow("127") << 127 << "Sol9" << "127(dec) / 7F(hex) / Sol9";
        QTest::newRow("11") << 11 << "Si-1" << "11(dec) / 0B(hex) / Si-1";
    }
    void noteNames()
    {
        QFETCH(int, note);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QCOMPARE(MidiNoteGetName(note), name);
        QCOMPARE(MidiNoteGetStr(note), description);
        QCOMPARE(MidiNoteNames().size(), 128);
        QCOMPARE(MidiNoteGetName(63).at(1), QChar(0x00E9));
    }

    // Missing keys take their defaults; a Count above the sections gives
    // default cards; a huge Count is bounded.
    void cardDefaults()
    {
        QTemporaryDir dir;
        const QString f = dir.filePath(QStringLiteral("c.dat"));
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[CardsCount]\r\nCount=3\r\n[Card_001]\r\nName=Jingle\r\nColor=0xFF\r\nTrigEventClick=yes\r\n"
                   "TrigEventMidiInChannel=$10\r\n");
        file.close();
        const IniFile ini(f);
        QCOMPARE(CardsFile_ReadCount(ini), 3);
        const TCard c1 = CardsFile_ReadCard(ini, 1);
        QCOMPARE(c1.CardName, QStringLiteral("Jingle"));
        QCOMPARE(c1.CardColor, 255);
        QVERIFY(c1.TrigEventClick);   // "yes" is not a number: the default
        QCOMPARE(c1.TrigEventMidiInChannel, 16);
        const TCard c2 = CardsFile_ReadCard(ini, 2);
        QCOMPARE(c2.CardName, QStringLiteral("-"));
        QCOMPARE(c2.CardColor, 16777215);
        QVERIFY(c2.AudioFileName.isEmpty());
        QVERIFY(c2.TrigEventKeyboard && c2.TrigEventClick && c2.TrigEventMidiIn && !c2.TrigEventDblClickNeeded);
        QCOMPARE(c2.TrigEventMidiInChannel, 1);
        QCOMPARE(c2.TrigEventMidiInNote, 63);
        QCOMPARE(c2.TrigEventTypeStr, QStringLiteral("[Click] ou [Midi]"));
    }

    void countBounds_data()
    {
        QTest::addColumn<QByteArray>("count");
        QTest::addColumn<int>("expected");
        QTest::newRow("missing") << QByteArray() << 0;
        QTest::newRow("negative") << QByteArray("Count=-4") << 0;
        QTest::newRow("text") << QByteArray("Count=abc") << 0;
        QTest::newRow("max int") << QByteArray("Count=2147483647") << MaxCardsPerSet;
        QTest::newRow("hex") << QByteArray("Count=0x10") << 16;
    }
    void countBounds()
    {
        QFETCH(QByteArray, count);
        QFETCH(int, expected);
        QTemporaryDir dir;
        const QString f = dir.filePath(QStringLiteral("c.dat"));
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[CardsCount]\r\n" + count + "\r\n");
        file.close();
        QCOMPARE(CardsFile_ReadCount(IniFile(f)), expected);
    }

    void sectionNames()
    {
        QCOMPARE(CardSectionName(1), QStringLiteral("Card_001"));
        QCOMPARE(CardSectionName(999), QStringLiteral("Card_999"));
        QCOMPARE(CardSectionName(1000), QStringLiteral("Card_1000"));
    }
};

QTEST_GUILESS_MAIN(TestCardRules)
#include "test_cardrules.moc"
