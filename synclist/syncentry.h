#pragma once

#include <QString>

// One file of a sync list: its type letter, its path relative to the list's directory
// ("/" between levels) and the digest text of its content.
class SyncEntry
{
public:
    SyncEntry();
    // Each text is stored trimmed of surrounding white space.
    SyncEntry(const QString &path, const QString &digest, const QString &type);
    virtual ~SyncEntry();

    SyncEntry(const SyncEntry &) = default;
    SyncEntry &operator=(const SyncEntry &) = default;
    SyncEntry(SyncEntry &&) = default;
    SyncEntry &operator=(SyncEntry &&) = default;

    QString path() const { return m_path; }
    QString digest() const { return m_digest; }
    QString type() const { return m_type; }

    bool isCompressed() const;       // "c", "e", "v": travels as a package
    bool isPresenceOnly() const;     // "i", "v", "k": in step whenever it exists locally
    bool isNotice() const;           // "b": shown to the user after download
    bool isRunAfterDownload() const; // "m": started once written and verified

private:
    QString m_type;
    QString m_path;
    QString m_digest;
};
