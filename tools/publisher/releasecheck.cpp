/*
 * Checks a release that has already been published, cheapest checks first. It reads the list file,
 * checks that the list's package unpacks to exactly those bytes, and checks that each listed file,
 * and the package of each compressed one, is a regular file. It then checks the signature when
 * asked, and only after that, when readFiles is set, reads the contents. Listed files are digested
 * in parallel, and each package is inflated so that what it unpacks to can be digested. Problems
 * pile up in *problems, and the result is true only when there are none.
 */
#include "releasecheck.h"

#include "console.h"

#include "inventory/md5.h"
#include "inventory/package.h"
#include "inventory/paralleldigests.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <functional>

namespace Publisher {

namespace {

    QString packageOf(const QString &path)
    {
        return path + QLatin1String(Package::Extension);
    }

    // Empty when the path can be served. The link test comes first because QFileInfo's exists and
    // isFile follow a link to its target, so a link to a regular file would otherwise pass.
    QString notServed(const QFileInfo &info)
    {
        if (info.isSymLink())
            return QStringLiteral("a symbolic link, which the server never follows");
        if (!info.exists())
            return QStringLiteral("missing");
        if (!info.isFile())
            return QStringLiteral("not a regular file");
        return QString();
    }

    // The content a package unpacks to, digested as the list writes digests, or an empty text when
    // it is no package.
    QString unpackedDigest(const QString &path, const std::function<void(qint64)> &progress)
    {
        // Any failure (open, read, or bytes the inflater rejects) returns an empty text, which the
        // caller reports as "not a valid package".
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return QString();
        MD5 md5;
        qint64 unpacked = 0;
        // Each inflated chunk is digested and counted. The callback always returns true.
        PackageInflater inflater([&](const char *data, qint64 size) {
            md5.update(reinterpret_cast<const unsigned char *>(data), unsigned(size));
            unpacked += size;
            return true;
        });
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 got = file.read(buffer.data(), buffer.size());
            if (got < 0)
                return QString();
            if (got == 0)
                break;
            // Progress counts the package bytes read, not the inflated bytes, to match the total,
            // which was summed from package sizes.
            progress(got);
            if (!inflater.write(buffer.constData(), got))
                return QString();
        }
        if (!inflater.finish())
            return QString();
        md5.finalize();
        // Content that inflates to nothing gets 32 zeros rather than the MD5 of no bytes, because
        // that is how the list writes empty files.
        return unpacked == 0 ? QString(32, QLatin1Char('0'))
                             : QString::fromLatin1(md5.hex_digest());
    }

    // With no signature file, this is a problem only when keys were given. Once the file exists,
    // signedRelease is set even if the file then proves unreadable. With keys,
    // ListSignature::verify decides. Without keys, only the list-sha256 and expires lines are
    // checked here.
    void checkSignature(const QString &root, const QByteArray &list,
                        const QList<QByteArray> &publicKeys, CheckResult *result,
                        Problems *problems)
    {
        QFile file(root + QLatin1Char('/') + SignatureName);
        if (!file.exists()) {
            if (!publicKeys.isEmpty())
                problems->append({ SignatureName,
                                   QStringLiteral("missing: the release is not "
                                                  "signed") });
            return;
        }
        result->signedRelease = true;
        // The size is only checked once the open succeeds, and an oversized file is refused before
        // readAll.
        if (!file.open(QIODevice::ReadOnly) || file.size() > ListSignature::MaxSize) {
            problems->append({ SignatureName, QStringLiteral("cannot be read, or is too long") });
            return;
        }
        const QByteArray signature = file.readAll();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!publicKeys.isEmpty()) {
            const ListSignature::Verdict verdict
                = ListSignature::verify(signature, list, publicKeys, now);
            if (verdict.status != ListSignature::Status::Valid)
                problems->append({ SignatureName, verdict.reason });
            return;
        }
        // Without a key, what the file says about the list can still be checked.
        const QByteArray digest
            = QCryptographicHash::hash(list, QCryptographicHash::Sha256).toHex();
        // Each "list-sha256 " line overwrites forList, so only the last such line counts. mid(12)
        // skips that 12-character prefix, and the rest must equal the list's lower-case hex
        // SHA-256 byte for byte.
        bool forList = false;
        for (const QByteArray &line : signature.split('\n')) {
            if (line.startsWith("list-sha256 "))
                forList = line.mid(12) == digest;
            // Every "expires " line is checked. A date that does not parse as ISO is ignored
            // rather than reported.
            if (line.startsWith("expires ")) {
                const QDateTime expires
                    = QDateTime::fromString(QString::fromLatin1(line.mid(8)), Qt::ISODate);
                if (expires.isValid() && now >= expires)
                    problems->append({ SignatureName,
                                       QStringLiteral("expired on %1; sign the release again")
                                           .arg(expires.toString(Qt::ISODate)) });
            }
        }
        if (!forList)
            problems->append({ SignatureName,
                               QStringLiteral("does not sign this list; sign the "
                                              "release again") });
    }

} // namespace

