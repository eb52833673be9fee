#include "PlayerVoice.h"

#include "AudioOutput.h"
#include "FileGate.h"

#include <QFile>
#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr sf_count_t kChunk = 1024;           // source frames decoded per step
constexpr std::uint32_t kOpenPrefill = 4096;  // frames ready when Open returns
constexpr auto kRewindWait = std::chrono::milliseconds(400); // Play waiting for the decoder thread
constexpr auto kThreadJoinWait = std::chrono::milliseconds(1000);
constexpr auto kPlayingPoll = std::chrono::milliseconds(5);

// About 0.7 s of sound at any rate.
std::uint32_t ringFramesFor(int rate)
{
    return std::uint32_t(rate) / 2 + 1;
}

} // namespace

// A sound is read from a regular file only. The open never blocks (a FIFO
// opened for reading would wait for a writer for ever, a device could do
// anything): O_NONBLOCK, then the kind is checked on the descriptor itself,
// and only a regular file goes back to blocking reads.
int PlayerVoice::openRegular(const QByteArray& path, QString* error)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<PlayerVoice> PlayerVoice::open(const QString& fileName, MediaPlayer* player)
{
    auto& out = AudioOutput::instance();
    std::shared_ptr<PlayerVoice> v(new PlayerVoice);
    v->m_path = QFile::encodeName(fileName);
    v->m_player = player;
    QString error;
    if (!v->openFileGated(&error))
        throw MediaError(QStringLiteral("Cannot open \"%1\": %2").arg(fileName, error).toStdString());
    const int rate = out.sampleRate();
    v->m_core = std::make_shared<VoiceCore>(ringFramesFor(rate), rate);
    v->m_fill = v->m_core;
    if (!v->setupConverter(rate))
        throw MediaError(QStringLiteral("Cannot open \"%1\": its sample rate (%2 Hz) cannot be converted to %3 Hz")
                             .arg(fileName)
                             .arg(v->m_info.samplerate)
                             .arg(rate)
                             .toStdString());
    v->prefill(kOpenPrefill);
    if (v->m_core->bufferedFrames() == 0)
        throw MediaError(QStringLiteral("Cannot open \"%1\": no sound could be decoded").arg(fileName).toStdString());
    v->m_thread = std::thread([self = v] { self->threadMain(); });
    return v;
}

std::shared_ptr<PlayerVoice> PlayerVoice::joinHead(const QString& fileName, std::shared_ptr<VoiceCore> core,
                                                   std::uint32_t skip, std::function<bool()> check,
                                                   std::function<void(bool, const QByteArray&)> opened)
{
    std::shared_ptr<PlayerVoice> v(new PlayerVoice);
    v->m_path = QFile::encodeName(fileName);
    v->m_core = core;
    v->m_fill = core;
    v->m_skip = skip;
    v->m_gen = v->m_genCounter = 1;
    v->m_playActive = true;
    v->m_fresh = false;
    // the length is not known before the file is open
    v->m_len->known.store(false, std::memory_order_relaxed);
    v->m_opening.store(true, std::memory_order_release);
    v->m_check = std::move(check);
    v->m_opened = std::move(opened);
    core->playGen.store(v->m_gen, std::memory_order_release);
    return v;
}

void PlayerVoice::startJoin()
{
    m_thread = std::thread([self = shared_from_this()] { self->threadMain(); });
}

