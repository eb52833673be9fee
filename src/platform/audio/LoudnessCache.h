// The loudness measures already made, by file identity (absolute path, size,
// modification time), kept in a small file of the user's cache folder so a
// set loads without measuring its sounds again.
//
// The file is written whole to a temporary file and renamed over the old
// one. It is read with suspicion: a file that is too large, does not start
// with the program's header, does not end with the digest of its lines, or
// has a line that does not parse or holds values out of range is ignored as
// a whole (the cache starts empty and is written anew). At most kMaxEntries
// files are kept, the ones used last.
//
// Not thread-safe: one owner (the measuring thread) uses it.
#pragma once

#include "Loudness.h"

#include <QHash>
#include <QString>

#include <optional>

class LoudnessCache {
public:
    static constexpr int kMaxEntries = 20000;
    static constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

    // What a file's identity was measured as: a measure, or "no sound".
    struct Entry {
        qint64 size = 0;
        qint64 mtimeNs = 0;
        bool sound = true;           // false: the file holds no sound that can be decoded
        LoudnessMeasure measure;
    };

    explicit LoudnessCache(QString file) : m_file(std::move(file)) {}

    // The file in the user's cache folder (QStandardPaths::CacheLocation).
    static QString DefaultFile();

    // Reads the file (nothing when it is missing, unreadable or not
    // trusted). False when it was there and ignored.
    bool Load();
    // Writes it when something changed since the last load or save.
    bool Save();

    // The entry for that path while it has that size and time.
    std::optional<Entry> Find(const QString& absolutePath, qint64 size, qint64 mtimeNs);
    void Put(const QString& absolutePath, const Entry& e);
    int Count() const { return int(m_entries.size()); }
    bool Dirty() const { return m_dirty; }
    QString FileName() const { return m_file; }

private:
    struct Slot {
        Entry entry;
        quint64 used = 0;   // larger: used more recently
    };
    void trim();
    QString m_file;
    QHash<QString, Slot> m_entries;
    quint64 m_clock = 0;
    bool m_dirty = false;
};
