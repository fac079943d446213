#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Writes a whole file, creating missing folders first. False when anything fails.
inline bool writeTestFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Lays out ROOT/bin/update-utility (a copy of the built updater) beside ROOT/bin/update-utility.ini
// holding iniText, and an empty ROOT/install for it to work in, as an installation has them.
inline bool deployUpdater(const QString &root, const QString &builtUpdater, const QByteArray &iniText)
{
    return QDir(root).mkpath(QStringLiteral("install"))
        && QDir(root).mkpath(QStringLiteral("bin"))
        && QFile::copy(builtUpdater, root + QStringLiteral("/bin/update-utility"))
        && writeTestFile(root + QStringLiteral("/bin/update-utility.ini"), iniText);
}

// The whole content of a file, or an empty array when it cannot be read.
inline QByteArray readTestFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file and folder under root, hidden ones included, with the files' contents.
inline QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = base.relativeFilePath(path);
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            result.insert(name + QLatin1Char('/'), QByteArray());
            continue;
        }
        QFile file(path);
        result.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
    }
    return result;
}

// The first difference between two trees, or an empty text.
inline QString treeDifference(const QMap<QString, QByteArray> &actual,
                       const QMap<QString, QByteArray> &expected)
{
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            return QStringLiteral("missing: ") + it.key();
        if (actual.value(it.key()) != it.value()) {
            return QStringLiteral("%1 holds %2 bytes \"%3\" instead of %4 bytes \"%5\"")
                .arg(it.key())
                .arg(actual.value(it.key()).size())
                .arg(QString::fromLatin1(actual.value(it.key()).left(24)))
                .arg(it.value().size())
                .arg(QString::fromLatin1(it.value().left(24)));
        }
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            return QStringLiteral("unexpected: ") + it.key();
    }
    return QString();
}

#ifdef Q_OS_UNIX
// A path's bytes on disk: "\xHH" stands for one raw byte, so that names which are not UTF-8
// can be made; everything else is UTF-8.
inline QByteArray nativeTestPath(const QString &path)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path.mid(i, 2) == QLatin1String("\\x") && i + 4 <= path.size()) {
            bytes += char(path.mid(i + 2, 2).toInt(nullptr, 16));
            i += 3;
        } else {
            bytes += path.mid(i, 1).toUtf8();
        }
    }
    return bytes;
}

// Lays out a tree below root, one line an item, made in order:
//   "PATH"            a file holding its own path
//   "PATH=TEXT"       a file holding TEXT (PATH without "=")
//   "PATH/"           a folder
//   "PATH -> TARGET"  a symbolic link
//   "PATH |"          a named pipe
// Missing folders are made on the way. False when anything fails.
inline bool makeTestTree(const QString &root, const QStringList &lines)
{
    const QByteArray base = QFile::encodeName(root) + '/';
    QDir().mkpath(root);
    for (const QString &line : lines) {
        const qsizetype arrow = line.indexOf(QLatin1String(" -> "));
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        QString path = arrow >= 0 ? line.left(arrow) : equals >= 0 ? line.left(equals) : line;
        const bool pipe = path.endsWith(QLatin1String(" |"));
        if (pipe)
            path.chop(2);
        const QByteArray native = base + nativeTestPath(path);
        // Every folder on the way, the last one too when the line names a folder.
        for (qsizetype slash = native.indexOf('/', base.size()); slash >= 0;
             slash = native.indexOf('/', slash + 1)) {
            if (::mkdir(native.left(slash).constData(), 0755) != 0 && errno != EEXIST)
                return false;
        }
        if (path.endsWith(QLatin1Char('/')))
            continue;
        if (arrow >= 0) {
            if (::symlink(nativeTestPath(line.mid(arrow + 4)).constData(), native.constData()) != 0)
                return false;
        } else if (pipe) {
            if (::mkfifo(native.constData(), 0644) != 0)
                return false;
        } else {
            const QByteArray content = equals >= 0 ? line.mid(equals + 1).toUtf8() : path.toUtf8();
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                return false;
            const bool written
                = ::write(fd, content.constData(), size_t(content.size())) == content.size();
            if (::close(fd) != 0 || !written)
                return false;
        }
    }
    return true;
}

// Removes a tree by its bytes, names Qt cannot decode included (QTemporaryDir leaves them).
inline void removeTestTree(const QString &root)
{
    ::nftw(
        QFile::encodeName(root).constData(),
        [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}
#endif
