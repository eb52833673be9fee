#include "FileGate.h"

#include <QFile>

#include <sys/stat.h>

FileGate& FileGate::instance()
{
    static FileGate* gate = new FileGate;   // threads still out may outlive any owner
    return *gate;
}

bool FileGate::busy(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    return m_busy.count(key) != 0;
}

bool FileGate::Unreachable(const QString& file) const
{
    return busy(QFile::encodeName(file).toStdString());
}

int FileGate::Holding() const
{
    std::lock_guard lock(m_mutex);
    return int(m_busy.size());
}

void FileGate::hold(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_busy.insert(key);
}

void FileGate::release(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_busy.erase(key);
}

bool FileGate::IsRegularFile(const QString& file, bool* unreachable)
{
    if (unreachable)
        *unreachable = false;
    const QByteArray path = QFile::encodeName(file);
    const std::optional<bool> regular = call<bool>(path, [path] {
        struct stat st {};
        return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
    });
    if (!regular && unreachable)
        *unreachable = true;
    return regular.value_or(false);
}