// Decoder thread, first thing for a play joined to a head: the file opened
// (bounded), checked to be the one the head came from, and the converter
// set. A play that failed ends once its head has played.
void PlayerVoice::openJoined()
{
    if (auto locate = std::move(m_locate)) {
        const std::optional<QString> found = FileGate::instance().call<QString>(m_locateKey, std::move(locate));
        m_path = found ? QFile::encodeName(*found) : QByteArray();
        if (!found)
            m_unreachable.store(true, std::memory_order_relaxed);
    }
    const QByteArray path = m_path;
    std::function<bool()> check = std::move(m_check);
    // an empty path: its search found nothing, or did not answer
    std::optional<Opened> o = path.isEmpty() ? std::nullopt : FileGate::instance().call<Opened>(path, [path, check] {
        if (check && !check()) {
            Opened changed;
            changed.error = QStringLiteral("the file changed");
            return changed;
        }
        return openSound(path);
    });
    if (!o && !path.isEmpty())
        m_unreachable.store(true, std::memory_order_relaxed);
    const bool ok = o && takeOpened(std::move(*o), nullptr) && setupConverter(m_fill->deviceRate);
    if (!ok) {
        m_len->known.store(true, std::memory_order_relaxed);
        m_scanFailed = true;
        m_fill->decoderDone.store(true, std::memory_order_release);
    }
    if (ok)
        prefill(kOpenPrefill);   // a play started only now has its first frames ready
    m_opening.store(false, std::memory_order_release);
    if (auto opened = std::move(m_opened))
        opened(ok, path);
}

qint64 PlayerVoice::lengthMs(const QString& fileName)
{
    const QByteArray path = QFile::encodeName(fileName);
    if (path.isEmpty())
        return -1;
    const std::optional<qint64> ms = FileGate::instance().call<qint64>(path, [path]() -> qint64 {
        const Opened o = openSound(path);
        if (!o.snd)
            return -1;
        return qint64(o.info.frames) * 1000 / o.info.samplerate;   // o closes the file
    });
    return ms.value_or(-1);
}

bool PlayerVoice::decodeHead(const QString& fileName, int rate, std::uint32_t maxFrames, std::vector<float>* frames,
                             QString* error)
{
    PlayerVoice v;
    v.m_path = QFile::encodeName(fileName);
    if (!v.openFile(error))
        return false;
    if (!v.setupConverter(rate)) {
        if (error)
            *error = QStringLiteral("its rate cannot be converted");
        return false;
    }
    // decoded as a play is, into a ring of its own that holds the head
    v.m_fill = std::make_shared<VoiceCore>(maxFrames, rate);
    v.prefill(maxFrames);
    const std::uint32_t n = std::min(v.m_fill->bufferedFrames(), maxFrames);
    if (n == 0) {
        if (error)
            *error = QStringLiteral("no sound could be decoded");
        return false;
    }
    // the ring was filled from its start: its first frames are the head
    frames->assign(v.m_fill->ring.get(), v.m_fill->ring.get() + std::size_t(n) * 2);
    return true;
}

std::uint32_t PlayerVoice::ringFrames(int rate)
{
    return ringFramesFor(rate);
}

PlayerVoice::~PlayerVoice()
{
    if (m_thread.joinable())
        m_thread.detach(); // only reached from the thread's own last reference
    if (m_src)
        src_delete(m_src);
    if (m_snd)
        sf_close(m_snd);
    if (m_scan)
        sf_close(m_scan);
}

// The decoder is chosen from the content only: the file is handed to
// libsndfile as a bare descriptor, so its name plays no part.
PlayerVoice::Opened PlayerVoice::openSound(const QByteArray& path)
{
    Opened o;
    const int fd = openRegular(path, &o.error);
    if (fd < 0)
        return o;
    o.snd = sf_open_fd(fd, SFM_READ, &o.info, SF_TRUE);
    if (!o.snd) {
        o.error = QString::fromLocal8Bit(sf_strerror(nullptr));
        return o;
    }
    if (o.info.channels < 1 || o.info.samplerate <= 0 || o.info.frames <= 0) {
        o.error = QStringLiteral("no sound in the file");
        sf_close(o.snd);
        o.snd = nullptr;
    }
    return o;
}

SNDFILE* PlayerVoice::openDecoder(const QByteArray& path, SF_INFO* info, QString* error)
{
    Opened o = openSound(path);
    if (!o.snd) {
        if (error)
            *error = o.error;
        return nullptr;
    }
    *info = o.info;
    SNDFILE* snd = o.snd;
    o.snd = nullptr;
    return snd;
}

