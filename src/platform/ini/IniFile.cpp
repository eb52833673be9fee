/*
 * Holds the text of an INI file in memory, answers case-insensitive lookups by section and key,
 * and saves edits by replacing the file in one rename. Loading decodes the bytes into one string
 * and keeps a table of lines; reindex parses these into sections, each owning a contiguous run of
 * keys in file order. Index entries hold only a name hash and line numbers, so a lookup parses the
 * line again to compare the name and take the value. Writes change the line table and must leave
 * the index matching it: WriteString adjusts it in place, DeleteKey rebuilds it. Commit renders
 * every line back to bytes, writes them to a temporary file and moves that over the target.
 */
#include "platform/ini/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- encodings

// Windows-1252 bytes 0x80..0x9F. The five bytes Windows leaves undefined map
// to the C1 control of the same number, as MultiByteToWideChar does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The Windows-1252 byte of a character, or -1 when it has none.
int cp1252Byte(char16_t c)
{
    // These characters have the same number in Windows-1252 and Unicode; the table is needed only
    // for bytes 0x80 to 0x9F.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return c;
    // The position in the table gives the byte: U+20AC stands at index 0, so it becomes 0x80.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c)
            return 0x80 + i;
    return -1;
}

// Each byte yields exactly one UTF-16 unit, so any input decodes and the result has n units. Byte
// 0x93 takes entry 0x13 of the table, U+201C.
QString decodeCp1252(const char* p, qsizetype n)
{
    QString s(n, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(s.data());
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(p[i]);
        out[i] = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t(b);
    }
    return s;
}

// Writes one byte per UTF-16 unit. A unit without a Windows-1252 byte turns into '?', which loses
// it, so render asks fitsCp1252 before calling this.
QByteArray encodeCp1252(const QString& s)
{
    QByteArray b(s.size(), Qt::Uninitialized);
    char* out = b.data();
    const char16_t* in = reinterpret_cast<const char16_t*>(s.constData());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const int c = cp1252Byte(in[i]);
        out[i] = static_cast<char>(c < 0 ? '?' : c);  // callers check first
    }
    return b;
}

// Surrogate halves have no Windows-1252 byte either, so a character above U+FFFF makes this false.
bool fitsCp1252(const QString& s)
{
    for (QChar c : s)
        if (cp1252Byte(c.unicode()) < 0)
            return false;
    return true;
}

