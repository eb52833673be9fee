// A FUSE folder (slowfs, built beside the tests) that mirrors a real one and
// is slow or hangs at will, for tests of sound files on a share. Unmounted
// (lazily, hung or not) when it goes.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace slowshare {

// Why FUSE cannot be used here, or nothing when it can.
inline QString Unavailable()
{
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("/dev/fuse cannot be opened: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    return QString();
}

inline dev_t deviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

class Share {
public:
    // root: an empty folder; the real files go in Source(), the program
    // reads them from Mount(); options go to FUSE as they are (e.g. "-o",
    // "ro": a read-only share)
    explicit Share(const QString& root, const QStringList& options = {}) : m_root(root)
    {
        sweepLeftovers();
        for (const char* sub : {"source", "mnt", "control"})
            QDir(root).mkpath(QLatin1String(sub));
        m_proc.setProcessChannelMode(QProcess::ForwardedChannels);
        m_proc.start(QStringLiteral(SPOTDECK_SLOWFS), QStringList{Source(), Mount(), control(), QStringLiteral("-f")} + options);
        const dev_t parent = deviceOf(root);
        m_mounted = m_proc.waitForStarted(10000) &&
                    QTest::qWaitFor([&] { return deviceOf(Mount()) != parent || m_proc.state() != QProcess::Running; },
                                    20000) &&
                    m_proc.state() == QProcess::Running;
    }
    ~Share()
    {
        Release();
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), Mount()});
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    bool mounted() const { return m_mounted; }
    QString Source() const { return m_root + QStringLiteral("/source"); }
    QString Mount() const { return m_root + QStringLiteral("/mnt"); }
    // every call waits until Release
    void Hang() { write(QStringLiteral("/hang"), "1"); }
    void Release() { QFile::remove(control() + QStringLiteral("/hang")); }
    // every call takes ms more (0: no more)
    void SetDelay(int ms)
    {
        if (ms > 0)
            write(QStringLiteral("/delay"), QByteArray::number(ms));
        else
            QFile::remove(control() + QStringLiteral("/delay"));
    }

private:
    QString control() const { return m_root + QStringLiteral("/control"); }
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile f(control() + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
    // folders of slowfs that a test killed on its way left mounted: their
    // process (named by the mount) is gone; others' folders in use stay
    static void sweepLeftovers()
    {
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        if (!mounts.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& line : mounts.readAll().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() < 3 || f[2] != "fuse.slowfs" || !f[0].startsWith("slowfs-"))
                continue;
            bool ok = false;
            const int pid = f[0].mid(7).toInt(&ok);
            if (ok && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                QProcess::execute(QStringLiteral("fusermount3"),
                                  {QStringLiteral("-u"), QStringLiteral("-z"), QString::fromLocal8Bit(f[1])});
        }
    }

    QString m_root;
    QProcess m_proc;
    bool m_mounted = false;
};

} // namespace slowshare
