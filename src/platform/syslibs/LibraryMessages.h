// The sound libraries' own messages (ALSA's error handler, JACK's error and
// info functions) go to the log category "spotdeck.libs", which is off by
// default: a machine without a sound card or a JACK server is a normal case,
// not a failure to print at every probe. Turn it on with
//   QT_LOGGING_RULES="spotdeck.libs.debug=true"
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcLibs)

namespace spotdeck {

// Installs the routing; call once, first thing in main().
void routeLibraryMessages();

// Whether the ALSA sequencer can be opened (a client is opened for input and
// closed again); quiet, whatever the answer.
bool alsaSequencerAvailable();

} // namespace spotdeck