// UTF-16 code units copied as they are, so a lone surrogate survives a
// rewrite. A last odd byte is dropped.
QString decodeUtf16(const char* p, qsizetype n, bool bigEndian)
{
    // The division rounds down: 5 bytes give 2 units.
    const qsizetype units = n / 2;
    QString s(units, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(s.data());
    const unsigned char* in = reinterpret_cast<const unsigned char*>(p);
    for (qsizetype i = 0; i < units; ++i) {
        const unsigned a = in[2 * i], b = in[2 * i + 1];
        // The bytes 41 00 give U+0041 in little-endian order and U+4100 in big-endian order.
        out[i] = char16_t(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return s;
}

// The byte order mark goes in front of the text because load recognises UTF-16 by it alone;
// without it the saved file would be read back in another encoding.
QByteArray encodeUtf16(const QString& s, bool bigEndian)
{
    QByteArray b(2 + 2 * s.size(), Qt::Uninitialized);
    unsigned char* out = reinterpret_cast<unsigned char*>(b.data());
    out[0] = bigEndian ? 0xFE : 0xFF;
    out[1] = bigEndian ? 0xFF : 0xFE;
    const char16_t* in = reinterpret_cast<const char16_t*>(s.constData());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const unsigned hi = in[i] >> 8, lo = in[i] & 0xFF;
        out[2 + 2 * i] = static_cast<unsigned char>(bigEndian ? hi : lo);
        out[3 + 2 * i] = static_cast<unsigned char>(bigEndian ? lo : hi);
    }
    return b;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const QByteArray& bytes, bool* hasMultiByte)
{
    // hasMultiByte tells plain ASCII, which is valid too, from text that really uses UTF-8
    // sequences. It may already be true when a later byte makes the result false, so callers look
    // at the result first.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    *hasMultiByte = false;
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        int len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else return false;
        // A sequence cut off by the end of the data is invalid: E2 82 as the last two bytes leaves
        // 2 where 3 are needed. The check also keeps the reads below inside the buffer.
        if (n - i < len)
            return false;
        // The narrowed range does the strict part: after E0 or F0 a lower second byte would be an
        // overlong form, after ED a higher one a surrogate, after F4 a higher one a value above
        // U+10FFFF.
        if (p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (int k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        *hasMultiByte = true;
        i += len;
    }
    return true;
}

// ---------------------------------------------------------------- lines

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

// The result is a view into the caller's text, not a copy; text made only of blanks gives an empty
// view.
QStringView trimBlank(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.mid(b, e - b);
}

// Other covers comments and lines that are neither header nor key. The difference from Blank
// matters in reindex: an Other line extends its section, a Blank one does not.
enum class LineKind { Blank, Section, Key, Other };

// Both views point into the line given to parseLine, so they must not outlive the string behind
// it.
struct ParsedLine {
    LineKind kind = LineKind::Other;
    QStringView name;
    QStringView value;  // trimmed, quotes still on
};

// "[Name]" (anything after the bracket ignored) is a section header; "[Name"
// without its bracket is not. A line starting with ';' is a comment. Any
// other line with '=' and a name before it is a key.
ParsedLine parseLine(QStringView line)
{
    ParsedLine r;
    const QStringView t = trimBlank(line);
    if (t.isEmpty()) {
        r.kind = LineKind::Blank;
        return r;
    }
    if (t[0] == u'[') {
        // An unclosed bracket falls through to the key test, so "[a=b" is a key named "[a".
        const qsizetype close = t.indexOf(u']');
        if (close > 0) {
            r.kind = LineKind::Section;
            r.name = trimBlank(t.mid(1, close - 1));
            return r;
        }
    }
    if (t[0] == u';')
        return r;
    // The first '=' splits the line: "a=b=c" has the name "a" and the value "b=c". A line such as
    // "=x" has no name and stays Other.
    const qsizetype eq = t.indexOf(u'=');
    if (eq < 0)
        return r;
    r.name = trimBlank(t.left(eq));
    if (r.name.isEmpty())
        return r;
    r.kind = LineKind::Key;
    r.value = trimBlank(t.mid(eq + 1));
    return r;
}

// Gives the form in which names are compared and hashed: outer blanks removed, case folded.
QString fold(QStringView name)
{
    // Names are nearly always ASCII: fold those by hand, which gives what
    // full case folding gives for them, at a fraction of its cost.
    const QStringView t = trimBlank(name);
    for (const QChar c : t)
        if (c.unicode() >= 0x80)
            return t.toString().toCaseFolded();
    QString s = t.toString();
    for (QChar& c : s)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(char16_t(c.unicode() + ('a' - 'A')));
    return s;
}

bool isAscii(QStringView t)
{
    for (const QChar c : t)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

char16_t lowerAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c + (u'a' - u'A')) : c;
}

// FNV-1a over the folded name's UTF-16 units; ASCII names are folded on the
// way, without a copy.
quint32 nameHash(QStringView name)
{
    // Names that sameName takes as equal must hash alike, or lookups would miss them. Hashing the
    // folded form ensures this even between an ASCII and a non-ASCII spelling: the Kelvin sign
    // U+212A folds to "k" and hashes like "K".
    const QStringView t = trimBlank(name);
    quint32 h = 2166136261u;
    // Each unit enters the hash as two bytes, low byte first.
    const auto add = [&h](char16_t c) {
        h = (h ^ (c & 0xFF)) * 16777619u;
        h = (h ^ (c >> 8)) * 16777619u;
    };
    if (isAscii(t)) {
        for (const QChar c : t)
            add(lowerAscii(c.unicode()));
    } else {
        for (const QChar c : fold(t))
            add(c.unicode());
    }
    return h;
}

bool sameName(QStringView a, QStringView b)
{
    a = trimBlank(a);
    b = trimBlank(b);
    // The quick path compares without allocating. Sizes may be compared first only here, since
    // full case folding can change a name's length.
    if (isAscii(a) && isAscii(b)) {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i)
            if (lowerAscii(a[i].unicode()) != lowerAscii(b[i].unicode()))
                return false;
        return true;
    }
    return fold(a) == fold(b);
}

bool hasLineBreak(QStringView s)
{
    return s.contains(u'\r') || s.contains(u'\n');
}

// ---------------------------------------------------------------- files

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Every path throws, which is why resolveLinks can end with this call and return nothing after it.
[[noreturn]] void fail(const QString& fileName, const QString& what,
                       IniError::Reason reason = IniError::Reason::Other, int err = 0)
{
    throw IniError(QStringLiteral("Cannot save %1: %2").arg(fileName, what).toStdString(), reason, err);
}

// "a.ini" gives ".", "/a.ini" gives "/", and "/x/a.ini" gives "/x".
QByteArray dirOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return QByteArrayLiteral(".");
    if (slash == 0) return QByteArrayLiteral("/");
    return path.left(slash);
}

