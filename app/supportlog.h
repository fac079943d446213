#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// The log a support engineer asks for: one timestamped line per event of a run, appended to
// update-utility.log. When the file would grow past maxSize it becomes update-utility.log.1
// (the older ones move up, the oldest beyond `keep` goes), so the log never takes more than
// (keep + 1) * maxSize bytes. User names and passwords in addresses never reach it.
class SupportLog
{
public:
    static constexpr qint64 DefaultMaxSize = 1024 * 1024;
    static constexpr int DefaultKeep = 2;

    // Opens the first of `candidates` that can be written.
    explicit SupportLog(const QStringList &candidates, qint64 maxSize = DefaultMaxSize,
                        int keep = DefaultKeep);

    bool isOpen() const { return m_file.isOpen(); }
    QString fileName() const { return m_file.isOpen() ? m_file.fileName() : QString(); }

    // Each line of `text` becomes a line of its own, after the time and the process id.
    void write(const QString &text);

    // update-utility.log in the per-user data location, then beside the executable.
    static QStringList defaultCandidates();
    // Replaces the user information of addresses ("user:password@", "token@" after "://").
    static QString masked(QString text);

private:
    bool open(const QString &path);
    void rotate();

    QFile m_file;
    qint64 m_size = 0; // of m_file, kept here rather than asked of the file system every line
    qint64 m_maxSize;
    int m_keep;
    QByteArray m_prefix; // " [pid] "
};
