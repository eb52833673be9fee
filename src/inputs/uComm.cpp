#include "inputs/uComm.h"

#include "platform/midi/MidiInput.h"
#include "app/uAppCore.h"
#include "app/uRes.h"
#include "prefs/uMisc.h"
#include "prefs/uUserPrefs.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>

MidiInput* MidiIn = nullptr;
QStringList MidiInDevList;
bool bMidiInDevFound = false;
bool bMidiInOpen = false;
TComPortPlaceholder ApdComPort1;
unsigned ComMidiIn_DelayMs = 200;

TMidiInPort& MidiInPort()
{
    static TMidiInPort port;
    return port;
}

void ComMidiIn_Create()
{
    MidiInDevList.clear();
    try {
        MidiIn = new MidiInput();
    } catch (...) {
        MidiIn = nullptr;
    }
}

void ComMidiIn_Destroy()
{
    if (MidiIn) {
        ComMidiIn_Close();
        delete MidiIn;
        MidiIn = nullptr;
    }
    MidiInDevList.clear();
}

void ComMidiIn_GetDevList()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        MidiInDevList.clear();
        const int n = MidiIn->NumDevs();
        for (int i = 0; i < n; ++i) {
            try {
                MidiIn->SetDeviceID(i);
                MidiInDevList << MidiIn->ProductName();
            } catch (...) {
                // a device that cannot be named is left out of the list
            }
        }
    } catch (...) {
        QApplication::restoreOverrideCursor();
        throw;
    }
    QApplication::restoreOverrideCursor();
}

void ComMidiIn_Init()
{
    MidiInDevList.clear();
    if (!MidiIn)
        return;
    ComMidiIn_GetDevList();
    bMidiInDevFound = !MidiInDevList.isEmpty();
    // The port opens on the device chosen in the Options dialog when it is
    // still there (its name compared without regard to case, as the dialog
    // does), otherwise on the first device of the list.
    if (bMidiInDevFound) {
        int id = 0;
        if (!UserPrefs.ComMidiInDevName.isEmpty()) {
            const int found = int(MidiInDevList.indexOf(UserPrefs.ComMidiInDevName));
            id = found >= 0 ? found : 0;
            if (found < 0)
                for (int i = 0; i < MidiInDevList.size(); ++i)
                    if (MidiInDevList.at(i).compare(UserPrefs.ComMidiInDevName, Qt::CaseInsensitive) == 0) {
                        id = i;
                        break;
                    }
        }
        try {
            MidiIn->SetDeviceID(id);
        } catch (...) {
            // the port stays on the device it had; opening it says so
        }
    }
    QObject::connect(MidiIn, &MidiInput::OnMidiInput, &MidiInPort(), &TMidiInPort::MidiInReceived,
                     Qt::UniqueConnection);
}

bool ComMidiIn_SetState(bool bOpen)
{
    bool result = false;
    if (!bAppClosing)
        emit MidiInPort().StateChanging();
    if (!bMidiInDevFound || !MidiIn)
        return false;
    try {
        if (bOpen) {
            MidiIn->Open();
            MidiIn->Start();
            result = true;
        } else {
            MidiIn->Stop();
            MidiIn->Close();
        }
        Delay(ComMidiIn_DelayMs, true);
        if (!bAppClosing)
            emit MidiInPort().StateShown(result, IifStr(result, Res::MidiPortOpen, Res::MidiPortClosed) +
                                                     QLatin1Char('\r') + QStringLiteral("(") +
                                                     MidiIn->ProductName() + QStringLiteral(")"));
    } catch (...) {
        // a port that cannot change state is shown as it is found
    }
    bMidiInOpen = result;
    return result;
}

bool ComMidiIn_Open()
{
    return ComMidiIn_SetState(true);
}

bool ComMidiIn_Close()
{
    return ComMidiIn_SetState(false);
}

namespace {
void switchDevice(const QString& sDevName)
{
    try {
        const bool wasOpen = bMidiInOpen;
        if (wasOpen)
            ComMidiIn_Close();
        MidiIn->SetProductName(sDevName);
        UserPrefs.ComMidiInDevName = sDevName;
        if (wasOpen)
            ComMidiIn_Open();
    } catch (...) {
        // the port stays as the failed step left it; its lamp shows it
    }
}
}

void ComMidiIn_SetDevName(const QString& sDevName)
{
    if (!MidiIn)
        return;
    // The waits of the close and the open handle events, so a second choice
    // can arrive while a switch is under way: it is applied when the switch
    // ends, so that the port always follows the last choice.
    static bool switching = false;
    static QString next;
    if (switching) {
        next = sDevName;
        return;
    }
    switching = true;
    QString name = sDevName;
    for (;;) {
        next.clear();
        switchDevice(name);
        if (next.isNull())
            break;
        name = next;
    }
    switching = false;
}

