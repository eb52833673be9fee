// Application paths, the closing flag and the error that abandons an
// operation: the part of the application shell that needs no window.
#pragma once

#include <QString>

// Abandons the operation that raised it, silently, like a user's cancel.
struct EAbort {};
// A card-set save that failed; the operator has been told already.
struct ESaveFailed : EAbort {};

// Where the program keeps its files. A portable copy (the executable's
// folder can be written, and it is not an installed layout) keeps
// everything beside the executable. An installed copy keeps the
// preferences in $XDG_CONFIG_HOME/spotdeck and the card set in
// $XDG_DATA_HOME/spotdeck (~/.config and ~/.local/share when unset).
extern QString sAppDir;           // folder of the executable, ending with "/"
extern QString sUserPrefsFile;    // portable: executable path with ".ini" as extension
extern QString sReadmeFile;       // the user guide "a_lire.txt"
extern QString sCardsFileDefault; // the card set loaded at start, "Cards.dat"
extern QString sUserDataDir;      // folder of the card set; the file dialogs start there
extern QString sDemoSetDir;       // installed demo set (share/spotdeck); empty: none
extern bool bAppInstalled;
extern bool bAppClosing;

// Where the paths are computed from; empty: the running executable. Tests
// point it at an executable path inside a temporary folder.
extern QString sAppExePathOverride;

void App_InitPaths();

// An installed copy with no card set yet takes a copy of the demo set (its
// sounds and logos into the data folder, the card set naming the copies).
// Returns true when it made the copy; a failure leaves no card set behind.
bool App_InstallDemoSet();