bool PlayerVoice::openFile(QString* error)
{
    Opened o = openSound(m_path);
    return takeOpened(std::move(o), error);
}

// The same, on one of the gate's workers, with a bounded wait (FileGate): a file
// that cannot be reached in time is not opened.
bool PlayerVoice::openFileGated(QString* error)
{
    const QByteArray path = m_path;
    std::optional<Opened> o = FileGate::instance().call<Opened>(path, [path] { return openSound(path); });
    if (!o) {
        if (error)
            *error = QStringLiteral("the file cannot be reached");
        m_unreachable.store(true, std::memory_order_relaxed);
        return false;
    }
    return takeOpened(std::move(*o), error);
}

bool PlayerVoice::takeOpened(Opened o, QString* error)
{
    if (m_snd) {
        sf_close(m_snd);
        m_snd = nullptr;
    }
    if (!o.snd) {
        if (error)
            *error = o.error;
        return false;
    }
    const SF_INFO info = o.info;
    m_snd = o.snd;
    o.snd = nullptr;
    m_info = info;
    if (m_scan) {
        sf_close(m_scan);
        m_scan = nullptr;
    }
    m_scanned = 0;
    m_scanFailed = false;
    // libsndfile gives the largest count when the header leaves it unknown
    const bool known = info.frames != SF_COUNT_MAX;
    m_len->frames.store(known ? info.frames : 0, std::memory_order_relaxed);
    m_len->known.store(known, std::memory_order_relaxed);
    m_len->fileRate.store(info.samplerate, std::memory_order_relaxed);
    m_eof = false;
    m_in.resize(std::size_t(kChunk) * std::size_t(info.channels));
    m_stereo.resize(std::size_t(kChunk) * 2);
    return true;
}

PlayerVoice::Opened::~Opened()
{
    if (snd)
        sf_close(snd);
}

bool PlayerVoice::setupConverter(int deviceRate)
{
    if (m_src) {
        src_delete(m_src);
        m_src = nullptr;
    }
    m_ratio = double(deviceRate) / double(m_info.samplerate);
    // refused before anything is sized from the ratio: a file that declares
    // 1 Hz would otherwise ask for hundreds of megabytes per chunk
    if (deviceRate != m_info.samplerate && !src_is_valid_ratio(m_ratio))
        return false;
    if (deviceRate != m_info.samplerate) {
        int err = 0;
        m_src = src_new(SRC_SINC_FASTEST, 2, &err);
        if (!m_src)
            return false;
        m_out.resize(std::size_t(std::ceil(double(kChunk) * m_ratio) + 64) * 2);
    }
    m_pending.clear();
    m_pendingOffset = 0;
    return true;
}

// Reads one chunk, converts it to stereo at the output's rate into m_pending.
void PlayerVoice::decodeChunk()
{
    m_pending.clear();
    m_pendingOffset = 0;
    sf_count_t got = 0;
    if (!m_eof) {
        got = sf_readf_float(m_snd, m_in.data(), kChunk);
        if (got < kChunk)
            m_eof = true; // end of file, or the file went short or bad
        if (got < 0)
            got = 0;
    }
    const int ch = m_info.channels;
    for (sf_count_t i = 0; i < got; ++i) {
        const float* f = &m_in[std::size_t(i) * std::size_t(ch)];
        m_stereo[2 * std::size_t(i)] = f[0];
        m_stereo[2 * std::size_t(i) + 1] = ch == 1 ? f[0] : f[1];
    }
    if (!m_src) {
        m_pending.assign(m_stereo.begin(), m_stereo.begin() + std::ptrdiff_t(got) * 2);
        return;
    }
    SRC_DATA d{};
    d.data_in = m_stereo.data();
    d.input_frames = long(got);
    d.end_of_input = m_eof ? 1 : 0;
    d.src_ratio = m_ratio;
    for (;;) {
        d.data_out = m_out.data();
        d.output_frames = long(m_out.size() / 2);
        if (src_process(m_src, &d) != 0) {
            m_eof = true;
            break;
        }
        m_pending.insert(m_pending.end(), m_out.begin(), m_out.begin() + d.output_frames_gen * 2);
        d.data_in += d.input_frames_used * 2;
        d.input_frames -= d.input_frames_used;
        if (d.input_frames == 0 && (!m_eof || d.output_frames_gen == 0))
            break;
    }
}

