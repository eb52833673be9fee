/*
 * Sends what ALSA and JACK would otherwise print themselves to the lcLibs category as debug lines,
 * and finds out whether the ALSA sequencer is there by opening it once.
 */
#include "LibraryMessages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>

Q_LOGGING_CATEGORY(lcLibs, "spotdeck.libs", QtWarningMsg)

namespace {

void OnAlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    // Tested first, so that with the category off a message costs no formatting.
    if (!lcLibs().isDebugEnabled())
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Cuts a longer message at 511 characters and still ends it with a zero.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    qCDebug(lcLibs, "ALSA %s:%d (%s) %s%s%s", file ? file : "", line, function ? function : "", text,
            err ? ": " : "", err ? snd_strerror(err) : "");
}

void OnJackError(const char* msg)
{
    qCDebug(lcLibs, "JACK: %s", msg ? msg : "");
}

void OnJackInfo(const char* msg)
{
    qCDebug(lcLibs, "JACK info: %s", msg ? msg : "");
}

} // namespace

namespace spotdeck {

void routeLibraryMessages()
{
    snd_lib_error_set_handler(&OnAlsaError);
    jack_set_error_function(&OnJackError);
    jack_set_info_function(&OnJackInfo);
}

bool alsaSequencerAvailable()
{
    snd_seq_t* seq = nullptr;
    // A failed open makes ALSA report an error, so routeLibraryMessages has to run first.
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0 || !seq)
        return false;
    snd_seq_close(seq);
    return true;
}

} // namespace spotdeck
