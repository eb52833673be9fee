#include "uUserPrefs.h"

#include "IniFile.h"
#include "cards/uCards.h"
#include "app/uRes.h"

TUserPrefs UserPrefs;
TAppLog AppLog;
TDebugOptions DebugOptions;
bool bWriteTestOk = false;

namespace uUserPrefs {

std::function<void(const QString&)> ShowMessage;

bool WriteTest(const QString& sFileName)
{
    try {
        IniFile ini(sFileName);
        ini.WriteBool(Res::IniSectionTest, Res::IniKeyWriteTest, true);
        ini.Commit();
        bWriteTestOk = true;
        return true;
    } catch (...) {
        return false;
    }
}

namespace {
struct LogKey { const char* key; bool TAppLog::*field; bool def; };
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

void LoadFromFile(const QString& sFileName)
{
    IniFile ini(sFileName);
    for (const LogKey& k : kLogKeys)
        AppLog.*k.field = ini.ReadBool(Res::IniSectionAppLog, QLatin1String(k.key), k.def);
    Cards.LogoStretch = ini.ReadBool(Res::IniSectionCards, Res::IniKeyLogoStretch, false);
    UserPrefs.ComMidiInDevName = ini.ReadString(Res::IniSectionCom, Res::IniKeyComMidiInDevName, QString());
    DebugOptions.Enabled = ini.ReadBool(Res::IniSectionDebug, Res::IniKeyDebugEnabled, false);
    DebugOptions.ShowExceptions = ini.ReadBool(Res::IniSectionDebug, Res::IniKeyShowExceptions, false);
}

static void report(const QString& text)
{
    if (DebugOptions.Enabled && ShowMessage)
        ShowMessage(text);
}

void SaveToFile(const QString& sFileName)
{
    if (!bWriteTestOk)
        return;
    // Each group is written to the file in one step before the next begins.
    try {
        IniFile ini(sFileName);
        for (const LogKey& k : kLogKeys)
            ini.WriteBool(Res::IniSectionAppLog, QLatin1String(k.key), AppLog.*k.field);
        ini.Commit();
    } catch (...) {
        report(Res::MsgPrefsSaveAppLogError);
    }
    {
        IniFile ini(sFileName);
        ini.WriteBool(Res::IniSectionCards, Res::IniKeyLogoStretch, Cards.LogoStretch);
        ini.WriteString(Res::IniSectionCom, Res::IniKeyComMidiInDevName, UserPrefs.ComMidiInDevName);
        ini.Commit();
    }
    try {
        IniFile ini(sFileName);
        ini.WriteBool(Res::IniSectionDebug, Res::IniKeyDebugEnabled, DebugOptions.Enabled);
        ini.WriteBool(Res::IniSectionDebug, Res::IniKeyShowExceptions, DebugOptions.ShowExceptions);
        ini.Commit();
    } catch (...) {
        report(Res::MsgPrefsSaveDebugError);
    }
}

bool PositionLoadFromFile(const QString& sFileName, QRect* frame)
{
    if (!bWriteTestOk)
        return false;
    IniFile ini(sFileName);
    const int left = ini.ReadInteger(Res::IniSectionPosition, Res::IniKeyLeft, 10);
    const int top = ini.ReadInteger(Res::IniSectionPosition, Res::IniKeyTop, 10);
    const int width = ini.ReadInteger(Res::IniSectionPosition, Res::IniKeyWidth, 500);
    const int height = ini.ReadInteger(Res::IniSectionPosition, Res::IniKeyHeight, 500);
    *frame = QRect(left, top, width, height);
    return true;
}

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
