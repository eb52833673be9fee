// The MIDI In port of the program (one input device at a time), its lamps in
// the status panel, and the serial port placeholder.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class MidiInput;

// The program's one MIDI In port: the MIDI input component, the list of
// devices, whether the port is open, and the wait of every open and close.
// It tells the window what to show and touches no widget itself. GUI thread
// only.
//
// The port follows the JACK server: when the server of an open JACK MIDI
// device goes away the lamp says the port is lost, and when a device of the
// chosen name shows up again (the server came back), or the device chosen in
// the Options dialog appears after the start, the list is read again and the
// port opens on it. The look for the device runs on a thread of the MIDI
// input's own (MidiInput::WatchFor); the GUI thread only hears of it.
class TMidiInPort : public QObject {
    Q_OBJECT
public:
    MidiInput* MidiIn() const { return m_midiIn; }
    const QStringList& MidiInDevList() const { return m_devList; }
    bool bMidiInDevFound() const { return m_devFound; }
    bool bMidiInOpen() const { return m_open; }
    // The port is open on a JACK device whose server went away.
    bool bMidiInLost() const { return m_lost; }

    void ComMidiIn_Create();
    void ComMidiIn_Destroy();
    void ComMidiIn_Init();
    void ComMidiIn_GetDevList();
    bool ComMidiIn_SetState(bool bOpen);
    bool ComMidiIn_Open();
    bool ComMidiIn_Close();
    void ComMidiIn_SetDevName(const QString& sDevName);
    // Reads the device list again (the Options dialog, when it opens). The
    // port stays as it is; without a MIDI input the list stays as it is.
    void ComMidiIn_RefreshDevList();

    // Port-state wait in milliseconds (200); tests may shorten it.
    unsigned DelayMs() const { return m_delayMs; }
    void SetDelayMs(unsigned ms) { m_delayMs = ms; }
    // The list as given, for a window without a MIDI input (tests of the
    // Options dialog).
    void SetMidiInDevList(const QStringList& list) { m_devList = list; }

signals:
    void StateChanging();                               // both lamps grey
    void StateShown(bool bOpen, const QString& sHint);  // the port's lamp and hint
    void MidiInReceived(MidiInput* Sender);             // received events wait

private:
    void switchDevice(const QString& sDevName);
    QString hint(const QString& state) const;
    void portLost();
    void deviceAppeared();
    // the device the port should be on when it is not: the one lost, or the
    // one chosen in the Options dialog when the port is elsewhere
    void watch();
    bool onChosenDevice() const;

    MidiInput* m_midiIn = nullptr;
    QStringList m_devList;
    bool m_devFound = false;
    bool m_open = false;
    bool m_lost = false;
    bool m_wantOpen = false;   // opened at start-up or by the user, not closed since
    QString m_lostName;        // the device whose server went away
    unsigned m_delayMs = 200;
    // a device switch under way (its waits handle events) and the choice
    // made meanwhile, applied when it ends
    bool m_switching = false;
    QString m_next;
};
TMidiInPort& MidiInPort();

// The serial port: set to port 1, never opened.
struct TComPortPlaceholder {
    int ComNumber = 1;
    bool AutoOpen = false;
    bool Open = false;
};
extern TComPortPlaceholder ApdComPort1;

// The port's operations, on the one port.
inline void ComMidiIn_Create() { MidiInPort().ComMidiIn_Create(); }
inline void ComMidiIn_Destroy() { MidiInPort().ComMidiIn_Destroy(); }
inline void ComMidiIn_Init() { MidiInPort().ComMidiIn_Init(); }
inline void ComMidiIn_GetDevList() { MidiInPort().ComMidiIn_GetDevList(); }
inline bool ComMidiIn_SetState(bool bOpen) { return MidiInPort().ComMidiIn_SetState(bOpen); }
inline bool ComMidiIn_Open() { return MidiInPort().ComMidiIn_Open(); }
inline bool ComMidiIn_Close() { return MidiInPort().ComMidiIn_Close(); }
inline void ComMidiIn_SetDevName(const QString& sDevName) { MidiInPort().ComMidiIn_SetDevName(sDevName); }
