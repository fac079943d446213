/*
 * Keeps one directory's entries in a map ordered by pathLess and keyed by path, so adding an entry
 * whose path is already stored replaces it. The count, mode and done flag are atomics that other
 * threads poll while the worker fills the list, and messages pass through a mutex-guarded queue.
 * run dispatches on mode: Package packs files, any other mode clears the leftovers and scans, and
 * only the two scan modes then set done.
 */
#include "synclist.h"

#include <QFile>
#include <QMutexLocker>

const QString SyncListFileName = QStringLiteral("synclist.syn");

static bool hasSeparator(const QString &path)
{
    return path.contains(QLatin1Char('/')) || path.contains(QLatin1Char('\\'));
}

// Example: "readme.txt" sorts before "bin/app" because only the latter has a separator, and "B"
// sorts before "a" because code unit 0x42 is below 0x61.
bool pathLess(const QString &a, const QString &b)
{
    const bool aNested = hasSeparator(a);
    const bool bNested = hasSeparator(b);
    if (aNested != bNested)
        return !aNested;
    return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

SyncList::SyncList(const QString &directory, int majorVersion, int minorVersion)
    : m_minorVersion(minorVersion)
    , m_majorVersion(majorVersion)
    , m_directory(directory)
{}

SyncList::~SyncList()
{
    // A list must not go away under its own worker.
    wait();
}

void SyncList::addEntry(const SyncEntry &entry)
{
    // Raised only after the insertion, so a reader never sees more than is stored.
    if (m_entries.insert_or_assign(entry.path(), entry).second)
        m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

int SyncList::count() const
{
    return m_count.load(std::memory_order_acquire);
}

QStringList SyncList::paths() const
{
    QStringList result;
    result.reserve(int(m_entries.size()));
    for (const auto &item : m_entries)
        result.append(item.first);
    return result;
}

const SyncEntry *SyncList::find(const QString &path) const
{
    const auto it = m_entries.find(path);
    return it == m_entries.end() ? nullptr : &it->second;
}

SyncEntry SyncList::entry(const QString &path) const
{
    const SyncEntry *found = find(path);
    return found ? *found : SyncEntry();
}

bool SyncList::contains(const QString &path) const
{
    return find(path) != nullptr;
}

bool SyncList::isCompressed(const QString &path) const
{
    const SyncEntry *found = find(path);
    return found && found->isCompressed();
}

bool SyncList::isNotice(const QString &path) const
{
    const SyncEntry *found = find(path);
    return found && found->isNotice();
}

bool SyncList::isRunAfterDownload(const QString &path) const
{
    const SyncEntry *found = find(path);
    return found && found->isRunAfterDownload();
}

int SyncList::mode() const
{
    return m_mode.load(std::memory_order_acquire);
}

void SyncList::setMode(int mode)
{
    m_mode.store(mode, std::memory_order_release);
}

bool SyncList::isDone() const
{
    return m_done.load(std::memory_order_acquire);
}

void SyncList::setDone(bool done)
{
    m_done.store(done, std::memory_order_release);
}

void SyncList::addMessage(const QString &line)
{
    QMutexLocker locker(&m_mutex);
    m_messages.append(line);
}

QStringList SyncList::takeMessages()
{
    QMutexLocker locker(&m_mutex);
    QStringList taken;
    // The swap empties the queue under the lock, so each line is handed out exactly once.
    taken.swap(m_messages);
    return taken;
}

bool SyncList::removeListFile()
{
    // QFile::remove also returns false when the file does not exist.
    return QFile::remove(m_directory + QLatin1Char('/') + SyncListFileName);
}

void SyncList::run()
{
    // Package mode neither scans nor sets done here.
    if (mode() == Package) {
        compressFiles();
        return;
    }
    // Cleared so a repeated run reports only what this scan finds.
    m_leftovers.clear();
    scanDirectory(m_directory);
    if (mode() == ScanAndCompare || mode() == ScanOnly)
        setDone(true);
}
