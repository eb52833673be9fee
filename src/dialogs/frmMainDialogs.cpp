// The main window's commands that open the program's dialogs.
#include "app/frmMain.h"

#include "frmAbout.h"
#include "frmCard.h"
#include "frmOptions.h"

#include <memory>

void TfmMain::ActCardAddExecute()
{
    Card_DeselectAll();
    {
        // the editor goes away whatever happens while it is open
        const std::unique_ptr<TfmCard> fmCard(new TfmCard(this));
        fmCard->setWindowTitle(QStringLiteral("Cartouche - Nouvelle"));
        fmCard->Card_NewParams();
        if (fmCard->exec() == QDialog::Accepted) {
            Card_New();
            Card_SetParams();
        }
    }
    App_UpdateActions();
}

void TfmMain::ActCardEditExecute()
{
    if (!CurrentCard)
        return;
    const std::unique_ptr<TfmCard> fmCard(new TfmCard(this));
    fmCardEdit = fmCard.get();
    // MIDI notes reach the editor only while it is open
    struct EditorGone {
        TfmMain* main;
        ~EditorGone() { main->fmCardEdit = nullptr; }
    } const gone{this};
    fmCard->setWindowTitle(QStringLiteral("Cartouche - Modification"));
    fmCard->Card_GetParams();
    if (fmCard->exec() == QDialog::Accepted)
        Card_SetParams();
}

void TfmMain::MidiIn_LearnNote(const TMyMidiEvent& Event)
{
    if (fmCardEdit)
        fmCardEdit->CheckTrigEventMidiInLearn(Event.Data1);
}

void TfmMain::ActAppOptionsExecute()
{
    const std::unique_ptr<TfmOptions> fmOptions(new TfmOptions(this));
    fmOptions->Params_Get();
    fmOptions->exec();
}

void TfmMain::ActAppAboutExecute()
{
    const std::unique_ptr<TfmAbout> fmAbout(new TfmAbout(this));
    fmAbout->exec();
}
