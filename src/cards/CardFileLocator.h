// Where a card's sound or picture is. A set travels: made on one machine
// (often under Windows, "D:\Radio\Jingles\sons\Intro.MP3"), it is opened on
// another from another folder. A name that does not exist as stored is
// looked for below the set's own folder by its trailing path components,
// longest first, each first exactly, then letter case aside component by
// component. The search never leaves the set's folder. The stored names
// themselves are never changed here.
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

// Folder contents by case-folded name, each folder read once for as long
// as the object lives (one search pass). Safe from several threads at once.
class CardFolderListings {
public:
    struct Entry {
        QString name;
        bool isFile = false;   // a regular file (links followed)
        bool isDir = false;
    };
    // The entries of `folder` whose name equals `name` letter case aside,
    // the exact name first, the others in a fixed order.
    QList<Entry> Matches(const QString& folder, const QString& name);

private:
    QMutex m_mutex;
    QHash<QString, QHash<QString, QList<Entry>>> m_folders;
};

struct CardFileLocation {
    QString file;          // the file to use; empty when there is none
    QStringList folders;   // existing folders whose change may change the answer
};

// The components a stored name is looked for by: separators "\" and "/",
// a drive letter ("C:") dropped, empty and "." components dropped, and
// nothing before a ".." kept. At most the last 32 are kept.
QStringList CardFileNameComponents(const QString& stored);

// Where the stored name's file is for a set whose file lies in setFolder
// (empty: a set without a file; only the name as stored counts). listings
// may be shared between calls (and threads) to read each folder once.
CardFileLocation LocateCardFile(const QString& stored, const QString& setFolder,
                                CardFolderListings* listings = nullptr);
inline QString ResolveCardFile(const QString& stored, const QString& setFolder)
{
    return LocateCardFile(stored, setFolder).file;
}

// The folder of a set file, absolute; empty for an empty name.
QString CardSetFolder(const QString& setFileName);
