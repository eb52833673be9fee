// Options of the application log. Only stored: nothing depends on them.
#pragma once

#include <QString>

struct TAppLog {
    bool CanFocus = false;
    bool AskForSave = false;
    bool InsertDT = false;
    bool InsertComParams = false;
    bool InsertTx = false;
    bool InsertRx = false;
    bool InsertParamVerify = false;
    bool InsertExceptions = false;
    bool InsertComWarning = false;
    bool ShowEventInMainStatusBar = false;
    bool AcceptCommand = false;
    QString LastLineInserted;
};

extern TAppLog AppLog;
