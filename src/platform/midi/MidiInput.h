// The MIDI input component: the list of MIDI input devices (ALSA sequencer and
// JACK MIDI), one open port, a bounded queue of received events and a wake-up
// of the GUI thread when events were queued.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

class MidiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TMyMidiEvent {
    uint8_t MidiMessage = 0;  // status byte
    uint8_t Data1 = 0;
    uint8_t Data2 = 0;
    uint32_t Time = 0;        // milliseconds since the port was started
    // A note-on the engine took as a command (the play's id): it plays
    // whatever the window does with the event; 0 for any other.
    uint32_t Ticket = 0;
};

class MidiInputPrivate;

class MidiInput : public QObject {
    Q_OBJECT
public:
    static constexpr int QueueSize = 1024;

    // Reads the device list once; selects device 0 when there is one.
    explicit MidiInput(QObject* parent = nullptr);
    ~MidiInput() override;

    // Reads the device list again; the selected device stays selected when
    // it is still listed (by the name it was listed under), otherwise none
    // is (an open port keeps its device and ProductName). May wait for a
    // JACK server, at most as long as the first reading.
    void RefreshDevices();

    int NumDevs() const;
    // Product names of all devices, in device-number order (see
    // MidiDecode.h for how they are made stable across reboots).
    QStringList ProductNames() const;
    // The MIDI services that answered when the devices were read
    // ("séquenceur ALSA", "JACK"), whether or not they had devices.
    QStringList Services() const;
    int DeviceID() const;
    // Selects a device and loads its ProductName; throws MidiError when the
    // port is open or the number is not a present device.
    void SetDeviceID(int id);
    QString ProductName() const;
    // Selects the first device whose product name equals the text exactly;
    // throws MidiError when the port is open or no device has that name.
    void SetProductName(const QString& name);

    void Open();    // throws MidiError when the system refuses
    void Start();
    void Stop();    // nothing when not open
    void Close();   // drops queued events; nothing when not open
    bool IsOpen() const;
    bool IsStarted() const;  // between Start and Stop/Close

    int MessageCount() const;                 // 0 when not open
    std::unique_ptr<TMyMidiEvent> GetMidiEvent();  // oldest event, or null
    uint64_t DroppedCount() const;            // events lost to a full queue

    // The port is open, but the JACK server it was on went away: it delivers
    // nothing any more. Close it (nothing of the dead server is touched).
    bool PortLost() const;

    // Looks for a device of that product name (letter case aside) on a
    // thread of its own, once a second, and raises OnDeviceAppeared when a
    // listing shows it that the previous one did not (the first listing
    // counts as new). A JACK server that does not answer stalls that thread
    // only. A new call replaces the name; StopWatching ends the look.
    void WatchFor(const QString& productName);
    void StopWatching();

signals:
    // Raised on the GUI thread when events were queued while the port is open.
    void OnMidiInput(MidiInput* sender);
    // On the owner's thread: the open port's JACK server went away.
    void OnPortLost(MidiInput* sender);
    // On the owner's thread: the device WatchFor looks for showed up.
    void OnDeviceAppeared(MidiInput* sender);

private:
    std::unique_ptr<MidiInputPrivate> d;
    friend class MidiInputPrivate;
};
