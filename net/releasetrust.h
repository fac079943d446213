#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// What an installation trusts: the publisher's public keys, and the highest release version it
// has accepted, kept in a state file beside the updater that no release may replace. With a key
// configured every master list must come with a valid signature by one of the keys, must not
// have expired, and must not be older than a release already accepted.
class ReleaseTrust
{
public:
    // The numbers the full-installer fallback reports for a list that is not trusted.
    enum Error {
        NoError = 0,
        Unsigned = 60, // the release has no signature file
        BadSignature = 61, // damaged, truncated, or made for another list
        UnknownKey = 62, // signed, but by no key this installation trusts
        Expired = 63,
        Rollback = 64, // older than a release this installation already accepted
    };

    struct Verdict
    {
        Error error = NoError;
        QString reason;
    };

    struct Version
    {
        int major = 0;
        int minor = 0;
        bool operator<(const Version &other) const
        {
            return major < other.major || (major == other.major && minor < other.minor);
        }
    };

    // keys: the trusted public keys; required: a key was configured (also when none of it was
    // usable, so that a mistyped key refuses every list rather than checking none); keyProblem:
    // why the configured text gave no usable key. stateFile: where the accepted version is
    // kept; empty keeps it in memory only.
    ReleaseTrust(const QList<QByteArray> &keys, bool required, const QString &keyProblem,
                 const QString &stateFile);

    bool isRequired() const { return m_required; }

    Verdict check(const QByteArray &signatureFile, const QByteArray &list, Version version,
                  const QDateTime &now) const;
    // Records a checked list's version as accepted, if it is higher than the one on record.
    bool accept(Version version, QString *errorString);
    // The highest version accepted so far, and whether there is one.
    bool acceptedVersion(Version *version, QString *errorString = nullptr) const;

    // The updater's own files, which a release may only replace when its list is signed
    // (settings, executable) or never (the state file). Absolute paths.
    void setOwnFiles(const QStringList &replaceableWhenSigned, const QString &neverReplaced);
    // Why a release may not write `path` (absolute), or an empty text when it may.
    QString refusal(const QString &path, bool listSigned) const;

private:
    QList<QByteArray> m_keys;
    bool m_required = false;
    QString m_keyProblem;
    QString m_stateFile;
    Version m_memoryVersion;
    bool m_hasMemoryVersion = false;
    QStringList m_replaceableWhenSigned;
    QString m_neverReplaced;
};
