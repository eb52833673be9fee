// Card rules that need no window: trigger descriptions, shortcut lookup,
// note names, and the card-set file's keys and defaults.
#include "platform/ini/IniFile.h"
#include "cards/CardRules.h"
#include "cards/uCards.h"
#include "cards/uCardsFile.h"
#include "inputs/uMidiNotes.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// Checks the card rules as plain functions, with no window, sound or MIDI device. One group of
// tests covers the text side: trigger descriptions, shortcut lookup, French note names and section
// names. Another writes small card-set files and reads them back through IniFile to pin the
// defaults and the bounds of the count. The rest feed key, MIDI and mouse input to CardRules and
// check both the card chosen and whether it plays, since a card can be chosen without playing.
// Each data function fills the rows that the test of the same name fetches by column name, so the
// two must change together.
class TestCardRules : public QObject {
    Q_OBJECT
private slots:
    void trigDescription_data()
    {
        // The description lists click, MIDI and shortcut in that order, joined by " ou ". The
        // texts are compared letter for letter, brackets included.
        QTest::addColumn<bool>("click");
        QTest::addColumn<bool>("dbl");
        QTest::addColumn<bool>("midi");
        QTest::addColumn<bool>("kbd");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<QString>("expected");
        QTest::newRow("click midi") << true << false << true << false << QString() << "[Click] ou [Midi]";
        QTest::newRow("dblclick") << true << true << false << false << QString() << "[DblClk]";
        // The double-click flag adds nothing unless click is on. A shortcut that stands alone has
        // no brackets, while a click that stands alone keeps them, as in the row above.
        QTest::newRow("dbl ignored without click") << false << true << false << true << "F5" << "F5";
        QTest::newRow("click ctrl") << true << false << false << true << "CTRL+F2" << "[Click] ou [CTRL+F2]";
        QTest::newRow("midi F1") << false << false << true << true << "F1" << "[Midi] ou [F1]";
        QTest::newRow("all") << true << true << true << true << "F12" << "[DblClk] ou [Midi] ou [F12]";
        // The keyboard flag without a key counts as no trigger, and so does a key without the flag
        // in the next row.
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
        // The function takes the keyboard and its shortcut first, unlike the order of the columns.
        QCOMPARE(CardTrigEventGetTypeStr(kbd, shortcut, click, dbl, midi), expected);
    }