// Follows symbolic links (up to the system's usual depth) so the file they
// point at is replaced and the links stay links. A missing last target is
// returned as it is: it will be created there.
QByteArray resolveLinks(const QByteArray& path, const QString& fileName)
{
    QByteArray p = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        // A path that lstat cannot find ends the walk as well as one that is no link.
        if (::lstat(p.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(p.constData(), target.data(), target.size());
        // readlink cuts a long target short without an error, so a completely filled buffer is
        // treated as a failure. It also writes no terminating zero; truncate sets the length.
        if (n < 0 || n >= target.size())
            fail(fileName, QStringLiteral("cannot follow the symbolic link"));
        target.truncate(n);
        // A relative target counts from the folder of the link itself: "/x/a.ini" pointing at
        // "b.ini" leads to "/x/b.ini".
        p = target.startsWith('/') ? target : dirOf(p) + '/' + target;
    }
    fail(fileName, QStringLiteral("too many levels of symbolic links"));
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. err is set
// only when the result is false.
bool writeAll(int fd, const char* data, qsizetype size, int* err)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<qsizetype>(size, 1 << 20)));
        if (n < 0) {
            // A signal arrived before anything was written; the same piece is tried again.
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- reading

IniFile::IniFile(const QString& fileName)
    : m_fileName(fileName)
{
    // Nothing here throws for a file that cannot be used. The reason is kept in m_refused, no
    // lines are loaded, so reads give their defaults, and Commit later throws with that reason
    // instead of overwriting content that was not read.
    const QFileInfo info(fileName);
    if (!info.exists())
        return;  // a dangling symbolic link counts as missing too
    m_exists = true;
    m_encodingChosen = true;
    if (!info.isFile()) {
        m_refused = QStringLiteral("it is not a regular file");
        m_refusedReason = IniError::Reason::NotRegularFile;
        return;
    }
    if (info.size() > MaxFileSize) {
        m_refused = QStringLiteral("the file is larger than %1 bytes").arg(MaxFileSize);
        m_refusedReason = IniError::Reason::TooLarge;
        return;
    }
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        m_refused = QStringLiteral("the file cannot be read");
        m_refusedReason = IniError::Reason::Unreadable;
        return;
    }
    // What the file holds, plus a byte that tells a file grown since; only
    // then the rest, up to the limit (a read of the limit itself would
    // reserve the limit's 128 MB for every settings file).
    QByteArray bytes = f.read(std::min<qint64>(info.size(), MaxFileSize) + 1);
    // The extra byte arrived, so the file has grown since its size was taken. Reading on to one
    // byte past the limit lets the next test tell a file of exactly the limit from a larger one.
    if (bytes.size() > info.size() && bytes.size() <= MaxFileSize)
        bytes += f.read(MaxFileSize + 1 - bytes.size());
    if (bytes.size() > MaxFileSize) {
        m_refused = QStringLiteral("the file is larger than %1 bytes").arg(MaxFileSize);
        m_refusedReason = IniError::Reason::TooLarge;
        return;
    }
    load(bytes);
}

// Does what the constructor does for a file, without touching the disk: the same size limit
// applies, and bytes beyond it leave a refused object rather than an exception.
IniFile IniFile::FromBytes(const QByteArray& bytes, const QString& fileName)
{
    IniFile f;
    f.m_fileName = fileName;
    f.m_exists = true;
    f.m_encodingChosen = true;
    if (bytes.size() > MaxFileSize) {
        f.m_refused = QStringLiteral("the file is larger than %1 bytes").arg(MaxFileSize);
        f.m_refusedReason = IniError::Reason::TooLarge;
    } else {
        f.load(bytes);
    }
    return f;
}

