/*
 * Computes the digests of a list of files on worker threads while a caller takes them by index.
 * Workers claim the next index under m_mutex, compute its digest without the lock, then store it,
 * mark it ready and wake waiters on m_readyChanged. take() and waitFor() wait on that condition
 * for one index.
 */
#include "paralleldigests.h"

#include "synclist/synclist.h"

#include <chrono>

ParallelDigests::ParallelDigests(const QStringList &files)
    : m_files(files)
    , m_digests(size_t(files.size()))
    , m_ready(size_t(files.size()), false)
{
    const int cores = int(std::thread::hardware_concurrency());
    // hardware_concurrency may report 0, which qBound raises to 1; no more threads than files are
    // started.
    const int workers = qBound(1, cores, 16);
    for (int i = 0; i < qMin(workers, int(files.size())); ++i)
        m_threads.emplace_back([this] { work(); });
}

ParallelDigests::~ParallelDigests()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each worker finishes the file in hand and then finds nothing left, so each join() waits
        // for at most one more digest.
        m_next = m_files.size(); // nothing more is started
    }
    for (std::thread &thread : m_threads)
        thread.join();
}

QString ParallelDigests::take(qsizetype index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_readyChanged.wait(lock, [&] { return bool(m_ready[size_t(index)]); });
    return std::move(m_digests[size_t(index)]);
}

bool ParallelDigests::waitFor(qsizetype index, int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_readyChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [&] { return bool(m_ready[size_t(index)]); });
}

void ParallelDigests::work()
{
    for (;;) {
        qsizetype index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_next >= m_files.size())
                return;
            index = m_next++;
        }
        QString digest = SyncList::fileDigest(m_files.at(index), &m_bytesRead);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_digests[size_t(index)] = std::move(digest);
            m_ready[size_t(index)] = true;
        }
        m_readyChanged.notify_all();
    }
}