    // The table the sound output starts notes from is the note rule itself:
    // over random card sets (channels and notes that collide, out-of-range
    // values, flags on and off, any order), every channel and note of the
    // table gives what MidiEvent gives for that note-on.
    void midiTableIsTheNoteRule()
    {
        // The fixed seed gives the same card sets on each run, so the set number in a failure
        // message can be reproduced.
        QRandomGenerator rng(20261217);
        // Repeated values make collisions more frequent. Channels -1, 0 and 17 lie outside 1 to
        // 16, and notes -1, 128 and 200 lie outside 0 to 127, so such cards must not disturb any
        // table entry.
        const int channels[] = {-1, 0, 1, 1, 2, 10, 16, 16, 17};
        const int notes[] = {-1, 0, 0, 1, 60, 60, 61, 127, 127, 128, 200};
        for (int set = 0; set < 400; ++set) {
            // The upper bound is exclusive: a set has 0 to 39 cards, so the empty set is covered
            // too.
            std::vector<CardTrigger> cards(std::size_t(rng.bounded(0, 40)));
            for (CardTrigger& t : cards) {
                // Draws 0, 1 or 2, so MIDI is on for about two cards in three.
                t.MidiIn = rng.bounded(0, 3) != 0;
                t.MidiChannel = channels[rng.bounded(int(std::size(channels)))];
                t.MidiNote = notes[rng.bounded(int(std::size(notes)))];
            }
            const CardRules::MidiNoteTable table = CardRules::MidiTable(cards);
            for (int channel = 1; channel <= 16; ++channel)
                for (int note = 0; note <= 127; ++note) {
                    // The status byte carries the channel counted from 0: channel 16 gives 0x90 |
                    // 15 = 0x9F. The velocity must not be 0, which would make the event a release
                    // and fire nothing.
                    const CardFiring rule =
                        CardRules::MidiEvent(cards, uint8_t(0x90 | (channel - 1)), uint8_t(note), uint8_t(100));
                    const CardFiring got = table[std::size_t(CardRules::NoteIndex(channel, note))];
                    // The 400 sets make 819,200 comparisons, so the message is built only on a
                    // mismatch. QFAIL then ends the test at the first one.
                    if (got != rule)
                        QFAIL(qPrintable(QStringLiteral("set %1, channel %2, note %3: table %4/%5, rule %6/%7")
                                             .arg(set).arg(channel).arg(note).arg(got.Card).arg(got.Plays)
                                             .arg(rule.Card).arg(rule.Plays)));
                }
        }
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
        // The expected results are indexes into this list, so its order matters: F10 is 0, CTRL+F1
        // is 1, F1 is 2, the two F5 are 3 and 4, CTRL+F5 is 5 and f6 is 6.
        const QStringList l{"F10", "CTRL+F1", "F1", "F5", "F5", "CTRL+F5", "f6"};
        QTest::newRow("F1 skips F10 and CTRL+F1") << l << VK_F1 << 0 << 2;
        QTest::newRow("CTRL+F1") << l << VK_F1 << int(ssCtrl) << 1;
        // Function key codes follow one another, so VK_F1 + 4 is F5.
        QTest::newRow("F5 first of two") << l << VK_F1 + 4 << 0 << 3;
        QTest::newRow("SHIFT+F5 like F5") << l << VK_F1 + 4 << int(ssShift) << 3;
        QTest::newRow("CTRL+SHIFT+F5") << l << VK_F1 + 4 << int(ssCtrl | ssShift) << 5;
        QTest::newRow("ALT+F5 nothing") << l << VK_F1 + 4 << int(ssAlt) << -1;
        QTest::newRow("F10") << l << VK_F1 + 9 << 0 << 0;
        // VK_F1 + 5 is F6, and the list has only the lower-case "f6", which does not match.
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
        // Twelve notes make an octave and the numbering starts at octave -1: note 63 is 5 * 12 +
        // 3, so octave 4 and the fourth name from Do, Ré#.
        QTest::newRow("0") << 0 << "Do-1" << "0(dec) / 00(hex) / Do-1";
        // The hexadecimal part is in capitals and padded to two digits, 0C here.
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
        // The é must be one character. Had its two UTF-8 bytes been read as Latin-1, another
        // character would stand at index 1.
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
        // Count says 3 but only the first section exists, so card 2 below is made of defaults
        // alone. The numbers come in two hexadecimal forms, 0x and the Pascal $.
        file.write("[CardsCount]\r\nCount=3\r\n[Card_001]\r\nName=Jingle\r\nColor=0xFF\r\nTrigEventClick=yes\r\n"
                   "TrigEventMidiInChannel=$10\r\n");
        // Closing flushes the text to disk before IniFile reads it.
        file.close();
        const IniFile ini(f);
        QCOMPARE(CardsFile_ReadCount(ini), 3);
        const TCard c1 = CardsFile_ReadCard(ini, 1);
        QCOMPARE(c1.CardName, QStringLiteral("Jingle"));
        QCOMPARE(c1.CardColor, 255);
        QVERIFY(c1.TrigEventClick);   // "yes" is not a number: the default
        // $10 is hexadecimal, so the channel is 16 and not 10.
        QCOMPARE(c1.TrigEventMidiInChannel, 16);
        const TCard c2 = CardsFile_ReadCard(ini, 2);
        QCOMPARE(c2.CardName, QStringLiteral("-"));
        // 16777215 is 0xFFFFFF, white.
        QCOMPARE(c2.CardColor, 16777215);
        QVERIFY(c2.AudioFileName.isEmpty());
        QVERIFY(c2.TrigEventKeyboard && c2.TrigEventClick && c2.TrigEventMidiIn && !c2.TrigEventDblClickNeeded);
        QCOMPARE(c2.TrigEventMidiInChannel, 1);
        QCOMPARE(c2.TrigEventMidiInNote, 63);
        // The keyboard is on by default but no shortcut is set, so the description leaves it out.
        QCOMPARE(c2.TrigEventTypeStr, QStringLiteral("[Click] ou [Midi]"));
    }

    void countBounds_data()
    {
        QTest::addColumn<QByteArray>("count");
        QTest::addColumn<int>("expected");
        // The section exists but holds only an empty line, so the key itself is missing.
        QTest::newRow("missing") << QByteArray() << 0;
        QTest::newRow("negative") << QByteArray("Count=-4") << 0;
        QTest::newRow("text") << QByteArray("Count=abc") << 0;
        // The count is cut down to the limit, so a damaged file cannot ask for two thousand
        // million cards.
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
        // The number is padded to at least three digits and grows beyond that, so card 1000 is not
        // cut short.
        QCOMPARE(CardSectionName(1), QStringLiteral("Card_001"));
        QCOMPARE(CardSectionName(999), QStringLiteral("Card_999"));
        QCOMPARE(CardSectionName(1000), QStringLiteral("Card_1000"));
    }

