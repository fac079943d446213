#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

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
