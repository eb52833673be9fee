#include "app/uAppCore.h"

#include "app/uRes.h"
#include "cards/uCardsFile.h"
#include "platform/ini/IniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

QString sAppDir;
QString sUserPrefsFile;
QString sReadmeFile;
QString sCardsFileDefault;
QString sUserDataDir;
QString sDemoSetDir;
bool bAppInstalled = false;
bool bAppClosing = false;
QString sAppExePathOverride;

namespace {

QString withSlash(QString dir)
{
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

// $XDG_CONFIG_HOME or $XDG_DATA_HOME when set to an absolute path, else
// the fallback under $HOME.
QString xdgDir(const char* var, const QString& fallback)
{
    const QString v = qEnvironmentVariable(var);
    if (!v.isEmpty() && QDir::isAbsolutePath(v))
        return QDir::cleanPath(v);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + fallback);
}

} // namespace

void App_InitPaths()
{
    const QString exe = sAppExePathOverride.isEmpty() ? QCoreApplication::applicationFilePath()
                                                      : sAppExePathOverride;
    const QFileInfo fi(exe);
    sAppDir = withSlash(fi.absolutePath());
    const QString shareDir = QDir::cleanPath(sAppDir + QStringLiteral("../share"));
    const QString demoDir = shareDir + QStringLiteral("/spotdeck");
    sDemoSetDir = QFileInfo::exists(demoDir + QLatin1Char('/') + Res::DefaultCardsFile) ? demoDir : QString();
    // Installed: the folder cannot be written (access() also says so on a
    // read-only mount), or the program sits in the layout that the install
    // makes (bin/ beside share/spotdeck/), wherever the prefix is.
    const bool writable = ::access(QFile::encodeName(sAppDir).constData(), W_OK) == 0;
    bAppInstalled = !writable || !sDemoSetDir.isEmpty();

    if (!bAppInstalled) {
        const QString suffix = fi.suffix();
        QString base = fi.absoluteFilePath();
        if (!suffix.isEmpty())
            base.chop(suffix.size() + 1);
        sUserPrefsFile = base + QStringLiteral(".ini");
        sUserDataDir = sAppDir;
    } else {
        const QString config = xdgDir("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/spotdeck");
        const QString data = xdgDir("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/spotdeck");
        QDir().mkpath(config);
        QDir().mkpath(data);
        sUserPrefsFile = config + QStringLiteral("/spotdeck.ini");
        sUserDataDir = withSlash(data);
    }
    sCardsFileDefault = sUserDataDir + Res::DefaultCardsFile;
    // The guide: beside the executable, else where the install puts it.
    sReadmeFile = sAppDir + Res::ReadmeFile;
    const QString installedGuide = shareDir + QStringLiteral("/doc/spotdeck/") + Res::ReadmeFile;
    if (!QFileInfo::exists(sReadmeFile) && QFileInfo::exists(installedGuide))
        sReadmeFile = installedGuide;
}

bool App_InstallDemoSet()
{
    if (!bAppInstalled || sDemoSetDir.isEmpty() || QFileInfo::exists(sCardsFileDefault))
        return false;
    try {
        // The sounds and logos first: a card set never names a missing copy.
        const QDir from(sDemoSetDir + QStringLiteral("/demo"));
        const QString to = sUserDataDir + QStringLiteral("demo");
        if (!QDir().mkpath(to))
            return false;
        for (const QFileInfo& f : from.entryInfoList(QDir::Files | QDir::Readable)) {
            const QString target = to + QLatin1Char('/') + f.fileName();
            if (!QFileInfo::exists(target) && !QFile::copy(f.absoluteFilePath(), target))
                return false;
            // an installed file is read-only; the user's copy is theirs
            QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner);
        }
        // The stored names point into the folder the set was made in; each
        // that names a copied file now names the copy.
        auto relocate = [&to](const QString& name) {
            if (name.isEmpty())
                return name;
            const QString base = QFileInfo(QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'))).fileName();
            const QString copy = to + QLatin1Char('/') + base;
            return !base.isEmpty() && QFileInfo::exists(copy) ? copy : name;
        };
        IniFile in(sDemoSetDir + QLatin1Char('/') + Res::DefaultCardsFile);
        const int count = CardsFile_ReadCount(in);
        IniFile out(sCardsFileDefault);
        CardsFile_WriteCount(out, count);
        for (int n = 1; n <= count; ++n) {
            TCard c = CardsFile_ReadCard(in, n);
            c.AudioFileName = relocate(c.AudioFileName);
            c.LogoFileName = relocate(c.LogoFileName);
            CardsFile_WriteCard(out, n, c);
        }
        out.Commit();
        return true;
    } catch (...) {
        QFile::remove(sCardsFileDefault);
        return false;
    }
}