    // Which card each input fires, over a small wall in collection order:
    // the first card that answers wins, its flag decides whether it plays.
    void firing_data()
    {
        QTest::addColumn<QString>("input");
        // The three number columns serve both kinds of input. For "midi" they hold the raw message
        // bytes in order: status, note and velocity.
        QTest::addColumn<int>("key");      // virtual key, or MIDI status
        QTest::addColumn<int>("shift");    // shift flags, or MIDI data 1
        QTest::addColumn<int>("extra");    // auto-repeat, or MIDI data 2
        QTest::addColumn<int>("card");
        QTest::addColumn<bool>("plays");
        // keys: card 0 F1 (keyboard on), card 1 F1 again, card 2 CTRL+F1,
        // card 3 F2 with the keyboard flag off
        QTest::newRow("F1: first of two") << "key" << VK_F1 << 0 << 0 << 0 << true;
        QTest::newRow("SHIFT+F1 is F1") << "key" << VK_F1 << int(ssShift) << 0 << 0 << true;
        QTest::newRow("CTRL+F1") << "key" << VK_F1 << int(ssCtrl) << 0 << 2 << true;
        QTest::newRow("ALT+F1: none") << "key" << VK_F1 << int(ssAlt) << 0 << -1 << false;
        // A card whose keyboard flag is off still answers its key: the result names card 3 but
        // does not play it. Card -1 means that no card answered.
        QTest::newRow("F2: selects, keyboard off") << "key" << VK_F1 + 1 << 0 << 0 << 3 << false;
        QTest::newRow("F3: none") << "key" << VK_F1 + 2 << 0 << 0 << -1 << false;
        QTest::newRow("F1 held: repeats fire nothing") << "key" << VK_F1 << 0 << 1 << -1 << false;
        QTest::newRow("F13 is no function key here") << "key" << VK_F12 + 1 << 0 << 0 << -1 << false;
        // MIDI: card 0 ch1/60, card 1 ch1/60 again, card 2 ch2/61 MIDI off,
        // card 3 ch16/127
        QTest::newRow("note-on ch1 60") << "midi" << 0x90 << 60 << 100 << 0 << true;
        // The low half of 0x91 is 1, which is channel 2. Velocity 1 is the smallest that still
        // counts as a note-on.
        QTest::newRow("note-on ch2 61, MIDI off") << "midi" << 0x91 << 61 << 1 << 2 << false;
        QTest::newRow("note-on ch16 127") << "midi" << 0x9F << 127 << 64 << 3 << true;
        // MIDI lets a note-on with velocity 0 stand for a note-off, so it must not fire a card.
        QTest::newRow("velocity 0 is a release") << "midi" << 0x90 << 60 << 0 << -1 << false;
        QTest::newRow("note-off") << "midi" << 0x80 << 60 << 100 << -1 << false;
        QTest::newRow("control change") << "midi" << 0xB0 << 60 << 100 << -1 << false;
        // 0x92 is channel 3, which no card listens to, although note 60 is in use on channel 1.
        QTest::newRow("other channel") << "midi" << 0x92 << 60 << 100 << -1 << false;
    }
    void firing()
    {
        QFETCH(QString, input);
        QFETCH(int, key);
        QFETCH(int, shift);
        QFETCH(int, extra);
        QFETCH(int, card);
        QFETCH(bool, plays);
        // Builds a trigger from the fields that keys and notes look at; the mouse flags keep their
        // defaults.
        const auto make = [](bool kbd, const char* sc, bool midi, int ch, int note) {
            CardTrigger t;
            t.Keyboard = kbd;
            t.Shortcut = QString::fromLatin1(sc);
            t.MidiIn = midi;
            t.MidiChannel = ch;
            t.MidiNote = note;
            return t;
        };
        // Cards 0 and 1 are identical, so a result of 0 shows that the first match wins. Changing
        // this order changes the expected card numbers above.
        const std::vector<CardTrigger> wall = {make(true, "F1", true, 1, 60), make(true, "F1", true, 1, 60),
                                               make(true, "CTRL+F1", false, 2, 61), make(false, "F2", true, 16, 127)};
        // The values are narrowed to bytes only for MIDI. For keys, extra serves as the
        // auto-repeat flag.
        const CardFiring f = input == QLatin1String("key")
            ? CardRules::FunctionKey(wall, key, shift, extra != 0)
            : CardRules::MidiEvent(wall, uint8_t(key), uint8_t(shift), uint8_t(extra));
        QCOMPARE(f.Card, card);
        QCOMPARE(f.Plays, plays);
    }

    // Click and double-click against the click and double-click flags.
    void mouse_data()
    {
        QTest::addColumn<bool>("click");
        QTest::addColumn<bool>("dbl");
        QTest::addColumn<bool>("byClick");
        QTest::addColumn<bool>("byDoubleClick");
        // The two gestures exclude each other: a card that needs a double-click does not play on a
        // single click, and one that does not need it ignores the double-click.
        QTest::newRow("click") << true << false << true << false;
        QTest::newRow("double-click") << true << true << false << true;
        QTest::newRow("neither") << false << false << false << false;
        QTest::newRow("double-click flag alone") << false << true << false << false;
    }
    void mouse()
    {
        QFETCH(bool, click);
        QFETCH(bool, dbl);
        QFETCH(bool, byClick);
        QFETCH(bool, byDoubleClick);
        CardTrigger t;
        t.Click = click;
        t.DblClickNeeded = dbl;
        // The card number passes through unchanged, even when nothing plays; 4 is just a number
        // that differs from 0 and -1. The outer parentheses keep the comma inside the braces from
        // splitting the macro's arguments.
        QCOMPARE(CardRules::Click(4, t), (CardFiring{4, byClick}));
        QCOMPARE(CardRules::DblClick(4, t), (CardFiring{4, byDoubleClick}));
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCardRules)
#include "test_cardrules.moc"
