#include "app/uAppCore.h"

#include "app/uRes.h"

#include <QCoreApplication>
#include <QFileInfo>

QString sAppDir;
QString sUserPrefsFile;
QString sReadmeFile;
QString sCardsFileDefault;
bool bAppClosing = false;
QString sAppExePathOverride;

void App_InitPaths()
{
    const QString exe = sAppExePathOverride.isEmpty() ? QCoreApplication::applicationFilePath()
                                                      : sAppExePathOverride;
    const QFileInfo fi(exe);
    sAppDir = fi.absolutePath();
    if (!sAppDir.endsWith(QLatin1Char('/')))
        sAppDir += QLatin1Char('/');
    const QString suffix = fi.suffix();
    QString base = fi.absoluteFilePath();
    if (!suffix.isEmpty())
        base.chop(suffix.size() + 1);
    sUserPrefsFile = base + QStringLiteral(".ini");
    sReadmeFile = sAppDir + Res::ReadmeFile;
    sCardsFileDefault = sAppDir + Res::DefaultCardsFile;
}

