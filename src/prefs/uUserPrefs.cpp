/*
 * Loads and saves the preferences as ini sections, passing the values through the process-wide
 * UserPrefs, AppLog, DebugOptions and Cards. WriteTest has to succeed first: until it raises
 * bWriteTestOk, the savers return without touching the file and PositionLoadFromFile reports that
 * there is nothing to apply. LoadFromFile does not need that flag, and it brings numbers and the
 * backup role into their accepted values. The savers are split by section, so that closing the
 * program, confirming a dialog and storing the window position each write just their own keys.
 */
#include "prefs/uUserPrefs.h"

#include "platform/ini/IniFile.h"
#include "cards/uCards.h"
#include "app/uRes.h"

#include <algorithm>

TUserPrefs UserPrefs;
TAppLog AppLog;
TDebugOptions DebugOptions;
// Starts false, so nothing is saved before WriteTest has passed.
bool bWriteTestOk = false;

namespace uUserPrefs {

std::function<void(const QString&)> ShowMessage;

// Tries a real write of one key and turns any exception, from opening the file or from committing
// it, into false.
bool WriteTest(const QString& sFileName)
{
    try {
        IniFile ini(sFileName);
        ini.WriteBool(Res::IniSectionTest, Res::IniKeyWriteTest, true);
        // written even when the file already says WriteTest=1: only a real
        // write shows that the file can be written
        ini.Commit(true);
        // Raised after Commit has returned, so a commit that throws cannot open the way for the
        // savers.
        bWriteTestOk = true;
        return true;
    } catch (...) {
        return false;
    }
}

namespace {
// Ties an ini key to a TAppLog member through a pointer to member, with the value used when the
// key is missing.
struct LogKey { const char* key; bool TAppLog::*field; bool def; };
// LoadFromFile and SaveToFile both walk this table, so a new boolean option needs one line here to
// be both read and written. CanFocus and LastLineInserted are not listed and so are not stored.
// The defaults here can differ from those in the struct: InsertDT starts false in TAppLog but
// becomes true when the file has no such key.
const LogKey kLogKeys[] = {
    {"AskForSave", &TAppLog::AskForSave, false},
    {"InsertDT", &TAppLog::InsertDT, true},
    {"InsertComParams", &TAppLog::InsertComParams, true},
    {"InsertTx", &TAppLog::InsertTx, true},
    {"InsertRx", &TAppLog::InsertRx, true},
    {"InsertParamVerify", &TAppLog::InsertParamVerify, false},
    {"InsertExceptions", &TAppLog::InsertExceptions, true},
    {"InsertComWarning", &TAppLog::InsertComWarning, true},
    {"ShowEventInMainStatusBar", &TAppLog::ShowEventInMainStatusBar, true},
    {"AcceptCommand", &TAppLog::AcceptCommand, false},
};
}

// Overwrites the globals with the file's values, using the default given in each call for a
// missing key.
void LoadFromFile(const QString& sFileName)
{
    IniFile ini(sFileName);
    for (const LogKey& k : kLogKeys)
        AppLog.*k.field = ini.ReadBool(Res::IniSectionAppLog, QLatin1String(k.key), k.def);
    Cards.LogoStretch = ini.ReadBool(Res::IniSectionCards, Res::IniKeyLogoStretch, false);
    UserPrefs.ComMidiInDevName = ini.ReadString(Res::IniSectionCom, Res::IniKeyComMidiInDevName, QString());
    DebugOptions.Enabled = ini.ReadBool(Res::IniSectionDebug, Res::IniKeyDebugEnabled, false);
    DebugOptions.ShowExceptions = ini.ReadBool(Res::IniSectionDebug, Res::IniKeyShowExceptions, false);
    // Out-of-range lengths are pulled to the nearest limit: 5 becomes 10 and 90000 becomes 60000.
    UserPrefs.FadeOutMs = std::clamp(ini.ReadInteger(Res::IniSectionLevels, Res::IniKeyFadeOutMs, 2000), kFadeMsMin, kFadeMsMax);
    UserPrefs.CutInFade = ini.ReadBool(Res::IniSectionLevels, Res::IniKeyCutInFade, false);
    UserPrefs.CutInFadeMs =
        std::clamp(ini.ReadInteger(Res::IniSectionLevels, Res::IniKeyCutInFadeMs, 1000), kFadeMsMin, kFadeMsMax);
    // Tenths of LUFS: the default -230 is -23.0, and the accepted range runs from -70.0 to 0.
    UserPrefs.LoudnessTarget = std::clamp(ini.ReadInteger(Res::IniSectionLevels, Res::IniKeyLoudnessTarget, -230), -700, 0);
    UserPrefs.CueDevice = ini.ReadString(Res::IniSectionLevels, Res::IniKeyCueDevice, QString());
    UserPrefs.OscEnabled = ini.ReadBool(Res::IniSectionOsc, Res::IniKeyOscEnabled, false);
    const int port = ini.ReadInteger(Res::IniSectionOsc, Res::IniKeyOscPort, TUserPrefs::kOscPortDefault);
    // Unlike the fades, a port outside 1 to 65535 falls back to the default instead of the nearest
    // limit: 70000 gives 9000, not 65535.
    UserPrefs.OscPort = port >= 1 && port <= 65535 ? port : TUserPrefs::kOscPortDefault;
    UserPrefs.OscAllowFrom = ini.ReadString(Res::IniSectionOsc, Res::IniKeyOscAllowFrom, QString());
    // Trimming and lower-casing let a hand-edited " Main " count as "main"; a word other than the
    // two roles gives the empty role, a machine on its own.
    const QString role = ini.ReadString(Res::IniSectionBackup, Res::IniKeyBackupRole, QString()).trimmed().toLower();
    UserPrefs.BackupRole = role == QLatin1String("main") || role == QLatin1String("backup") ? role : QString();
    UserPrefs.BackupPeer = ini.ReadString(Res::IniSectionBackup, Res::IniKeyBackupPeer, QString()).trimmed();
}

static void writeOsc(IniFile& f)
{
    f.WriteBool(Res::IniSectionOsc, Res::IniKeyOscEnabled, UserPrefs.OscEnabled);
    f.WriteInteger(Res::IniSectionOsc, Res::IniKeyOscPort, UserPrefs.OscPort);
    f.WriteString(Res::IniSectionOsc, Res::IniKeyOscAllowFrom, UserPrefs.OscAllowFrom);
    // An existing section is rewritten even when the role is empty, because otherwise a role the
    // user has just cleared would come back at the next load. A file without the section does not
    // gain one while no role is set.
    if (!UserPrefs.BackupRole.isEmpty() || f.SectionExists(Res::IniSectionBackup)) {
        f.WriteString(Res::IniSectionBackup, Res::IniKeyBackupRole, UserPrefs.BackupRole);
        f.WriteString(Res::IniSectionBackup, Res::IniKeyBackupPeer, UserPrefs.BackupPeer);
    }
}

void OscSaveToFile(const QString& sFileName)
{
    if (!bWriteTestOk)
        return;
    IniFile ini(sFileName);
    writeOsc(ini);
    ini.Commit();
}

// Both conditions matter: the switch keeps these messages away from ordinary users, and calling an
// empty std::function would throw.
static void report(const QString& text)
{
    if (DebugOptions.Enabled && ShowMessage)
        ShowMessage(text);
}

// Writes three groups with different failure rules. A failure in the log or debug group is
// reported and swallowed; one in the cards and MIDI group goes to the caller, and the debug group
// is then not attempted.
void SaveToFile(const QString& sFileName)
{
    if (!bWriteTestOk)
        return;
    // The file is read once; each group is written to it in one step before
    // the next begins. A group that fails leaves the text as it was before
    // it, so the next group does not carry its values.
    IniFile ini(sFileName);
    // Runs one group as a unit: copy the ini object, let the group change it, commit, and on an
    // exception put the copy back before passing the exception on.
    const auto group = [&ini](const std::function<void(IniFile&)>& write) {
        IniFile before = ini;
        try {
            write(ini);
            ini.Commit();
        } catch (...) {
            ini = std::move(before);
            throw;
        }
    };
    try {
        group([](IniFile& f) {
            for (const LogKey& k : kLogKeys)
                f.WriteBool(Res::IniSectionAppLog, QLatin1String(k.key), AppLog.*k.field);
        });
    } catch (...) {
        report(Res::MsgPrefsSaveAppLogError);
    }
    group([](IniFile& f) {
        f.WriteBool(Res::IniSectionCards, Res::IniKeyLogoStretch, Cards.LogoStretch);
        f.WriteString(Res::IniSectionCom, Res::IniKeyComMidiInDevName, UserPrefs.ComMidiInDevName);
    });
    try {
        group([](IniFile& f) {
            f.WriteBool(Res::IniSectionDebug, Res::IniKeyDebugEnabled, DebugOptions.Enabled);
            f.WriteBool(Res::IniSectionDebug, Res::IniKeyShowExceptions, DebugOptions.ShowExceptions);
        });
    } catch (...) {
        report(Res::MsgPrefsSaveDebugError);
    }
}

void LevelsSaveToFile(const QString& sFileName)
{
    if (!bWriteTestOk)
        return;
    IniFile ini(sFileName);
    ini.WriteInteger(Res::IniSectionLevels, Res::IniKeyFadeOutMs, UserPrefs.FadeOutMs);
    ini.WriteBool(Res::IniSectionLevels, Res::IniKeyCutInFade, UserPrefs.CutInFade);
    ini.WriteInteger(Res::IniSectionLevels, Res::IniKeyCutInFadeMs, UserPrefs.CutInFadeMs);
    ini.WriteInteger(Res::IniSectionLevels, Res::IniKeyLoudnessTarget, UserPrefs.LoudnessTarget);
    // no pre-listen device: no key, so that such a section keeps its lines
    if (UserPrefs.CueDevice.isEmpty())
        ini.DeleteKey(Res::IniSectionLevels, Res::IniKeyCueDevice);
    else
        ini.WriteString(Res::IniSectionLevels, Res::IniKeyCueDevice, UserPrefs.CueDevice);
    ini.Commit();
}

// On false, *frame is left untouched, so the caller keeps its own geometry.
bool PositionLoadFromFile(const QString& sFileName, QRect* frame)
{
    if (!bWriteTestOk)
        return false;
    IniFile ini(sFileName);
    // Any 32-bit value may stand in the file: each is brought into a range
    // where the rectangle's arithmetic cannot overflow. The window fits the
    // frame to the screen afterwards.
    const auto clamp = [&ini](const QString& key, int def, int lo, int hi) {
        return std::clamp(ini.ReadInteger(Res::IniSectionPosition, key, def), lo, hi);
    };
    const int left = clamp(Res::IniKeyLeft, 10, -kMaxFrameCoord, kMaxFrameCoord);
    const int top = clamp(Res::IniKeyTop, 10, -kMaxFrameCoord, kMaxFrameCoord);
    // Sizes have 0 as their lower limit, so a stored -50 gives 0. With left and width both at the
    // upper limit of 1048576, the right edge is 2097151, well inside an int.
    const int width = clamp(Res::IniKeyWidth, 500, 0, kMaxFrameCoord);
    const int height = clamp(Res::IniKeyHeight, 500, 0, kMaxFrameCoord);
    *frame = QRect(left, top, width, height);
    return true;
}

// Stores position and size rather than the right and bottom edges, matching what
// PositionLoadFromFile reads. Values are written as given; the limits are applied on loading.
void PositionSaveToFile(const QString& sFileName, const QRect& frame)
{
    if (!bWriteTestOk)
        return;
    IniFile ini(sFileName);
    ini.WriteInteger(Res::IniSectionPosition, Res::IniKeyLeft, frame.left());
    ini.WriteInteger(Res::IniSectionPosition, Res::IniKeyTop, frame.top());
    ini.WriteInteger(Res::IniSectionPosition, Res::IniKeyWidth, frame.width());
    ini.WriteInteger(Res::IniSectionPosition, Res::IniKeyHeight, frame.height());
    ini.Commit();
}

} // namespace uUserPrefs
