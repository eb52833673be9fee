#include "uComm.h"

#include "ColorValue.h"
#include "LampShape.h"
#include "MidiInput.h"
#include "app/frmMain.h"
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

namespace {
const QColor kGrey(128, 128, 128);
const QColor kLime(0, 255, 0);
const QColor kRed(255, 0, 0);
const QColor kDarkGreen(0, 128, 0);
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
        }
    }
    if (fmMain)
        QObject::connect(MidiIn, &MidiInput::OnMidiInput, fmMain,
                         [](MidiInput* sender) {
                             if (fmMain)
                                 fmMain->guarded(&TfmMain::MidiInMidiInput, sender);
                         });
}

bool ComMidiIn_SetState(bool bOpen)
{
    bool result = false;
    if (!bAppClosing && fmMain) {
        try {
            fmMain->shMidiInState->SetBrushColor(kGrey);
            fmMain->shMidiInNote->SetBrushColor(kGrey);
        } catch (...) {
        }
    }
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
        if (!bAppClosing && fmMain) {
            fmMain->shMidiInState->setToolTip(IifStr(result, Res::MidiPortOpen, Res::MidiPortClosed) +
                                              QLatin1Char('\r') + QStringLiteral("(") + MidiIn->ProductName() +
                                              QStringLiteral(")"));
            fmMain->shMidiInState->SetBrushColor(ColorFromValue(IifInt(result, 65280, 255)));
        }
    } catch (...) {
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

// ---- The main window's side: notes fire cards ----

void TfmMain::MidiInMidiInput(MidiInput* Sender)
{
    MidiInput* in = Sender ? Sender : MidiIn;
    if (!in)
        return;
    // Pending events run here so that the lamp shows at once; a notification
    // that arrives meanwhile runs nested and empties the queue. Nested calls
    // do not handle events again, so a dense stream cannot nest without end.
    static int depth = 0;
    if (!bAppClosing) {
        if (!TimerMidiIn->isActive())
            TimerMidiIn->start();
        shMidiInNote->SetBrushColor(kLime);
        if (depth == 0) {
            ++depth;
            try {
                QCoreApplication::processEvents();
            } catch (...) {
                --depth;
                throw;
            }
            --depth;
        }
    }
    while (in->MessageCount() != 0) {
        std::unique_ptr<TMyMidiEvent> ev = in->GetMidiEvent();
        if (!ev)
            break;
        MidiIn_ProcessEvent(*ev);   // an error leaves the rest queued for the next call
    }
}

void TfmMain::MidiIn_ProcessEvent(const TMyMidiEvent& Event)
{
    MidiIn_TrigCards(Event);
    MidiIn_ShowEvent(Event);
    MidiIn_LearnNote(Event);
}

void TfmMain::MidiIn_TrigCards(const TMyMidiEvent& Event)
{
    if ((Event.MidiMessage >> 4) != 0x9 || Event.Data2 == 0)
        return;
    const int channel = (Event.MidiMessage & 0x0F) + 1;
    for (int i = 0; i < lstCards->Count(); ++i) {
        CardViewCard* c = lstCards->Item(i);
        if (c->AsInteger(ctiTrigEventMidiChannel) == channel && c->AsInteger(ctiTrigEventMidiNote) == Event.Data1) {
            if (c->AsBoolean(ctiTrigEventMidiIn))
                Audio_FilePlay(c->AsString(ctiAudioFileName));
            return;
        }
    }
}

void TfmMain::MidiIn_ShowEvent(const TMyMidiEvent& Event)
{
    lblMidiInNote->setText(Res::MidiNoteReceived + QStringLiteral(" [") +
                           QStringLiteral("%1").arg(Event.MidiMessage, 2, 16, QLatin1Char('0')).toUpper() +
                           QStringLiteral("-") +
                           QStringLiteral("%1").arg(Event.Data1, 2, 16, QLatin1Char('0')).toUpper() +
                           QStringLiteral("-") + QString::number(Event.Data2) + QStringLiteral("]"));
}

void TfmMain::TimerMidiInTimer()
{
    TimerMidiIn->stop();
    shMidiInNote->SetBrushColor(kDarkGreen);
    lblMidiInNote->setText(Res::MidiNoteReceived);
}
