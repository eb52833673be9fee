// Firing cards by mouse and keyboard on the real window, and the player's
// states as the window shows them (silent output: no sound device here).
#include "AppTestSupport.h"
#include "AudioTestSupport.h"

#include "app/frmMain.h"
#include "dialogs/DialogControls.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

using namespace audiotest;

class TestTriggers : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfmMain> w;
    QString longSound, shortSound;

    CardViewCard* addCard(const QString& name, const QString& sound, bool click = true, bool dbl = false,
                          bool kbd = true, const QString& shortcut = QString())
    {
        CardViewCard* c = w->Controls().lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sound);
        c->SetAsBoolean(ctiTrigEventClick, click);
        c->SetAsBoolean(ctiTrigEventDblClickNeeded, dbl);
        c->SetAsBoolean(ctiTrigEventKeyboard, kbd);
        c->SetAsString(ctiTrigEventKeyboardShortcut, shortcut);
        return c;
    }
    QPoint center(int index) const { return w->Controls().lstCards->VisualCardRect(index).center(); }
    // what plays once the engine did what was asked of it
    bool playing() const { return SettlePlays() && w->Player()->MediaPlayer1->Mode() == mpPlaying; }
    QString playingFile() const { return playing() ? w->Player()->MediaPlayer1->FileName() : QString(); }
    void stop()
    {
        w->Player()->Audio_FileStop(true);
        QVERIFY(!playing());
    }

