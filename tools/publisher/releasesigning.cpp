/*
 * Reads and checks the publisher's private key files, signs the release list after confirming that
 * its package unpacks to it, removes an earlier signature, and writes fresh key files.
 * loadSigningKeys fills privatePems and publicKeys together, one entry each per key file, so index
 * i in one list belongs to index i in the other; signRelease hands the private halves to
 * ListSignature::sign. signRelease and removeSignature resolve the release folder through
 * releaseRoot before appending a file name, and every failure comes back through *errorString, led
 * by the path concerned.
 */
#include "releasesigning.h"

#include "inventory/package.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace Publisher {

namespace {

    // Absolute and cleaned, so a relative or trailing-slash folder still gives a root that "/name"
    // can simply be appended to.
    QString releaseRoot(const QString &releaseDir)
    {
        return QDir::cleanPath(QFileInfo(releaseDir).absoluteFilePath());
    }

    bool readWholeFile(const QString &path, qint64 maxSize, QByteArray *content,
                       QString *errorString)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *errorString = QStringLiteral("%1: %2").arg(path, file.errorString());
            return false;
        }
        // Checked after opening and before reading, so an oversized file is refused without being
        // loaded; a size equal to maxSize still passes.
        if (file.size() > maxSize) {
            *errorString = QStringLiteral("%1: longer than %2 bytes").arg(path).arg(maxSize);
            return false;
        }
        *content = file.readAll();
        // readAll cannot tell a short read from a whole one by its result, so the device's error
        // state is checked afterwards.
        if (file.error() != QFileDevice::NoError) {
            *errorString = QStringLiteral("%1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    }

} // namespace

// *keys is reset first, so nothing from an earlier call mixes in; when a later file fails, it
// keeps the keys loaded before that file.
bool loadSigningKeys(const QStringList &keyFiles, const QStringList &expectedPublicKeys,
                     SigningKeys *keys, const LineSink &warn, QString *errorString)
{
    *keys = SigningKeys();
    if (keyFiles.isEmpty()) {
        *errorString = QStringLiteral("no signing key");
        return false;
    }
    for (const QString &keyFile : keyFiles) {
        QByteArray pem;
        if (!readWholeFile(keyFile, MaxKeyFileSize, &pem, errorString))
            return false;
        QString problem;
        const QByteArray publicKey = ListSignature::publicKeyOf(pem, &problem);
        if (publicKey.isEmpty()) {
            *errorString = QStringLiteral("%1: %2").arg(keyFile, problem);
            return false;
        }
        // Duplicates are found by public key, so one key stored in two differently written PEM
        // files is still refused; since each earlier file appended exactly one key, the index also
        // points at its file in keyFiles.
        const qsizetype earlier = keys->publicKeys.indexOf(publicKey);
        if (earlier >= 0) {
            *errorString
                = QStringLiteral("%1 holds the same key as %2").arg(keyFile, keyFiles.at(earlier));
            return false;
        }
        // Any group or other read or write bit only produces a warning; the key is still appended
        // below.
        if (QFileInfo(keyFile).permissions()
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
               | QFileDevice::WriteOther)) {
            warn(QStringLiteral("warning: %1 may be read or changed by others than its owner; "
                                "a private key should not be (chmod 600)")
                     .arg(keyFile));
        }
        keys->privatePems.append(pem);
        keys->publicKeys.append(publicKey);
    }

    // One text may name several keys, and every one of them must be among the loaded keys; a
    // loaded key that no text names is still accepted.
    for (const QString &text : expectedPublicKeys) {
        QList<QByteArray> expected;
        if (!ListSignature::parsePublicKeys(text, &expected, errorString))
            return false;
        if (expected.isEmpty()) {
            *errorString = QStringLiteral("an empty public key");
            return false;
        }
        for (const QByteArray &key : std::as_const(expected)) {
            if (!keys->publicKeys.contains(key)) {
                *errorString = QStringLiteral("public key %1 is not the public half of any "
                                              "signing key given")
                                   .arg(ListSignature::publicKeyText(key));
                return false;
            }
        }
    }
    return true;
}

