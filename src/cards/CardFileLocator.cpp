#include "cards/CardFileLocator.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <sys/stat.h>

namespace {

constexpr int kMaxComponents = 32;

// One stat each, links followed: a set of 10,000 cards asks thousands.
bool isOfType(const QString& path, mode_t type)
{
    if (path.isEmpty())
        return false;
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool isFile(const QString& path)
{
    return isOfType(path, S_IFREG);
}

bool isDir(const QString& path)
{
    return isOfType(path, S_IFDIR);
}

QString join(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The folder itself when it exists, else its closest existing parent.
QString nearestExistingFolder(QString path)
{
    path = QDir::cleanPath(path);
    while (!path.isEmpty() && !isDir(path)) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return QString();
        path = slash == 0 ? QStringLiteral("/") : path.left(slash);
    }
    return path;
}

// The folder a file name lies in, absolute and clean.
QString folderOf(const QString& file)
{
    if (!QDir::isAbsolutePath(file))
        return QDir::cleanPath(QFileInfo(file).absolutePath());
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : QDir::cleanPath(file.left(slash));
}

void addFolder(QStringList& folders, const QString& f)
{
    if (!f.isEmpty() && !folders.contains(f))
        folders << f;
}

} // namespace

// ---------------------------------------------------------------- listings

QList<CardFolderListings::Entry> CardFolderListings::Matches(const QString& folder, const QString& name)
{
    const QString key = name.toCaseFolded();
    QList<Entry> found;
    bool known = false;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_folders.constFind(folder);
        if (it != m_folders.constEnd()) {
            found = it->value(key);
            known = true;
        }
    }
    if (!known) {
        // the kind of each entry comes with the listing (a link alone costs
        // a look at what it points to)
        QHash<QString, QList<Entry>> byName;
        QDirIterator dir(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        while (dir.hasNext()) {
            dir.next();
            const QFileInfo fi = dir.fileInfo();
            const QString n = fi.fileName();
            byName[n.toCaseFolded()].append(Entry{n, fi.isFile(), fi.isDir()});
        }
        for (QList<Entry>& entries : byName)
            std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
        found = byName.value(key);
        QMutexLocker lock(&m_mutex);
        m_folders.insert(folder, std::move(byName));
    }
    for (qsizetype k = 1; k < found.size(); ++k) {
        if (found[k].name == name) {
            found.move(k, 0);
            break;
        }
    }
    return found;
}

// ------------------------------------------------------------------ names

QStringList CardFileNameComponents(const QString& stored)
{
    QStringList components;
    QString all = stored;
    all.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QList<QStringView> raw = QStringView(all).split(QLatin1Char('/'));
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QStringView p = raw[i];
        // "C:" or "C:name" at the start: a Windows drive
        if (i == 0 && p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].isLetter() && p[0].unicode() < 128)
            p = p.mid(2);
        if (p.isEmpty() || p == QLatin1String("."))
            continue;
        if (p == QLatin1String("..")) {
            components.clear();   // what comes before may lie outside
            continue;
        }
        components << p.toString();
    }
    if (components.size() > kMaxComponents)
        components = components.mid(components.size() - kMaxComponents);
    return components;
}

QString CardSetFolder(const QString& setFileName)
{
    if (setFileName.isEmpty())
        return QString();
    return QDir::cleanPath(QFileInfo(setFileName).absolutePath());
}

// ----------------------------------------------------------------- search

namespace {
CardFileLocation searchBelow(const QString& stored, const QString& setFolder, CardFolderListings* listings);
}

CardFileLocation LocateCardFile(const QString& stored, const QString& setFolder, CardFolderListings* listings)
{
    CardFileLocation loc;
    if (stored.isEmpty())
        return loc;
    // An absolute name as stored comes first (the machine that made the
    // set). A relative one is looked for below the set's folder first, and
    // only then as the working folder has it, as it always was.
    const bool relative = !QDir::isAbsolutePath(stored);
    if (!relative && isFile(stored)) {
        loc.file = stored;
        addFolder(loc.folders, folderOf(stored));
        return loc;
    }
    loc = searchBelow(stored, setFolder, listings);
    if (loc.file.isEmpty() && relative && isFile(stored)) {
        loc.file = stored;
        addFolder(loc.folders, folderOf(stored));
    }
    return loc;
}

namespace {
CardFileLocation searchBelow(const QString& stored, const QString& setFolder, CardFolderListings* listings)
{
    CardFileLocation loc;
    // Where the name as stored would appear (only a name of this system:
    // a relative name is one the set's folder search below covers).
    if (QDir::isAbsolutePath(stored) && !stored.contains(QLatin1Char('\\')))
        addFolder(loc.folders, nearestExistingFolder(folderOf(stored)));
    if (setFolder.isEmpty())
        return loc;
    const QString root = QDir::cleanPath(setFolder);
    if (!isDir(root))
        return loc;

    CardFolderListings own;
    CardFolderListings* lists = listings ? listings : &own;
    const QStringList components = CardFileNameComponents(stored);
    for (qsizetype n = components.size(); n >= 1; --n) {
        const QStringList suffix = components.mid(components.size() - n);
        // nothing at the top of the set's folder answers the first
        // component in any case: neither search can find anything
        if (lists->Matches(root, suffix[0]).isEmpty()) {
            addFolder(loc.folders, root);
            continue;
        }
        const QString exact = join(root, suffix.join(QLatin1Char('/')));
        if (isFile(exact)) {
            loc.file = exact;
            loc.folders = {folderOf(exact)};
            return loc;
        }
        // Component by component, letter case aside; the walk stops at
        // the deepest folder it reaches, where the rest would appear.
        QString at = root;
        for (qsizetype k = 0; k < suffix.size(); ++k) {
            const bool last = k == suffix.size() - 1;
            QString next;
            for (const CardFolderListings::Entry& e : lists->Matches(at, suffix[k])) {
                if (last ? e.isFile : e.isDir) {
                    next = join(at, e.name);
                    break;
                }
            }
            if (next.isEmpty())
                break;
            if (last) {
                loc.file = next;
                loc.folders = {at};
                return loc;
            }
            at = next;
        }
        addFolder(loc.folders, at);
    }
    return loc;
}
} // namespace
