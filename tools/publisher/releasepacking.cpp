/*
 * Writes a listed release's packages and list files, and stops before writing anything lasting
 * once a problem is found. First, without reading contents, every listed file must still be a
 * regular file, each compressed file must fit a package, and its package path must not be a link
 * or folder. Each compressed file is then packed into staged storage while the same bytes are
 * digested, and is rejected if its size or digest no longer matches the list. Uncompressed files
 * are re-digested only when their walk stamps may have changed. The list file, the list's package
 * and the signature are then staged and committed, after which a stale signature and earlier
 * packages the new list no longer needs are removed.
 */
#include "releasepacking.h"

#include "console.h"
#include "stagedfiles.h"

#include "inventory/filewalk.h"
#include "inventory/md5.h"
#include "inventory/package.h"
#include "inventory/paralleldigests.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <functional>

namespace Publisher {

namespace {

    // Hands the bytes of a file to the packer, digesting them and counting them on the way, so a
    // file is read once to be packed and checked.
    class DigestingReader : public QIODevice
    {
    public:
        // A sequential, read-only device over a QFile that is already open; writes are refused.
        DigestingReader(QFile *source, std::function<void(qint64)> progress)
            : m_source(source)
            , m_progress(std::move(progress))
        {
        }

        bool isSequential() const override { return true; }

        // As the list writes it: an empty file has a digest of zeros.
        QString digest()
        {
            // Finalizes the digest, so it is only read once the packer has consumed everything.
            m_md5.finalize();
            return m_read == 0 ? QString(32, QLatin1Char('0'))
                               : QString::fromLatin1(m_md5.hex_digest());
        }

    protected:
        qint64 readData(char *data, qint64 maxSize) override
        {
            // Each read is capped at 1 GiB, so the count always fits the unsigned that md5.update
            // takes.
            const qint64 got = m_source->read(data, qMin<qint64>(maxSize, 1 << 30));
            if (got < 0) {
                setErrorString(m_source->errorString());
                return -1;
            }
            // Only bytes actually handed to the packer are digested, so a file changing while it
            // is packed shows in the digest.
            m_md5.update(reinterpret_cast<const unsigned char *>(data), unsigned(got));
            m_read += got;
            m_progress(got);
            return got;
        }
        qint64 writeData(const char *, qint64) override { return -1; }

    private:
        QFile *m_source;
        std::function<void(qint64)> m_progress;
        MD5 m_md5;
        qint64 m_read = 0;
    };

    // The one text used for every sign that a file is no longer what the list says.
    const QString Changed = QStringLiteral("changed since it was listed; list the release again");

    QString packageOf(const QString &path)
    {
        return path + QLatin1String(Package::Extension);
    }

    // A listed file that is not there to be served, or cannot be packed: a problem, else empty.
    QString listedFileProblem(const QString &root, const ReleaseFile &file, qint64 *size)
    {
        // *size is set only for a regular file. For the other cases the caller's zero stays. The
        // link test comes first because QFileInfo follows links.
        const QFileInfo info(root + QLatin1Char('/') + file.path);
        if (info.isSymLink())
            return QStringLiteral(
                "listed, but now a symbolic link, which the server never follows");
        if (!info.exists())
            return QStringLiteral("listed, but missing from the release");
        if (!info.isFile())
            return QStringLiteral("listed, but not a regular file");
        *size = info.size();
        if (file.isCompressed() && quint64(*size) > Package::MaxLength)
            return QStringLiteral("%1, too large for a package (at most 4 GiB less one byte); give "
                                  "it a type that is not packed")
                .arg(Console::bytesText(*size));
        return QString();
    }

} // namespace

bool packRelease(const PackRequest &request, Console &console, PackResult *result,
                 Problems *problems)
{
    const QString &root = request.root;
    const QList<ReleaseFile> &files = request.list.files;

    // Everything that can be seen without reading a file, before the long work.
    QList<qint64> sizes(files.size(), 0);
    qint64 packTotal = 0;
    int packCount = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const ReleaseFile &file = files.at(i);
        const QString problem = listedFileProblem(root, file, &sizes[i]);
        if (!problem.isEmpty()) {
            problems->append({ file.path, problem });
            continue;
        }
        if (!file.isCompressed())
            continue;
        const QFileInfo package(root + QLatin1Char('/') + packageOf(file.path));
        // A package path may be absent (to be created) or a regular file (to be replaced). A link
        // or anything else already there is a problem.
        if (package.isSymLink() || (package.exists() && !package.isFile())) {
            problems->append({ packageOf(file.path),
                               QStringLiteral("the package of %1 goes here, but this is %2")
                                   .arg(file.path,
                                        package.isSymLink() ? QStringLiteral("a link")
                                                            : QStringLiteral("a folder")) });
            continue;
        }
        packTotal += sizes.at(i);
        ++packCount;
    }
    // Nothing is staged when any of these checks fail.
    if (!problems->isEmpty())
        return false;

