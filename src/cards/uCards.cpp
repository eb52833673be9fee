/*
 * Holds the card rules that need neither a window nor a file. Slot numbers index a constant table
 * of captions and display flags. CardNewValues sets a new card's trigger flags and passes them to
 * CardTrigEventGetTypeStr, so that flags and shown text agree. FindShortcut runs ShortcutMatches
 * over a list to find which entry answers a key press.
 */
#include "cards/uCards.h"

#include <algorithm>

TCards Cards;

namespace {
// The CardSlot number is the index, so rows must keep the order of that enum: ctiLogoPicture = 5
// is the sixth row.
const CardSlotInfo kSlots[CardSlotCount] = {
    {"Nom cartouche", false, false, false},
    {"Commentaire 1", false, false, false},
    {"Commentaire 2", false, false, false},
    {"Fichier audio", true, false, false},
    {"Image associée", false, false, false},
    {"ctiLogoPicture", true, false, true},
    {"Declenchement clavier", false, false, false},
    {"Raccourci clavier", false, false, false},
    {"Attendre confirmation", false, false, false},
    {"Declenchement double-click", false, false, false},
    {"Declenchement MidiIn", false, false, false},
    {"Canal MIDI", false, false, false},
    {"Note MIDI", false, false, false},
    {"Déclenchement", true, true, false},
    {"Couleur cartouche", false, false, false},
    {"Niveau", false, false, false},
};
}

const CardSlotInfo& CardSlotTable(int slot)
{
    // Not range-checked: slot must be 0 to CardSlotCount - 1.
    return kSlots[slot];
}

QString CardSlotCaption(int slot)
{
    return QString::fromUtf8(kSlots[slot].caption);
}

QString CardTrigEventGetTypeStr(bool bKeyboard, const QString& sKeySc, bool bClick, bool bDblClick, bool bMidi)
{
    QString s;
    if (bClick)
        s = bDblClick ? QStringLiteral("[DblClk]") : QStringLiteral("[Click]");
    if (bMidi)
        s = s.isEmpty() ? QStringLiteral("[Midi]") : s + QStringLiteral(" ou [Midi]");
    // A keyboard trigger with no shortcut adds nothing, and alone it gives "<aucun>". Click, MIDI
    // and "F5" together give "[Click] ou [Midi] ou [F5]".
    if (bKeyboard && !sKeySc.isEmpty())
        s = s.isEmpty() ? sKeySc : s + QStringLiteral(" ou [") + sKeySc + QStringLiteral("]");
    return s.isEmpty() ? QStringLiteral("<aucun>") : s;
}

QString CardNewName()
{
    return QStringLiteral("Nouvelle cartouche");
}

TCard CardNewValues()
{
    TCard t;
    t.CardName = CardNewName();
    t.CardColor = 16777215;
    t.Rem1 = QStringLiteral("-");
    t.Rem2 = QStringLiteral("-");
    t.TrigEventKeyboard = false;
    t.TrigEventClick = true;
    t.TrigEventDblClickNeeded = false;
    t.TrigEventMidiIn = true;
    t.TrigEventMidiInChannel = 1;
    t.TrigEventMidiInNote = 63;
    // Comes last because it reads the flags set above, which give "[Click] ou [Midi]".
    t.TrigEventTypeStr = CardTrigEventGetTypeStr(t.TrigEventKeyboard, t.TrigEventKeyboardShortcut, t.TrigEventClick,
                                                 t.TrigEventDblClickNeeded, t.TrigEventMidiIn);
    return t;
}

bool IsCardSoundFile(const QString& sFileName)
{
    const qsizetype dot = sFileName.lastIndexOf(QLatin1Char('.'));
    // A dot before the last separator belongs to a folder: in "a.b/c" the dot is at 1 and the
    // slash at 3, so there is no extension.
    const qsizetype slash = std::max(sFileName.lastIndexOf(QLatin1Char('/')), sFileName.lastIndexOf(QLatin1Char('\\')));
    if (dot < 0 || dot < slash)
        return false;
    const QString ext = sFileName.mid(dot + 1).toLower();
    return ext == QLatin1String("wav") || ext == QLatin1String("mp3") || ext == QLatin1String("flac") ||
           ext == QLatin1String("ogg");
}

QString CardSoundFileFilter()
{
    return QStringLiteral("Fichiers audio (wav, mp3) (*.wav *.mp3);;"
                          "Fichiers audio (flac, ogg) (*.flac *.ogg);;"
                          "Tous les fichiers audio (*.wav *.mp3 *.flac *.ogg)");
}

const QStringList& CardShortcutNames()
{
    // Built once, on the first call. Plain keys take indexes 0 to 11 and CTRL keys 12 to 23, so
    // "CTRL+F3" is at 14.
    static const QStringList names = [] {
        QStringList l;
        for (int i = 1; i <= 12; ++i)
            l << QStringLiteral("F%1").arg(i);
        for (int i = 1; i <= 12; ++i)
            l << QStringLiteral("CTRL+F%1").arg(i);
        return l;
    }();
    return names;
}

bool ShortcutMatches(const QString& shortcut, int key, int shift)
{
    if (shift & ssAlt)
        return false;
    if (key < VK_F1 || key > VK_F12)
        return false;
    // Key 116 gives 116 - 112 + 1 = 5, hence "F5".
    const QString keyName = QStringLiteral("F%1").arg(key - VK_F1 + 1);
    // Without a "+", lastIndexOf returns -1 and mid(0) keeps the whole text; "CTRL+F5" is cut to
    // "F5".
    const QString keyPart = shortcut.mid(shortcut.lastIndexOf(QLatin1Char('+')) + 1);
    if (keyPart != keyName)
        return false;
    const bool hasCtrl = shortcut.contains(QLatin1String("CTRL"));
    return (shift & ssCtrl) ? hasCtrl : !hasCtrl;
}

int FindShortcut(const QStringList& shortcuts, int key, int shift)
{
    if (shift & ssAlt)
        return -1;
    // When two cards carry the same shortcut, the lower index wins.
    for (qsizetype i = 0; i < shortcuts.size(); ++i)
        if (ShortcutMatches(shortcuts.at(i), key, shift))
            return int(i);
    return -1;
}
