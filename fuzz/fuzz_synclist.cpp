// The list-file loader and writer. The input is a list file: it is written to a file in a
// temporary folder made once per run and loaded. The loaded list must be done and consistent:
// count() == paths().size(), paths() in path order without repeats, entry(p).path() == p.
//
// Round trips: a list that save() accepts must load back with the same versions, paths, types
// and digests. Two lists are tried: the loaded one, and one made from the input's lines read
// as UTF-8 "type|path|digest" (so characters a list file cannot carry reach save() too).

#include "fuzzcheck.h"
#include "synclist/synclist.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

QTemporaryDir *workDir()
{
    // Memory-backed when the system has it: every input is written once.
    static QTemporaryDir *dir = [] {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                       : QDir::tempPath();
        auto *made = new QTemporaryDir(base + QStringLiteral("/uu-fuzz-synclist-XXXXXX"));
        FUZZ_CHECK(made->isValid(), "no temporary folder: %s",
                   made->errorString().toUtf8().constData());
        return made;
    }();
    return dir;
}

QByteArray shown(const QString &text)
{
    return text.toUtf8();
}

void checkConsistent(const SyncList &list)
{
    const QStringList paths = list.paths();
    FUZZ_CHECK(list.count() == paths.size(), "count() %d, paths() %lld", list.count(),
               static_cast<long long>(paths.size()));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            FUZZ_CHECK(pathLess(paths.at(i - 1), paths.at(i)), "paths out of order: [%s] [%s]",
                       shown(paths.at(i - 1)).constData(), shown(paths.at(i)).constData());
        }
        FUZZ_CHECK(list.contains(paths.at(i)), "[%s] listed but not contained",
                   shown(paths.at(i)).constData());
        FUZZ_CHECK(list.entry(paths.at(i)).path() == paths.at(i), "entry([%s]).path() is [%s]",
                   shown(paths.at(i)).constData(), shown(list.entry(paths.at(i)).path()).constData());
    }
}

void checkRoundTrip(const SyncList &list)
{
    const QString dir = workDir()->path();
    QString error;
    if (!list.save(dir + QStringLiteral("/saved.syn"), QStringLiteral("fuzz list"), &error))
        return;
    const std::unique_ptr<SyncList> back = SyncList::load(dir, QStringLiteral("saved.syn"));
    FUZZ_CHECK(back->isDone(), "a saved list does not load");
    checkConsistent(*back);
    FUZZ_CHECK(back->majorVersion() == list.majorVersion()
                   && back->minorVersion() == list.minorVersion(),
               "version %d.%d saved, %d.%d loaded", list.majorVersion(), list.minorVersion(),
               back->majorVersion(), back->minorVersion());
    FUZZ_CHECK(back->paths() == list.paths(), "paths saved [%s], loaded [%s]",
               shown(list.paths().join(QLatin1Char('|'))).constData(),
               shown(back->paths().join(QLatin1Char('|'))).constData());
    for (const QString &path : list.paths()) {
        const SyncEntry saved = list.entry(path);
        const SyncEntry loaded = back->entry(path);
        FUZZ_CHECK(saved.type() == loaded.type() && saved.digest() == loaded.digest(),
                   "[%s]: type [%s] digest [%s] saved, type [%s] digest [%s] loaded",
                   shown(path).constData(), shown(saved.type()).constData(),
                   shown(saved.digest()).constData(), shown(loaded.type()).constData(),
                   shown(loaded.digest()).constData());
    }
}

// Entries from "type|path|digest" lines; a line without "|" is a path of type "u"; empty
// lines are skipped.
std::unique_ptr<SyncList> listFromLines(const QByteArray &input, int major, int minor)
{
    auto list = std::make_unique<SyncList>(workDir()->path(), major, minor);
    for (const QByteArray &line : input.split('\n')) {
        if (line.isEmpty())
            continue;
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('|'));
        if (fields.size() >= 3)
            list->addEntry(SyncEntry(fields.at(1), fields.mid(2).join(QLatin1Char('|')), fields.at(0)));
        else
            list->addEntry(SyncEntry(fields.join(QLatin1Char('|')), QString(), QStringLiteral("u")));
    }
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString dir = workDir()->path();
    {
        QFile file(dir + QStringLiteral("/input.syn"));
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                       && file.write(input) == input.size(),
                   "cannot write the input: %s", file.errorString().toUtf8().constData());
    }

    const std::unique_ptr<SyncList> loaded = SyncList::load(dir, QStringLiteral("input.syn"));
    FUZZ_CHECK(loaded->isDone(), "a readable list file does not load");
    checkConsistent(*loaded);
    checkRoundTrip(*loaded);

    const std::unique_ptr<SyncList> made =
        listFromLines(input, loaded->majorVersion(), loaded->minorVersion());
    checkConsistent(*made);
    checkRoundTrip(*made);
    return 0;
}
