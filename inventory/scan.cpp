#include "filewalk.h"
#include "paralleldigests.h"
#include "synclist/synclist.h"

// The walk comes first and only lists names; the files are then digested on all cores, and
// each is added, with its message, in walk order as soon as its digest is known. What the walk
// passes over (hidden names, names a list cannot name, devices) cannot be in any list, and
// links are followed as an installation's files may be links. Hidden files the leftover filter
// accepts are noted on the way.
void SyncList::scanDirectory(const QString &dir)
{
    const FileWalk::Result walked = FileWalk::walk(dir, FileWalk::Links::Follow);
    QStringList files;
    files.reserve(walked.files.size());
    for (const FileWalk::File &file : walked.files)
        files.append(dir + QLatin1Char('/') + file.path);

    if (m_leftoverFilter) {
        for (const FileWalk::Skipped &skipped : walked.skipped) {
            if (skipped.reason != FileWalk::Skip::Hidden || skipped.path.endsWith(QLatin1Char('/')))
                continue;
            const QString name = skipped.path.mid(skipped.path.lastIndexOf(QLatin1Char('/')) + 1);
            if (m_leftoverFilter(name))
                m_leftovers.append(dir + QLatin1Char('/') + skipped.path);
        }
    }

    ParallelDigests digests(files);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString &path = walked.files.at(i).path;
        const QString digest = digests.take(i);
        addEntry(SyncEntry(path, digest, QStringLiteral("u")));
        addMessage(path + QLatin1String(" [") + digest + QLatin1Char(']'));
    }
}

void SyncList::setLeftoverFilter(std::function<bool(const QString &fileName)> filter)
{
    m_leftoverFilter = std::move(filter);
}