    // Every write goes through staged: open then finish or cancel for each package, write for the
    // lists, and commit at the end.
    StagedFiles staged(root);
    QElapsedTimer timer;
    timer.start();
    if (packCount > 0) {
        console.beginWork(
            QStringLiteral("Packing %1, %2")
                .arg(Console::count(packCount, "file", "files"), Console::bytesText(packTotal)),
            packTotal);
    }
    qint64 packedSoFar = 0;
    qint64 packagesSize = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const ReleaseFile &file = files.at(i);
        if (!file.isCompressed())
            continue;
        console.setWorkItem(file.path);
        if (!console.isTerminal())
            console.print(QStringLiteral("  compressing file [%1]").arg(file.path));
        QFile source(root + QLatin1Char('/') + file.path);
        if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            problems->append({ file.path, QStringLiteral("cannot be opened for reading") });
            continue;
        }
        QFile package;
        QString error;
        if (!staged.open(packageOf(file.path), &package, &error)) {
            problems->append({ packageOf(file.path), error });
            continue;
        }
        DigestingReader reader(&source, [&](qint64 bytes) {
            packedSoFar += bytes;
            console.setWorkDone(packedSoFar);
        });
        reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        // The packer is told the listed size, while sameSize compares the file's size now. If a
        // file grew after listing, the pack fails without an output error, and the failure is
        // reported as a change.
        const bool packed = Package::packStream(reader, sizes.at(i), package, &error);
        const bool sameSize = source.size() == sizes.at(i);
        if (!packed && !package.error() && !sameSize)
            error = Changed;
        if (!packed) {
            staged.cancel(&package);
            problems->append({ file.path, error });
            continue;
        }
        // Even a successful pack is thrown away when the bytes actually packed differ in size or
        // digest from the list.
        if (!sameSize || reader.digest() != file.digest) {
            staged.cancel(&package);
            problems->append({ file.path, Changed });
            continue;
        }
        // The size is taken from the still-open staged file before finish.
        const qint64 packageSize = package.size();
        if (!staged.finish(&package, &error)) {
            problems->append({ packageOf(file.path), error });
            continue;
        }
        // For compressed files, the bytes sent are the package's size. For the other files below,
        // they are the file's own size.
        result->sentSizes.insert(file.path, packageSize);
        packagesSize += packageSize;
        ++result->packages;
        result->packedBytes += sizes.at(i);
    }
    if (packCount > 0) {
        console.endWork();
        if (result->packages == packCount)
            console.print(QStringLiteral("Packed %1, %2 into %3 in %4")
                              .arg(Console::count(packCount, "file", "files"),
                                   Console::bytesText(packTotal), Console::bytesText(packagesSize),
                                   Console::durationText(timer.elapsed())));
    }

    // The other files: read again only when they may have changed since they were digested.
    QStringList toRead;
    QList<qsizetype> readIndexes;
    qint64 readTotal = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const ReleaseFile &file = files.at(i);
        if (file.isCompressed())
            continue;
        result->sentSizes.insert(file.path, sizes.at(i));
        FileWalk::File now;
        // A file is skipped only when it was scanned in this run and examine still reports the
        // same size, modified and changed stamps. Entries taken from an earlier list have scanned
        // false, so they are always read again.
        if (file.scanned && FileWalk::examine(root + QLatin1Char('/') + file.path, &now)
            && now.size == file.size && now.modified == file.modified
            && now.changed == file.changed)
            continue;
        toRead.append(root + QLatin1Char('/') + file.path);
        readIndexes.append(i);
        readTotal += sizes.at(i);
    }
    if (!toRead.isEmpty()) {
        timer.restart();
        console.beginWork(
            QStringLiteral("Checking %1 against the list, %2")
                .arg(Console::count(toRead.size(), "file", "files"), Console::bytesText(readTotal)),
            readTotal);
        ParallelDigests digests(toRead);
        for (qsizetype n = 0; n < toRead.size(); ++n) {
            const ReleaseFile &file = files.at(readIndexes.at(n));
            console.setWorkItem(file.path);
            while (!digests.waitFor(n, 100))
                console.setWorkDone(digests.bytesRead());
            const QString digest = digests.take(n);
            // A read failure is reported apart from a content that no longer matches.
            if (digest.startsWith(QLatin1String("Unable to")))
                problems->append({ file.path, QStringLiteral("cannot be read") });
            else if (digest != file.digest)
                problems->append({ file.path, Changed });
        }
        console.endWork();
        if (problems->isEmpty())
            console.print(QStringLiteral("Checked %1, %2 in %3: as listed")
                              .arg(Console::count(toRead.size(), "file", "files"),
                                   Console::bytesText(readTotal),
                                   Console::durationText(timer.elapsed())));
    }
    // No list is written while any pack or check has failed.
    if (!problems->isEmpty())
        return false;

    QString error;
    const QByteArray listPackage = Package::pack(request.list.text);
    result->listPackageSize = listPackage.size();
    // The writes run in order, and the first failure stops them: the list file only when
    // writeListFile is set, then the list's package, then the signature when one is given.
    if ((request.writeListFile && !staged.write(ReleaseListName, request.list.text, &error))
        || !staged.write(ListPackageName, listPackage, &error)
        || (!request.signature.isEmpty()
            && !staged.write(SignatureName, request.signature, &error))) {
        problems->append({ QString(), error });
        return false;
    }
    if (!staged.commit(&error)) {
        problems->append({ QString(),
                           error
                               + QStringLiteral("; the release folder may be partly replaced: "
                                                "publish it again") });
        return false;
    }

    // What the new list does not need any more: an earlier list's signature and packages.
    if (request.signature.isEmpty()) {
        QFile signature(root + QLatin1Char('/') + SignatureName);
        const QFileInfo info(signature.fileName());
        if ((info.exists() || info.isSymLink()) && signature.remove())
            result->signatureRemoved = true;
    }
    QSet<QString> listed;
    QSet<QString> packed;
    for (const ReleaseFile &file : files) {
        listed.insert(file.path);
        if (file.isCompressed())
            packed.insert(file.path);
    }
    // An earlier package is kept when its path is still compressed, when its own name is a listed
    // file, or when it is a link or not a regular file. A failed removal is not reported; it is
    // simply left out of removedPackages.
    for (const QString &path : request.earlierPackaged) {
        const QString package = packageOf(path);
        const QFileInfo info(root + QLatin1Char('/') + package);
        if (packed.contains(path) || listed.contains(package) || info.isSymLink() || !info.isFile())
            continue;
        if (QFile::remove(info.filePath()))
            result->removedPackages.append(package);
    }
    result->removedPackages.sort();
    return true;
}

} // namespace Publisher
