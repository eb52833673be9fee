// Cards fired by real MIDI notes sent through the private JACK server: the
// port at start-up, its lamps and hint, note triggering, the status label,
// the Options dialog switching devices, and learning a note in the editor.
#include "AppTestSupport.h"
#include "AudioTestSupport.h"
#include "JackCapture.h"
#include "JackMidiSource.h"
#include "ResendOnXruns.h"

#include "platform/ui/LampShape.h"
#include "platform/midi/MidiInput.h"
#include "app/frmMain.h"
#include "dialogs/frmCard.h"
#include "dialogs/frmOptions.h"
#include "inputs/uComm.h"
#include "prefs/uUserPrefs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>

using namespace audiotest;

namespace {
const QColor kGrey(128, 128, 128), kLime(0, 255, 0), kRed(255, 0, 0), kDarkGreen(0, 128, 0);
}

class TestMidiNotes : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<JackMidiSource> keys;
    std::unique_ptr<TfmMain> w;
    QStringList sounds;

    CardViewCard* addCard(const QString& name, int sound, int channel, int note, bool midi = true)
    {
        CardViewCard* c = w->Controls().lstCards->Add();
        c->SetCaption(name);
        c->SetAsString(ctiCardName, name);
        c->SetAsString(ctiAudioFileName, sounds.at(sound));
        c->SetAsBoolean(ctiTrigEventMidiIn, midi);
        c->SetAsInteger(ctiTrigEventMidiChannel, channel);
        c->SetAsInteger(ctiTrigEventMidiNote, note);
        return c;
    }
    QString playing() const
    {
        return w->Player()->MediaPlayer1->Mode() == mpPlaying ? QFileInfo(w->Player()->MediaPlayer1->FileName()).baseName() : QString();
    }
    // Sends the messages in one period and waits until the window has
    // handled them: it shows the last one in the status label once it has
    // fired (or learned) what that message asks for.
    void send(const std::vector<std::vector<uint8_t>>& msgs, int port = 0)
    {
        QVERIFY(!msgs.empty() && msgs.back().size() == 3);
        const std::vector<uint8_t>& last = msgs.back();
        const QString shown = QStringLiteral("Réception note MIDI [%1-%2-%3]")
                                  .arg(QString::number(last[0], 16).rightJustified(2, QLatin1Char('0')).toUpper(),
                                       QString::number(last[1], 16).rightJustified(2, QLatin1Char('0')).toUpper(),
                                       QString::number(last[2]));
        QVERIFY(keys->WaitConnected(port, 10000));
        // a lamp timer left running by an earlier note would put the label
        // back a moment after this note shows
        w->Controls().TimerMidiIn->stop();
        w->Controls().lblMidiInNote->clear();
        // Messages written in a cycle the program missed (an xrun, on a
        // loaded machine) never reach it: they are sent again then, and only
        // then; without xruns the window has the whole time to show them.
        const auto seen = [&] { return w->Controls().lblMidiInNote->text() == shown; };
        const auto sendAll = [&] {
            const uint64_t before = keys->Written();
            for (const auto& m : msgs)
                if (!keys->Send(m, port))
                    return false;
            return keys->WaitWritten(before + msgs.size(), 10000);
        };
        QVERIFY(SendUntilArrived(*keys, sendAll, seen, 7000, "the messages") >= 0);
        QCOMPARE(w->Controls().lblMidiInNote->text(), shown);
        QVERIFY(SettlePlays());   // and the engine, what the notes asked of it
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("JACK_DEFAULT_SERVER").isEmpty(), "runs against the private JACK server");
        dir = std::make_unique<QTemporaryDir>();
        for (const char* n : {"one", "two", "three"}) {
            const QString f = dir->filePath(QStringLiteral("%1.wav").arg(QLatin1String(n)));
            QVERIFY(writeSound(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 48000 * 10, sine(1000, 48000, {0.5})));
            sounds << f;
        }
        // the controller is there before the program lists its devices
        keys = std::make_unique<JackMidiSource>(QStringLiteral("testkeys"),
                                                QStringList{QStringLiteral("a"), QStringLiteral("b")});
        MidiInPort().SetDelayMs(200);
        ComMidiIn_Create();
        w = StartMainWindow(dir->path());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // on a busy machine the server may answer after the start-up wait:
        // JACK then takes over as soon as it answers
        QTRY_COMPARE_WITH_TIMEOUT(MediaPlayer::OutputName(), QStringLiteral("jack"), 30000);
    }
    void cleanupTestCase()
    {
        Cards.Modified = false;
        CloseMainWindow(w);
        ComMidiIn_Destroy();
        keys.reset();
    }
    void cleanup()
    {
        w->Player()->Audio_FileStop(true);
        w->Controls().lstCards->Clear();
        w->Card_DeselectAll();
    }

    // At start-up the first device's port is open: bright green, with the
    // hint naming it after a lone carriage return.
    void portOpenAtStart()
    {
        QVERIFY(MidiInPort().MidiInDevList().contains(QStringLiteral("testkeys:a")));
        QVERIFY(MidiInPort().MidiInDevList().contains(QStringLiteral("testkeys:b")));
        QVERIFY(MidiInPort().bMidiInDevFound());
        QVERIFY(MidiInPort().bMidiInOpen());
        QCOMPARE(w->Controls().shMidiInState->BrushColor(), kLime);
        QCOMPARE(w->Controls().shMidiInNote->BrushColor(), kGrey);
        QCOMPARE(w->Controls().shMidiInState->toolTip(), QStringLiteral("Port Midi In ouvert\r(%1)").arg(MidiInPort().MidiIn()->ProductName()));
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), QStringLiteral("testkeys:a"));
        QCOMPARE(w->Controls().shComState->BrushColor(), kGrey);
        QCOMPARE(w->Controls().shComData->BrushColor(), kGrey);
    }

    // A note-on fires the first card with its channel and note; the status
    // label shows the event; the lamp lights and falls back 700 ms later.
    void noteFiresCard()
    {
        addCard(QStringLiteral("A"), 0, 1, 60);
        addCard(QStringLiteral("B"), 1, 1, 61);
        CardViewCard* current = w->Controls().lstCards->Item(1);
        w->Card_Select(current);
        JackCapture cap;
        QCOMPARE(cap.connectFrom("Spotdeck"), 2);
        // The tone's frequency, measured over the captured sound, drifts
        // when the capture lost cycles to the server's xruns (a loaded
        // machine): the note is played again then, a few times at most.
        constexpr int kAttempts = 4;
        for (int attempt = 1;; ++attempt) {
            if (attempt > 1) {
                w->Player()->Audio_FileStop(true);
                QVERIFY(SettlePlays());
                cap.start();   // the stopped sound's fade goes by
                QVERIFY(QTest::qWaitFor([&] { return cap.frames() >= 4 * 256; }, 5000));
            }
            cap.start();
            send({{0x90, 60, 100}});
            QCOMPARE(playing(), QStringLiteral("one"));
            QCOMPARE(w->Controls().lblMidiInNote->text(), QStringLiteral("Réception note MIDI [90-3C-100]"));
            QCOMPARE(w->Controls().shMidiInNote->BrushColor(), kLime);
            QVERIFY(w->Controls().TimerMidiIn->isActive());
            QCOMPARE(w->CurrentCard(), current);              // selection and current card untouched
            QCOMPARE(w->Controls().lstCards->SelectedIndex(), 1);
            const std::size_t heardSoFar = cap.frames();      // 0.3 s more of the sound
            QTRY_VERIFY_WITH_TIMEOUT(cap.frames() >= heardSoFar + 48000 * 3 / 10, 10000);
            const std::vector<float> x = channel(cap.stop(), 0);
            const Span s = soundSpan(x, 0.05f);
            QVERIFY2(s.length() > 4800, "the card's sound reached the output");
            const int lost = cap.xruns() + cap.skippedCycles();
            if (lost == 0 || attempt == kAttempts) {
                // when every attempt lost cycles: each gap in the recording
                // moves the count of zero crossings by one at most, under
                // 2 Hz over these 0.3 s
                const double f = zeroCrossingFrequency(x, s.first + 480, s.last - 480, 48000);
                QVERIFY2(std::abs(f - 1000) < 5 + 2.0 * lost,
                         qPrintable(QStringLiteral("%1 Hz with %2 cycles lost").arg(f).arg(lost)));
                break;
            }
            qInfo("%d cycles lost to JACK xruns in the capture: the frequency is not measured, once more", lost);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w->Controls().shMidiInNote->BrushColor(), kDarkGreen, 2000);
        QCOMPARE(w->Controls().lblMidiInNote->text(), QStringLiteral("Réception note MIDI"));
        QVERIFY(!w->Controls().TimerMidiIn->isActive());
    }

    // What fires and what does not.
    void triggerRules_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("plays");
        QTest::addColumn<QString>("label");
        QTest::newRow("velocity 0") << QByteArray("\x90\x3c\x00", 3) << "" << "Réception note MIDI [90-3C-0]";
        QTest::newRow("note-off") << QByteArray("\x80\x3c\x40", 3) << "" << "Réception note MIDI [80-3C-64]";
        QTest::newRow("first match has MIDI off") << QByteArray("\x90\x3e\x40", 3) << ""
                                                  << "Réception note MIDI [90-3E-64]";
        QTest::newRow("channel 16") << QByteArray("\x9f\x3c\x7f", 3) << "three" << "Réception note MIDI [9F-3C-127]";
        QTest::newRow("controller") << QByteArray("\xb0\x3c\x7f", 3) << "" << "Réception note MIDI [B0-3C-127]";
        QTest::newRow("other note") << QByteArray("\x90\x3d\x40", 3) << "" << "Réception note MIDI [90-3D-64]";
    }
    void triggerRules()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, plays);
        QFETCH(QString, label);
        addCard(QStringLiteral("ch1 60"), 0, 1, 60);
        addCard(QStringLiteral("ch1 62 off"), 1, 1, 62, false);
        addCard(QStringLiteral("ch1 62 on"), 1, 1, 62, true);
        addCard(QStringLiteral("ch16 60"), 2, 16, 60);
        send({std::vector<uint8_t>(message.begin(), message.end())});
        QCOMPARE(playing(), plays);
        QCOMPARE(w->Controls().lblMidiInNote->text(), label);
    }

    // Three notes handled in one notification: the last one sounds.
    void burstLeavesLastSounding()
    {
        addCard(QStringLiteral("1"), 0, 1, 60);
        addCard(QStringLiteral("2"), 1, 1, 61);
        addCard(QStringLiteral("3"), 2, 1, 62);
        send({{0x90, 60, 100}, {0x90, 61, 100}, {0x90, 62, 100}});
        QCOMPARE(playing(), QStringLiteral("three"));
        QCOMPARE(w->Controls().lblMidiInNote->text(), QStringLiteral("Réception note MIDI [90-3E-100]"));
    }

    // The Options dialog switches the port at once (red, then bright
    // green), remembers the name, and notes still fire while it is open.
    void optionsSwitchDevice()
    {
        addCard(QStringLiteral("b-card"), 1, 2, 70);
        QList<QColor> seen;
        bool watching = false;
        connect(w->Controls().shMidiInState, &LampShape::BrushColorChanged, this, [&](const QColor& c) {
            if (watching)
                seen << c;
        });
        UserPrefs.ComMidiInDevName.clear();
        bool checked = false;
        WhenModal<TfmOptions>([&](TfmOptions* dlg) {
            // no remembered name: the first device is preselected and remembered
            QCOMPARE(dlg->edComMidiInDevName->currentText(), MidiInPort().MidiInDevList().first());
            QCOMPARE(UserPrefs.ComMidiInDevName, MidiInPort().MidiInDevList().first());
            watching = true;
            // the user picks the entry
            const int b = int(MidiInPort().MidiInDevList().indexOf(QStringLiteral("testkeys:b")));
            dlg->edComMidiInDevName->setCurrentIndex(b);
            emit dlg->edComMidiInDevName->activated(b);
            watching = false;
            // a note on the new device fires its card while the dialog is open
            send({{0x91, 70, 90}}, 1);
            QCOMPARE(playing(), QStringLiteral("two"));
            checked = true;
            dlg->reject();   // "Annuler" undoes nothing
        });
        RunCommand(w->Controls().ActAppOptions);
        QVERIFY(checked);
        QCOMPARE(MidiInPort().MidiIn()->ProductName(), QStringLiteral("testkeys:b"));
        QCOMPARE(UserPrefs.ComMidiInDevName, QStringLiteral("testkeys:b"));
        QVERIFY(MidiInPort().bMidiInOpen());
        // grey while closing, red when closed, grey while opening, bright green when open
        QCOMPARE(seen, QList<QColor>({kGrey, kRed, kGrey, kLime}));
        QCOMPARE(w->Controls().shMidiInState->toolTip(), QStringLiteral("Port Midi In ouvert\r(testkeys:b)"));
    }

    // Learning a note from the controller in the editor opened by Modify:
    // the first message sets the note, the channel stays, the second is ignored.
    void learnNoteInEditor()
    {
        CardViewCard* c = addCard(QStringLiteral("learn"), 0, 5, 10);
        w->Card_Select(c);
        const int port = MidiInPort().MidiIn()->ProductName() == QStringLiteral("testkeys:b") ? 1 : 0;
        bool checked = false;
        WhenModal<TfmCard>([&](TfmCard* ed) {
            QCOMPARE(w->fmCardEdit(), ed);
            ed->cbTrigEventMidiInLearn->setChecked(true);
            send({{0x80, 77, 0}}, port);   // a note-off teaches too
            QCOMPARE(ed->seTrigEventMidiInNote->value(), 77);
            QCOMPARE(ed->seTrigEventMidiInChannel->value(), 5);
            QVERIFY(!ed->cbTrigEventMidiInLearn->isChecked());
            send({{0x90, 20, 100}}, port);
            QCOMPARE(ed->seTrigEventMidiInNote->value(), 77);
            checked = true;
            ed->accept();
        });
        RunCommand(w->Controls().ActCardEdit);
        QVERIFY(checked);
        QVERIFY(!w->fmCardEdit());
        QCOMPARE(c->AsInteger(ctiTrigEventMidiNote), 77);
        QCOMPARE(c->AsInteger(ctiTrigEventMidiChannel), 5);
    }
};

SPOTDECK_TEST_MAIN(TestMidiNotes)
#include "test_midi_notes.moc"
