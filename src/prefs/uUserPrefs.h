// The preferences file beside the executable: window position, MIDI input
// device, logo stretching, log options and debug switches.
#pragma once

#include <QRect>
#include <QString>
#include <functional>

#include "prefs/uAppLog.h"
#include "prefs/uDebug.h"

struct TUserPrefs {
    QString ComMidiInDevName;
    // Remote control over OSC (section "Osc"): off unless enabled; the UDP
    // port; the addresses allowed besides 127.0.0.1, comma-separated.
    static constexpr int kOscPortDefault = 9000;
    bool OscEnabled = false;
    int OscPort = kOscPortDefault;
    QString OscAllowFrom;
};

extern TUserPrefs UserPrefs;
extern bool bWriteTestOk;

namespace uUserPrefs {
// Shows a plain message (text and OK). Set by the main window; tests replace it.
extern std::function<void(const QString&)> ShowMessage;

bool WriteTest(const QString& sFileName);
void LoadFromFile(const QString& sFileName);
// Throws IniError when the second group ("Cards", "Com") cannot be written.
void SaveToFile(const QString& sFileName);
// Stored coordinates and sizes are brought within +/- this value.
constexpr int kMaxFrameCoord = 1 << 20;
// Reads the stored outer frame (defaults 10, 10, 500, 500); false when the
// write test did not pass and nothing is to be applied.
// Writes the section "Osc" alone: its dialog's OK (the save at closing
// leaves it as it is in the file).
void OscSaveToFile(const QString& sFileName);
bool PositionLoadFromFile(const QString& sFileName, QRect* frame);
void PositionSaveToFile(const QString& sFileName, const QRect& frame);
}
