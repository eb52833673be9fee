// The remote control's settings (OSC over UDP): on or off, the port, the
// addresses allowed besides 127.0.0.1; this machine's role beside another
// (alone, main, backup) and that machine's address; and what the remote
// control does now.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class TfmRemote : public QDialog {
    Q_OBJECT
public:
    explicit TfmRemote(QWidget* parent = nullptr);

    QCheckBox* cbEnabled = nullptr;
    QSpinBox* edPort = nullptr;
    QLineEdit* edAllowFrom = nullptr;
    QComboBox* cbRole = nullptr;      // "Seul", "Principal", "Secours"
    QLineEdit* edPeer = nullptr;      // the other machine: address:port
    QLabel* lblState = nullptr;
    QLabel* lblError = nullptr;   // an allowed address that is none
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // Shows the preferences (UserPrefs.Osc...) and the state text.
    void Params_Get(const QString& state);
    // Writes the fields back to the preferences.
    void Params_Set();

    void accept() override;   // refused while an allowed address or the peer is none

private:
    bool checkAllowFrom();
    bool checkPeer();
};
