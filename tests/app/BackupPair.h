// A main machine and its backup on one machine, for the tests and the
// benchmark: the backup is the caller's own window (on the private JACK
// server), the main the real program started beside it, portable in a
// folder of its own, on a JACK server of its own. Both have the same card
// set: a short tone ("Court", place 1) and 10 s of noise ("Long", place 2),
// where any 32 frames tell their place in the sound.
#pragma once

#include "AudioTestSupport.h"
#include "OscTestClient.h"

#include "app/frmMain.h"
#include "platform/ui/CardListView.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

#include <csignal>
#include <random>
#include <sndfile.h>
#include <vector>

namespace backuppair {

constexpr int kRate = 48000;
constexpr long kLongFrames = 10L * kRate;

// Writes the pair's sounds, sets and preferences below root ("sounds",
// "main", "backup"); the long sound as the output plays it (stereo) in
// *longSound. The main takes remote commands on mainPort; the backup's
// remote commands are off (the link runs all the same).
inline bool Prepare(const QString& root, int mainPort, int backupPort, std::vector<float>* longSound)
{
    QDir d(root);
    if (!d.mkpath(QStringLiteral("sounds")) || !d.mkpath(QStringLiteral("main")) || !d.mkpath(QStringLiteral("backup")))
        return false;
    const QString shortSound = d.filePath(QStringLiteral("sounds/court.wav"));
    const QString longPath = d.filePath(QStringLiteral("sounds/long.wav"));
    if (!audiotest::writeSound(shortSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kRate / 2,
                               audiotest::sine(1000, kRate, {0.5})))
        return false;
    std::mt19937 noise(20261218);
    std::vector<float> mono(static_cast<std::size_t>(kLongFrames));
    for (float& x : mono)
        x = float(int(noise() % 20001) - 10000) / 32768.0f;
    if (!audiotest::writeSound(longPath, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, kLongFrames,
                               [&](long i, int) { return mono[std::size_t(i)]; }))
        return false;
    // as the player reads it, on both channels
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(longPath).constData(), SFM_READ, &info);
    if (!f)
        return false;
    const sf_count_t got = sf_readf_float(f, mono.data(), kLongFrames);
    sf_close(f);
    if (got != kLongFrames)
        return false;
    longSound->resize(std::size_t(kLongFrames) * 2);
    for (long i = 0; i < kLongFrames; ++i)
        (*longSound)[std::size_t(2 * i)] = (*longSound)[std::size_t(2 * i + 1)] = mono[std::size_t(i)];

    const QByteArray set =
        QStringLiteral("[CardsCount]\r\nCount=2\r\n"
                       "[Card_001]\r\nName=Court\r\nAudioFileName=%1\r\nCardTrigEventKeyboard=1\r\n"
                       "CardTrigEventKeyboardShortcut=F1\r\nTrigEventClick=1\r\nTrigEventMidiIn=0\r\n"
                       "[Card_002]\r\nName=Long\r\nAudioFileName=%2\r\nCardTrigEventKeyboard=1\r\n"
                       "CardTrigEventKeyboardShortcut=F2\r\nTrigEventClick=1\r\nTrigEventMidiIn=0\r\n")
            .arg(shortSound, longPath)
            .toUtf8();
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile out(path);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
    };
    const auto ini = [](const char* role, int port, int peer, bool commands) {
        return QStringLiteral("[Osc]\r\nEnabled=%1\r\nPort=%2\r\n[Backup]\r\nRole=%3\r\nPeer=127.0.0.1:%4\r\n")
            .arg(commands ? 1 : 0)
            .arg(port)
            .arg(QLatin1String(role))
            .arg(peer)
            .toUtf8();
    };
    // the main is a copy of the program, portable in its own folder
    const QString program = d.filePath(QStringLiteral("main/spotdeck"));
    QFile::remove(program);
    return write(d.filePath(QStringLiteral("backup/Cards.dat")), set) &&
           write(d.filePath(QStringLiteral("main/Cards.dat")), set) &&
           write(d.filePath(QStringLiteral("backup/spotdeck.ini")), ini("backup", backupPort, mainPort, false)) &&
           write(d.filePath(QStringLiteral("main/spotdeck.ini")), ini("main", mainPort, backupPort, true)) &&
           QFile::copy(QStringLiteral(SPOTDECK_BINARY_DIR "/bin/spotdeck"), program) &&
           QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The main: its JACK server (the private server's name with "-main") and
// the program, started and killed at will.
class Main {
public:
    explicit Main(const QString& root) : m_root(root)
    {
        m_server = QString::fromLocal8Bit(qgetenv("JACK_DEFAULT_SERVER")) + QStringLiteral("-main");
        m_pid = QDir(root).filePath(QStringLiteral("main-jack.pid"));
    }
    ~Main()
    {
        Kill();
        if (m_serverUp)
            jackctl(QStringLiteral("stop"));
    }
    bool Start()
    {
        if (!m_serverUp && jackctl(QStringLiteral("start")) != 0)
            return false;
        m_serverUp = true;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("JACK_DEFAULT_SERVER"), m_server);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_program.setProcessEnvironment(env);
        m_program.setProcessChannelMode(QProcess::ForwardedChannels);
        m_program.start(QDir(m_root).filePath(QStringLiteral("main/spotdeck")), {});
        return m_program.waitForStarted(10000);
    }
    bool Running() const { return m_program.state() == QProcess::Running; }
    // SIGKILL, as a crash or a pulled plug; true once it is gone
    bool Kill()
    {
        if (m_program.state() == QProcess::NotRunning)
            return true;
        ::kill(pid_t(m_program.processId()), SIGKILL);
        return m_program.waitForFinished(10000);
    }

private:
    int jackctl(const QString& what)
    {
        return QProcess::execute(QStringLiteral(SPOTDECK_SOURCE_DIR "/tests/jack/jackctl.sh"), {what, m_server, m_pid});
    }
    QString m_root, m_server, m_pid;
    bool m_serverUp = false;
    QProcess m_program;
};

// Fires a card on the main by its remote control, again until the backup
// (that window) plays it: the main refuses its triggers until it has heard
// that its backup gave the air back.
inline bool FireOnMain(TfmMain& backup, int mainPort, int place)
{
    OscTestClient c;
    const auto plays = [&] {
        return backup.Controls().ActCardStop->isEnabled() && backup.Controls().lstCards->PlayingIndex() == place - 1;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!c.send(mainPort, "/spotdeck/fire", "i", {place}))
            return false;
        if (QTest::qWaitFor(plays, 300))
            return true;
    }
    return false;
}

// The place in the long sound of the 32 frames recorded from frame `from`
// on (-1: not found).
inline long FindInLong(const std::vector<float>& rec, std::size_t from, const std::vector<float>& longSound)
{
    if (rec.size() < 2 * (from + 32))
        return -1;
    for (long at = 0; at + 32 <= kLongFrames; ++at)
        if (std::equal(rec.begin() + long(2 * from), rec.begin() + long(2 * from + 64), longSound.begin() + 2 * at))
            return at;
    return -1;
}

} // namespace backuppair
