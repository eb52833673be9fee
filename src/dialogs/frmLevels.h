// "Sortie et niveaux": the fades' lengths and the loudness target, kept in
// the preferences file's section "Niveaux" (written when confirmed).
#pragma once

#include <QDialog>

class QCheckBox;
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
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // The controls from UserPrefs.
    void Params_Get();
    // UserPrefs from the controls, the engine told of the cut-in fade, and
    // the section written to sFileName; throws IniError when it cannot be.
    void Params_Set(const QString& sFileName);
};

// The engine's cut-in fade as the preferences ask for it.
void Levels_Apply();
