// The program's single player: the media player, the countdown timer
// (TimerPlayer, 100 ms while a sound plays), the end report, and a look at
// the output in use a few times a second (TimerOutput). Firing a
// sound closes the one that plays; the window hears when playing starts and
// stops and what the countdown shows.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "platform/audio/MediaPlayer.h"
#include "platform/audio/SoundStarter.h"

class QTimer;

class TPlayer : public QObject {
    Q_OBJECT
public:
    explicit TPlayer(QObject* parent = nullptr);

    // Closes what plays and plays the file; a missing file (or one that is
    // no regular file) leaves the sound that plays going on. True when the
    // file plays now.
    // The first sample does not wait for the file to open when the sound
    // has a head (SoundStarter): the output's callback starts it at its next
    // cycle and the player adopts the play.
    bool Audio_FilePlay(const QString& sFile);
    // Closes what plays and takes over a play the output's callback started
    // (a note); true when it plays now.
    bool Audio_FileAdopt(StartedSound Sound);
    // Back to the stopped state; with bMediaPlayerStop the player itself is
    // stopped and closed (after an end report it already is).
    void Audio_FileStop(bool bMediaPlayerStop);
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
    QTimer* TimerPlayer = nullptr;
    QTimer* TimerOutput = nullptr;   // follows the output in use

    // The timer's tick and the player's end report.
    void TimerPlayerTimer();
    void MediaPlayer1Notify();

private:
    // Closes what plays, then starts a sound (start); a failure returns to
    // the stopped state.
    bool Audio_Start(const std::function<void()>& start);
    OutputState m_outputShown;
    bool m_outputKnown = false;

signals:
    void PlayingChanged(bool playing);         // Play / Stop commands follow it
    void PositionShown(const QString& text);   // the countdown's text
    // with every tick of the countdown: how far the sound is (0 to 1) and the
    // time it has left, as the playing card shows it
    void ProgressShown(double fraction, const QString& remaining);
    // the output in use changed: the countdown's hint, and whether sound
    // goes nowhere (the silent output, or a dead one that gives way to it)
    void OutputShown(const QString& hint, bool silent);
    // a sound file did not answer in time (a slow or dead share): nothing
    // played, the sound on air went on
    void FileUnreachable(const QString& file);
    // an error escaped one of the player's own handlers
    void HandlerFailed(std::exception_ptr error);
};
