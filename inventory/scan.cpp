#include "synclist/synclist.h"

#include <QDir>
#include <QFileInfo>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Digests a fixed list of files on several threads. The caller takes the results in list
// order, each as soon as it is ready, so entries and messages come in walk order while the
// files are read side by side.
class ParallelDigests
{
public:
    explicit ParallelDigests(const QStringList &files)
        : m_files(files)
        , m_digests(size_t(files.size()))
        , m_ready(size_t(files.size()), false)
    {
        const int cores = int(std::thread::hardware_concurrency());
        const int workers = qBound(1, cores, 16);
        for (int i = 0; i < qMin(workers, int(files.size())); ++i)
            m_threads.emplace_back([this] { work(); });
    }

    ~ParallelDigests()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_next = m_files.size(); // nothing more is started
        }
        for (std::thread &thread : m_threads)
            thread.join();
    }

    QString take(qsizetype index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_readyChanged.wait(lock, [&] { return bool(m_ready[size_t(index)]); });
        return std::move(m_digests[size_t(index)]);
    }

private:
    void work()
    {
        for (;;) {
            qsizetype index;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_next >= m_files.size())
                    return;
                index = m_next++;
            }
            QString digest = SyncList::fileDigest(m_files.at(index));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_digests[size_t(index)] = std::move(digest);
                m_ready[size_t(index)] = true;
            }
            m_readyChanged.notify_all();
        }
    }

    const QStringList m_files;
    std::vector<QString> m_digests;
    std::vector<bool> m_ready;
    qsizetype m_next = 0;
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    std::vector<std::thread> m_threads;
};

} // namespace

// Depth first: the files of a directory in name order ignoring case, then each subdirectory
// in the same order, scanned completely before the next. Hidden files and directories are
// skipped. A directory without files of its own is still descended into: data/maps/m.bin
// must be seen even when data/ holds only maps/.
//
// The walk comes first and only lists names; the files are then digested on all cores, and
// each is added, with its message, in walk order as soon as its digest is known.
void SyncList::scanDirectory(const QString &dir)
{
    QStringList files;
    collectFiles(dir, &files);

    const int prefixLength = int(m_directory.length()) + 1;
    ParallelDigests digests(files);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString path = files.at(i).mid(prefixLength);
        const QString digest = digests.take(i);
        addEntry(SyncEntry(path, digest, QStringLiteral("u")));
        addMessage(path + QLatin1String(" [") + digest + QLatin1Char(']'));
    }
}

void SyncList::setLeftoverFilter(std::function<bool(const QString &fileName)> filter)
{
    m_leftoverFilter = std::move(filter);
}

void SyncList::collectFiles(const QString &dir, QStringList *files)
{
    QDir qdir(dir);

    // A link back up the tree would otherwise recurse for ever.
    const QString canonical = qdir.canonicalPath();
    if (canonical.isEmpty() || m_visitedDirs.contains(canonical))
        return;
    m_visitedDirs.insert(canonical);

    qdir.setFilter(m_leftoverFilter ? QDir::Files | QDir::Hidden : QDir::Files);
    qdir.refresh();
    const QFileInfoList found = qdir.entryInfoList();
    for (const QFileInfo &info : found) {
        if (!info.isHidden())
            files->append(info.absoluteFilePath());
        else if (m_leftoverFilter(info.fileName()))
            m_leftovers.append(info.absoluteFilePath());
    }

    qdir.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    qdir.refresh();
    const QFileInfoList dirs = qdir.entryInfoList();
    for (const QFileInfo &info : dirs)
        collectFiles(info.absoluteFilePath(), files);
}
