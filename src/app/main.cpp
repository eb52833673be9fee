// Spotdeck: a wall of sound cards for the radio studio or the stage.
#include "app/frmMain.h"
#include "inputs/uComm.h"
#include "app/uApp.h"

#include "platform/ServerCalls.h"

int main(int argc, char** argv)
{
    ComMidiIn_Create();
    int rc = 0;
    {
        TApplication app(argc, argv);
        auto* w = new TfmMain;
        w->show();
        rc = app.exec();
        delete w;
    }
    ComMidiIn_Destroy();
    // does not wait at exit for a sound or MIDI server that hangs
    return spotdeck::finishProcess(rc);
}