// Byte order marks are tested first, then the content decides. Unmarked bytes count as UTF-8 only
// if all are valid and at least one sequence is multi-byte. One invalid byte, such as a lone E9,
// sends the whole file to Windows-1252, and so does plain ASCII, which reads the same either way.
void IniFile::load(const QByteArray& b)
{
    QString text;
    const auto starts = [&](const char* prefix, qsizetype n) {
        return b.size() >= n && std::memcmp(b.constData(), prefix, n) == 0;
    };
    bool multiByte = false;
    if (starts("\xEF\xBB\xBF", 3)) {
        m_encoding = Encoding::Utf8Bom;
        text = QString::fromUtf8(b.constData() + 3, b.size() - 3);
    } else if (starts("\xFF\xFE", 2)) {
        m_encoding = Encoding::Utf16LE;
        text = decodeUtf16(b.constData() + 2, b.size() - 2, false);
    } else if (starts("\xFE\xFF", 2)) {
        m_encoding = Encoding::Utf16BE;
        text = decodeUtf16(b.constData() + 2, b.size() - 2, true);
    } else if (isValidUtf8(b, &multiByte) && multiByte) {
        m_encoding = Encoding::Utf8;
        text = QString::fromUtf8(b);
    } else {
        m_encoding = Encoding::Windows1252;
        text = decodeCp1252(b.constData(), b.size());
    }

    // CR LF, LF and a lone CR each end a line. The lines are counted first
    // so that the table is allocated once, at its size.
    const QStringView all(text);
    qsizetype count = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all[i];
        // In a CR LF pair only the LF is counted. "a\r\nb\rc" gives two breaks here, and the
        // unfinished last line adds the third below.
        if (c == u'\n' || (c == u'\r' && !(i + 1 < all.size() && all[i + 1] == u'\n')))
            ++count;
    }
    if (!all.isEmpty() && all.back() != u'\n' && all.back() != u'\r')
        ++count;
    m_lines.clear();
    m_edited.clear();
    m_lines.reserve(size_t(count));
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all[i];
        if (c != u'\n' && c != u'\r')
            continue;
        // Only the start is stored; line() finds the end by scanning to the next break.
        m_lines.push_back(Line{qint32(start)});
        if (c == u'\r' && i + 1 < all.size() && all[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    // Text after the last break is a line too, while a file ending in a break gets no empty line
    // after it.
    if (start < all.size())
        m_lines.push_back(Line{qint32(start)});
    // The table holds offsets, not pointers, so moving the string leaves it valid. reindex reads
    // lines through m_text and therefore has to come after this.
    m_text = std::move(text);
    reindex();
}

// The view points into m_text or m_edited and is good only until that string is changed.
QStringView IniFile::line(qsizetype i) const
{
    const Line& l = m_lines[size_t(i)];
    // A negative start names a changed or added line: -1 is m_edited[0], -2 is m_edited[1]. The
    // offset by one keeps 0 free for the first line of m_text.
    if (l.start < 0)
        return m_edited[size_t(-l.start - 1)];
    const char16_t* text = reinterpret_cast<const char16_t*>(m_text.constData());
    qsizetype end = l.start;
    while (end < m_text.size() && text[end] != u'\r' && text[end] != u'\n')
        ++end;
    return QStringView(text + l.start, end - l.start);
}

void IniFile::setLine(qsizetype i, const QString& text)
{
    Line& l = m_lines[size_t(i)];
    // A line edited before reuses its string, so writing the same key again and again does not
    // make m_edited grow.
    if (l.start < 0) {
        m_edited[size_t(-l.start - 1)] = text;
        return;
    }
    m_edited.push_back(text);
    // The size after the push is the index plus one: the first edited string gets -1, as line()
    // expects.
    l = Line{-qint32(m_edited.size())};
}

// Touches only the line table; the callers bring the sections and keys up to date.
void IniFile::appendLine(const QString& text)
{
    m_edited.push_back(text);
    m_lines.push_back(Line{-qint32(m_edited.size())});
}

// Enters m_sections[position] into the hash table, growing it when it is
// half full.
void IniFile::indexSection(qint32 position)
{
    // The section is already in m_sections when this runs. The table starts at 16 slots and
    // doubles when the eighth section comes, as 2 * 9 exceeds 16. Being at most half full, it has
    // a free slot left, which is what ends the probing loops here and in findSection.
    if (m_sectionSlots.size() < 2 * (m_sections.size() + 1)) {
        size_t size = 16;
        while (size < 2 * (m_sections.size() + 1))
            size *= 2;
        std::vector<qint32> table(size, -1);
        for (const qint32 p : m_sectionSlots) {
            if (p < 0)
                continue;
            // The size is a power of two, so the mask stands for the remainder. Positions depend
            // on the size, so every entry is placed anew.
            size_t i = m_sections[size_t(p)].hash & (size - 1);
            while (table[i] >= 0)
                i = (i + 1) & (size - 1);
            table[i] = p;
        }
        m_sectionSlots.swap(table);
    }
    const size_t mask = m_sectionSlots.size() - 1;
    size_t i = m_sections[size_t(position)].hash & mask;
    while (m_sectionSlots[i] >= 0)
        i = (i + 1) & mask;
    m_sectionSlots[i] = position;
}

// Rebuilds the whole index from the lines. The first pass counts headers and keys so that both
// tables can be reserved at once, the second fills them.
void IniFile::reindex()
{
    m_keys.clear();
    m_sections.clear();
    m_sectionSlots.clear();
    qsizetype headers = 0, keys = 0;
    for (qsizetype i = 0; i < qsizetype(m_lines.size()); ++i) {
        const LineKind kind = parseLine(line(i)).kind;
        headers += kind == LineKind::Section;
        keys += kind == LineKind::Key;
    }
    m_keys.reserve(size_t(keys));
    m_sections.reserve(size_t(headers));
    // Lines before the first header, and the lines of a section whose name
    // came before (the first occurrence wins), belong to no section.
    Section* current = nullptr;
    bool seenEmpty = false;   // "[]" has a section too, though none can ask for it
    for (qsizetype i = 0; i < qsizetype(m_lines.size()); ++i) {
        const ParsedLine p = parseLine(line(i));
        switch (p.kind) {
        case LineKind::Blank:
            break;
        case LineKind::Section:
            // With "[A]", "[B]" and a second "[A]", keys under the last header are not indexed:
            // lookups do not find them, yet their lines stay and are saved. Names are compared as
            // findSection does, ignoring case.
            if (trimBlank(p.name).isEmpty() ? seenEmpty : findSection(p.name) != nullptr) {
                current = nullptr;
                break;
            }
            seenEmpty = seenEmpty || trimBlank(p.name).isEmpty();
            // The header counts as the last line at first, so a section without keys gets its
            // first one right below it. firstKey is the number of keys so far, which keeps each
            // section's keys in one run.
            m_sections.push_back(Section{nameHash(p.name), qint32(i), qint32(i), qint32(m_keys.size()), 0});
            current = &m_sections.back();
            if (!trimBlank(p.name).isEmpty())
                indexSection(qint32(m_sections.size() - 1));
            break;
        case LineKind::Key:
            if (current) {
                m_keys.push_back(Key{nameHash(p.name), qint32(i)});
                ++current->keyCount;
            }
            // A key line also moves lastLine. Blank lines do not, so a new key goes before the
            // blank lines that separate a section from the next.
            [[fallthrough]];
        case LineKind::Other:
            if (current)
                current->lastLine = qint32(i);
            break;
        }
    }
}

const IniFile::Section* IniFile::findSection(QStringView section) const
{
    // An empty table must be caught here, since its size minus one would wrap to a huge mask.
    if (trimBlank(section).isEmpty() || m_sectionSlots.empty())
        return nullptr;
    const quint32 h = nameHash(section);
    const size_t mask = m_sectionSlots.size() - 1;
    // Probes from the hash's own slot to the first free one. Equal hashes may still belong to
    // different names, so the header line is parsed to decide.
    for (size_t i = h & mask; m_sectionSlots[i] >= 0; i = (i + 1) & mask) {
        const Section& s = m_sections[size_t(m_sectionSlots[i])];
        if (s.hash == h && sameName(parseLine(line(s.headerLine)).name, section))
            return &s;
    }
    return nullptr;
}

const IniFile::Key* IniFile::findKey(QStringView section, QStringView key) const
{
    const Section* s = findSection(section);
    if (!s || trimBlank(key).isEmpty())
        return nullptr;
    const quint32 h = nameHash(key);
    // Keys are tried in file order, so the first of several equal names wins. The pointer returned
    // goes into m_keys and is stale once a key is inserted or the index rebuilt.
    for (qint32 k = s->firstKey; k < s->firstKey + s->keyCount; ++k) {
        const Key& e = m_keys[size_t(k)];
        if (e.hash == h && sameName(parseLine(line(e.line)).name, key))
            return &e;
    }
    return nullptr;
}

bool IniFile::SectionExists(const QString& section) const
{
    return findSection(section) != nullptr;
}

bool IniFile::ValueExists(const QString& section, const QString& key) const
{
    return findKey(section, key) != nullptr;
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& def) const
{
    const Key* k = findKey(section, key);
    if (!k)
        return def;
    QStringView v = parseLine(line(k->line)).value;
    // One matching pair of quotes comes off, single or double. A value that is a single quote
    // mark, or whose ends differ, stays as it is.
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    if (v.size() > MaxValueLength) {
        v = v.left(MaxValueLength);
        // The cut may fall inside a surrogate pair; the half left over is dropped, making the
        // value one unit shorter than the limit.
        if (v.back().isHighSurrogate())
            v.chop(1);
    }
    return v.toString();
}

// def is returned both for a missing key and for a value that is not a whole number in the range
// of int.
int IniFile::ReadInteger(const QString& section, const QString& key, int def) const
{
    const Key* k = findKey(section, key);
    if (!k)
        return def;
    int value;
    return ParseInteger(ReadString(section, key, QString()), &value) ? value : def;
}

// Any number other than 0 is true, including -1. A word such as "yes" does not parse and gives
// def.
bool IniFile::ReadBool(const QString& section, const QString& key, bool def) const
{
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

QStringList IniFile::SectionNames() const
{
    QStringList names;
    for (const Section& s : m_sections) {
        const QStringView name = parseLine(line(s.headerLine)).name;
        if (!trimBlank(name).isEmpty())   // "[]" cannot be asked for
            names.append(name.toString());
    }
    return names;
}

QStringList IniFile::KeyNames(const QString& section) const
{
    QStringList names;
    const Section* s = findSection(section);
    if (!s)
        return names;
    // For "Vol=1" and "vol=2" the list holds "Vol", the spelling of the entry that findKey would
    // return.
    QSet<QString> seen;   // first occurrence of each
    for (qint32 k = s->firstKey; k < s->firstKey + s->keyCount; ++k) {
        const QStringView name = parseLine(line(m_keys[size_t(k)].line)).name;
        const QString folded = fold(name);
        if (!seen.contains(folded)) {
            seen.insert(folded);
            names.append(name.toString());
        }
    }
    return names;
}

// Accepts a sign, then decimal digits, or hexadecimal ones after "0x", "$" or "x": "-0x10" is -16.
// The rest must be digits to the end, so "12 dB" fails, as does a bare "0x". value is untouched
// when the result is false.
bool IniFile::ParseInteger(const QString& text, int* value)
{
    QStringView t = trimBlank(text);
    bool negative = false;
    if (!t.isEmpty() && (t[0] == u'-' || t[0] == u'+')) {
        negative = t[0] == u'-';
        t = t.mid(1);
    }
    int base = 10;
    if (t.size() >= 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
        base = 16;
        t = t.mid(2);
    } else if (!t.isEmpty() && (t[0] == u'$' || t[0] == u'x' || t[0] == u'X')) {
        base = 16;
        t = t.mid(1);
    }
    if (t.isEmpty())
        return false;
    // The limit lies one above INT_MAX because the sign is applied last: "-2147483648" must pass,
    // while "2147483648" is turned down by the range test at the end.
    const qint64 limit = qint64(INT_MAX) + 1;
    qint64 acc = 0;
    for (QChar c : t) {
        const char16_t u = c.unicode();
        int d;
        if (u >= u'0' && u <= u'9') d = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f') d = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F') d = u - u'A' + 10;
        else return false;
        acc = acc * base + d;
        if (acc > limit)
            acc = limit + 1;  // keeps checking the digits without overflowing
    }
    if (negative)
        acc = -acc;
    if (acc < INT_MIN || acc > INT_MAX)
        return false;
    *value = int(acc);
    return true;
}

// ---------------------------------------------------------------- writing

void IniFile::insertLine(int at, const QString& text)
{
    if (at >= qsizetype(m_lines.size())) {
        appendLine(text);  // nothing stands after it: no index moves
        return;
    }
    m_edited.push_back(text);
    m_lines.insert(m_lines.begin() + at, Line{-qint32(m_edited.size())});
    for (Section& s : m_sections) {
        if (s.lastLine < at)
            continue;  // its header and keys all stand before the new line
        if (s.headerLine >= at) ++s.headerLine;
        ++s.lastLine;
    }
    for (Key& k : m_keys)
        if (k.line >= at) ++k.line;
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    const QString sectionName = trimBlank(section).toString();
    const QString keyName = trimBlank(key).toString();
    // A ']' would end the header early and a line break would split it, so the section could not
    // be found again after a reload.
    if (sectionName.isEmpty() || sectionName.contains(u']') || hasLineBreak(sectionName))
        throw IniError(QStringLiteral("Invalid section name \"%1\"").arg(section).toStdString());
    // These characters would make the line parse differently: '=' would shorten the name, ';'
    // would make a comment, '[' might make a header.
    if (keyName.isEmpty() || keyName.contains(u'=') || keyName.startsWith(u';')
        || keyName.startsWith(u'[') || hasLineBreak(keyName))
        throw IniError(QStringLiteral("Invalid key name \"%1\"").arg(key).toStdString());
    // A break inside the value would start a new line in the file. Each character becomes its own
    // space, so CR LF turns into two.
    QString v = value;
    v.replace(u'\r', u' ');
    v.replace(u'\n', u' ');

    if (const Key* k = findKey(sectionName, keyName)) {
        // The key keeps its spelling in the file.
        const QString text = parseLine(line(k->line)).name.toString() + u'=' + v;
        // An identical line leaves the object unchanged, so Commit can skip the save. "Key = 5"
        // does differ from "Key=5" and is rewritten without the blanks.
        if (text != line(k->line)) {
            setLine(k->line, text);
            m_dirty = true;
        }
        return;
    }
    const quint32 hash = nameHash(keyName);
    if (const Section* found = findSection(sectionName)) {
        const size_t index = size_t(found - m_sections.data());
        const int at = m_sections[index].lastLine + 1;
        insertLine(at, keyName + u'=' + v);
        Section& s = m_sections[index];
        // insertLine passed this section over because the new line came after its last one.
        s.lastLine = at;
        // The key goes to the end of the section's run, matching its place in the file. That
        // pushes the runs of all later sections up by one, hence the loop below.
        m_keys.insert(m_keys.begin() + s.firstKey + s.keyCount, Key{hash, at});
        ++s.keyCount;
        for (size_t later = index + 1; later < m_sections.size(); ++later)
            ++m_sections[later].firstKey;
    } else {
        // A new section goes at the end of the file, so no existing line number or key position
        // moves.
        const qint32 header = qint32(m_lines.size());
        appendLine(u'[' + sectionName + u']');
        appendLine(keyName + u'=' + v);
        m_sections.push_back(Section{nameHash(sectionName), header, header + 1, qint32(m_keys.size()), 1});
        m_keys.push_back(Key{hash, header + 1});
        // Has to follow the push, as indexSection reads the hash from m_sections.
        indexSection(qint32(m_sections.size() - 1));
    }
    m_dirty = true;
}

// Removes every occurrence of the key in the section; if only the first went, a later duplicate
// would take its place in lookups. The header stays even when no key is left.
void IniFile::DeleteKey(const QString& section, const QString& key)
{
    const Section* s = findSection(trimBlank(section));
    if (!s || !findKey(trimBlank(section), trimBlank(key)))
        return;
    const quint32 h = nameHash(trimBlank(key));
    std::vector<qint32> gone;
    for (qint32 k = s->firstKey; k < s->firstKey + s->keyCount; ++k) {
        const Key& e = m_keys[size_t(k)];
        if (e.hash == h && sameName(parseLine(line(e.line)).name, trimBlank(key)))
            gone.push_back(e.line);
    }
    // from the last, so that the earlier indexes hold
    for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        m_lines.erase(m_lines.begin() + *it);
    // Line numbers after the erased lines have changed, so the index is rebuilt. s must not be
    // used beyond this point.
    reindex();
    m_dirty = true;
}

void IniFile::WriteInteger(const QString& section, const QString& key, int value)
{
    WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString& section, const QString& key, bool value)
{
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

// Joins the lines, ending each with CR LF whatever break the file had, and encodes them as the
// file was. used receives the encoding really taken, which can differ from m_encoding for
// Windows-1252.
QByteArray IniFile::render(Encoding* used) const
{
    qsizetype size = 0;
    for (qsizetype i = 0; i < qsizetype(m_lines.size()); ++i)
        size += line(i).size() + 2;
    QString text;
    text.reserve(size);
    for (qsizetype i = 0; i < qsizetype(m_lines.size()); ++i) {
        text += line(i);
        text += u"\r\n";
    }
    *used = m_encoding;
    switch (m_encoding) {
    case Encoding::Windows1252:
        if (fitsCp1252(text)) {
            QByteArray bytes = encodeCp1252(text);
            bool multiByte = false;
            // Bytes that also form valid multi-byte UTF-8 would be taken for UTF-8 by load: the
            // two characters U+00C3 U+00A9 encode to C3 A9, which would come back as the single
            // U+00E9. Such text goes out as UTF-16 with its mark instead. Plain ASCII passes, as
            // multiByte stays false.
            if (!isValidUtf8(bytes, &multiByte) || !multiByte)
                return bytes;
        }
        *used = Encoding::Utf16LE;
        return encodeUtf16(text, false);
    case Encoding::Utf8: return text.toUtf8();
    case Encoding::Utf8Bom: return QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
    case Encoding::Utf16LE: return encodeUtf16(text, false);
    case Encoding::Utf16BE: return encodeUtf16(text, true);
    }
    return QByteArray();
}

QByteArray IniFile::Render() const
{
    Encoding used;
    return render(&used);
}

// Renders the whole text just to learn the encoding, as the choice depends on the current content.
IniFile::Encoding IniFile::RenderEncoding() const
{
    Encoding used;
    render(&used);
    return used;
}

// ---------------------------------------------------------------- saving

void IniFile::Commit(bool evenUnchanged)
{
    if (!m_refused.isEmpty())
        fail(m_fileName, m_refused, m_refusedReason);
    if (m_fileName.isEmpty())
        fail(m_fileName, QStringLiteral("no file name"));

    const QByteArray target = resolveLinks(QFile::encodeName(m_fileName), m_fileName);
    struct stat old;
    const bool replacing = ::stat(target.constData(), &old) == 0;
    // Unchanged content is skipped only if the file is still there; one deleted since it was read
    // is written again.
    if (!m_dirty && m_exists && replacing && !evenUnchanged)
        return;
    if (replacing) {
        if (!S_ISREG(old.st_mode))
            fail(m_fileName, QStringLiteral("it is not a regular file"), IniError::Reason::NotRegularFile);
        // A file marked read-only stays as it is, even for a user whom the
        // system would let write it.
        if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            fail(m_fileName, QStringLiteral("the file is read-only"), IniError::Reason::ReadOnly);
        // rename needs write permission on the folder, not on the file, so without this test a
        // file the user may not write would be replaced anyway.
        if (::access(target.constData(), W_OK) != 0) {
            // errno is saved first, because later library calls may change it.
            const int e = errno;
            fail(m_fileName, errnoText(e), IniError::Reason::System, e);
        }
    }

    Encoding encoding;
    const QByteArray bytes = render(&encoding);
    if (bytes.size() > MaxFileSize)
        fail(m_fileName, QStringLiteral("the text would be larger than %1 bytes").arg(MaxFileSize),
             IniError::Reason::TooLarge);

    // The temporary file sits beside the target so the rename stays on one
    // file system. Its name starts with a dot and is made unique by O_EXCL.
    const QByteArray dir = dirOf(target);
    // The cut leaves room for the additions: a dot, 180 bytes, ".tmp-" and up to 13 base-36 digits
    // make 199 bytes, below the usual limit of 255 for a name.
    QByteArray base = target.mid(target.lastIndexOf('/') + 1).left(180);
    QByteArray tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tempName = dir + "/." + base + ".tmp-"
            + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try; other errors, such as a missing folder,
        // would come again.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int e = errno;
        fail(m_fileName, QStringLiteral("cannot create a temporary file in the folder: %1").arg(errnoText(e)),
             IniError::Reason::System, e);
    }

    // Common way out after the temporary file exists: closes it if still open, removes it and
    // throws. The callers get here without a completed rename, so the target keeps its old
    // content.
    const auto abandon = [&](const QString& what, int err) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tempName.constData());
        fail(m_fileName, QStringLiteral("%1: %2").arg(what, errnoText(err)), IniError::Reason::System, err);
    };
    int err = 0;
    if (replacing) {
        // The mode given to open is narrowed by the umask; fchmod sets the old file's bits
        // exactly.
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            abandon(QStringLiteral("cannot keep the permissions"), errno);
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only the owner's own files can be handed over; a failure here
            // leaves the file with the writer as owner, as any new file.
        }
    }
    if (!writeAll(fd, bytes.constData(), bytes.size(), &err))
        abandon(QStringLiteral("cannot write"), err);
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(fd) != 0)
        abandon(QStringLiteral("cannot flush to disk"), errno);
    const int closing = ::close(fd);
    // Cleared before the result is tested, so that abandon does not close the descriptor a second
    // time. close itself can report a write error that was held back.
    fd = -1;
    if (closing != 0)
        abandon(QStringLiteral("cannot write"), errno);
    // The rename swaps the file in one step: another program opening the target finds either the
    // old content or the new, not a partly written file.
    if (::rename(tempName.constData(), target.constData()) != 0)
        abandon(QStringLiteral("cannot replace the file"), errno);

    // The new name is flushed as well; the file is already in place, so a
    // failure here is no reason to report the save as failed.
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }

    // Later saves start from the encoding now on disk, so a file that had to move to UTF-16 stays
    // there even if the text would fit Windows-1252 again.
    m_encoding = encoding;
    m_encodingChosen = true;
    m_exists = true;
    m_dirty = false;
}