private slots:
    void initTestCase()
    {
        dir = std::make_unique<QTemporaryDir>();
        longSound = dir->filePath(QStringLiteral("long.wav"));
        shortSound = dir->filePath(QStringLiteral("short.wav"));
        QVERIFY(writeSound(longSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 * 20,
                           sine(440, 48000, {0.5})));
        // long enough for the window's checks while it plays (its
        // countdown moves every 100 ms) on a loaded machine
        QVERIFY(writeSound(shortSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 * 3 / 2,
                           sine(880, 48000, {0.5})));
    }
    void init()
    {
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->Controls().lstCards->setFocus();
    }
    void cleanup()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        w.reset();
    }

    // Slot 8 / slot 9 against click and double-click.
    void mouseRules_data()
    {
        QTest::addColumn<bool>("click");
        QTest::addColumn<bool>("dbl");
        QTest::addColumn<bool>("byClick");
        QTest::addColumn<bool>("byDoubleClick");
        QTest::newRow("click on, dbl off") << true << false << true << true;   // the first click fires
        QTest::newRow("click on, dbl on") << true << true << false << true;
        QTest::newRow("click off, dbl off") << false << false << false << false;
        QTest::newRow("click off, dbl on") << false << true << false << false;
    }
    void mouseRules()
    {
        QFETCH(bool, click);
        QFETCH(bool, dbl);
        QFETCH(bool, byClick);
        QFETCH(bool, byDoubleClick);
        addCard(QStringLiteral("A"), longSound, click, dbl);
        addCard(QStringLiteral("B"), shortSound);
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(0));
        QCOMPARE(playing(), byClick);
        QCOMPARE(w->CurrentCard(), w->Controls().lstCards->Item(0));   // always made current
        stop();
        // a double-click on a card that is not the selected one
        w->Card_Select(w->Controls().lstCards->Item(1));
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(0));
        QTest::mouseDClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(0));
        QCOMPARE(playing(), byDoubleClick);
        QCOMPARE(w->CurrentCard(), w->Controls().lstCards->Item(0));
    }

    // A click on the card that is already selected fires it again (the card
    // just fired, or the one a function key moved to); the second click of
    // a double-click does not fire it twice. A right click selects too.
    void clickOnSelectedCard()
    {
        addCard(QStringLiteral("A"), longSound);
        addCard(QStringLiteral("B"), shortSound, false);
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(0));
        QVERIFY(playing());
        stop();
        QCOMPARE(w->Controls().lstCards->SelectedIndex(), 0);
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(0));
        QVERIFY(playing());
        stop();
        // a real double-click through the window system on the selected
        // card: its first click fires, its second press does not
        QSignalSpy clicks(w->Controls().lstCards, &CardListView::OnCardClick);
        QSignalSpy doubles(w->Controls().lstCards, &CardListView::OnCardDblClick);
        QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {}, w->Controls().lstCards->viewport()->mapTo(w.get(), center(0)));
        QCOMPARE(clicks.count(), 1);
        QCOMPARE(doubles.count(), 1);
        QVERIFY(playing());
        stop();
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(1));
        QVERIFY(!playing());
        QTest::mouseClick(w->Controls().lstCards->viewport(), Qt::LeftButton, {}, center(0));
        QVERIFY(playing());
        stop();
        QTest::mousePress(w->Controls().lstCards->viewport(), Qt::RightButton, {}, center(1));
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        QCOMPARE(w->CurrentCard(), w->Controls().lstCards->Item(1));
        QVERIFY(!playing());
    }

    // Function keys: collection order, the CTRL rule, SHIFT ignored, ALT
    // finds nothing, slot 6 off only selects, a held key fires once.
    void functionKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("plays");
        QTest::newRow("F5") << int(Qt::Key_F5) << int(Qt::NoModifier) << 1 << "b";
        QTest::newRow("SHIFT+F5") << int(Qt::Key_F5) << int(Qt::ShiftModifier) << 1 << "b";
        QTest::newRow("CTRL+F5") << int(Qt::Key_F5) << int(Qt::ControlModifier) << 2 << "c";
        QTest::newRow("ALT+F5") << int(Qt::Key_F5) << int(Qt::AltModifier) << -1 << "";
        QTest::newRow("F1 is not F10") << int(Qt::Key_F1) << int(Qt::NoModifier) << 4 << "e";
        QTest::newRow("F6 keyboard off") << int(Qt::Key_F6) << int(Qt::NoModifier) << 5 << "";
        QTest::newRow("F7 none") << int(Qt::Key_F7) << int(Qt::NoModifier) << -1 << "";
    }
    void functionKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, selected);
        QFETCH(QString, plays);
        QStringList files;
        for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) {
            const QString f = dir->filePath(QStringLiteral("%1.wav").arg(QLatin1String(n)));
            if (!QFile::exists(f))
                QFile::copy(longSound, f);
            files << f;
        }
        addCard(QStringLiteral("a"), files[0], true, false, true, QStringLiteral("F10"));
        addCard(QStringLiteral("b"), files[1], true, false, true, QStringLiteral("F5"));
        addCard(QStringLiteral("c"), files[2], true, false, true, QStringLiteral("CTRL+F5"));
        addCard(QStringLiteral("d"), files[3], true, false, true, QStringLiteral("F5"));
        addCard(QStringLiteral("e"), files[4], true, false, true, QStringLiteral("F1"));
        addCard(QStringLiteral("f"), files[5], true, false, false, QStringLiteral("F6"));
        addCard(QStringLiteral("g"), files[6], true, false, true, QStringLiteral("F6"));
        w->Card_Select(w->Controls().lstCards->Item(6));
        CardViewCard* current = w->CurrentCard();
        w->Controls().lstCards->setFocus();
        QTest::keyClick(w->Controls().lstCards, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        if (selected >= 0)
            QCOMPARE(w->Controls().lstCards->SelectedIndex(), selected);
        else
            QCOMPARE(w->Controls().lstCards->SelectedIndex(), 6);   // unchanged
        QCOMPARE(w->CurrentCard(), current);               // keys never change the current card
        QCOMPARE(QFileInfo(playingFile()).baseName(), plays);
    }

    void heldKeyFiresOnce()
    {
        addCard(QStringLiteral("a"), longSound, true, false, true, QStringLiteral("F2"));
        QTest::keyPress(w->Controls().lstCards, Qt::Key_F2);
        QVERIFY(playing());
        w->Player()->Audio_FileStop(true);
        // the repeats of the held key restart nothing
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(w->Controls().lstCards, &repeat);
        }
        QVERIFY(!playing());
        QTest::keyRelease(w->Controls().lstCards, Qt::Key_F2);
        QTest::keyPress(w->Controls().lstCards, Qt::Key_F2);
        QVERIFY(playing());
    }

    // After a drag the first card in collection order still wins.
    void shortcutOrderAfterDrag()
    {
        addCard(QStringLiteral("first"), longSound, true, false, true, QStringLiteral("F3"));
        addCard(QStringLiteral("second"), shortSound, true, false, true, QStringLiteral("F3"));
        CardListView* v = w->Controls().lstCards;
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->VisualCardRect(1).center());
        w->Player()->Audio_FileStop(true);
        DragCard(v, 1, 0);
        QCOMPARE(v->GetSortedCard(0)->Caption(), QStringLiteral("second"));
        QVERIFY(Cards.Modified);
        QTest::keyClick(v, Qt::Key_F3);
        QCOMPARE(playingFile(), longSound);
        QCOMPARE(v->SelectedIndex(), 0);
    }

    // Play, the end of the sound, Stop and the space bar, as the window
    // shows them.
    void playerStates()
    {
        QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("00:00:00.000"));
        addCard(QStringLiteral("short"), shortSound);
        w->Card_Select(w->Controls().lstCards->Item(0));
        QVERIFY(w->Controls().ActCardPlay->isEnabled());
        w->Controls().ActCardPlay->trigger();
        QVERIFY(playing());
        QVERIFY(!w->Controls().ActCardPlay->isEnabled());
        QVERIFY(w->Controls().ActCardStop->isEnabled());
        QVERIFY(w->Player()->TimerPlayer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(w->Controls().lblPlayerPos->text().startsWith(QLatin1Char('-')), 2000);
        // selecting another card while playing leaves Play disabled
        w->Card_Select(w->Controls().lstCards->Item(0));
        QVERIFY(!w->Controls().ActCardPlay->isEnabled());
        // the end of the sound returns to the stopped state
        QTRY_COMPARE_WITH_TIMEOUT(w->Controls().lblPlayerPos->text(), QStringLiteral("0:00:00.000"), 10000);
        QVERIFY(w->Controls().ActCardPlay->isEnabled());
        QVERIFY(!w->Controls().ActCardStop->isEnabled());
        QVERIFY(!w->Player()->TimerPlayer->isActive());
        QCOMPARE(w->Player()->MediaPlayer1->Mode(), mpStopped);
        // the space bar stops and closes the finished file, nothing else changes
        QTest::keyClick(w->Controls().lstCards, Qt::Key_Space);
        QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("0:00:00.000"));
        QVERIFY(w->Controls().ActCardPlay->isEnabled());
        // stopping with nothing open changes nothing
        QTest::keyClick(w->Controls().lstCards, Qt::Key_Space);
        QVERIFY(!w->Controls().ActCardStop->isEnabled());
    }

    // A missing file leaves the sound playing; a file that is no sound
    // returns to the stopped state without a message.
    void faultyFiles()
    {
        const QString text = dir->filePath(QStringLiteral("notes.wav"));
        WriteFileBytes(text, "this is not a sound file");
        const QString empty = dir->filePath(QStringLiteral("empty.mp3"));
        WriteFileBytes(empty, QByteArray());
        w->Player()->Audio_FilePlay(longSound);
        QVERIFY(playing());
        w->Player()->Audio_FilePlay(dir->filePath(QStringLiteral("missing.wav")));
        QCOMPARE(playingFile(), longSound);
        QVERIFY(w->Controls().ActCardStop->isEnabled());
        for (const QString& bad : {text, empty}) {
            w->Player()->Audio_FilePlay(longSound);
            w->Player()->Audio_FilePlay(bad);
            QVERIFY(!playing());
            QVERIFY(!w->Player()->TimerPlayer->isActive());
            QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("0:00:00.000"));
            QVERIFY(!w->Controls().ActCardStop->isEnabled());
            QVERIFY(QApplication::activeModalWidget() == nullptr);
        }
    }

    // The countdown uses the locale's separators; the idle text does not.
    void countdownText_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("pattern");
        // the seconds left depend on how soon the tick comes: the form is checked
        QTest::newRow("point") << "C" << "^-0:00:[0-2]\\d\\.\\d{3}$";
        QTest::newRow("comma") << "fr_FR" << "^-0:00:[0-2]\\d,\\d{3}$";
    }
    void countdownText()
    {
        QFETCH(QString, locale);
        QFETCH(QString, pattern);
        QLocale::setDefault(QLocale(locale));
        w->Player()->Audio_FilePlay(longSound);
        QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Position() > 0, 2000);
        w->Player()->TimerPlayerTimer();
        const QString shown = w->Controls().lblPlayerPos->text();
        QLocale::setDefault(QLocale::c());
        QVERIFY2(QRegularExpression(pattern).match(shown).hasMatch(), qPrintable(shown));
        w->Player()->Audio_FileStop(true);
        QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("0:00:00.000"));
    }

    // The card that plays shows it: by click, key or Play; its progress
    // grows; it goes at Stop, at the end, when another card cuts in and when
    // a sound that is no card's starts.
    void playingCardIsMarked()
    {
        CardListView* v = w->Controls().lstCards;
        addCard(QStringLiteral("long"), longSound, true, false, true, QStringLiteral("F4"));
        const QString other = dir->filePath(QStringLiteral("other.wav"));
        if (!QFile::exists(other))
            QFile::copy(longSound, other);
        addCard(QStringLiteral("other"), other);
        addCard(QStringLiteral("short"), shortSound);
        QSignalSpy marks(v, &CardListView::PlayingIndexChanged);

        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, center(0));
        QVERIFY(SettlePlays());
        QCOMPARE(v->PlayingIndex(), 0);
        QCOMPARE(v->PlayingRemaining(), QStringLiteral("-0:20"));   // shown at once
        QTRY_VERIFY_WITH_TIMEOUT(v->PlayingProgress() > 0, 3000);
        const double early = v->PlayingProgress();
        QTRY_VERIFY_WITH_TIMEOUT(v->PlayingProgress() > early + 0.01, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(v->PlayingRemaining(), QStringLiteral("-0:19"), 3000);

        // another card cuts in
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, center(1));
        QCOMPARE(playingFile(), other);
        QCOMPARE(v->PlayingIndex(), 1);
        QVERIFY(v->PlayingProgress() < early + 0.01);
        // Stop
        w->Controls().ActCardStop->trigger();
        QCOMPARE(v->PlayingIndex(), -1);
        // a function key, the space bar, the Play command
        QTest::keyClick(v, Qt::Key_F4);
        QVERIFY(SettlePlays());
        QCOMPARE(v->PlayingIndex(), 0);
        QTest::keyClick(v, Qt::Key_Space);
        QCOMPARE(v->PlayingIndex(), -1);
        w->Card_Select(v->Item(2));
        w->Controls().ActCardPlay->trigger();
        QVERIFY(SettlePlays());
        QCOMPARE(v->PlayingIndex(), 2);
        // the end
        QTRY_COMPARE_WITH_TIMEOUT(v->PlayingIndex(), -1, 5000);
        QVERIFY(!playing());
        // a sound that is no card's clears the mark
        QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, center(0));
        QVERIFY(SettlePlays());
        QCOMPARE(v->PlayingIndex(), 0);
        w->Player()->Audio_FilePlay(shortSound);
        QVERIFY(playing());
        QCOMPARE(v->PlayingIndex(), -1);
        // each change was told once
        QList<int> told;
        for (const auto& m : marks)
            told << m.at(0).toInt();
        QCOMPARE(told, (QList<int>{0, -1, 1, -1, 0, -1, 2, -1, 0, -1}));
    }

    // The time left as a card shows it: whole seconds rounded up, so that
    // "-0:00" means the end; hours only when there are any.
    void cardTimeText_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing left") << qint64(0) << "-0:00";
        QTest::newRow("past the end") << qint64(-40) << "-0:00";
        QTest::newRow("1 ms") << qint64(1) << "-0:01";
        QTest::newRow("1 s") << qint64(1000) << "-0:01";
        QTest::newRow("1.001 s") << qint64(1001) << "-0:02";
        QTest::newRow("a minute") << qint64(59500) << "-1:00";
        QTest::newRow("under an hour") << qint64(3599000) << "-59:59";
        QTest::newRow("an hour") << qint64(3600000) << "-1:00:00";
        QTest::newRow("hours") << qint64(7325000) << "-2:02:05";
        QTest::newRow("the longest count") << qint64(2147483647) << "-596:31:24";
    }
    void cardTimeText()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(TPlayer::CardTimeStr(ms), text);
    }

    // The editor's test button marks the edited card when it plays that
    // card's stored sound; another file, or a card that is not on the wall
    // yet, marks nothing.
    void editorTestMarksItsCard_data()
    {
        QTest::addColumn<bool>("newCard");
        QTest::addColumn<bool>("otherFile");
        QTest::addColumn<int>("marked");
        QTest::newRow("the card's own sound") << false << false << 0;
        QTest::newRow("another file typed in") << false << true << -1;
        QTest::newRow("a new card") << true << false << -1;
    }
    void editorTestMarksItsCard()
    {
        QFETCH(bool, newCard);
        QFETCH(bool, otherFile);
        QFETCH(int, marked);
        CardListView* v = w->Controls().lstCards;
        addCard(QStringLiteral("long"), longSound);
        addCard(QStringLiteral("short"), shortSound);
        w->Card_Select(v->Item(0));
        int seen = -2;
        bool played = false;
        int afterStop = -2;
        WhenModal<TfmCard>([&](TfmCard* ed) {
            ed->edAudioFileName->setText(otherFile ? shortSound : longSound);
            QTest::mouseClick(ed->btnTestPlayFile, Qt::LeftButton);
            played = playing();
            seen = v->PlayingIndex();
            QTest::mouseClick(ed->btnTestPlayFile, Qt::LeftButton);
            afterStop = v->PlayingIndex();
            ed->reject();
        });
        RunCommand(newCard ? w->Controls().ActCardAdd : w->Controls().ActCardEdit);
        QVERIFY(played);
        QCOMPARE(seen, marked);
        QCOMPARE(afterStop, -1);
    }

    // Lengths that do not fit the millisecond count: a FLAC that does not
    // tell its length (0 in its header) fires and counts down from its real
    // length once counted; a WAV longer than 2^31 ms counts down from the
    // largest count. The text is never negative nor garbled.
    void countdownOfLengthsThatDoNotFit_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("pattern");
        const QString untold = dir->filePath(QStringLiteral("untold.flac"));
        QVERIFY(writeFlacOfUnknownLength(untold, 48000, 1, 48000 * 3, sine(440, 48000, {0.5})));
        const QString huge = dir->filePath(QStringLiteral("huge.wav"));
        QVERIFY(writeSparseWav(huge, 500, 0xFFFFFEC0u)); // 4294966976 ms
        QTest::newRow("FLAC of unknown length") << untold << "^-0:00:0[0-3]\\.\\d{3}$";
        // 2147483647 ms is 596:31:23.647
        QTest::newRow("WAV of 2^32 ms") << huge << "^-596:31:2[0-3]\\.\\d{3}$";
    }
    void countdownOfLengthsThatDoNotFit()
    {
        QFETCH(QString, file);
        QFETCH(QString, pattern);
        w->Player()->Audio_FilePlay(file);
        QVERIFY(playing());
        QTRY_VERIFY_WITH_TIMEOUT(w->Player()->MediaPlayer1->Position() > 0, 2000);
        // a few ticks of the countdown
        for (int i = 0; i < 5; ++i) {
            w->Player()->TimerPlayerTimer();
            const QString shown = w->Controls().lblPlayerPos->text();
            QVERIFY2(QRegularExpression(pattern).match(shown).hasMatch(), qPrintable(shown));
            QTest::qWait(50);
        }
        w->Player()->Audio_FileStop(true);
        QCOMPARE(w->Controls().lblPlayerPos->text(), QStringLiteral("0:00:00.000"));
    }
};

SPOTDECK_TEST_MAIN(TestTriggers)
#include "test_triggers.moc"