bool checkRelease(const QString &root, const CheckOptions &options, Console &console,
                  CheckResult *result, Problems *problems)
{
    QString error;
    if (!readReleaseList(root, &result->list, &error)) {
        problems->append({ QString(), error + QStringLiteral("; publish the release first") });
        return false;
    }
    const QByteArray &text = result->list.text;
    // The package is reported whether it fails to unpack or unpacks to bytes other than the list
    // file's, because either way updaters would not get this list.
    QFile packageFile(root + QLatin1Char('/') + ListPackageName);
    QByteArray unpacked;
    if (!packageFile.open(QIODevice::ReadOnly)) {
        problems->append({ ListPackageName,
                           QStringLiteral("missing: the list was made but not "
                                          "packed; publish the release") });
    } else if (!Package::unpack(packageFile.readAll(), &unpacked, quint64(text.size()))
               || unpacked != text) {
        problems->append({ ListPackageName,
                           QStringLiteral("does not unpack to %1, so updaters get another list; "
                                          "publish the release again")
                               .arg(ReleaseListName) });
    }

    const QList<ReleaseFile> &files = result->list.files;
    QStringList toDigest;
    QList<qsizetype> digestIndexes;
    QStringList packages;
    QList<qsizetype> packageIndexes;
    qint64 total = 0;
    // The index lists remember which entry of files each queued path belongs to, so a result taken
    // by queue position n can be matched to its ReleaseFile. A compressed file whose own copy is
    // missing still has its package checked. total adds both sizes for the progress bar.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const ReleaseFile &file = files.at(i);
        const QFileInfo info(root + QLatin1Char('/') + file.path);
        const QString problem = notServed(info);
        if (!problem.isEmpty()) {
            problems->append({ file.path, QStringLiteral("listed, but ") + problem });
        } else {
            toDigest.append(info.filePath());
            digestIndexes.append(i);
            total += info.size();
        }
        if (!file.isCompressed())
            continue;
        const QFileInfo package(root + QLatin1Char('/') + packageOf(file.path));
        const QString packageProblem = notServed(package);
        if (!packageProblem.isEmpty()) {
            problems->append(
                { packageOf(file.path),
                  QStringLiteral("the package of %1 is ").arg(file.path) + packageProblem });
        } else {
            packages.append(package.filePath());
            packageIndexes.append(i);
            total += package.size();
        }
    }
    // The signature is checked even when contents are not read, so the early return below already
    // includes its problems.
    if (options.signature)
        checkSignature(root, text, options.publicKeys, result, problems);
    if (!options.readFiles)
        return problems->isEmpty();

    QElapsedTimer timer;
    timer.start();
    console.beginWork(QStringLiteral("Reading %1 and %2, %3")
                          .arg(Console::count(toDigest.size(), "file", "files"),
                               Console::count(packages.size(), "package", "packages"),
                               Console::bytesText(total)),
                      total);
    qint64 done = 0;
    {
        // The block ends fileDigests' life before any package is inflated. Results are taken in
        // queue order; while waiting on one, the bar is updated every 100 ms.
        ParallelDigests fileDigests(toDigest);
        for (qsizetype n = 0; n < toDigest.size(); ++n) {
            const ReleaseFile &file = files.at(digestIndexes.at(n));
            console.setWorkItem(file.path);
            while (!fileDigests.waitFor(n, 100))
                console.setWorkDone(fileDigests.bytesRead());
            const QString digest = fileDigests.take(n);
            // Any mismatch is a problem. A digest text starting "Unable to" is how a read failure
            // comes back, so it is reported as unreadable rather than changed.
            if (digest != file.digest)
                problems->append(
                    { file.path,
                      digest.startsWith(QLatin1String("Unable to"))
                          ? QStringLiteral("cannot be read")
                          : QStringLiteral("does not match its digest in the list (changed since "
                                           "it was published)") });
        }
        // done starts from the bytes the parallel digests read, and package bytes are added to it,
        // so one bar covers both phases.
        done = fileDigests.bytesRead();
    }
    for (qsizetype n = 0; n < packages.size(); ++n) {
        const ReleaseFile &file = files.at(packageIndexes.at(n));
        console.setWorkItem(packageOf(file.path));
        const QString digest = unpackedDigest(packages.at(n), [&](qint64 bytes) {
            done += bytes;
            console.setWorkDone(done);
        });
        if (digest.isEmpty())
            problems->append({ packageOf(file.path), QStringLiteral("not a valid package") });
        else if (digest != file.digest)
            problems->append(
                { packageOf(file.path),
                  QStringLiteral("does not unpack to what the list says of %1").arg(file.path) });
    }
    console.endWork();
    // This counts the packages queued for reading, whether or not they unpacked as listed.
    result->packages = int(packages.size());
    result->bytes = done;
    // The summary is printed only when the whole check, including the earlier problems, found
    // nothing.
    if (problems->isEmpty())
        console.print(QStringLiteral("Read %1 in %2")
                          .arg(Console::bytesText(done), Console::durationText(timer.elapsed())));
    return problems->isEmpty();
}

} // namespace Publisher
