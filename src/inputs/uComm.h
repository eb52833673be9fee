// The MIDI In port of the program (one input device at a time), its lamps in
// the status panel, and the serial port placeholder.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class MidiInput;

// What the MIDI In port tells the window; it touches no widget itself.
class TMidiInPort : public QObject {
    Q_OBJECT
signals:
    void StateChanging();                               // both lamps grey
    void StateShown(bool bOpen, const QString& sHint);  // the port's lamp and hint
    void MidiInReceived(MidiInput* Sender);             // received events wait
};
TMidiInPort& MidiInPort();

extern MidiInput* MidiIn;
extern QStringList MidiInDevList;
extern bool bMidiInDevFound;
extern bool bMidiInOpen;

// The serial port: set to port 1, never opened.
struct TComPortPlaceholder {
    int ComNumber = 1;
    bool AutoOpen = false;
    bool Open = false;
};
extern TComPortPlaceholder ApdComPort1;

void ComMidiIn_Create();
void ComMidiIn_Destroy();
void ComMidiIn_Init();
void ComMidiIn_GetDevList();
bool ComMidiIn_SetState(bool bOpen);
bool ComMidiIn_Open();
bool ComMidiIn_Close();
void ComMidiIn_SetDevName(const QString& sDevName);

// Port-state wait in milliseconds (200); tests may shorten it.
extern unsigned ComMidiIn_DelayMs;
