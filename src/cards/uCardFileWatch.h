// Watches the folders that a card set's files live in, or would appear in,
// and tells which file names must be looked for again. One watch per
// folder, however many cards share it; a name says which folders its
// answer depends on (see LocateCardFile), and a change in one of them
// reports that name, a burst of changes once.
#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QTimer;

class TCardFileWatch : public QObject {
    Q_OBJECT
public:
    explicit TCardFileWatch(QObject* parent = nullptr);

    void Clear();
    // The folders the answer for this name depends on, in place of the
    // ones given before; none forgets the name. True when one of them was
    // not watched before: what changed in it before the watch began is not
    // reported, so the name should be looked for once more.
    bool SetFolders(const QString& name, const QStringList& folders);
    QStringList Folders() const;   // the folders watched
    int NameCount() const { return int(m_foldersOf.size()); }

signals:
    // Names whose folders changed since the last report.
    void NamesChanged(const QStringList& names);

private:
    QFileSystemWatcher* m_watcher;
    QTimer* m_burst;
    QHash<QString, QStringList> m_foldersOf;   // name -> folders
    QHash<QString, QSet<QString>> m_namesIn;   // folder -> names
    QSet<QString> m_changed;                   // folders changed, not yet reported
    void folderChanged(const QString& folder);
    void report();
};
