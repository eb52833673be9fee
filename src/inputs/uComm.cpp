#include "inputs/uComm.h"

#include "platform/midi/MidiInput.h"
#include "app/uAppCore.h"
#include "app/uRes.h"
#include "prefs/uMisc.h"
#include "prefs/uUserPrefs.h"

#include <QApplication>
#include <QTimer>
#include <QCursor>

TComPortPlaceholder ApdComPort1;

TMidiInPort& MidiInPort()
{
    static TMidiInPort port;
    return port;
}

namespace {
// The entry of the list with that name: exactly, else letter case aside.
int indexOfName(const QStringList& list, const QString& name)
{
    const int exact = int(list.indexOf(name));
    if (exact >= 0 || name.isEmpty())
        return exact;
    for (int i = 0; i < list.size(); ++i)
        if (list.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}
}  // namespace

void TMidiInPort::ComMidiIn_Create()
{
    m_devList.clear();
    try {
        m_midiIn = new MidiInput();
    } catch (...) {
        m_midiIn = nullptr;
    }
    if (m_midiIn) {
        connect(m_midiIn, &MidiInput::OnPortLost, this, &TMidiInPort::portLost);
        connect(m_midiIn, &MidiInput::OnDeviceAppeared, this, &TMidiInPort::deviceAppeared);
    }
}

void TMidiInPort::ComMidiIn_Destroy()
{
    if (m_midiIn) {
        m_midiIn->StopWatching();
        ComMidiIn_Close();
        delete m_midiIn;
        m_midiIn = nullptr;
    }
    m_devList.clear();
    m_lost = false;
    m_wantOpen = false;
}

void TMidiInPort::ComMidiIn_GetDevList()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        m_devList.clear();
        const int n = m_midiIn->NumDevs();
        for (int i = 0; i < n; ++i) {
            try {
                m_midiIn->SetDeviceID(i);
                m_devList << m_midiIn->ProductName();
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

void TMidiInPort::ComMidiIn_RefreshDevList()
{
    if (!m_midiIn)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        // the port stays on its device (MidiInput keeps it selected)
        m_midiIn->RefreshDevices();
        m_devList = m_midiIn->ProductNames();
        m_devFound = m_devFound || !m_devList.isEmpty();
    } catch (...) {
        // the list stays as it was
    }
    QApplication::restoreOverrideCursor();
}

void TMidiInPort::ComMidiIn_Init()
{
    m_devList.clear();
    if (!m_midiIn)
        return;
    ComMidiIn_GetDevList();
    m_devFound = !m_devList.isEmpty();
    // The port opens on the device chosen in the Options dialog when it is
    // still there (its name compared without regard to case, as the dialog
    // does), otherwise on the first device of the list.
    if (m_devFound) {
        const int found = indexOfName(m_devList, UserPrefs.ComMidiInDevName);
        try {
            m_midiIn->SetDeviceID(found >= 0 ? found : 0);
        } catch (...) {
            // the port stays on the device it had; opening it says so
        }
    }
    connect(m_midiIn, &MidiInput::OnMidiInput, this, &TMidiInPort::MidiInReceived, Qt::UniqueConnection);
}

QString TMidiInPort::hint(const QString& state) const
{
    return state + QLatin1Char('\r') + QStringLiteral("(") + m_midiIn->ProductName() + QStringLiteral(")");
}

bool TMidiInPort::ComMidiIn_SetState(bool bOpen)
{
    bool result = false;
    if (!bAppClosing)
        emit StateChanging();
    if (!m_devFound || !m_midiIn)
        return false;
    try {
        if (bOpen) {
            m_midiIn->Open();
            m_midiIn->Start();
            result = true;
        } else {
            m_midiIn->Stop();
            m_midiIn->Close();
        }
        m_lost = false;
        Delay(m_delayMs, true);
        if (!bAppClosing)
            emit StateShown(result, hint(IifStr(result, Res::MidiPortOpen, Res::MidiPortClosed)));
    } catch (...) {
        // a port that cannot change state is shown as it is found
    }
    m_open = result;
    return result;
}

bool TMidiInPort::ComMidiIn_Open()
{
    m_wantOpen = true;
    const bool result = ComMidiIn_SetState(true);
    watch();
    return result;
}

bool TMidiInPort::ComMidiIn_Close()
{
    m_wantOpen = false;
    const bool result = ComMidiIn_SetState(false);
    watch();
    return result;
}

void TMidiInPort::switchDevice(const QString& sDevName)
{
    try {
        const bool wasOpen = m_open;
        if (wasOpen)
            ComMidiIn_Close();
        m_midiIn->SetProductName(sDevName);
        UserPrefs.ComMidiInDevName = sDevName;
        if (wasOpen)
            ComMidiIn_Open();
    } catch (...) {
        // the port stays as the failed step left it; its lamp shows it
    }
}

void TMidiInPort::ComMidiIn_SetDevName(const QString& sDevName)
{
    if (!m_midiIn)
        return;
    // The waits of the close and the open handle events, so a second choice
    // can arrive while a switch is under way: it is applied when the switch
    // ends, so that the port always follows the last choice.
    if (m_switching) {
        m_next = sDevName;
        return;
    }
    m_switching = true;
    QString name = sDevName;
    for (;;) {
        m_next.clear();
        switchDevice(name);
        if (m_next.isNull())
            break;
        name = m_next;
    }
    m_switching = false;
    watch();
}

bool TMidiInPort::onChosenDevice() const
{
    return m_open && !m_lost && m_midiIn->ProductName().compare(UserPrefs.ComMidiInDevName, Qt::CaseInsensitive) == 0;
}

void TMidiInPort::watch()
{
    if (!m_midiIn)
        return;
    if (m_lost) {
        m_midiIn->WatchFor(m_lostName);
        return;
    }
    // the device chosen in the Options dialog, not there when the list was
    // read: the port moves to it when it shows up
    const QString& chosen = UserPrefs.ComMidiInDevName;
    if (m_wantOpen && !chosen.isEmpty() && !onChosenDevice() && indexOfName(m_devList, chosen) < 0)
        m_midiIn->WatchFor(chosen);
    else
        m_midiIn->StopWatching();
}

void TMidiInPort::portLost()
{
    if (!m_midiIn || !m_midiIn->PortLost())
        return;
    m_lost = true;
    m_lostName = m_midiIn->ProductName();
    if (!bAppClosing)
        emit StateShown(false, hint(Res::MidiPortLost));
    watch();
}

void TMidiInPort::deviceAppeared()
{
    // a switch under way (its waits handle events) decides for itself
    if (!m_midiIn || m_switching || bAppClosing)
        return;
    const QString name = m_lost ? m_lostName : UserPrefs.ComMidiInDevName;
    if (name.isEmpty() || (!m_lost && !m_wantOpen))
        return;
    const bool wasLost = m_lost;
    m_switching = true;
    m_next.clear();
    try {
        // the lost port holds nothing of the dead server any more
        if (m_midiIn->IsOpen()) {
            m_midiIn->Stop();
            m_midiIn->Close();
        }
        m_open = false;
        m_lost = false;
        ComMidiIn_RefreshDevList();
        m_devFound = !m_devList.isEmpty();
        const int found = indexOfName(m_devList, name);
        if (found >= 0) {
            m_midiIn->SetDeviceID(found);
            ComMidiIn_SetState(true);
        }
    } catch (...) {
        // the port stays closed; its lamp shows it
    }
    m_switching = false;
    if (!m_next.isNull()) {
        const QString next = m_next;
        m_next.clear();
        ComMidiIn_SetDevName(next);
        return;
    }
    if (wasLost && !m_open) {
        // The device of the lost port is listed again but the port could not
        // be made on it (a server that has just started, a listing or an
        // open that ran out of time on a loaded machine): still lost, and
        // tried again a second later, as long as the device is there.
        m_lost = true;
        m_lostName = name;
        if (!bAppClosing)
            emit StateShown(false, hint(Res::MidiPortLost));
        QTimer::singleShot(1000, this, [this] {
            if (m_lost && !m_switching && !bAppClosing)
                watch();
        });
        return;
    }
    watch();
}
