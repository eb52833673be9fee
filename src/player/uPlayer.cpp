#include "player/uPlayer.h"

#include "app/uRes.h"
#include "prefs/sdMisc.h"

#include "platform/audio/FileGate.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>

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
    // A server that answers late takes over from the silent output, one that
    // goes away leaves it: a few looks a second, none of which waits.
    TimerOutput = new QTimer(this);
    TimerOutput->setInterval(250);
    connect(TimerOutput, &QTimer::timeout, this, [=] { guarded(&TPlayer::Audio_ShowOutput); });
}

bool TPlayer::Playing() const
{
    return MediaPlayer1->Mode() == mpPlaying;
}

bool TPlayer::Audio_FilePlay(const QString& sFile)
{
    if (sFile.isEmpty())
        return false;
    // looked at away from this thread, for a bounded time: a file on a share
    // that hangs plays nothing and says so; the sound that plays goes on
    bool unreachable = false;
    if (!FileGate::instance().IsRegularFile(sFile, &unreachable)) {
        if (unreachable)
            emit FileUnreachable(sFile);
        return false;   // the sound that plays goes on
    }
    SoundStarter& starter = SoundStarter::instance();
    if (StartedSound started = starter.StartFile(sFile); started.started())
        return Audio_FileAdopt(std::move(started));
    else if (started.superseded)
        return false;   // it played, and a note that came after it cut it
    // the starts asked for from here on came after this one
    const std::uint32_t mark = starter.TicketMark();
    return Audio_Start([&] {
        MediaPlayer1->SetFileName(sFile);
        MediaPlayer1->Open();
        starter.CutUnadopted(mark);
        MediaPlayer1->Play();
    });
}

bool TPlayer::Audio_FileAdopt(StartedSound Sound)
{
    return Audio_Start([&] { MediaPlayer1->Adopt(std::move(Sound)); });
}

bool TPlayer::Audio_Start(const std::function<void()>& start)
{
    try {
        MediaPlayer1->Close();
        MediaPlayer1->SetWait(true);
        start();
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
            // and the sounds notes started that the window has not come to
            SoundStarter::instance().CutUnadopted(SoundStarter::instance().TicketMark());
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
    Audio_ShowProgress();
}

void TPlayer::Audio_ShowProgress()
{
    if (MediaPlayer1->Mode() == mpNotReady)
        return;
    const int64_t length = MediaPlayer1->Length();
    const int64_t position = MediaPlayer1->Position();
    const double fraction = length > 0 ? std::clamp(double(position) / double(length), 0.0, 1.0) : 0.0;
    emit ProgressShown(fraction, CardTimeStr(std::max<int64_t>(0, length - position)));
}

QString TPlayer::CardTimeStr(int64_t Ms)
{
    const QString sep = CurrentTimeSeparators().time;
    const int64_t s = (std::max<int64_t>(0, Ms) + 999) / 1000;
    const QString ss = QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
    if (s < 3600)
        return QStringLiteral("-") + QString::number(s / 60) + sep + ss;
    const QString mm = QStringLiteral("%1").arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("-") + QString::number(s / 3600) + sep + mm + sep + ss;
}

QString TPlayer::OutputHint(const OutputState& st)
{
    if (!st.open)
        return QString();
    if (st.silent || !st.alive)
        return Res::OutputSilentHint;
    QString api = st.name;
    if (api == QLatin1String("jack"))
        api = QStringLiteral("JACK");
    else if (api == QLatin1String("pulse"))
        api = QStringLiteral("PulseAudio");
    else if (api == QLatin1String("alsa"))
        api = QStringLiteral("ALSA");
    return Res::OutputHint.arg(api).arg(st.rate).arg(st.period);
}

void TPlayer::Audio_OpenOutput()
{
    (void)MediaPlayer::OutputName();   // opens it
    Audio_ShowOutput();
    TimerOutput->start();
}

void TPlayer::Audio_ShowOutput()
{
    OutputState st;
    if (!MediaPlayer::PeekOutput(&st))
        return;   // being opened or closed: the next look sees the outcome
    // a dead output counts as the silent one that the next sound plays on
    const auto same = [](const OutputState& a, const OutputState& b) {
        return a.open == b.open && a.alive == b.alive && a.silent == b.silent && a.name == b.name &&
               a.rate == b.rate && a.period == b.period;
    };
    if (m_outputKnown && same(st, m_outputShown))
        return;
    m_outputKnown = true;
    m_outputShown = st;
    emit OutputShown(OutputHint(st), st.open && (st.silent || !st.alive));
}

void TPlayer::TimerPlayerTimer()
{
    Audio_ShowPosition(MediaPlayer1->Position());
}

void TPlayer::MediaPlayer1Notify()
{
    if (MediaPlayer1->Mode() == mpStopped) {
        // a play taken over while its file opened, whose file never answered
        if (MediaPlayer1->Unreachable())
            emit FileUnreachable(MediaPlayer1->FileName());
        Audio_FileStop(false);
    }
    Audio_ShowPosition(0);
    MediaPlayer1->SetNotify(true);
}
