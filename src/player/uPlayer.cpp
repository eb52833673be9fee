#include "player/uPlayer.h"

#include "app/uRes.h"
#include "prefs/sdMisc.h"

#include <QFileInfo>
#include <QTimer>

TPlayer::TPlayer(QObject* parent) : QObject(parent)
{
    MediaPlayer1 = new MediaPlayer(this);
    MediaPlayer1->SetTimeFormat(tfMilliseconds);
    TimerPlayer = new QTimer(this);
    TimerPlayer->setInterval(100);
    const auto guarded = [this](void (TPlayer::*handler)()) {
        try {
            (this->*handler)();
        } catch (...) {
            emit HandlerFailed(std::current_exception());
        }
    };
    connect(MediaPlayer1, &MediaPlayer::OnNotify, this, [=] { guarded(&TPlayer::MediaPlayer1Notify); });
    connect(TimerPlayer, &QTimer::timeout, this, [=] { guarded(&TPlayer::TimerPlayerTimer); });
}

bool TPlayer::Playing() const
{
    return MediaPlayer1->Mode() == mpPlaying;
}

bool TPlayer::Audio_FilePlay(const QString& sFile)
{
    if (sFile.isEmpty() || !QFileInfo(sFile).isFile())
        return false;   // the sound that plays goes on
    try {
        MediaPlayer1->Close();
        MediaPlayer1->SetWait(true);
        MediaPlayer1->SetFileName(sFile);
        MediaPlayer1->Open();
        MediaPlayer1->Play();
        TimerPlayer->start();
        emit PlayingChanged(true);
        return true;
    } catch (...) {
        // The previous sound is closed by now; rather than leave a countdown
        // running against a closed player, return to the stopped state.
        TimerPlayer->stop();
        Audio_ShowPosition(0);
        emit PlayingChanged(false);
        return false;
    }
}

void TPlayer::Audio_FileStop(bool bMediaPlayerStop)
{
    // Errors are swallowed: a failing step skips the rest, as the player's
    // operations do.
    try {
        if (bMediaPlayerStop) {
            MediaPlayer1->Stop();
            MediaPlayer1->Close();
        }
        TimerPlayer->stop();
        Audio_ShowPosition(0);
        emit PlayingChanged(false);
    } catch (...) {
        // the player's own errors end the step quietly, as on air they must
    }
}

void TPlayer::Audio_ShowPosition(int Position)
{
    if (Position == 0) {
        emit PositionShown(Res::PlayerIdle);
        return;
    }
    const int32_t remaining = int32_t(uint32_t(MediaPlayer1->Length()) - uint32_t(MediaPlayer1->Position()));
    emit PositionShown(QStringLiteral("-") + MsToTimeStr(remaining));
}

void TPlayer::TimerPlayerTimer()
{
    Audio_ShowPosition(MediaPlayer1->Position());
}

void TPlayer::MediaPlayer1Notify()
{
    if (MediaPlayer1->Mode() == mpStopped)
        Audio_FileStop(false);
    Audio_ShowPosition(0);
    MediaPlayer1->SetNotify(true);
}
