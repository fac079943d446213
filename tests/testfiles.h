#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
