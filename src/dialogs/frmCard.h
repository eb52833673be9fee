// The card editor: name, colour, remarks, sound and picture files, and the
// ways the card is fired (click, MIDI note, function key, serial line).
// Every change goes straight into Cards.CardTmp; the caller copies it onto
// the card when the editor is closed with OK.
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "cards/CardRules.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QDoubleSpinBox;
class QTabWidget;
class QWidget;
class ColorButton;
class FileNameEdit;

class CardViewCard;
class LoudnessWorker;
class TPlayer;

class TfmCard : public QDialog {
    Q_OBJECT
public:
    // player: the program's single player, which the test button uses.
    explicit TfmCard(QWidget* parent = nullptr, TPlayer* player = nullptr);
    ~TfmCard() override;

    // Controls
    QLabel* Label3 = nullptr;
    QLineEdit* edName = nullptr;
    QLabel* Label4 = nullptr;
    ColorButton* cbColor = nullptr;
    QLabel* Label1 = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* imgLogo = nullptr;
    QLineEdit* edRem1 = nullptr;
    QLineEdit* edRem2 = nullptr;
    QLabel* lblAudioFileNotFound = nullptr;
    FileNameEdit* edAudioFileName = nullptr;
    // The sound's length ("Durée : 0:00:03.500"), read away from the
    // window's thread; empty while the field names no sound.
    QLabel* lblAudioLength = nullptr;
    // The loudness of the sound ("Intégrée : ... LUFS   Crête vraie : ...
    // dBTP   Court terme max : ... LUFS", "Mesure en cours...", "Mesure
    // impossible"); empty while the field names no sound or nothing measures.
    QLabel* lblLoudness = nullptr;
    QLabel* lblLogoFileNotFound = nullptr;
    FileNameEdit* edLogoFileName = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* lblTrigEventType = nullptr;
    QPushButton* btnTestPlayFile = nullptr;
    // The pre-listen's time left ("-0:00:03.120"), in the corner of the
    // tabs' row; empty while no pre-listen plays.
    QLabel* lblCueTime = nullptr;
    QTabWidget* AdvPageControl1 = nullptr;
    QWidget* tsTrigClic = nullptr;
    QCheckBox* cbTrigEventClick = nullptr;
    QCheckBox* cbTrigEventDblClickNeeded = nullptr;
    QWidget* tsTrigMidi = nullptr;
    QCheckBox* cbTrigEventMidiIn = nullptr;
    QSpinBox* seTrigEventMidiInChannel = nullptr;
    QSpinBox* seTrigEventMidiInNote = nullptr;
    // The card's level trim (tab "Niveau"): -30 dB to +12 dB by 0.5 dB.
    QWidget* tsLevel = nullptr;
    QDoubleSpinBox* seAudioGain = nullptr;
    // Sets the trim that brings the sound's integrated loudness to the
    // target of "Sortie et niveaux..."; enabled once the sound is measured.
    QPushButton* btnNormalise = nullptr;
    QLabel* lblMidiInNoteDetails = nullptr;
    QCheckBox* cbTrigEventMidiInLearn = nullptr;
    QWidget* tsTrigSC = nullptr;
    QCheckBox* cbTrigEventKeyboard = nullptr;
    QComboBox* lstTrigEventKeyboardShortcut = nullptr;
    QWidget* tsTrigCom = nullptr;
    QCheckBox* cbTrigEventComIn = nullptr;
    // Which other card already answers the card's function key / MIDI note
    // (empty when none does), under the controls of their pages.
    QLabel* lblTrigEventKeyboardUsed = nullptr;
    QLabel* lblTrigEventMidiInUsed = nullptr;
    QFrame* Bevel2 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // Fills the controls with the values of a new card.
    void Card_NewParams();
    // Fills the controls from the main window's current card (nothing when
    // there is none).
    // Fills the controls from the card being modified (none: nothing).
    void Card_GetParams(const CardViewCard* card);
    // The trim control shows a card's trim (tenths of a dB, as stored).
    void Gain_Show(int tenths, bool inFile);
    // A note came in: while "Ecouter note..." is checked it becomes the
    // card's note and the listening ends.
    void CheckTrigEventMidiInLearn(uint8_t iNote);
    // The set's cards, in collection order (names and triggers), and the
    // edited card's place among them (-1: a new card, which comes last): the
    // card's function key and MIDI note are compared with the others'.
    void Card_SetOthers(const QStringList& names, const QList<CardTrigger>& triggers, int self = -1);

    static QString CardTrigEventGetTypeStr(bool bKeyboard, const QString& sKeySc, bool bClick, bool bDblClick,
                                           bool bMidi);
    // What measures the loudness of the sound the editor names (none: the
    // label stays empty).
    void SetLoudness(LoudnessWorker* worker);

    // True while Card_NewParams / Card_GetParams fill the controls.
    static bool ParamsLoading();

public slots:
    void accept() override;

signals:
    // The test button started the sound of the file named in the editor.
    void TestPlayStarted(const QString& fileName);

protected:
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    // the trim as the card had it (tenths of a dB, as stored) and as shown:
    // a trim left as shown keeps the stored value, out of range or not
    int m_gainStored = 0;
    int m_gainShown = 0;
    bool m_gainInFile = false;

    QPointer<TPlayer> m_player;
    // the test button's last press went to the pre-listen output: its Stop
    // stops the pre-listen, never what plays on air
    bool m_testOnCue = false;
    QStringList m_otherNames;
    QList<CardTrigger> m_otherTriggers;
    int m_selfIndex = -1;
    QPointer<LoudnessWorker> m_loudness;
    QString m_loudnessFile;      // the file whose loudness the label shows or waits for
    void Sound_ShowLoudness(const QString& file);
    void Loudness_Show();
    QString m_lengthFile;        // the file whose length the label shows or waits for
    quint64 m_lengthAsked = 0;   // answers for an older file are dropped
    void buildControls();

    // Reactions of the controls
    void edNameChange();
    void edRem1Change();
    void edRem2Change();
    void cbColorChange();
    void cbTrigEventClickClick();
    void cbTrigEventDblClickNeededClick();
    void cbTrigEventKeyboardClick();
    void lstTrigEventKeyboardShortcutChange();
    void cbTrigEventMidiInClick();
    void seTrigEventMidiInChannelChange();
    void seTrigEventMidiInNoteChange();
    void cbTrigEventMidiInLearnClick();
    void edAudioFileNameChange();
    void edAudioFileNameAfterDialog();
    void edAudioFileNameChosen(const QString& file);
    void Sound_ShowLength(const QString& file);
    void edLogoFileNameChange();
    void edLogoFileNameAfterDialog();
    void btnTestPlayFileClick();

    void Card_UpdateTrigEventTypeStr();
    void Card_ShowTriggersInUse();
    void Card_ReplayChanges();
    void Logo_Load(const QString& sFileName);
    void Logo_Clear();
    void MidiInLearn_End();
};
