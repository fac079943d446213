#pragma once

#include "publisher.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// Signing a release: the publisher's keys, the signature file beside the list, new keys.
namespace Publisher {

// No key file is longer; a longer file is not read, it is not a key.
inline constexpr qint64 MaxKeyFileSize = 64 * 1024;
// A signature may be valid for at most this many days (about a hundred years).
inline constexpr int MaxValidDays = 36500;

struct SigningKeys
{
    QList<QByteArray> privatePems;
    QList<QByteArray> publicKeys; // the public half of each private key, in the same order
};

// Reads every key file and checks it holds an Ed25519 private key, each key once. Every text in
// `expectedPublicKeys` (one or more base64 keys, as in the updater's publicKey= setting) must
// name the public half of one of them. A key file that others than its owner may read is
// passed to `warn`, and still used. False with *errorString set on the first problem.
bool loadSigningKeys(const QStringList &keyFiles, const QStringList &expectedPublicKeys,
                     SigningKeys *keys, const LineSink &warn, QString *errorString);

// A number of days from 1 to MaxValidDays, in decimal.
bool parseValidDays(const QString &text, int *days);
// `days` whole days after `now`, in UTC and whole seconds, as a signature file carries it.
QDateTime expiryAfter(const QDateTime &now, int days);

// Signs the release's list file as it lies in the folder and writes the signature file, in one
// step over an earlier one. Refuses, writing nothing, when the list's package does not unpack
// to exactly the list: updaters check the list they are served, which is the package. An
// invalid `expires` makes a signature that does not expire.
bool signRelease(const QString &releaseDir, const SigningKeys &keys, const QDateTime &expires,
                 QString *errorString);

// Removes the signature file of an earlier list. *removed tells whether there was one.
bool removeSignature(const QString &releaseDir, bool *removed, QString *errorString);

// Makes a new key pair and writes its private key (PEM) to `keyFile`, which must not exist yet
// and is readable by its owner only from the start. A file that cannot be written completely is
// removed again.
bool writeNewKey(const QString &keyFile, QByteArray *publicKey, QString *errorString);

} // namespace Publisher
