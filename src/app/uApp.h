// Application paths, the closing flag and the application-wide error handler.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>

class TfmMain;

// Abandons the operation that raised it, silently, like a user's cancel.
struct EAbort {};
// A card-set save that failed; the operator has been told already.
struct ESaveFailed : EAbort {};

extern QString sAppDir;           // folder of the executable, ending with "/"
extern QString sUserPrefsFile;    // executable path with ".ini" as extension
extern QString sReadmeFile;       // sAppDir + "a_lire.txt"
extern QString sCardsFileDefault; // sAppDir + "Cards.dat"
extern bool bAppClosing;
extern TfmMain* fmMain;

// Where the paths are computed from; empty: the running executable. Tests
// point it at an executable path inside a temporary folder.
extern QString sAppExePathOverride;

void App_InitPaths();

// Shows the message in an error box when DebugOptions.ShowExceptions is on;
// otherwise nothing.
void AppException(QObject* Sender, const QString& Message);
// The same for an exception caught by a handler.
void AppException(QObject* Sender, const std::exception_ptr& e);

// Routes every exception that escapes an event handler to AppException.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
