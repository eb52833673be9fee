#include "player/uPlayer.h"

#include "app/uRes.h"
#include "prefs/sdMisc.h"

#include "platform/audio/AudioOutput.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

TPlayer::TPlayer(QObject* parent) : QObject(parent)
{
    MediaPlayer1 = new MediaPlayer(this);
    MediaPlayer1->SetTimeFormat(tfMilliseconds);
    TimerPlayer = new QTimer(this);
    TimerPlayer->setInterval(100);
    MediaPlayerCue = new MediaPlayer(this);
    MediaPlayerCue->SetTimeFormat(tfMilliseconds);
    TimerCue = new QTimer(this);
    TimerCue->setInterval(100);
    const auto guarded = [this](void (TPlayer::*handler)()) {
        try {
            (this->*handler)();
        } catch (...) {
            emit HandlerFailed(std::current_exception());
        }
    };
    connect(MediaPlayer1, &MediaPlayer::OnNotify, this, [=] { guarded(&TPlayer::MediaPlayer1Notify); });
    connect(TimerPlayer, &QTimer::timeout, this, [=] { guarded(&TPlayer::TimerPlayerTimer); });
    connect(TimerCue, &QTimer::timeout, this, [=] { guarded(&TPlayer::Audio_CueShowPosition); });
    // what the engine did with the plays, as it happens
    m_engineNotifier = new QSocketNotifier(SoundStarter::instance().EventFd(), QSocketNotifier::Read, this);
    connect(m_engineNotifier, &QSocketNotifier::activated, this, [=] { guarded(&TPlayer::Audio_EngineEvents); });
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

bool TPlayer::Audio_FilePlay(const QString& sFile, std::uint64_t Card, PlaySource Source,
                             const std::optional<QString>& LocateIn, float Gain)
{
    if (sFile.isEmpty())
        return false;
    Audio_KeepOutput();
    return SoundStarter::instance().Fire(Card, sFile, Source, LocateIn, Gain) != 0;
}

bool TPlayer::Audio_CueAvailable() const
{
    return AudioOutput::instance().hasCue();
}

bool TPlayer::Audio_CuePlay(const QString& sFile, std::uint64_t Card, PlaySource Source,
                            const std::optional<QString>& LocateIn, float Gain)
{
    if (sFile.isEmpty())
        return false;
    Audio_KeepOutput();
    return SoundStarter::instance().Cue(Card, sFile, Source, LocateIn, Gain) != 0;
}

void TPlayer::Audio_CueStop()
{
    if (const std::uint32_t id = SoundStarter::instance().CueStop())
        m_cueStopMark = id;
    Audio_CueOver();
}

void TPlayer::Audio_CueOver()
{
    const bool was = m_cueShownPlay != 0;
    m_cueShownPlay = 0;
    TimerCue->stop();
    if (MediaPlayerCue->Mode() != mpNotReady)
        MediaPlayerCue->Close();
    if (was) {
        emit CuePositionShown(QString());
        emit CuePlayingChanged(false);
    }
}

void TPlayer::Audio_CueShowPosition()
{
    if (m_cueShownPlay == 0 || MediaPlayerCue->Mode() == mpNotReady)
        return;
    const int32_t remaining =
        int32_t(uint32_t(MediaPlayerCue->Length()) - uint32_t(MediaPlayerCue->Position()));
    emit CuePositionShown(QStringLiteral("-") + MsToTimeStr(std::max<int32_t>(0, remaining)));
}

// A pre-listen's events: its own view only, nothing of the play on air.
void TPlayer::Audio_CueShown(const PlayEvent& Event)
{
    const auto before = [](std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; };
    switch (Event.kind) {
    case PlayEvent::Started:
        if (m_cueStopMark != 0 && before(Event.play, m_cueStopMark))
            return;
        m_cueShownPlay = Event.play;
        MediaPlayerCue->ShowPlay(Event.file, Event.core, Event.length);
        TimerCue->start();
        emit CuePlayingChanged(true);
        Audio_CueShowPosition();
        return;
    case PlayEvent::Ended:
        if (Event.play == m_cueShownPlay)
            Audio_CueOver();
        return;
    case PlayEvent::Stopped:
    case PlayEvent::Failed:
        // Stop: the view stopped when it was asked for; a pre-listen that
        // failed never started
        return;
    }
}

void TPlayer::Audio_FileFadeOut(int Ms)
{
    emit FadeOutAsked(Ms);
    if (m_shownPlay == 0) {
        Audio_FileStop(true);
        return;
    }
    // the engine fades what plays and then stops it: the view follows when
    // it says so (a Stopped event with faded set)
    if (const std::uint32_t id = SoundStarter::instance().FadeOut(Ms))
        m_fadeMark = id;
    else
        Audio_FileStop(true);   // the queue is full: at least stop
}

void TPlayer::Audio_KeepOutput()
{
    // a dead output is replaced by the silent one at once, never waited for
    AudioOutput::instance().ensureOpen();
}

void TPlayer::Audio_FileStop(bool bMediaPlayerStop)
{
    // Errors are swallowed: a failing step skips the rest, as the player's
    // operations do.
    try {
        if (bMediaPlayerStop) {
            emit StopAsked();
            // the engine stops what plays, and what was asked for before
            // that has not started yet, whatever the view shows
            if (const std::uint32_t id = SoundStarter::instance().Stop())
                m_stopMark = id;
            m_shownPlay = 0;
            if (MediaPlayer1->Mode() == mpNotReady)
                return;   // nothing open: nothing else changes
            MediaPlayer1->Close();
        }
        TimerPlayer->stop();
        Audio_ShowPosition(0);
        emit PlayingChanged(false);
    } catch (...) {
        // the player's own errors end the step quietly, as on air they must
    }
}

void TPlayer::Audio_EngineEvents()
{
    for (const PlayEvent& e : SoundStarter::instance().TakeEvents()) {
        // a pre-listen is never on air: neither logged nor shown as playing
        if (e.cue) {
            Audio_CueShown(e);
            continue;
        }
        if (EngineEventSeen) {
            try {
                EngineEventSeen(e);
            } catch (...) {
                // what watches the plays never holds up showing them
            }
        }
        Audio_Shown(e);
    }
}

void TPlayer::Audio_Shown(const PlayEvent& Event)
{
    const auto before = [](std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; };
    switch (Event.kind) {
    case PlayEvent::Started:
        // asked for before a Stop that has cut it since
        if (m_stopMark != 0 && before(Event.play, m_stopMark))
            return;
        m_shownPlay = Event.play;
        MediaPlayer1->ShowPlay(Event.file, Event.core, Event.length);
        TimerPlayer->start();
        emit PlayingChanged(true);
        emit PlayStarted(Event.card, Event.file);
        return;
    case PlayEvent::Ended:
        // a head whose file never answered played alone
        if (Event.unreachable)
            emit FileUnreachable(Event.file);
        if (Event.play != m_shownPlay)
            return;
        if (Event.lost)
            emit PlayCut(Event.card, Event.file);
        MediaPlayer1->ShowEnded();
        emit MediaPlayer1->OnNotify();   // the end report
        return;
    case PlayEvent::Stopped:
        if (Event.faded) {
            // the fade-out asked for came to silence: the engine stopped
            // everything, as Stop does, and the view stops as it does
            if (Event.play != m_fadeMark)
                return;
            m_fadeMark = 0;
            m_stopMark = Event.play;
            if (m_shownPlay == 0)
                return;
            m_shownPlay = 0;
            MediaPlayer1->Close();
            Audio_FileStop(false);
            return;
        }
        [[fallthrough]];
    case PlayEvent::Failed:
        if (Event.unreachable)
            emit FileUnreachable(Event.file);
        // Stop: the view stopped when it was asked for. A file that is no
        // sound stopped what played; a play that failed after it went on
        // air (its file went while its head played) is over.
        if (m_shownPlay == 0 || (Event.kind == PlayEvent::Stopped ? !Event.notSound : Event.play != m_shownPlay))
            return;
        m_shownPlay = 0;
        MediaPlayer1->Close();
        Audio_FileStop(false);
        return;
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
        m_shownPlay = 0;
        Audio_FileStop(false);
    }
    Audio_ShowPosition(0);
    MediaPlayer1->SetNotify(true);
}
