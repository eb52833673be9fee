// The program's single player: the media player, the countdown timer
// (TimerPlayer, 100 ms while a sound plays) and the end report. Firing a
// sound closes the one that plays; the window hears when playing starts and
// stops and what the countdown shows.
#pragma once

#include <QObject>
#include <QString>

#include "platform/audio/MediaPlayer.h"

class QTimer;

class TPlayer : public QObject {
    Q_OBJECT
public:
    explicit TPlayer(QObject* parent = nullptr);

    // Closes what plays and plays the file; a missing file (or one that is
    // no regular file) leaves the sound that plays going on. True when the
    // file plays now.
    bool Audio_FilePlay(const QString& sFile);
    // Back to the stopped state; with bMediaPlayerStop the player itself is
    // stopped and closed (after an end report it already is).
    void Audio_FileStop(bool bMediaPlayerStop);
    // 0 asks for the idle text; anything else shows the remaining time.
    void Audio_ShowPosition(int Position);

    bool Playing() const;
    MediaPlayer* MediaPlayer1 = nullptr;
    QTimer* TimerPlayer = nullptr;

    // The timer's tick and the player's end report.
    void TimerPlayerTimer();
    void MediaPlayer1Notify();

signals:
    void PlayingChanged(bool playing);         // Play / Stop commands follow it
    void PositionShown(const QString& text);   // the countdown's text
    // an error escaped one of the player's own handlers
    void HandlerFailed(std::exception_ptr error);
};
