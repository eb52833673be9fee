// "Sortie et niveaux": the fades' lengths, the loudness target and the
// pre-listen output's device (PulseAudio, ALSA), kept in the preferences
// file's section "Niveaux" (written when confirmed).
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;

class TfmLevels : public QDialog {
    Q_OBJECT
public:
    explicit TfmLevels(QWidget* parent = nullptr);

    QSpinBox* seFadeOutMs = nullptr;
    QCheckBox* cbCutInFade = nullptr;
    QSpinBox* seCutInFadeMs = nullptr;
    QDoubleSpinBox* seLoudnessTarget = nullptr;   // LUFS, by tenths
    // The pre-listen output with PulseAudio or ALSA: "Aucune" (data empty),
    // then the ALSA devices, listed away from the window's thread (the one
    // chosen before stays listed, there or not).
    QComboBox* lstCueDevice = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // The controls from UserPrefs.
    void Params_Get();
    // UserPrefs from the controls, the engine told of the cut-in fade, and
    // the section written to sFileName; throws IniError when it cannot be.
    void Params_Set(const QString& sFileName);
};

// The engine's cut-in fade and the pre-listen device as the preferences
// ask for them.
void Levels_Apply();
