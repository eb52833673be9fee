/*
 * Copies cards between TCard and the sections of an IniFile, and words the message for a failed
 * save. The caller supplies the IniFile; nothing here opens or saves it. Reading and writing both
 * get the section from CardSectionName, so a card comes back only under the number it was written
 * with. The count is stored apart from the cards and tells a reader how many sections to ask for.
 * A save error goes from IniError to a French reason, then into the message.
 */
#include "cards/uCardsFile.h"

#include "platform/ini/IniFile.h"
#include "app/uRes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

QString CardSectionName(int number)
{
    // Three digits is a minimum width: 7 gives "Card_007" and 1000 gives "Card_1000".
    return QStringLiteral("Card_%1").arg(number, 3, 10, QLatin1Char('0'));
}

int CardsFile_ReadCount(const IniFile& ini)
{
    const int n = ini.ReadInteger(Res::IniSectionCardsCount, Res::IniKeyCount, 0);
    // Keeps a damaged or huge count from driving the caller's loop: -5 becomes 0 and 250000
    // becomes 100000.
    return std::clamp(n, 0, MaxCardsPerSet);
}

TCard CardsFile_ReadCard(const IniFile& ini, int number)
{
    const QString s = CardSectionName(number);
    // The defaults passed below differ from TCard's own: the keyboard, click and MIDI triggers
    // default to true here but to false in the struct. CardIndex has no key and stays 0 for the
    // caller to set.
    TCard c;
    c.CardName = ini.ReadString(s, Res::IniKeyName, QStringLiteral("-"));
    c.CardColor = (ini.ReadInteger(s, Res::IniKeyColor, 16777215));
    c.Rem1 = ini.ReadString(s, Res::IniKeyRem1, QString());
    c.Rem2 = ini.ReadString(s, Res::IniKeyRem2, QString());
    c.AudioFileName = ini.ReadString(s, Res::IniKeyAudioFileName, QString());
    c.LogoFileName = ini.ReadString(s, Res::IniKeyLogoFileName, QString());
    c.TrigEventKeyboard = ini.ReadBool(s, Res::IniKeyTrigEventKeyboard, true);
    c.TrigEventKeyboardShortcut = ini.ReadString(s, Res::IniKeyTrigEventKeyboardShortcut, QString());
    c.TrigEventClick = ini.ReadBool(s, Res::IniKeyTrigEventClick, true);
    c.TrigEventDblClickNeeded = ini.ReadBool(s, Res::IniKeyTrigEventDblClickNeeded, false);
    c.TrigEventMidiIn = ini.ReadBool(s, Res::IniKeyTrigEventMidiIn, true);
    c.TrigEventMidiInChannel = ini.ReadInteger(s, Res::IniKeyTrigEventMidiInChannel, 1);
    c.TrigEventMidiInNote = ini.ReadInteger(s, Res::IniKeyTrigEventMidiInNote, 63);
    // Tells a stored trim of 0 from a missing key. CardsFile_WriteCard relies on this flag to
    // write a 0 back instead of deleting the key.
    c.AudioGainInFile = ini.ValueExists(s, Res::IniKeyAudioGain);
    c.AudioGain = c.AudioGainInFile ? ini.ReadInteger(s, Res::IniKeyAudioGain, 0) : 0;
    // Needs the trigger fields read above. With all keys missing, the keyboard trigger is on but
    // has no shortcut, so the text is "[Click] ou [Midi]".
    c.TrigEventTypeStr = CardTrigEventGetTypeStr(c.TrigEventKeyboard, c.TrigEventKeyboardShortcut,
                                                 c.TrigEventClick, c.TrigEventDblClickNeeded, c.TrigEventMidiIn);
    return c;
}

void CardsFile_WriteCount(IniFile& ini, int count)
{
    // Stored as given; the limits are applied on reading. Sections numbered above the new count
    // are not removed here.
    ini.WriteInteger(Res::IniSectionCardsCount, Res::IniKeyCount, count);
}

