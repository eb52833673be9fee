// Spotdeck: a wall of sound cards for the radio studio or the stage.
#include "app/frmMain.h"
#include "inputs/uComm.h"
#include "app/uApp.h"

#include "platform/ServerCalls.h"
#include "platform/syslibs/LibraryMessages.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // before any sound or MIDI library is touched
    spotdeck::routeLibraryMessages();
    ComMidiIn_Create();
    int rc = 0;
    {
        TApplication app(argc, argv);
        auto* w = new TfmMain;
        w->show();
        // one line for the console: what the program found
        std::fprintf(stderr, "%s\n", App_StartLine().toLocal8Bit().constData());
        std::fflush(stderr);
        rc = app.exec();
        delete w;
    }
    ComMidiIn_Destroy();
    // does not wait at exit for a sound or MIDI server that hangs
    return spotdeck::finishProcess(rc);
}
