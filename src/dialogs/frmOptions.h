// The options: the MIDI In port the program listens to (the serial port
// page is empty for now).
#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;
class QTabWidget;
class QWidget;

class TfmOptions : public QDialog {
    Q_OBJECT
public:
    explicit TfmOptions(QWidget* parent = nullptr);

    QTabWidget* AdvPageControl1 = nullptr;
    QWidget* tbComMidi = nullptr;
    QComboBox* edComMidiInDevName = nullptr;
    QWidget* tbComSerial = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // Fills the device list and selects the port in use, without switching it.
    void Params_Get();

protected:
    void showEvent(QShowEvent* e) override;

private:
    // The user picked a device: the port switches to it at once.
    void edComMidiInDevNameChange(int index);
};
