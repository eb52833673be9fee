// Cards: one card's values, the state of the open card set, the slot table of
// the card wall, and the rules on trigger descriptions and shortcuts.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class QImage;

struct TCard {
    int32_t CardIndex = 0;
    QString CardName;
    int32_t CardColor = 16777215;    // 0x00BBGGRR
    QString Rem1;
    QString Rem2;
    QString AudioFileName;
    QString LogoFileName;
    const QImage* LogoPicture = nullptr;   // never holds a picture
    bool TrigEventKeyboard = false;
    QString TrigEventKeyboardShortcut;
    bool TrigEventClick = false;
    bool TrigEventDblClickNeeded = false;
    bool TrigEventMidiIn = false;
    int32_t TrigEventMidiInChannel = 0;
    int32_t TrigEventMidiInNote = 0;
    bool TrigEventComIn = false;
    QString TrigEventTypeStr;
    // The card's level trim in tenths of a dB ("AudioGain" in its section:
    // -60 is -6.0 dB), as stored: clamped to -30 dB .. +12 dB where it is
    // used. AudioGainInFile: the key is written (it was in the file, or the
    // card has a trim); a card without it plays at 0 dB and its section gets
    // no key.
    int32_t AudioGain = 0;
    bool AudioGainInFile = false;
};

struct TCards {
    QString FileName;
    bool Modified = false;
    TCard CardTmp;
    bool LogoStretch = false;
};

extern TCards Cards;

// The card template: slot numbers and captions.
enum CardSlot {
    ctiCardName = 0,
    ctiRem1 = 1,
    ctiRem2 = 2,
    ctiAudioFileName = 3,
    ctiLogoFileName = 4,
    ctiLogoPicture = 5,
    ctiTrigEventKeyboard = 6,
    ctiTrigEventKeyboardShortcut = 7,
    ctiTrigEventClick = 8,
    ctiTrigEventDblClickNeeded = 9,
    ctiTrigEventMidiIn = 10,
    ctiTrigEventMidiChannel = 11,
    ctiTrigEventMidiNote = 12,
    ctiTrigEventTypeStr = 13,
    ctiCardColor = 14,
    ctiAudioGain = 15,   // not shown: the trim in tenths of a dB, empty when the card has no key
    CardSlotCount = 16
};

struct CardSlotInfo {
    const char* caption;     // UTF-8
    bool shown;
    bool showLabel;
    bool isPicture;
};
const CardSlotInfo& CardSlotTable(int slot);
QString CardSlotCaption(int slot);

// Trigger description shown on a card: "[Click]", "[DblClk]", "[Midi]", the
// shortcut, joined by " ou ", or "<aucun>".
QString CardTrigEventGetTypeStr(bool bKeyboard, const QString& sKeySc, bool bClick, bool bDblClick, bool bMidi);

// The values a new card starts with, as the editor fills them for "Créer":
// "Nouvelle cartouche", white, "-" and "-", no files, fired by click and by
// MIDI note 63 on channel 1, no function key.
TCard CardNewValues();
// The name a new card gets until the user gives it one.
QString CardNewName();

// The sound files the player plays, by extension in any case: WAV, MP3,
// FLAC and Ogg.
bool IsCardSoundFile(const QString& sFileName);
// The filter of the dialogs that choose sound files (Qt's ";;" form): the
// WAV and MP3 entry first, then FLAC and Ogg, then every kind at once.
QString CardSoundFileFilter();

// Keyboard shift state flags and virtual-key codes of the function keys.
enum ShiftFlags { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
constexpr int VK_SPACE = 32;
constexpr int VK_RETURN = 13;
constexpr int VK_F1 = 112;
constexpr int VK_F12 = 123;

// The 24 shortcuts a card can carry, "F1" .. "F12", "CTRL+F1" .. "CTRL+F12".
const QStringList& CardShortcutNames();
// Whether a card's shortcut text answers the key: the key part after the
// last "+" must be the key's name exactly, and "CTRL" must be there exactly
// when CTRL is held. ALT never matches. Case-sensitive.
bool ShortcutMatches(const QString& shortcut, int key, int shift);
// Index of the first shortcut in the list that answers the key, or -1.
int FindShortcut(const QStringList& shortcuts, int key, int shift);
