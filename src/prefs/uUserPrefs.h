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
    // Section "Niveaux": the fade-out's length ("Arrêter en fondu"), whether
    // a card that cuts in fades the old sound, and over how long; the
    // loudness target in tenths of LUFS (kept and edited here only).
    int FadeOutMs = 2000;
    bool CutInFade = false;
    int CutInFadeMs = 1000;
    int LoudnessTarget = -230;
    // The pre-listen output's ALSA device with PulseAudio or ALSA (empty:
    // none; JACK has its cue ports), as the output lists it.
    QString CueDevice;
    // Remote control over OSC (section "Osc"): off unless enabled; the UDP
    // port; the addresses allowed besides 127.0.0.1, comma-separated.
    static constexpr int kOscPortDefault = 9000;
    bool OscEnabled = false;
    int OscPort = kOscPortDefault;
    QString OscAllowFrom;
    // A main machine and its backup (section "Backup"): "Role" is "main",
    // "backup" or empty (alone); "Peer" the other machine's address and OSC
    // port ("192.168.1.20:9000"). Edited with the remote control's settings.
    QString BackupRole;
    QString BackupPeer;
};
// Lengths of the fades the settings accept, in milliseconds.
constexpr int kFadeMsMin = 10, kFadeMsMax = 60000;

extern TUserPrefs UserPrefs;
extern bool bWriteTestOk;

namespace uUserPrefs {
// Shows a plain message (text and OK). Set by the main window; tests replace it.
extern std::function<void(const QString&)> ShowMessage;

bool WriteTest(const QString& sFileName);
void LoadFromFile(const QString& sFileName);
// Throws IniError when the second group ("Cards", "Com") cannot be written.
void SaveToFile(const QString& sFileName);
// The "Niveaux" section alone, written when its dialog is confirmed (never
// at close); throws IniError when it cannot be written.
void LevelsSaveToFile(const QString& sFileName);
// Stored coordinates and sizes are brought within +/- this value.
constexpr int kMaxFrameCoord = 1 << 20;
// Reads the stored outer frame (defaults 10, 10, 500, 500); false when the
// write test did not pass and nothing is to be applied.
// Writes the section "Osc" alone (and "Backup" when a role is set or the
// file has the section): its dialog's OK (the save at closing leaves them as
// they are in the file).
void OscSaveToFile(const QString& sFileName);
bool PositionLoadFromFile(const QString& sFileName, QRect* frame);
void PositionSaveToFile(const QString& sFileName, const QRect& frame);
}
