/*
 * Shows the MIDI In devices and switches the port as soon as the user picks one. Params_Get must
 * run before the dialog is shown: it refreshes the device list, fills the combo box and selects
 * the preferred name. A pick then goes through edComMidiInDevNameChange to ComMidiIn_SetDevName.
 * OK and Annuler therefore only close the dialog, with nothing left to apply.
 */
#include "dialogs/frmOptions.h"

#include "dialogs/DialogControls.h"

#include "app/uRes.h"
#include "inputs/uComm.h"
#include "prefs/uUserPrefs.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>

TfmOptions::TfmOptions(QWidget* parent) : QDialog(parent)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    SetupFixedDialog(this, QStringLiteral("fmOptions"), QStringLiteral("Options"), f, QSize(465, 282));

    AdvPageControl1 = new QTabWidget(this);
    AdvPageControl1->setObjectName(QStringLiteral("AdvPageControl1"));
    AdvPageControl1->setGeometry(16, 16, 433, 217);

    tbComMidi = new QWidget;
    tbComMidi->setObjectName(QStringLiteral("tbComMidi"));
    edComMidiInDevName = new QComboBox(tbComMidi);
    edComMidiInDevName->setObjectName(QStringLiteral("edComMidiInDevName"));
    edComMidiInDevName->setEditable(false);
    edComMidiInDevName->setGeometry(16, 24, 385, 21);
    edComMidiInDevName->setCurrentIndex(-1);
    AdvPageControl1->addTab(tbComMidi, QStringLiteral("Port MIDI"));

    tbComSerial = new QWidget;
    tbComSerial->setObjectName(QStringLiteral("tbComSerial"));
    AdvPageControl1->addTab(tbComSerial, QStringLiteral("Port série (RS232)"));
    AdvPageControl1->setCurrentIndex(0);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(297, 248, 73, 25);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(376, 248, 73, 25);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // the user's choice, also of the entry already shown (the port then reopens)
    connect(edComMidiInDevName, &QComboBox::activated, this, &TfmOptions::edComMidiInDevNameChange);
}

// Each time it is shown, the dialog returns to its first page and is centred on the parent's
// top-level window. The frame geometry is used on both sides so that title bars and borders count,
// and move() also places the frame's corner. Without a parent the position is left as it is.
void TfmOptions::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    AdvPageControl1->setCurrentIndex(0);
    if (QWidget* p = parentWidget()) {
        QRect frame = frameGeometry();
        frame.moveCenter(p->window()->frameGeometry().center());
        move(frame.topLeft());
    }
}

void TfmOptions::Params_Get()
{
    // The devices as they are now: one that came after the start is listed.
    MidiInPort().ComMidiIn_RefreshDevList();
    const QStringList& MidiInDevList = MidiInPort().MidiInDevList();
    // Filling the list selects nothing by itself and switches no port.
    const QSignalBlocker block(edComMidiInDevName);
    edComMidiInDevName->clear();
    // With no device the list holds one entry saying so, and the early return leaves the preferred
    // name untouched, so it can be found again when the device is back.
    if (MidiInDevList.isEmpty()) {
        edComMidiInDevName->addItem(Res::NoMidiInPort);
        edComMidiInDevName->setCurrentIndex(0);
        return;
    }
    edComMidiInDevName->addItems(MidiInDevList);
    // Stays -1 when the preferred device is not among those present. The box then shows no
    // selection and the preference is kept, instead of another port seeming to be in use.
    int index = -1;
    if (!UserPrefs.ComMidiInDevName.isEmpty()) {
        for (int i = 0; i < edComMidiInDevName->count(); ++i) {
            // The whole name must match, but not its case. If two devices share a name, the first
            // one is selected.
            if (edComMidiInDevName->itemText(i).compare(UserPrefs.ComMidiInDevName, Qt::CaseInsensitive) == 0) {
                index = i;
                break;
            }
        }
    } else {
        // no port chosen yet: the first one is the one in use
        UserPrefs.ComMidiInDevName = edComMidiInDevName->itemText(0);
        // Index 0 exists here, since the empty list has already returned. Its name has just been
        // stored in UserPrefs, so a later call takes the search above.
        index = 0;
    }
    edComMidiInDevName->setCurrentIndex(index);
}

void TfmOptions::edComMidiInDevNameChange(int index)
{
    // A negative index means no entry, and so no name to pass on.
    if (index < 0)
        return;
    ComMidiIn_SetDevName(edComMidiInDevName->itemText(index));
}
