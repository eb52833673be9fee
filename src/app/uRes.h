// INI section and key names, and the program's French texts.
#pragma once

#include <QString>

namespace Res {
// Preferences file
inline const QString IniSectionTest = QStringLiteral("Test");
// The settings are looked up in the file by these exact spellings, so they are part of the file
// format: once one is changed here, the values saved under the old spelling are no longer found.
inline const QString IniKeyWriteTest = QStringLiteral("WriteTest");
inline const QString IniSectionPosition = QStringLiteral("Position");
inline const QString IniKeyLeft = QStringLiteral("Left");
inline const QString IniKeyTop = QStringLiteral("Top");
inline const QString IniKeyWidth = QStringLiteral("Width");
inline const QString IniKeyHeight = QStringLiteral("Height");
inline const QString IniSectionAppLog = QStringLiteral("AppLog");
inline const QString IniSectionCards = QStringLiteral("Cards");
inline const QString IniKeyLogoStretch = QStringLiteral("LogoStretch");
inline const QString IniSectionCom = QStringLiteral("Com");
inline const QString IniKeyComMidiInDevName = QStringLiteral("ComMidiInDevName");
inline const QString IniSectionDebug = QStringLiteral("Debug");
// The same text as IniKeyOscEnabled further down: only the section, Debug or Osc, keeps the two
// switches apart, so this key must go with its own section.
inline const QString IniKeyDebugEnabled = QStringLiteral("Enabled");
// Written to the file in French, unlike the other section names; it is a stored name and not a
// text to translate.
inline const QString IniSectionLevels = QStringLiteral("Niveaux");
inline const QString IniKeyFadeOutMs = QStringLiteral("FadeOutMs");
inline const QString IniKeyCutInFade = QStringLiteral("CutInFade");
inline const QString IniKeyCutInFadeMs = QStringLiteral("CutInFadeMs");
inline const QString IniKeyLoudnessTarget = QStringLiteral("LoudnessTarget");
inline const QString IniKeyCueDevice = QStringLiteral("CueDevice");
inline const QString IniKeyShowExceptions = QStringLiteral("ShowExceptions");
inline const QString IniSectionOsc = QStringLiteral("Osc");
inline const QString IniKeyOscEnabled = QStringLiteral("Enabled");
inline const QString IniKeyOscPort = QStringLiteral("Port");
inline const QString IniKeyOscAllowFrom = QStringLiteral("AllowFrom");
inline const QString IniSectionBackup = QStringLiteral("Backup");
inline const QString IniKeyBackupRole = QStringLiteral("Role");
inline const QString IniKeyBackupPeer = QStringLiteral("Peer");

// Card-set file
inline const QString IniSectionCardsCount = QStringLiteral("CardsCount");
// None of these keys carries a card number or a place marker for one, so the key alone cannot tell
// one card's values from another's.
inline const QString IniKeyCount = QStringLiteral("Count");
inline const QString IniKeyName = QStringLiteral("Name");
inline const QString IniKeyColor = QStringLiteral("Color");
inline const QString IniKeyRem1 = QStringLiteral("Rem1");
inline const QString IniKeyRem2 = QStringLiteral("Rem2");
inline const QString IniKeyAudioFileName = QStringLiteral("AudioFileName");
inline const QString IniKeyLogoFileName = QStringLiteral("LogoFileName");
// This key and the next begin with "Card" while the click and MIDI trigger keys do not. Making
// them uniform would lose the keyboard triggers of sets already saved.
inline const QString IniKeyTrigEventKeyboard = QStringLiteral("CardTrigEventKeyboard");
inline const QString IniKeyTrigEventKeyboardShortcut = QStringLiteral("CardTrigEventKeyboardShortcut");
inline const QString IniKeyTrigEventClick = QStringLiteral("TrigEventClick");
inline const QString IniKeyTrigEventDblClickNeeded = QStringLiteral("TrigEventDblClickNeeded");
inline const QString IniKeyTrigEventMidiIn = QStringLiteral("TrigEventMidiIn");
inline const QString IniKeyTrigEventMidiInChannel = QStringLiteral("TrigEventMidiInChannel");
inline const QString IniKeyTrigEventMidiInNote = QStringLiteral("TrigEventMidiInNote");
inline const QString IniKeyAudioGain = QStringLiteral("AudioGain");

// Messages
inline const QString MsgPrefsSaveAppLogError = QStringLiteral("[Error] UserPrefs.SaveToFile - AppLog options");
inline const QString MsgPrefsSaveDebugError = QStringLiteral("[Error] UserPrefs.SaveToFile - Debug options");
inline const QString MsgConfirm = QStringLiteral("Confirmer");
inline const QString MsgAskForSave = QStringLiteral("Liste des cartouches modifiée.\rSauvegarder dans \"%1\" avant de continuer ?");
inline const QString MsgDeleteCard = QStringLiteral("Supprimer vraiment la cartouche \"%1\" ?");
inline const QString MsgSaveFailed = QStringLiteral("Impossible d'enregistrer « %1 » : %2");
// The reasons start in lower case and have no full stop because they end MsgSaveFailed after its
// colon: "Impossible d'enregistrer « Cards.dat » : le fichier est en lecture seule".
inline const QString ReasonReadOnly = QStringLiteral("le fichier est en lecture seule");
inline const QString ReasonNotRegularFile = QStringLiteral("ce n'est pas un fichier ordinaire");
inline const QString ReasonTooLarge = QStringLiteral("le fichier est trop volumineux");
inline const QString ReasonUnreadable = QStringLiteral("le fichier existant ne peut pas être lu");
inline const QString ReasonOther = QStringLiteral("erreur d'écriture");
inline const QString BtnOK = QStringLiteral("OK");
// In a Qt button text the ampersand is not shown; it makes the next letter the shortcut, here
// Alt+O, and Alt+N for the next one. Two buttons of one dialog should not share a letter.
inline const QString BtnYes = QStringLiteral("&Oui");
inline const QString BtnNo = QStringLiteral("&Non");
inline const QString BtnCancel = QStringLiteral("Annuler");
// Qt's file dialogs take the pattern in the brackets as the filter and the rest as its label.
// DefaultCardsFile has to keep the same extension, or the dialog would not list it.
inline const QString FilterCards = QStringLiteral("Fichiers Cartouches (*.dat)");
inline const QString DefaultCardsFile = QStringLiteral("Cards.dat");
inline const QString ReadmeFile = QStringLiteral("a_lire.txt");
inline const QString FileNotFound = QStringLiteral("Fichier non localisé");

// Title
inline const QString AppTitle = QStringLiteral("Spotdeck");
// Repeats the program's name instead of using AppTitle, so a new name has to be written in both.
inline const QString TitleFormat = QStringLiteral("Spotdeck - %1 - [%2]");
inline const QString NoCard = QStringLiteral("Aucune cartouche");
inline const QString OneCard = QStringLiteral("1 cartouche");
// Starts with a space because the count goes in front: "12" and this text give "12 cartouches".
// NoCard and OneCard are whole texts, for 0 and 1.
inline const QString ManyCards = QStringLiteral(" cartouches");

// Hints that name the current card
inline const QString HintEditCard = QStringLiteral("Modifier cartouche [%1]");
inline const QString HintDeleteCard = QStringLiteral("Supprimer cartouche [%1]");
inline const QString HintPlayCard = QStringLiteral("Jouer cartouche [%1]");

// Player
inline const QString PlayerIdle = QStringLiteral("0:00:00.000");
// Two hour digits where PlayerIdle has one, so the two texts differ in length and comparing one
// with the other never matches.
inline const QString PlayerStart = QStringLiteral("00:00:00.000");
// The countdown's hint: the sound output in use
inline const QString OutputHint = QStringLiteral("Sortie son : %1, %2 Hz, %3 images");
// Has no place markers, unlike OutputHint with its three: QString::arg would find nothing to
// replace here and only print a warning.
inline const QString OutputSilentHint = QStringLiteral("Sortie son : aucune (sortie silencieuse, pas de périphérique son)");

// Said across the bottom of the wall: sound that goes nowhere
inline const QString AlertNoOutput = QStringLiteral("Pas de son : aucune sortie son (ni serveur son, ni périphérique)");
inline const QString AlertPlayCut = QStringLiteral("Son coupé : la sortie son a été perdue pendant « %1 »");
// The log of what aired: %1 its folder, %2 why it cannot be written
inline const QString AlertAirLog = QStringLiteral("Journal de diffusion non écrit dans « %1 » : %2");
inline const QString AirLogReadOnly = QStringLiteral("dossier en lecture seule");
inline const QString AirLogFull = QStringLiteral("disque plein");
// Has a place marker of its own, so it is filled before it becomes the %2 of AlertAirLog.
inline const QString AirLogOther = QStringLiteral("erreur d'écriture (%1)");
inline const QString AirLogFolderFailed = QStringLiteral("Impossible d'ouvrir le dossier du journal « %1 »");

// Two cards on one trigger (the first in the set fires): %1 the trigger as
// said first, %2 the other card, %3 the trigger as said last
inline const QString TriggerPlays = QStringLiteral("%1 joue « %2 »; cette cartouche ne partira pas par %3");
// For an earlier card whose own flag is off. With cards 0 and 1 both on F5 and card 0's keyboard
// flag off, FunctionKey stops at card 0 and returns Plays false, so card 1 is not reached and F5
// plays nothing.
inline const QString TriggerStops =
    QStringLiteral("%1 s'arrête à « %2 », qui ne joue pas; cette cartouche ne partira pas par %3");
// For a rival placed later in the set. Card names are free text: with chained arg calls, a name
// such as "Top %3" would have its own %3 replaced by the next value, while one arg call given all
// the strings replaces in a single pass.
inline const QString TriggerWins = QStringLiteral("%1 joue cette cartouche; « %2 » ne partira pas par %3");
inline const QString TriggerNote = QStringLiteral("Canal %1, note %2 (%3)");
// The short form for the end of a sentence that has already named the note in full through
// TriggerNote: "... ne partira pas par cette note".
inline const QString TriggerThisNote = QStringLiteral("cette note");
inline const QString ShadowNote = QStringLiteral("note");
// A sound too loud for a short item once its trim is applied: the wall's tag,
// and its sentence (%1 loudest 3 s in LUFS, %2 true peak in dBTP)
inline const QString LoudMark = QStringLiteral("niveau");
// The limits -18 and -1 are plain words here, not values filled in: if the check that leads to
// this sentence changes its limits, this text must change with it.
inline const QString LoudSaid = QStringLiteral(
    "trop fort pour un jingle après son réglage : %1 LUFS sur 3 s (au plus -18), crête vraie %2 dBTP (au plus -1)");

// MIDI
inline const QString MidiPortOpen = QStringLiteral("Port Midi In ouvert");
inline const QString MidiPortClosed = QStringLiteral("Port Midi In fermé");
// the port was open on a JACK device whose server went away
inline const QString MidiPortLost = QStringLiteral("Port Midi In perdu");
inline const QString MidiStatusCaption = QStringLiteral("Statut / réception note MIDI");
inline const QString MidiNoteReceived = QStringLiteral("Réception note MIDI");
inline const QString ComStatusCaption = QStringLiteral("Statut / réception port série RS232");
inline const QString NoMidiInPort = QStringLiteral("Aucun port MIDI In détecté");
}
