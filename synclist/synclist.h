#pragma once

#include "syncentry.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class QIODevice;

// The name of the stored master list in an installation folder.
extern const QString SyncListFileName;

// The order of every sync list: paths without any "/" or "\" first, then the others;
// within each group by UTF-16 code units, case-sensitive.
bool pathLess(const QString &a, const QString &b);

struct PathLess
{
    bool operator()(const QString &a, const QString &b) const { return pathLess(a, b); }
};

// The files of one directory with their types and digests. A list is also the worker thread
// that scans its directory (modes ScanAndCompare and ScanOnly) or packs its compressed-type
// files (mode Package). While the worker runs, other threads may only call count(), isDone(),
// mode() and takeMessages(); once isDone() is true the entries may be read freely.
class SyncList : public QThread
{
public:
    enum Mode { ScanAndCompare = 0, ScanOnly = 1, Package = 2 };

    SyncList(const QString &directory, int majorVersion, int minorVersion);
    ~SyncList() override;

    // Reads directory + "/" + fileName. Always returns a list; isDone() is false when the
    // file could not be opened.
    static std::unique_ptr<SyncList> load(const QString &directory, const QString &fileName);
    // The same from a device open for reading, at its current position.
    static std::unique_ptr<SyncList> load(const QString &directory, QIODevice &file);

    // The digest text of a file's content, "00000000000000000000000000000000" for an empty
    // file, "Unable to open file [" + path + "]", or "Unable to read file [" + path + "]" when
    // reading fails part of the way. Every byte read is added to *bytesRead as it comes.
    static QString fileDigest(const QString &path, std::atomic<qint64> *bytesRead = nullptr);

    // Writes the list as load() reads it: the title line, "Version MAJOR.MINOR", then one
    // line per entry in path order. Written to a temporary file and renamed into place. Fails,
    // naming the path, for an entry the format cannot carry (a comma, a line break, a
    // character outside Latin-1, a line over the read limit, ...).
    bool save(const QString &filePath, const QString &title, QString *errorString) const;
    // The bytes save() writes, or an empty array with *errorString set.
    QByteArray fileText(const QString &title, QString *errorString) const;
    // Why an entry cannot be written to a list file, or an empty text when it can.
    static QString entryProblem(const SyncEntry &entry);

    QString directory() const { return m_directory; }

    void addEntry(const SyncEntry &entry);
    int count() const;
    QStringList paths() const;
    SyncEntry entry(const QString &path) const; // an empty entry for an unknown path
    bool contains(const QString &path) const;

    bool isCompressed(const QString &path) const;
    bool isNotice(const QString &path) const;
    bool isRunAfterDownload(const QString &path) const;

    // Comparison of this (local) list with a master list.
    bool isInSync(const SyncEntry &masterEntry) const;
    QStringList diff(const SyncList &master) const;

    int majorVersion() const { return m_majorVersion; }
    int minorVersion() const { return m_minorVersion; }
    void setMajorVersion(int version) { m_majorVersion = version; }
    void setMinorVersion(int version) { m_minorVersion = version; }

    int mode() const;
    void setMode(int mode);

    bool isDone() const;
    void setDone(bool done);

    void addMessage(const QString &line);
    QStringList takeMessages();

    // Deletes directory + "/synclist.syn"; true when it was deleted.
    bool removeListFile();

    // Hidden files the scan notes instead of skipping them: those whose name the filter
    // accepts (set before the scan starts). leftovers() gives their absolute paths once done.
    void setLeftoverFilter(std::function<bool(const QString &fileName)> filter);
    QStringList leftovers() const { return m_leftovers; }

    // The worker's passes; run() calls them, they may also be called directly.
    void scanDirectory(const QString &dir);
    void compressFiles();
    void compressFile(const QString &path);

protected:
    void run() override;

private:
    const SyncEntry *find(const QString &path) const;

    int m_minorVersion;
    int m_majorVersion;
    const QString m_directory;
    std::map<QString, SyncEntry, PathLess> m_entries;
    QStringList m_messages;
    QMutex m_mutex;
    std::function<bool(const QString &)> m_leftoverFilter;
    QStringList m_leftovers;
    std::atomic<int> m_mode{ScanAndCompare};
    std::atomic<int> m_count{0};
    std::atomic<bool> m_done{false};
};
