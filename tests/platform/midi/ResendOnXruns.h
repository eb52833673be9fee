// A MIDI message written in a cycle that its reader missed (an xrun, on a
// loaded machine) never reaches it. The tests send such a message again,
// and only then: a program that loses messages without xruns still fails.
#pragma once

#include "JackMidiSource.h"

#include <QTest>

// Sends with send() (false: it could not be sent) and waits 3 s for
// arrived(); when it has not arrived and `source` counted xruns meanwhile,
// sends again, 4 sends at most; otherwise waits restMs more. 1: arrived,
// 0: did not arrive, -1: could not be sent. `what` names it in the log.
template <class Send, class Arrived>
int SendUntilArrived(const JackMidiSource& source, Send send, Arrived arrived, int restMs, const char* what)
{
    for (int attempt = 1;; ++attempt) {
        const int xruns = source.Xruns();
        if (!send())
            return -1;
        if (QTest::qWaitFor(arrived, 3000))
            return 1;
        if (source.Xruns() == xruns || attempt == 4)
            return QTest::qWaitFor(arrived, restMs) ? 1 : 0;
        qInfo("%s did not arrive, with %d JACK xruns meanwhile: sent again", what, source.Xruns() - xruns);
    }
}