void CardsFile_WriteCard(IniFile& ini, int number, const TCard& c)
{
    // The keys below must match those in CardsFile_ReadCard; a field added to one function is lost
    // unless it is added to the other.
    const QString s = CardSectionName(number);
    ini.WriteString(s, Res::IniKeyName, c.CardName);
    ini.WriteInteger(s, Res::IniKeyColor, c.CardColor);
    ini.WriteString(s, Res::IniKeyRem1, c.Rem1);
    ini.WriteString(s, Res::IniKeyRem2, c.Rem2);
    ini.WriteString(s, Res::IniKeyAudioFileName, c.AudioFileName);
    ini.WriteString(s, Res::IniKeyLogoFileName, c.LogoFileName);
    ini.WriteBool(s, Res::IniKeyTrigEventKeyboard, c.TrigEventKeyboard);
    ini.WriteString(s, Res::IniKeyTrigEventKeyboardShortcut, c.TrigEventKeyboardShortcut);
    ini.WriteBool(s, Res::IniKeyTrigEventClick, c.TrigEventClick);
    ini.WriteBool(s, Res::IniKeyTrigEventDblClickNeeded, c.TrigEventDblClickNeeded);
    ini.WriteBool(s, Res::IniKeyTrigEventMidiIn, c.TrigEventMidiIn);
    ini.WriteInteger(s, Res::IniKeyTrigEventMidiInChannel, c.TrigEventMidiInChannel);
    ini.WriteInteger(s, Res::IniKeyTrigEventMidiInNote, c.TrigEventMidiInNote);
    // the section may have held another card's trim (cards move): a card
    // without one takes the key out
    if (c.AudioGainInFile || c.AudioGain != 0)
        ini.WriteInteger(s, Res::IniKeyAudioGain, c.AudioGain);
    else
        ini.DeleteKey(s, Res::IniKeyAudioGain);
}

QString SysErrorTextFr(int err)
{
    // Listed errors get fixed French wording whatever the locale. Others fall back to strerror,
    // whose text follows the C locale and is copied into a QString at once, before another call
    // can overwrite it.
    switch (err) {
    case EACCES: return QStringLiteral("Permission non accordée");
    case EPERM: return QStringLiteral("Opération non permise");
    case EROFS: return QStringLiteral("Système de fichiers accessible en lecture seulement");
    case ENOSPC: return QStringLiteral("Aucun espace disponible sur le périphérique");
    case EDQUOT: return QStringLiteral("Quota de disque dépassé");
    case EFBIG: return QStringLiteral("Fichier trop volumineux");
    case ENOENT: return QStringLiteral("Aucun fichier ou dossier de ce type");
    case ENOTDIR: return QStringLiteral("N'est pas un dossier");
    case EISDIR: return QStringLiteral("Est un dossier");
    case EIO: return QStringLiteral("Erreur d'entrée/sortie");
    case ENAMETOOLONG: return QStringLiteral("Nom de fichier trop long");
    case ELOOP: return QStringLiteral("Trop de niveaux de liens symboliques");
    case EBUSY: return QStringLiteral("Périphérique ou ressource occupé");
    case ETXTBSY: return QStringLiteral("Fichier texte occupé");
    default: return QString::fromLocal8Bit(std::strerror(err));
    }
}

QString CardsFile_SaveErrorText(const QString& sFileName, const IniError& e)
{
    QString reason;
    // There is no default case, so a Reason added to IniError needs its own line here, or the
    // message ends up with an empty reason.
    switch (e.WhyRefused()) {
    case IniError::Reason::System: reason = SysErrorTextFr(e.SysError()); break;
    case IniError::Reason::ReadOnly: reason = Res::ReasonReadOnly; break;
    case IniError::Reason::NotRegularFile: reason = Res::ReasonNotRegularFile; break;
    case IniError::Reason::TooLarge: reason = Res::ReasonTooLarge; break;
    case IniError::Reason::Unreadable: reason = Res::ReasonUnreadable; break;
    case IniError::Reason::Other: reason = Res::ReasonOther; break;
    }
    // Both arguments go into one arg call, so a "%2" inside the file name is not taken for the
    // place of the reason.
    return Res::MsgSaveFailed.arg(sFileName, reason);
}
