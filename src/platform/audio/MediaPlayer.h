// The sound player: one open file at a time, played through the program's
// single output stream (JACK, PulseAudio, ALSA, or a clocked silent output).
//
// Open, Stop and Close are synchronous; Play starts the sound and returns at
// once. OnNotify is delivered on the thread that owns the player (the GUI
// thread) by a queued call, once for each command that asked for a report.
#pragma once

#include "OutputBackend.h"

#include <QObject>
#include <QString>
#include <memory>
#include <stdexcept>

class MediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TMPModes { mpNotReady, mpStopped, mpPlaying, mpRecording, mpSeeking, mpPaused, mpOpen };
enum TMPTimeFormats { tfMilliseconds, tfFrames };

class AudioOutput;  // the shared output stream, created on first use
struct PlayerVoice; // decoder + ring of one open file
struct VoiceCore;   // what the output callback plays of one sound
struct SoundLength; // a sound's length, as far as it is known

class MediaPlayer : public QObject {
    Q_OBJECT
public:
    explicit MediaPlayer(QObject* parent = nullptr);
    ~MediaPlayer() override;

    void SetTimeFormat(TMPTimeFormats f) { m_timeFormat = f; }
    TMPTimeFormats TimeFormat() const { return m_timeFormat; }

    void SetWait(bool b) { m_wait = b; }
    bool Wait() const { return m_wait; }
    void SetNotify(bool b) { m_notify = b; }
    bool Notify() const { return m_notify; }
    void SetFileName(const QString& s) { m_fileName = s; }
    QString FileName() const { return m_fileName; }

    // Closes the open file, stopping it if it plays; nothing when none is open.
    void Close();
    // Opens FileName, choosing the decoder from the file's content; the first
    // buffer is decoded before it returns. Throws MediaError on failure.
    void Open();
    // Starts from the beginning; the end of the play is reported by OnNotify.
    void Play();
    // Stops playback; throws MediaError when no file is open.
    void Stop();
    // The player as the view of a play the engine runs (SoundStarter): it
    // shows the play's file, position and length, and never opens, plays
    // or stops a file itself. ShowPlay closes the open file, if any.
    void ShowPlay(const QString& file, std::shared_ptr<const VoiceCore> core,
                  std::shared_ptr<const SoundLength> length);
    // The play shown is over (ended, cut or stopped): Mode becomes
    // mpStopped, the position stays where the play was.
    void ShowEnded();

    // mpPlaying while a play runs; mpStopped once it ended or was stopped;
    // mpNotReady while no file is open.
    TMPModes Mode() const;
    // What has really been output of the current or last play (frozen at
    // its end); 0 when no file is open.
    int Position() const;   // milliseconds
    // Milliseconds (or frames), at most INT_MAX; throws MediaError when no
    // file is open. A file whose header does not tell its length is counted
    // while it plays: until then, what was counted or played so far.
    int Length() const;
    // Whether Length is the whole sound's (false while it is still counted,
    // or when no file is open).
    bool LengthKnown() const;

    // Name of the output in use ("jack", "pulse", "alsa", "silent"); opens
    // the output when none is open yet (or the last one died).
    static QString OutputName();
    // Sample rate and period (frames per callback) of the output in use.
    static int OutputRate();
    static int OutputPeriod();
    // The output in use as it is now, without opening one nor waiting for
    // it: false when it is being opened or closed right now.
    static bool PeekOutput(OutputState* state);
    // Periods in which the open file's sound was not ready in time.
    unsigned Underruns() const;

signals:
    void OnNotify();

private:
    int lengthOf(const PlayerVoice& v) const;
    int scaled(std::int64_t frames, int fileRate, int deviceRate) const;

    TMPTimeFormats m_timeFormat = tfMilliseconds;
    bool m_wait = false;
    bool m_notify = false;
    QString m_fileName;
    std::shared_ptr<PlayerVoice> m_voice;
    // the play shown (ShowPlay): read only, through atomics
    std::shared_ptr<const VoiceCore> m_viewCore;
    std::shared_ptr<const SoundLength> m_viewLength;
    bool m_viewPlaying = false;
    std::int64_t m_viewFrozen = 0;
};
