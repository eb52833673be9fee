// The program's single player, as the window sees it: the view of the play
// the engine runs (the media player shows its file, position and length),
// the countdown timer (TimerPlayer, 100 ms while a sound plays), the end
// report, and a look at the output in use a few times a second
// (TimerOutput). Firing a sound and Stop are commands to the engine
// (SoundStarter), which never wait; what became of them comes back through
// the engine's notifier, and the window hears when playing starts and stops
// and what the countdown shows.
//
// Pre-listen goes the same way on the output's cue bus, when the output in
// use has one: its plays are never shown as on air (no countdown, no
// playing mark, no Play/Stop change), never logged, and Stop leaves them;
// their own view (MediaPlayerCue) gives the time left they show.
#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "platform/audio/MediaPlayer.h"
#include "platform/audio/SoundStarter.h"

class QTimer;
class QSocketNotifier;

class TPlayer : public QObject {
    Q_OBJECT
public:
    explicit TPlayer(QObject* parent = nullptr);

    // Asks the engine to play the file (of that card; 0: a file alone),
    // cutting what plays; never waits. A missing file (or one that is no
    // regular file, or that does not answer in time) leaves the sound that
    // plays going on; a file that is no sound stops it. True when asked for:
    // PlayStarted tells when it plays. A sound with a head starts at the
    // engine's next cycle; one without, once its file is open.
    // LocateIn: sFile is a card set's stored name not found yet, looked for
    // below that folder by the engine.
    // Gain: the card's trim as a factor (SoundStarter::TrimGain).
    bool Audio_FilePlay(const QString& sFile, std::uint64_t Card = 0, PlaySource Source = PlaySource::Key,
                        const std::optional<QString>& LocateIn = std::nullopt, float Gain = 1.0f);
    // Back to the stopped state; with bMediaPlayerStop the engine is told to
    // stop (after an end report the play is over already).
    void Audio_FileStop(bool bMediaPlayerStop);
    // Whether the output in use has a pre-listen bus (never waits).
    bool Audio_CueAvailable() const;
    // Pre-listens the file on the cue bus (cutting the pre-listen that
    // plays, never what plays on air); never waits. False when nothing was
    // asked for: no cue bus, an empty name, or the queue full.
    bool Audio_CuePlay(const QString& sFile, std::uint64_t Card = 0, PlaySource Source = PlaySource::Test,
                       const std::optional<QString>& LocateIn = std::nullopt, float Gain = 1.0f);
    // Stops the pre-listen, nothing else.
    void Audio_CueStop();
    // The pre-listen shown plays.
    bool CuePlaying() const { return m_cueShownPlay != 0; }
    // What plays fades to silence over Ms milliseconds, then stops as with
    // Audio_FileStop(true): the view plays on until then. Nothing shown as
    // playing: stops at once.
    void Audio_FileFadeOut(int Ms);
    // The engine's notifier: what became of the plays.
    void Audio_EngineEvents();
    // Makes sure a live output runs the engine (a dead one is replaced by
    // the silent output at once).
    void Audio_KeepOutput();
    // 0 asks for the idle text; anything else shows the remaining time.
    void Audio_ShowPosition(int Position);
    // How far the open sound is and the time it has left, as the playing
    // card shows them (nothing when no sound is open).
    void Audio_ShowProgress();
    // Opens the output if none is open yet (waiting for a sound server as
    // the first sound would) and shows what it is.
    void Audio_OpenOutput();
    // Shows the output in use when it changed; does not open one, nor wait.
    void Audio_ShowOutput();
    // The time left as a card shows it: whole seconds, rounded up, hours
    // only when there are any ("-0:07", "-1:02:03").
    static QString CardTimeStr(int64_t Ms);
    // The countdown's hint for an output.
    static QString OutputHint(const OutputState& state);

    bool Playing() const;
    MediaPlayer* MediaPlayer1 = nullptr;
    MediaPlayer* MediaPlayerCue = nullptr;   // the view of the pre-listen
    QTimer* TimerPlayer = nullptr;
    QTimer* TimerCue = nullptr;              // its time left, while it plays
    QTimer* TimerOutput = nullptr;   // follows the output in use
    // Sees every report of the engine, in order, before the view shows it
    // (the log of what aired); an error it raises is its own.
    std::function<void(const PlayEvent&)> EngineEventSeen;

    // The timer's tick and the player's end report.
    void TimerPlayerTimer();
    void MediaPlayer1Notify();

private:
    // Closes what plays, then starts a sound (start); a failure returns to
    // the stopped state.
    void Audio_Shown(const PlayEvent& Event);
    void Audio_CueShown(const PlayEvent& Event);
    void Audio_CueShowPosition();
    void Audio_CueOver();
    std::uint32_t m_cueShownPlay = 0;   // the pre-listen shown (0: none)
    std::uint32_t m_cueStopMark = 0;    // the last pre-listen Stop asked for
    OutputState m_outputShown;
    bool m_outputKnown = false;
    std::uint32_t m_shownPlay = 0;   // the play the view shows (0: none)
    std::uint32_t m_stopMark = 0;    // the last Stop asked for: plays before it are cut
    std::uint32_t m_fadeMark = 0;    // the last fade-out asked for, until it stops
    QSocketNotifier* m_engineNotifier = nullptr;

signals:
    void PlayingChanged(bool playing);         // Play / Stop commands follow it
    void PositionShown(const QString& text);   // the countdown's text
    // with every tick of the countdown: how far the sound is (0 to 1) and the
    // time it has left, as the playing card shows it
    void ProgressShown(double fraction, const QString& remaining);
    // the output in use changed: the countdown's hint, and whether sound
    // goes nowhere (the silent output, or a dead one that gives way to it)
    void OutputShown(const QString& hint, bool silent);
    // the pre-listen started (true) or is over (false)
    void CuePlayingChanged(bool playing);
    // the pre-listen's time left ("-0:00:03.120"), with every tick while it
    // plays; empty once it is over
    void CuePositionShown(const QString& text);
    // a play went on air (card 0: a file alone, as the editor's test)
    void PlayStarted(quint64 card, const QString& file);
    // a sound file did not answer in time (a slow or dead share): nothing
    // played, the sound on air went on
    void FileUnreachable(const QString& file);
    // the sound on show ended because the output died under it
    void PlayCut(quint64 card, const QString& file);
    // an error escaped one of the player's own handlers
    void HandlerFailed(std::exception_ptr error);
    // the operator's Stop and fade-out, as they are asked for (a backup
    // machine follows them)
    void StopAsked();
    void FadeOutAsked(int ms);
};
