#include "cards/uCardFileWatch.h"

#include <QFileSystemWatcher>
#include <QTimer>

namespace {
// Copying a folder of sounds changes it many times: one report per burst.
constexpr int kBurstMs = 50;
}

TCardFileWatch::TCardFileWatch(QObject* parent)
    : QObject(parent), m_watcher(new QFileSystemWatcher(this)), m_burst(new QTimer(this))
{
    m_burst->setSingleShot(true);
    m_burst->setInterval(kBurstMs);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &TCardFileWatch::folderChanged);
    connect(m_burst, &QTimer::timeout, this, &TCardFileWatch::report);
}

void TCardFileWatch::Clear()
{
    const QStringList watched = m_watcher->directories();
    if (!watched.isEmpty())
        m_watcher->removePaths(watched);
    m_foldersOf.clear();
    m_namesIn.clear();
    m_changed.clear();
    m_burst->stop();
}

bool TCardFileWatch::SetFolders(const QString& name, const QStringList& folders)
{
    const QStringList old = m_foldersOf.value(name);
    if (old == folders) {
        // the same folders, but one may have gone and come back meanwhile:
        // the system dropped its watch when it went
        bool added = false;
        const QStringList watched = m_watcher->directories();
        for (const QString& f : folders)
            if (!watched.contains(f) && m_watcher->addPath(f))
                added = true;
        return added;
    }
    bool added = false;
    for (const QString& f : old) {
        if (folders.contains(f))
            continue;
        auto it = m_namesIn.find(f);
        if (it == m_namesIn.end())
            continue;
        it->remove(name);
        if (it->isEmpty()) {
            m_namesIn.erase(it);
            m_watcher->removePath(f);
        }
    }
    for (const QString& f : folders) {
        QSet<QString>& names = m_namesIn[f];
        if (names.isEmpty()) {
            m_watcher->addPath(f);
            added = true;
        }
        names.insert(name);
    }
    if (folders.isEmpty())
        m_foldersOf.remove(name);
    else
        m_foldersOf.insert(name, folders);
    return added;
}

QStringList TCardFileWatch::Folders() const
{
    return m_watcher->directories();
}

void TCardFileWatch::folderChanged(const QString& folder)
{
    // a folder that went away is no longer watched: it leaves its names'
    // lists when they are looked for again
    m_changed.insert(folder);
    if (!m_burst->isActive())
        m_burst->start();
}

void TCardFileWatch::report()
{
    QSet<QString> names;
    const QStringList watched = m_watcher->directories();
    for (const QString& f : std::as_const(m_changed)) {
        auto it = m_namesIn.constFind(f);
        if (it == m_namesIn.constEnd())
            continue;
        names.unite(*it);
        // gone and back within the burst: the system dropped the watch
        if (!watched.contains(f))
            m_watcher->addPath(f);
    }
    m_changed.clear();
    if (!names.isEmpty())
        emit NamesChanged(QStringList(names.begin(), names.end()));
}
