// INI text files as the Windows profile functions read and write them.
//
// The whole file is read once at construction; reads and writes work on the
// text in memory; Commit() writes the new text to a temporary file in the same
// folder, flushes it and renames it over the old file, so a failed or
// interrupted write leaves the old file whole.
//
// Lines end with CR LF, LF or a lone CR on reading; every line is written back
// with CR LF, as Windows does, and the last line always gets its line end.
// Lines that are not written to keep their text character for character.
// Files larger than MaxFileSize, and paths that are not regular files, read as
// empty and Commit() refuses to replace them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <stdexcept>
#include <vector>

class IniError : public std::runtime_error {
public:
    // Why a save was refused, for a message in the user's language.
    enum class Reason { Other, System, NotRegularFile, ReadOnly, TooLarge, Unreadable };
    explicit IniError(const std::string& what, Reason reason = Reason::Other, int sysError = 0)
        : std::runtime_error(what), m_reason(reason), m_sysError(sysError) {}
    Reason WhyRefused() const { return m_reason; }
    int SysError() const { return m_sysError; }  // errno of a System reason
private:
    Reason m_reason;
    int m_sysError;
};

class IniFile {
public:
    enum class Encoding { Windows1252, Utf8, Utf8Bom, Utf16LE, Utf16BE };

    explicit IniFile(const QString& fileName);

    // Parses the given bytes as if they were the content of fileName (which is
    // not read). Exists() is true. For tests and fuzzing.
    static IniFile FromBytes(const QByteArray& bytes, const QString& fileName = QString());

    // Larger files read as empty and are never replaced; Commit() refuses to
    // write more, so whatever it writes reads back.
    static constexpr qint64 MaxFileSize = 128LL * 1024 * 1024;
    static constexpr int MaxValueLength = 2047;

    const QString& FileName() const { return m_fileName; }
    bool Exists() const { return m_exists; }  // the file existed when it was read

    // Reading: section and key names without regard to case, first occurrence
    // wins; spaces around the value dropped, one pair of enclosing quotes
    // (single or double) removed; values cut at 2047 characters.
    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // Optional sign, decimal, or hexadecimal after "$", "x" or "0x"; anything
    // else, or a value outside the 32-bit range, gives def.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    bool ReadBool(const QString& section, const QString& key, bool def) const;

    // Section names (but the empty one) as spelt at their first occurrence,
    // in file order; key
    // names of the first section of that name, first occurrence of each.
    QStringList SectionNames() const;
    QStringList KeyNames(const QString& section) const;

    // Writing (in memory until Commit): replaces the key where it stands, or
    // appends it after the last non-blank line of its section, or appends the
    // section at the end. The value is written as given, except that a line
    // break in it becomes a space. A section name that is empty or holds ']',
    // or a key name that is empty, holds '=' or starts with ';' or '[', cannot
    // be read back and throws IniError (so do line breaks in either name).
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteBool(const QString& section, const QString& key, bool value);
    // Takes the key out of the first section of that name: every line of
    // that key there (so that no later copy comes to light). Nothing changes,
    // and the file stays as it was, when the key is not there.
    void DeleteKey(const QString& section, const QString& key);

    // Replaces the file on disk with the text in memory, in one step.
    // Throws IniError with a French-free, human-readable message on failure;
    // the file on disk is then exactly as it was. Nothing is written when
    // nothing changed, unless evenUnchanged asks for a real write (a test
    // of whether the file can be written at all).
    void Commit(bool evenUnchanged = false);

    // The encoding the file was read in (Windows-1252 for a new file); after
    // Commit, the one it was written in. A Windows-1252 file is written as
    // UTF-16LE with BOM when a character does not fit, or when its bytes would
    // read back as UTF-8 (text like "Ã©" and nothing else outside ASCII).
    Encoding FileEncoding() const { return m_encoding; }

    // The bytes Commit() would write now, in the encoding it would choose.
    QByteArray Render() const;
    Encoding RenderEncoding() const;

    // The integer rule on its own (used by the card slots too).
    static bool ParseInteger(const QString& text, int* value);

private:
    QString m_fileName;
    bool m_exists = false;
    Encoding m_encoding = Encoding::Windows1252;
    bool m_encodingChosen = false;  // false for a new file: chosen at Commit
    bool m_dirty = false;           // written to since read or committed
    QString m_refused;              // why Commit must not replace this path (too large, not a file)
    IniError::Reason m_refusedReason = IniError::Reason::Other;
    // The text is kept as read, in one string; each line is a slice of it
    // until it is written to, then a string of its own. Sections and keys
    // are small records found through hashes of their folded names, so a
    // file costs a few times its size in memory, however short its lines.
    // Where a line starts in m_text (it ends at the next CR or LF), or, when
    // negative, -1 - its index in m_edited.
    struct Line { qint32 start; };
    struct Key { quint32 hash; qint32 line; };
    struct Section {
        quint32 hash; qint32 headerLine; qint32 lastLine;
        qint32 firstKey; qint32 keyCount;   // its keys in m_keys, in file order
    };
    QString m_text;
    std::vector<Line> m_lines;
    std::vector<QString> m_edited;
    std::vector<Key> m_keys;
    std::vector<Section> m_sections;     // the first section of each name, in file order
    std::vector<qint32> m_sectionSlots;  // open addressing over m_sections; -1 is free
    IniFile() = default;
    void load(const QByteArray& bytes);
    void reindex();
    QStringView line(qsizetype i) const;
    void setLine(qsizetype i, const QString& text);
    void appendLine(const QString& text);
    QByteArray render(Encoding* used) const;
    void insertLine(int at, const QString& text);
    void indexSection(qint32 position);
    const Section* findSection(QStringView section) const;
    const Key* findKey(QStringView section, QStringView key) const;
};
