// The main window's commands that open the program's dialogs.
#include "app/frmMain.h"

void TfmMain::ActCardAddExecute() {}
void TfmMain::ActCardEditExecute() {}
void TfmMain::ActAppOptionsExecute() {}
void TfmMain::ActAppAboutExecute() {}
void TfmMain::MidiIn_LearnNote(const TMyMidiEvent&) {}
