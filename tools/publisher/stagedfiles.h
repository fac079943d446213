#pragma once

#include <QString>
#include <QStringList>

class QFile;

// The new files of a release, written beside the ones they replace under hidden names
// (".NAME.publishing") and moved over them only once all of them are ready, in the order they
// were staged. Until commit() the release folder serves nothing new; files staged but not
// committed are removed when the object goes, and one left by an interrupted run is replaced by
// the next run that stages the same file.
class StagedFiles
{
public:
    explicit StagedFiles(const QString &root);
    ~StagedFiles();
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;

    // Opens a new staging file for root/path, to be written by the caller and finished with
    // finish(). False with *errorString set when it cannot be made.
    bool open(const QString &path, QFile *file, QString *errorString);
    // Flushes the file to the disk and closes it; the file then waits for commit().
    bool finish(QFile *file, QString *errorString);
    // Closes and removes a file open() made, when writing it failed.
    void cancel(QFile *file);
    // open(), write, finish() in one.
    bool write(const QString &path, const QByteArray &content, QString *errorString);

    // Moves every finished file over its target. Stops at the first that cannot be moved.
    bool commit(QString *errorString);

    // Whether a file name (not a path) is one this class stages under.
    static bool isStagingName(const QString &name);

private:
    QString stagingPath(const QString &path) const;
    QString takeOpen(const QFile &file);

    const QString m_root;
    QStringList m_staged; // relative paths of the targets, in order
    QStringList m_open;
};
