#include "synclist/synclist.h"

#include <QDir>
#include <QFileInfo>

// Depth first: the files of a directory in name order ignoring case, then each subdirectory
// in the same order, scanned completely before the next. Hidden files and directories are
// skipped. A directory without files of its own is still descended into: data/maps/m.bin
// must be seen even when data/ holds only maps/.
void SyncList::scanDirectory(const QString &dir)
{
    QDir qdir(dir);

    // A link back up the tree would otherwise recurse for ever.
    const QString canonical = qdir.canonicalPath();
    if (canonical.isEmpty() || m_visitedDirs.contains(canonical))
        return;
    m_visitedDirs.insert(canonical);

    const int prefixLength = int(m_directory.length()) + 1;

    qdir.setFilter(QDir::Files);
    qdir.refresh();
    const QFileInfoList files = qdir.entryInfoList();
    for (const QFileInfo &info : files) {
        const QString abs = info.absoluteFilePath();
        const QString path = abs.mid(prefixLength);
        const QString digest = fileDigest(abs);
        addEntry(SyncEntry(path, digest, QStringLiteral("u")));
        addMessage(path + QLatin1String(" [") + digest + QLatin1Char(']'));
    }

    qdir.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    qdir.refresh();
    const QFileInfoList dirs = qdir.entryInfoList();
    for (const QFileInfo &info : dirs)
        scanDirectory(info.absoluteFilePath());
}
