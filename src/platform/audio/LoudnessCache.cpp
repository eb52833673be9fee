/*
 * Keeps measured sound levels between runs, in memory as a hash from absolute path to entry and on
 * disk as a text file with one tab-separated line per sound. Load fills the hash, Find answers
 * from it, Put adds to it, and Save writes it back only when m_dirty is set. A running counter
 * stamps each entry when it is loaded, found or put; those stamps decide both the order of the
 * lines in the file and which entries go when the hash grows past its bound.
 */
#include "LoudnessCache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

const QByteArray kHeader = "spotdeck-loudness 1";
const QByteArray kEnd = "end ";

// Three decimals, so -23.04567 is reloaded as -23.046. Whatever is not finite is written as the
// one word parseLevel accepts besides a number.
QByteArray number(double v)
{
    return std::isfinite(v) ? QByteArray::number(v, 'f', 3) : QByteArrayLiteral("-inf");
}

// A loudness or peak as the file may hold it: finite and sensible, or -inf
// (silence).
bool parseLevel(const QByteArray& s, double* out)
{
    if (s == "-inf") {
        *out = -std::numeric_limits<double>::infinity();
        return true;
    }
    bool ok = false;
    const double v = s.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < -200.0 || v > 60.0)
        return false;
    *out = v;
    return true;
}

QByteArray digest(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

} // namespace

QString LoudnessCache::DefaultFile()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/loudness.cache");
}

bool LoudnessCache::Load()
{
    m_entries.clear();
    m_dirty = false;
    if (m_file.isEmpty() || !QFileInfo::exists(m_file))
        return true;   // none yet
    // a FIFO or a device put where the cache goes is not opened (a FIFO's
    // open would wait for a writer for ever)
    const QFileInfo fi(m_file);
    if (!fi.isFile() || fi.size() > kMaxFileBytes)
        return false;
    QFile f(m_file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // what it holds (a byte more tells one grown since), not the limit's
    // worth reserved at each load
    QByteArray all = f.read(std::min<qint64>(fi.size(), kMaxFileBytes) + 1);
    // With a size of 1000, up to 1001 bytes were asked for; getting 1001 means the file grew
    // meanwhile, so the rest is read, up to one byte past the limit so that the next test can
    // refuse it.
    if (all.size() > fi.size() && all.size() <= kMaxFileBytes)
        all += f.read(kMaxFileBytes + 1 - all.size());
    if (all.size() > kMaxFileBytes)
        return false;
    // header line, entry lines, then "end <digest of everything before>"
    const qsizetype endAt = all.lastIndexOf("\n" + kEnd);
    if (!all.startsWith(kHeader + '\n') || endAt < 0)
        return false;
    // The newline before the end mark stays in the body, because Save computes the digest with it
    // included.
    const QByteArray body = all.left(endAt + 1);
    QByteArray tail = all.mid(endAt + 1 + kEnd.size());
    if (tail.endsWith('\n'))
        tail.chop(1);
    if (tail != digest(body))
        return false;
    // Filled apart and moved into m_entries only once every line has parsed, so a bad line leaves
    // the cache empty, not half loaded.
    QHash<QString, Slot> entries;
    const QList<QByteArray> lines = body.split('\n');
    quint64 clock = 0;
    // lines from the oldest used to the latest
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        const QList<QByteArray> f = line.split('\t');
        if (f.size() != 6 || entries.size() >= kMaxEntries)
            return false;
        bool okSize = false, okTime = false;
        Slot s;
        s.entry.size = f[0].toLongLong(&okSize);
        s.entry.mtimeNs = f[1].toLongLong(&okTime);
        if (!okSize || !okTime || s.entry.size < 0)
            return false;
        if (f[2] == "x" && f[3] == "x" && f[4] == "x") {
            s.entry.sound = false;
        } else if (!parseLevel(f[2], &s.entry.measure.integrated) || !parseLevel(f[3], &s.entry.measure.truePeak) ||
                   !parseLevel(f[4], &s.entry.measure.shortTermMax)) {
            return false;
        }
        // Percent encoding keeps a tab or newline in a file name from splitting the line.
        const QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(f[5]));
        if (path.isEmpty() || !QDir::isAbsolutePath(path))
            return false;
        s.used = ++clock;
        entries.insert(path, s);
    }
    m_entries = std::move(entries);
    m_clock = clock;
    return true;
}

bool LoudnessCache::Save()
{
    if (!m_dirty || m_file.isEmpty())
        return true;
    std::vector<std::pair<quint64, const QString*>> order;
    order.reserve(std::size_t(m_entries.size()));
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it)
        order.emplace_back(it->used, &it.key());
    // No two entries share a stamp, so the pointers never decide the order. Oldest first is what
    // lets Load renumber the stamps from 1 by line position.
    std::sort(order.begin(), order.end());
    QByteArray body = kHeader + '\n';
    body.reserve(qsizetype(order.size()) * 120 + 64);
    for (const auto& [used, path] : order) {
        const Slot& s = m_entries[*path];
        body += QByteArray::number(s.entry.size) + '\t' + QByteArray::number(s.entry.mtimeNs) + '\t';
        if (s.entry.sound)
            body += number(s.entry.measure.integrated) + '\t' + number(s.entry.measure.truePeak) + '\t' +
                    number(s.entry.measure.shortTermMax);
        else
            body += "x\tx\tx";
        body += '\t' + path->toUtf8().toPercentEncoding("/") + '\n';
    }
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    QSaveFile out(m_file);   // a temporary file renamed over the old one
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(body);
    out.write(kEnd + digest(body) + '\n');
    // commit also fails when an earlier write did, so the writes need no check of their own. On
    // failure m_dirty stays set and a later Save tries again.
    if (!out.commit())
        return false;
    m_dirty = false;
    return true;
}

std::optional<LoudnessCache::Entry> LoudnessCache::Find(const QString& absolutePath, qint64 size, qint64 mtimeNs)
{
    const auto it = m_entries.find(absolutePath);
    if (it == m_entries.end() || it->entry.size != size || it->entry.mtimeNs != mtimeNs)
        return std::nullopt;
    // A hit does not set m_dirty: the new order reaches the file only with the next Put.
    it->used = ++m_clock;
    return it->entry;
}

void LoudnessCache::Put(const QString& absolutePath, const Entry& e)
{
    Slot& s = m_entries[absolutePath];
    s.entry = e;
    s.used = ++m_clock;
    m_dirty = true;
    if (m_entries.size() > kMaxEntries)
        trim();
}

// Drops the files used longest ago, down to nine tenths of the bound (one
// sort for many additions).
void LoudnessCache::trim()
{
    std::vector<quint64> used;
    used.reserve(std::size_t(m_entries.size()));
    for (const Slot& s : std::as_const(m_entries))
        used.push_back(s.used);
    // At 20001 entries this is 20001 - 18000 = 2001. The 2001st smallest stamp becomes the cut,
    // and as stamps are unique exactly 2001 entries go. Needs more than 18000 entries, or drop - 1
    // would be out of range; Put calls it only above kMaxEntries.
    const std::size_t drop = used.size() - std::size_t(kMaxEntries) * 9 / 10;
    std::nth_element(used.begin(), used.begin() + std::ptrdiff_t(drop - 1), used.end());
    const quint64 cut = used[drop - 1];
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->used <= cut ? m_entries.erase(it) : std::next(it);
    m_dirty = true;
}
