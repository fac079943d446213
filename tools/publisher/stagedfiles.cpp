/*
 * Implements StagedFiles by writing each target "dir/name" as "dir/.name.publishing" under the
 * root. A path sits in m_open from open() until finish() or cancel(), moves to m_staged when
 * finish() succeeds, and commit() renames m_staged entries front to back, dropping each only after
 * its rename worked. Whatever is still in either list when the object goes is removed by the
 * destructor, so a commit that stops halfway leaves the remaining staged files to be cleaned up
 * there.
 */
#include "stagedfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

const QLatin1String StagingSuffix(".publishing");

} // namespace

StagedFiles::StagedFiles(const QString &root)
    : m_root(root)
{
}

StagedFiles::~StagedFiles()
{
    for (const QString &path : std::as_const(m_staged))
        QFile::remove(stagingPath(path));
    for (const QString &path : std::as_const(m_open))
        QFile::remove(stagingPath(path));
}

QString StagedFiles::stagingPath(const QString &path) const
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "pkg/a.bin" gives root/pkg/.a.bin.publishing; with no slash lastIndexOf returns -1, so
    // left(0) is empty and "a.bin" gives root/.a.bin.publishing.
    return m_root + QLatin1Char('/') + path.left(slash + 1) + QLatin1Char('.') + path.mid(slash + 1)
        + StagingSuffix;
}

bool StagedFiles::isStagingName(const QString &name)
{
    // The name must be longer than "." plus the suffix: ".x.publishing" qualifies, ".publishing"
    // does not.
    return name.size() > 1 + StagingSuffix.size() && name.startsWith(QLatin1Char('.'))
        && name.endsWith(StagingSuffix);
}

bool StagedFiles::open(const QString &path, QFile *file, QString *errorString)
{
    const QString staging = stagingPath(path);
    // A leftover of an interrupted run goes first, so that nothing is written through a link.
    const QFileInfo leftover(staging);
    // exists() follows links, so isSymLink also catches a dangling link left there; NewOnly then
    // refuses anything that appears before the open.
    if ((leftover.exists() || leftover.isSymLink()) && !QFile::remove(staging)) {
        *errorString
            = QStringLiteral("%1: cannot remove a leftover of an interrupted run").arg(staging);
        return false;
    }
    file->setFileName(staging);
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *errorString = QStringLiteral("%1: %2").arg(staging, file->errorString());
        return false;
    }
    m_open.append(path);
    return true;
}

QString StagedFiles::takeOpen(const QFile &file)
{
    for (qsizetype i = 0; i < m_open.size(); ++i) {
        // Open files are found by comparing the staging path with the file's name; an unknown file
        // gives an empty path.
        if (stagingPath(m_open.at(i)) == file.fileName())
            return m_open.takeAt(i);
    }
    return QString();
}

void StagedFiles::cancel(QFile *file)
{
    takeOpen(*file);
    file->close();
    file->remove();
}

bool StagedFiles::finish(QFile *file, QString *errorString)
{
    const QString path = takeOpen(*file);
    // flush, then fsync or _commit, puts the data on disk before commit() can rename it over the
    // target. The path is already out of m_open, so on failure the file is removed here rather
    // than by the destructor.
    bool synced = file->flush();
#ifdef Q_OS_WIN
    synced = synced && ::_commit(file->handle()) == 0;
#else
    synced = synced && ::fsync(file->handle()) == 0;
#endif
    const QString problem = file->errorString();
    file->close();
    if (!synced || file->error() != QFileDevice::NoError) {
        *errorString = QStringLiteral("%1: %2").arg(file->fileName(), problem);
        QFile::remove(file->fileName());
        return false;
    }
    m_staged.append(path);
    return true;
}

bool StagedFiles::write(const QString &path, const QByteArray &content, QString *errorString)
{
    QFile file;
    if (!open(path, &file, errorString))
        return false;
    if (file.write(content) != content.size()) {
        *errorString = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        cancel(&file);
        return false;
    }
    return finish(&file, errorString);
}

bool StagedFiles::commit(QString *errorString)
{
    while (!m_staged.isEmpty()) {
        const QString path = m_staged.first();
        std::error_code error;
        // Replaces the target in one step where it exists (rename(2), MoveFileEx).
        std::filesystem::rename(QFileInfo(stagingPath(path)).filesystemFilePath(),
                                QFileInfo(m_root + QLatin1Char('/') + path).filesystemFilePath(),
                                error);
        if (error) {
            *errorString = QStringLiteral("%1: cannot be replaced: %2")
                               .arg(path, QString::fromLocal8Bit(error.message().c_str()));
            return false;
        }
        // Removed only after its rename succeeded, so a failure leaves it first in line for the
        // destructor.
        m_staged.removeFirst();
    }
    return true;
}
