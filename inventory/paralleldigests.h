#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Digests a fixed list of files on several threads. The caller takes the results in list
// order, each as soon as it is ready, so entries and messages come in walk order while the
// files are read side by side.
class ParallelDigests
{
public:
    explicit ParallelDigests(const QStringList &files);
    ~ParallelDigests();
    ParallelDigests(const ParallelDigests &) = delete;
    ParallelDigests &operator=(const ParallelDigests &) = delete;

    // Waits until the digest of files[index] is known, then hands it over (once).
    QString take(qsizetype index);
    // Waits at most `milliseconds` for the digest of files[index]; true once it is known.
    bool waitFor(qsizetype index, int milliseconds);
    // Bytes read so far by all threads together, for a progress display.
    qint64 bytesRead() const { return m_bytesRead.load(std::memory_order_relaxed); }

private:
    void work();

    const QStringList m_files;
    std::vector<QString> m_digests;
    std::vector<bool> m_ready;
    qsizetype m_next = 0;
    std::atomic<qint64> m_bytesRead { 0 };
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    std::vector<std::thread> m_threads;
};
