// Application paths, the closing flag and the error that abandons an
// operation: the part of the application shell that needs no window.
#pragma once

#include <QString>

// Abandons the operation that raised it, silently, like a user's cancel.
struct EAbort {};
// A card-set save that failed; the operator has been told already.
struct ESaveFailed : EAbort {};

extern QString sAppDir;           // folder of the executable, ending with "/"
extern QString sUserPrefsFile;    // executable path with ".ini" as extension
extern QString sReadmeFile;       // sAppDir + "a_lire.txt"
extern QString sCardsFileDefault; // sAppDir + "Cards.dat"
extern bool bAppClosing;

// Where the paths are computed from; empty: the running executable. Tests
// point it at an executable path inside a temporary folder.
extern QString sAppExePathOverride;

void App_InitPaths();
