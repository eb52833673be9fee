/*
 * Lets the user edit the fade lengths, the loudness target and the pre-listen device, and hands
 * the audio settings to the engine. The constructor builds the controls and starts the device
 * listing on another thread; the names join the combo box when it finishes. Params_Get loads
 * UserPrefs into the controls. OK and Annuler just close the dialog, so the caller runs Params_Set
 * once it is accepted. Params_Set stores the values, calls Levels_Apply and then saves the
 * section.
 */
#include "dialogs/frmLevels.h"

#include "dialogs/DialogControls.h"

#include "platform/audio/AudioOutput.h"
#include "platform/audio/SoundStarter.h"
#include "prefs/uUserPrefs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFutureWatcher>
#include <QtConcurrent>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

void Levels_Apply()
{
    // A length of 0 tells the engine there is no cut-in fade, while UserPrefs.CutInFadeMs keeps
    // its value for the next time the box is ticked.
    SoundStarter::instance().SetCutInFade(UserPrefs.CutInFade ? UserPrefs.CutInFadeMs : 0);
    AudioOutput::instance().SetCueDevice(UserPrefs.CueDevice);
}

TfmLevels::TfmLevels(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("fmLevels"));
    setWindowTitle(QStringLiteral("Sortie et niveaux"));
    auto* form = new QFormLayout;

    seFadeOutMs = new QSpinBox(this);
    seFadeOutMs->setObjectName(QStringLiteral("seFadeOutMs"));
    seFadeOutMs->setRange(kFadeMsMin, kFadeMsMax);
    seFadeOutMs->setSingleStep(100);
    seFadeOutMs->setSuffix(QStringLiteral(" ms"));
    form->addRow(QStringLiteral("Durée du fondu de l'arrêt :"), seFadeOutMs);

    cbCutInFade = new QCheckBox(QStringLiteral("Fondu de la cartouche coupée par une autre"), this);
    cbCutInFade->setObjectName(QStringLiteral("cbCutInFade"));
    form->addRow(cbCutInFade);

    seCutInFadeMs = new QSpinBox(this);
    seCutInFadeMs->setObjectName(QStringLiteral("seCutInFadeMs"));
    seCutInFadeMs->setRange(kFadeMsMin, kFadeMsMax);
    seCutInFadeMs->setSingleStep(100);
    seCutInFadeMs->setSuffix(QStringLiteral(" ms"));
    form->addRow(QStringLiteral("Durée de ce fondu :"), seCutInFadeMs);
    // toggled fires on a change of state only, so Params_Get also sets the enabled state itself.
    connect(cbCutInFade, &QCheckBox::toggled, seCutInFadeMs, &QWidget::setEnabled);

    seLoudnessTarget = new QDoubleSpinBox(this);
    seLoudnessTarget->setObjectName(QStringLiteral("seLoudnessTarget"));
    // setValue clamps to this range: a stored target outside it shows as the nearest bound, and
    // Params_Set then stores that bound.
    seLoudnessTarget->setRange(-70.0, 0.0);
    seLoudnessTarget->setDecimals(1);
    seLoudnessTarget->setSingleStep(0.1);
    seLoudnessTarget->setSuffix(QStringLiteral(" LUFS"));
    form->addRow(QStringLiteral("Niveau sonore visé :"), seLoudnessTarget);

    lstCueDevice = new QComboBox(this);
    lstCueDevice->setObjectName(QStringLiteral("lstCueDevice"));
    // The empty data stands for no device. This entry must stay first, as Params_Get falls back on
    // index 0.
    lstCueDevice->addItem(QStringLiteral("Aucune"), QString());
    lstCueDevice->setToolTip(QStringLiteral("Avec JACK, la pré-écoute sort sur les ports cue_1 et cue_2."));
    form->addRow(QStringLiteral("Sortie de pré-écoute (PulseAudio, ALSA) :"), lstCueDevice);
    // probing the devices opens them: never on the window's thread
    auto* devices = new QFutureWatcher<QStringList>(this);
    // Connected before setFuture so that a listing that ends at once is not missed. The watcher
    // belongs to the dialog, so when the dialog closes early the names are dropped and the lambda
    // never touches deleted widgets.
    connect(devices, &QFutureWatcher<QStringList>::finished, this, [this, devices] {
        // The findData test skips names already listed, such as the saved device that Params_Get
        // may have added before the listing came back.
        for (const QString& name : devices->result())
            if (lstCueDevice->findData(name) < 0)
                lstCueDevice->addItem(name, name);
    });
    devices->setFuture(QtConcurrent::run(&AudioOutput::CueDevices));

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Annuler"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* v = new QVBoxLayout(this);
    v->addLayout(form);
    v->addLayout(buttons);
}

void TfmLevels::Params_Get()
{
    seFadeOutMs->setValue(UserPrefs.FadeOutMs);
    cbCutInFade->setChecked(UserPrefs.CutInFade);
    seCutInFadeMs->setValue(UserPrefs.CutInFadeMs);
    seCutInFadeMs->setEnabled(UserPrefs.CutInFade);
    // The preference is a whole number of tenths: -230 shows as -23.0 LUFS.
    seLoudnessTarget->setValue(UserPrefs.LoudnessTarget / 10.0);
    // The saved device is added by hand when the list lacks it, because the listing is still
    // running or the device is unplugged. Without this, confirming the dialog would replace the
    // user's choice with "Aucune".
    if (!UserPrefs.CueDevice.isEmpty() && lstCueDevice->findData(UserPrefs.CueDevice) < 0)
        lstCueDevice->addItem(UserPrefs.CueDevice, UserPrefs.CueDevice);
    lstCueDevice->setCurrentIndex(std::max(0, lstCueDevice->findData(UserPrefs.CueDevice)));
}

void TfmLevels::Params_Set(const QString& sFileName)
{
    UserPrefs.FadeOutMs = seFadeOutMs->value();
    UserPrefs.CutInFade = cbCutInFade->isChecked();
    UserPrefs.CutInFadeMs = seCutInFadeMs->value();
    // Back to tenths, -23.0 giving -230. lround matters because a plain int conversion cuts
    // towards zero, so a product that falls just short of a whole number would lose a tenth.
    UserPrefs.LoudnessTarget = int(std::lround(seLoudnessTarget->value() * 10.0));
    UserPrefs.CueDevice = lstCueDevice->currentData().toString();
    // Levels_Apply reads UserPrefs, so it has to come after the assignments. It also comes before
    // the save, so the new settings are in use even when writing the file throws.
    Levels_Apply();
    uUserPrefs::LevelsSaveToFile(sFileName);
}