// One step of work for the decoder; false when there was nothing to do (ring
// full, or everything decoded).
bool PlayerVoice::fillStep()
{
    VoiceCore& c = *m_fill;
    if (c.decoderDone.load(std::memory_order_relaxed) || !m_snd)
        return false;
    const std::size_t pendingFrames = m_pending.size() / 2 - m_pendingOffset;
    if (pendingFrames > 0 && m_skip > 0) {
        const auto n = std::uint32_t(std::min<std::size_t>(m_skip, pendingFrames));
        m_pendingOffset += n;
        m_skip -= n;
        return true;
    }
    if (pendingFrames > 0) {
        const auto n = c.write(&m_pending[m_pendingOffset * 2], std::uint32_t(pendingFrames));
        m_pendingOffset += n;
        return n > 0;
    }
    if (m_eof) {
        c.decoderDone.store(true, std::memory_order_release);
        return false;
    }
    decodeChunk();
    return true;
}

// Decoder thread, when the ring needs nothing: counts a file's frames when
// its header did not tell them, a few chunks at a time, through a reading of
// its own. False when there is nothing (more) to count.
bool PlayerVoice::scanStep()
{
    if (m_len->known.load(std::memory_order_relaxed) || m_scanFailed)
        return false;
    if (!m_scan) {
        const int fd = openRegular(m_path, nullptr);
        SF_INFO info{};
        m_scan = fd < 0 ? nullptr : sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        if (!m_scan || info.channels != m_info.channels) {
            m_scanFailed = true; // the length stays unknown
            return false;
        }
        m_scanBuf.resize(std::size_t(kChunk) * std::size_t(info.channels));
    }
    for (int i = 0; i < 16; ++i) {
        const sf_count_t got = sf_readf_float(m_scan, m_scanBuf.data(), kChunk);
        if (got > 0)
            m_scanned += got;
        m_len->frames.store(m_scanned, std::memory_order_relaxed);
        if (got < kChunk) {
            m_len->known.store(true, std::memory_order_relaxed);
            sf_close(m_scan);
            m_scan = nullptr;
            m_scanBuf = {};
            return false;
        }
    }
    return true;
}

void PlayerVoice::prefill(std::uint32_t frames)
{
    frames = std::min(frames, m_fill->capacity);
    while (m_fill->bufferedFrames() < frames && fillStep()) {
    }
}

// Decoder thread: back to the beginning of the file into core, prefilled,
// ready to play. core is out of the mix: either the ring filled so far,
// taken out cleanly, or a new one.
bool PlayerVoice::rewind(std::shared_ptr<VoiceCore> core)
{
    const bool newCore = core != m_fill;
    const int fileRate = m_info.samplerate;
    m_fill = std::move(core);
    if (!newCore)
        m_fill->reset();
    m_pending.clear();
    m_pendingOffset = 0;
    m_skip = 0;
    m_eof = false;
    if (!m_snd || sf_seek(m_snd, 0, SEEK_SET) != 0) {
        // not seekable, or the file was replaced: open it again
        if (!openFile(nullptr)) {
            m_fill->decoderDone.store(true, std::memory_order_release);
            return false;
        }
    }
    if (newCore || m_info.samplerate != fileRate) {
        if (!setupConverter(m_fill->deviceRate)) {
            m_fill->decoderDone.store(true, std::memory_order_release);
            return false;
        }
    } else if (m_src) {
        src_reset(m_src);
    }
    prefill(kOpenPrefill);
    return m_fill->bufferedFrames() > 0;
}

