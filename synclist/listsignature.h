#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// A release's signature file: a short text that names the SHA-256 of the list file, an optional
// expiry, and one or more Ed25519 signatures over those lines, each tagged with its key's id.
//
//     update-utility signature 1
//     list-sha256 <64 lower-case hex digits of the unpacked list file>
//     expires 2027-01-15T12:00:00Z                      (optional, UTC)
//     signature <16 hex digits: key id> <base64 of the 64-byte signature>
//     ...                                               (one line per signing key)
//
// Every line ends with a line feed. The signed message is every byte before the first
// "signature" line, so the list (through its digest) and the expiry are both covered, and
// several keys can sign the same release while one replaces another.
//
// The crypto runs in a library context of its own with OpenSSL's default provider, so a
// machine's OpenSSL configuration cannot make a valid release look unsigned.
namespace ListSignature {

// Beside the list file on the server: synclist.syn.win -> synclist.syn.win.sig
inline constexpr char FileSuffix[] = ".sig";
// The path an updater asks for, like any file of the release.
inline constexpr char ReleaseFileName[] = "synclist.syn.win.sig";
// No signature file is longer; a longer answer is refused before it is read further.
inline constexpr qint64 MaxSize = 4096;
inline constexpr int PublicKeySize = 32;

enum class Status {
    Valid,
    Malformed, // not a signature file, or a damaged or truncated one
    UnknownKey, // no signature by any of the keys we trust
    BadSignature, // a trusted key's signature that does not verify
    ListMismatch, // a valid signature, but for another list
    Expired,
};

struct Verdict
{
    Status status = Status::Malformed;
    QString reason; // one line for the log, naming what was wrong
    QDateTime expires; // invalid when the signature does not expire
};

// A new key pair: the private key as PKCS#8 PEM, the public key as its 32 raw bytes.
bool generateKey(QByteArray *privatePem, QByteArray *publicKey, QString *errorString);
// The raw public key of a private key in PEM; empty with *errorString set when it is not an
// Ed25519 private key.
QByteArray publicKeyOf(const QByteArray &privatePem, QString *errorString);

// The one-line text form of a public key (base64), and back; empty when the text is not one.
QString publicKeyText(const QByteArray &publicKey);
QByteArray parsePublicKey(const QString &text);
// Keys in a settings value: separated by blanks or commas. Fails on the first that is not a key.
bool parsePublicKeys(const QString &text, QList<QByteArray> *keys, QString *errorString);
// 16 hex digits naming a public key in signature lines.
QByteArray keyId(const QByteArray &publicKey);

// The signature file for `list`, signed by each private key (PEM); an invalid `expires` means
// it does not expire. Empty with *errorString set on failure.
QByteArray sign(const QByteArray &list, const QList<QByteArray> &privatePems,
                const QDateTime &expires, QString *errorString);

Verdict verify(const QByteArray &signatureFile, const QByteArray &list,
               const QList<QByteArray> &publicKeys, const QDateTime &now);

} // namespace ListSignature
