// Spotdeck: a wall of sound cards for the radio studio or the stage.
#include "frmMain.h"
#include "inputs/uComm.h"
#include "uApp.h"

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
    return rc;
}