// Asks the decoder thread for a rewind into m_core, which is out of the mix;
// a new ring when the old one went to the output for its fade, or the
// output's rate changed.
void PlayerVoice::askRewind()
{
    const int rate = AudioOutput::instance().sampleRate();
    if (m_coreGiven || rate != m_core->deviceRate) {
        m_coreGiven = false;
        m_core = std::make_shared<VoiceCore>(ringFramesFor(rate), rate);
    }
    m_fresh = false;
    std::lock_guard lock(m_ctl);
    m_rewindCore = m_core;
    ++m_rewindAsked;
    m_wake = true;
    m_cv.notify_all();
}

// The last rewind was carried out and did not get back to the beginning.
bool PlayerVoice::rewindFailed()
{
    std::lock_guard lock(m_ctl);
    return m_rewindDone == m_rewindAsked && !m_rewindOk;
}

// True once the decoder thread has carried out the last rewind asked for, and
// it succeeded; false when it failed or did not come within kRewindWait.
bool PlayerVoice::waitRewound()
{
    std::unique_lock lock(m_ctl);
    return m_rewoundCv.wait_for(lock, kRewindWait, [this] { return m_rewindDone == m_rewindAsked; }) &&
           m_rewindOk;
}

void PlayerVoice::play()
{
    auto& out = AudioOutput::instance();
    if (m_playActive)
        endPlay(true);
    if (out.sampleRate() != m_core->deviceRate || (!m_fresh && rewindFailed()))
        askRewind();
    if (!m_fresh)
        m_fresh = waitRewound();

    m_gen = ++m_genCounter;
    m_frozen = 0;
    if (!m_fresh) {
        // not back at the beginning (the file hangs or went away): this play
        // ends at once; the next one tries again
        m_playActive = false;
        queueReport();
        return;
    }
    m_fresh = false;
    m_playActive = true;
    m_core->playGen.store(m_gen, std::memory_order_release);
    if (!out.attach(m_core)) {
        endPlay(true);
        return;
    }
    wakeDecoder();
}

void PlayerVoice::stop()
{
    if (m_playActive)
        endPlay(true);
}

// Takes the current play out of the mix (its sound fades out in the output
// callback), keeps its position, reports it when asked, and has the decoder
// thread make the voice ready for the next play, in a ring of its own: the
// output keeps the old one for the fade.
void PlayerVoice::endPlay(bool queueReportNow)
{
    AudioOutput::instance().detach(m_core);
    m_coreGiven = true;
    m_core->playGen.store(0, std::memory_order_release);
    m_frozen = std::int64_t(m_core->played.load(std::memory_order_acquire));
    m_playActive = false;
    if (queueReportNow)
        queueReport();
    if (!m_closed)
        askRewind();
}

void PlayerVoice::queueReport()
{
    if (MediaPlayer* p = m_player)
        QMetaObject::invokeMethod(p, [p] { emit p->OnNotify(); }, Qt::QueuedConnection);
}

// Queued from the decoder thread when the output drained the last frame.
void PlayerVoice::onEndReached(std::uint64_t gen)
{
    if (m_closed || !m_playActive || gen != m_gen)
        return; // that play was already ended by a command, and reported
    endPlay(false);
    if (MediaPlayer* p = m_player)
        emit p->OnNotify();
}

void PlayerVoice::close(bool wait)
{
    if (m_closed)
        return;
    if (m_playActive) {
        AudioOutput::instance().detach(m_core);
        m_core->playGen.store(0, std::memory_order_release);
        m_playActive = false;
        queueReport();
    }
    m_closed = true;
    {
        std::lock_guard lock(m_postMutex);
        m_player = nullptr;
    }
    std::unique_lock lock(m_ctl);
    m_quit = true;
    m_cv.notify_all();
    if (!wait || m_opening.load(std::memory_order_acquire)) {
        // still opening its file (a slow or dead share), or not to be
        // waited for: the thread holds a reference and finishes on its own
        lock.unlock();
        if (m_thread.joinable())
            m_thread.detach();
        return;
    }
    // the thread holds a reference: when it does not finish in time (a read
    // that hangs) it is let go and frees the voice itself
    if (m_cv.wait_for(lock, kThreadJoinWait, [this] { return m_threadDone; })) {
        lock.unlock();
        m_thread.join();
    } else {
        lock.unlock();
        m_thread.detach();
    }
}

