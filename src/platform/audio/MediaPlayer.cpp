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
#include "VoiceCore.h"

#include <QMetaObject>

#include <algorithm>
#include <cstdint>
#include <limits>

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

// value * mul / div without overflow, held within 0..INT_MAX (about 24 days
// in milliseconds; a longer file shows as that long).
int scaleClamped(std::int64_t value, std::int64_t mul, std::int64_t div)
{
    if (value <= 0 || mul <= 0 || div <= 0)
        return 0;
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    const std::int64_t whole = value / div, rest = value % div;
    // rest < div <= INT_MAX and mul <= INT_MAX: rest * mul fits
    if (whole > kMax / mul)
        return int(kMax);
    return int(std::min<std::int64_t>(whole * mul + rest * mul / div, kMax));
}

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
    m_viewCore.reset();
    m_viewLength.reset();
    m_viewPlaying = false;
    if (!m_voice)
        return;
    auto v = std::move(m_voice);
    v->close();
}

void MediaPlayer::Open()
{
    CommandReport report(this);
    m_viewCore.reset();
    m_viewLength.reset();
    m_viewPlaying = false;
    if (m_voice) {
        auto v = std::move(m_voice);
        v->close();
    }
    // never waits for a sound server: a dead output is replaced at once
    AudioOutput::instance().ensureOpen();
    m_voice = PlayerVoice::open(m_fileName, this);
}

void MediaPlayer::Play()
{
    if (!m_voice)
        return;
    AudioOutput::instance().ensureOpen(); // reopens only after the output died
    m_voice->play();
}

void MediaPlayer::ShowPlay(const QString& file, std::shared_ptr<const VoiceCore> core,
                           std::shared_ptr<const SoundLength> length)
{
    if (m_voice) {
        auto v = std::move(m_voice);
        v->close();
    }
    m_fileName = file;
    m_viewCore = std::move(core);
    m_viewLength = std::move(length);
    m_viewPlaying = m_viewCore && m_viewLength;
    m_viewFrozen = 0;
}

void MediaPlayer::ShowEnded()
{
    if (!m_viewCore || !m_viewPlaying)
        return;
    m_viewFrozen = std::int64_t(m_viewCore->played.load(std::memory_order_acquire));
    m_viewPlaying = false;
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
    if (m_viewCore) {
        // the callback's word is the first: a play it ended or cut is over
        const bool on = m_viewPlaying && !m_viewCore->ended.load(std::memory_order_acquire) &&
                        !m_viewCore->cut.load(std::memory_order_acquire);
        return on ? mpPlaying : mpStopped;
    }
    if (!m_voice)
        return mpNotReady;
    return m_voice->isPlaying() ? mpPlaying : mpStopped;
}

int MediaPlayer::scaled(std::int64_t frames, int fileRate, int deviceRate) const
{
    return scaleClamped(frames, m_timeFormat == tfFrames ? fileRate : 1000, deviceRate);
}

int MediaPlayer::Position() const
{
    if (m_viewCore) {
        const std::int64_t frames =
            m_viewPlaying ? std::int64_t(m_viewCore->played.load(std::memory_order_acquire)) : m_viewFrozen;
        const int fileRate = m_viewLength->fileRate.load(std::memory_order_relaxed);
        const int pos = scaled(frames, fileRate, m_viewCore->deviceRate);
        return m_viewLength->known.load(std::memory_order_relaxed) ? std::min(pos, Length()) : pos;
    }
    if (!m_voice)
        return 0;
    const auto frames = m_voice->positionFrames();
    const int pos = scaleClamped(frames, m_timeFormat == tfFrames ? m_voice->fileRate() : 1000, m_voice->deviceRate());
    // never past the end, which the change of rate could round to
    return m_voice->lengthKnown() ? std::min(pos, lengthOf(*m_voice)) : pos;
}

int MediaPlayer::lengthOf(const PlayerVoice& v) const
{
    if (m_timeFormat == tfFrames)
        return scaleClamped(v.lengthFrames(), 1, 1);
    return scaleClamped(v.lengthFrames(), 1000, v.fileRate());
}

bool MediaPlayer::LengthKnown() const
{
    if (m_viewCore)
        return m_viewLength->known.load(std::memory_order_relaxed);
    return m_voice && m_voice->lengthKnown();
}

int MediaPlayer::Length() const
{
    if (m_viewCore) {
        const std::int64_t frames = m_viewLength->frames.load(std::memory_order_relaxed);
        const int fileRate = m_viewLength->fileRate.load(std::memory_order_relaxed);
        const int length = m_timeFormat == tfFrames ? scaleClamped(frames, 1, 1) : scaleClamped(frames, 1000, fileRate);
        if (m_viewLength->known.load(std::memory_order_relaxed))
            return length;
        // still being counted: at least what was played
        const std::int64_t played =
            m_viewPlaying ? std::int64_t(m_viewCore->played.load(std::memory_order_acquire)) : m_viewFrozen;
        return std::max(length, scaled(played, fileRate, m_viewCore->deviceRate));
    }
    if (!m_voice)
        throw MediaError("Length: no file is open");
    const int length = lengthOf(*m_voice);
    // a length still being counted is at least what was counted and played
    return m_voice->lengthKnown() ? length : std::max(length, Position());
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

bool MediaPlayer::PeekOutput(OutputState* state)
{
    return AudioOutput::instance().peekState(state);
}

unsigned MediaPlayer::Underruns() const
{
    if (m_viewCore)
        return m_viewCore->underruns.load(std::memory_order_relaxed);
    return m_voice ? m_voice->underruns() : 0;
}
