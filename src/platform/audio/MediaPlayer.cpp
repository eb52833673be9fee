// MediaPlayer: the commands of the program's sound player, over the shared
// output stream (AudioOutput) and one PlayerVoice per open file.
//
// Reports: a play always reports its end (end of file, or cut short by Stop,
// Close, Open or another Play). Close, Stop and Open report when Notify was
// set when they were called, whether they succeed or throw; Notify then goes
// back to false. Every report is a queued OnNotify, never emitted from inside
// the command.
//
// Mode is mpNotReady while no file is open. Wait is kept for the program's
// sake only: Open is synchronous and Play returns at once either way.
#include "MediaPlayer.h"

#include "AudioOutput.h"
#include "PlayerVoice.h"

#include <QMetaObject>

namespace {

// Takes the Notify flag of a command and reports the command when it leaves,
// by return or by exception.
class CommandReport {
public:
    explicit CommandReport(MediaPlayer* p) : m_player(p), m_wanted(p->Notify()) { p->SetNotify(false); }
    ~CommandReport()
    {
        if (m_wanted) {
            MediaPlayer* p = m_player;
            QMetaObject::invokeMethod(p, [p] { emit p->OnNotify(); }, Qt::QueuedConnection);
        }
    }
    CommandReport(const CommandReport&) = delete;
    CommandReport& operator=(const CommandReport&) = delete;

private:
    MediaPlayer* m_player;
    bool m_wanted;
};

} // namespace

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent)
{
    // the first player opens the output, so that firing never waits for it
    AudioOutput::instance().ensureOpen();
}

MediaPlayer::~MediaPlayer()
{
    if (m_voice) {
        auto v = std::move(m_voice);
        v->close();
    }
}

void MediaPlayer::Close()
{
    CommandReport report(this);
    if (!m_voice)
        return;
    auto v = std::move(m_voice);
    v->close();
}

void MediaPlayer::Open()
{
    CommandReport report(this);
    if (m_voice) {
        auto v = std::move(m_voice);
        v->close();
    }
    // also where a sound server started after the program replaces the
    // silent output, while nothing plays
    AudioOutput::instance().ensureOpen(true);
    m_voice = PlayerVoice::open(m_fileName, this);
}

void MediaPlayer::Play()
{
    if (!m_voice)
        return;
    AudioOutput::instance().ensureOpen(); // reopens only after the output died
    m_voice->play();
}

void MediaPlayer::Stop()
{
    CommandReport report(this);
    if (!m_voice)
        throw MediaError("Stop: no file is open");
    m_voice->stop();
}

TMPModes MediaPlayer::Mode() const
{
    if (!m_voice)
        return mpNotReady;
    return m_voice->isPlaying() ? mpPlaying : mpStopped;
}

int MediaPlayer::Position() const
{
    if (!m_voice)
        return 0;
    const auto frames = m_voice->positionFrames();
    if (m_timeFormat == tfFrames)
        return int(frames * m_voice->fileRate() / m_voice->deviceRate());
    return int(frames * 1000 / m_voice->deviceRate());
}

int MediaPlayer::Length() const
{
    if (!m_voice)
        throw MediaError("Length: no file is open");
    if (m_timeFormat == tfFrames)
        return int(m_voice->lengthFrames());
    return int(m_voice->lengthFrames() * 1000 / m_voice->fileRate());
}

QString MediaPlayer::OutputName()
{
    auto& out = AudioOutput::instance();
    out.ensureOpen();
    return out.name();
}

int MediaPlayer::OutputRate()
{
    auto& out = AudioOutput::instance();
    out.ensureOpen();
    return out.sampleRate();
}

int MediaPlayer::OutputPeriod()
{
    auto& out = AudioOutput::instance();
    out.ensureOpen();
    return out.periodFrames();
}

unsigned MediaPlayer::Underruns() const
{
    return m_voice ? m_voice->underruns() : 0;
}