bool parseValidDays(const QString &text, int *days)
{
    // Anchored with \A and \z and at most nine digits, so signs, blanks and a trailing newline
    // fail, and toInt cannot overflow; "0" and "36501" match the form but fail the range check.
    static const QRegularExpression form(QStringLiteral("\\A\\d{1,9}\\z"));
    if (!form.match(text).hasMatch())
        return false;
    *days = text.toInt();
    return *days >= 1 && *days <= MaxValidDays;
}

QDateTime expiryAfter(const QDateTime &now, int days)
{
    const QDateTime utc = now.toUTC();
    // The milliseconds are dropped before adding days: now 10:00:00.750 UTC with days 30 gives
    // 10:00:00 UTC thirty days later.
    return utc.addMSecs(-utc.time().msec()).addDays(days);
}

bool signRelease(const QString &releaseDir, const SigningKeys &keys, const QDateTime &expires,
                 QString *errorString)
{
    const QString root = releaseRoot(releaseDir);
    const QString listPath = root + QLatin1Char('/') + ReleaseListName;
    const QString packagePath = listPath + QLatin1String(Package::Extension);

    QByteArray list;
    QByteArray package;
    if (!readWholeFile(listPath, Package::MaxLength, &list, errorString)
        || !readWholeFile(packagePath, Package::MaxLength, &package, errorString))
        return false;
    QByteArray unpacked;
    // The list's length is passed to unpack with the package, and the unpacked bytes must then
    // equal the list byte for byte.
    if (!Package::unpack(package, &unpacked, quint64(list.size())) || unpacked != list) {
        *errorString = QStringLiteral("%1 is not the package of %2; publish the release again "
                                      "before signing it")
                           .arg(packagePath, ReleaseListName);
        return false;
    }

    const QByteArray signature = ListSignature::sign(list, keys.privatePems, expires, errorString);
    // sign reports failure by an empty result.
    if (signature.isEmpty())
        return false;
    // QSaveFile writes beside the target and replaces an earlier signature only on commit, so a
    // failed write leaves the old one in place.
    QSaveFile file(root + QLatin1Char('/') + SignatureName);
    if (!file.open(QIODevice::WriteOnly) || file.write(signature) != signature.size()
        || !file.commit()) {
        *errorString = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

bool removeSignature(const QString &releaseDir, bool *removed, QString *errorString)
{
    QFile file(releaseRoot(releaseDir) + QLatin1Char('/') + SignatureName);
    *removed = false;
    const QFileInfo info(file.fileName());
    // exists() follows links, so a dangling link named like the signature would look absent;
    // isSymLink lets it be removed too.
    if (!info.exists() && !info.isSymLink())
        return true;
    if (!file.remove()) {
        *errorString = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    *removed = true;
    return true;
}

bool writeNewKey(const QString &keyFile, QByteArray *publicKey, QString *errorString)
{
    const QFileInfo info(keyFile);
    // Gives a clear message up front; the NewOnly open below still refuses a file that appears
    // between this check and the open.
    if (info.exists() || info.isSymLink()) {
        *errorString
            = QStringLiteral("%1 exists already; a key file is never overwritten").arg(keyFile);
        return false;
    }
    QByteArray pem;
    if (!ListSignature::generateKey(&pem, publicKey, errorString))
        return false;

    // Owner-only from its creation on: a private key must never lie readable, even briefly.
    QFile file(keyFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *errorString = QStringLiteral("%1: %2").arg(keyFile, file.errorString());
        return false;
    }
    // flush makes buffered write errors show before close, and the partial file is then removed so
    // no incomplete key remains under that name.
    const bool written = file.write(pem) == pem.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        *errorString = QStringLiteral("%1: %2").arg(keyFile, file.errorString());
        file.remove();
        return false;
    }
    return true;
}

} // namespace Publisher