bool PlayerVoice::isPlaying() const
{
    // a sound the callback started cuts this one without the window's word
    return m_playActive && !m_core->ended.load(std::memory_order_acquire) &&
           !m_core->cut.load(std::memory_order_acquire);
}

std::int64_t PlayerVoice::positionFrames() const
{
    return m_playActive ? std::int64_t(m_core->played.load(std::memory_order_acquire)) : m_frozen;
}

void PlayerVoice::wakeDecoder()
{
    std::lock_guard lock(m_ctl);
    m_wake = true;
    m_cv.notify_all();
}

void PlayerVoice::threadMain()
{
    pthread_setname_np(pthread_self(), "sd-decoder");
    auto& out = AudioOutput::instance();
    if (m_opening.load(std::memory_order_acquire))
        openJoined();
    for (;;) {
        std::shared_ptr<VoiceCore> rewindInto;
        std::uint64_t rewindNo = 0;
        {
            std::lock_guard lock(m_ctl);
            if (m_quit)
                break;
            if (m_rewindDone != m_rewindAsked) {
                rewindNo = m_rewindAsked;
                rewindInto = m_rewindCore;
            }
        }
        if (rewindInto) {
            const bool ok = rewind(std::move(rewindInto));
            std::lock_guard lock(m_ctl);
            m_rewindDone = rewindNo; // asked again meanwhile: done once more next time round
            m_rewindOk = ok;
            m_rewoundCv.notify_all();
        }

        bool worked = false;
        bool playing = false;
        for (int i = 0; i < 16 && fillStep(); ++i)
            worked = true;
        if (!worked && scanStep())
            worked = true;
        VoiceCore& c = *m_fill;
        const auto gen = c.playGen.load(std::memory_order_acquire);
        playing = gen != 0;
        if (playing && gen != m_postedGen) {
            if (!c.ended.load(std::memory_order_acquire) && !out.alive()) {
                c.lost.store(true, std::memory_order_relaxed);
                c.ended.store(true, std::memory_order_release);
            }
            // cut by a sound the callback started: the play is over as if it
            // had ended
            if (c.ended.load(std::memory_order_acquire) || c.cut.load(std::memory_order_acquire)) {
                std::lock_guard post(m_postMutex);
                if (m_onEnded) {
                    // the engine's voice: its end, not a cut (the engine
                    // knows of those)
                    m_postedGen = gen;
                    if (c.ended.load(std::memory_order_acquire) && !c.cut.load(std::memory_order_acquire))
                        m_onEnded(c.lost.load(std::memory_order_relaxed));
                } else if (m_player) {
                    m_postedGen = gen;
                    std::weak_ptr<PlayerVoice> weak = weak_from_this();
                    QMetaObject::invokeMethod(
                        m_player,
                        [weak, gen] {
                            if (auto v = weak.lock())
                                v->onEndReached(gen);
                        },
                        Qt::QueuedConnection);
                }
            }
        }

        std::unique_lock lock(m_ctl);
        if (m_quit)
            break;
        if (worked && !m_wake)
            continue; // more room in the ring: keep decoding
        if (playing)
            m_cv.wait_for(lock, kPlayingPoll, [this] { return m_quit || m_wake; });
        else
            m_cv.wait(lock, [this] { return m_quit || m_wake; });
        m_wake = false;
        if (m_quit)
            break;
    }
    std::lock_guard lock(m_ctl);
    m_threadDone = true;
    m_cv.notify_all();
}
