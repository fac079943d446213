/*
 * Classifies a sync-list entry by its one-letter type code. The path, digest and type are stored
 * with surrounding whitespace trimmed, so padded list fields still match the codes.
 */
#include "syncentry.h"

SyncEntry::SyncEntry() = default;

SyncEntry::SyncEntry(const QString &path, const QString &digest, const QString &type)
    : m_type(type.trimmed())
    , m_path(path.trimmed())
    , m_digest(digest.trimmed())
{}

SyncEntry::~SyncEntry() = default;

bool SyncEntry::isCompressed() const
{
    // "v" counts as both compressed and presence-only.
    return m_type == QLatin1String("c") || m_type == QLatin1String("e")
        || m_type == QLatin1String("v");
}

bool SyncEntry::isPresenceOnly() const
{
    return m_type == QLatin1String("i") || m_type == QLatin1String("v")
        || m_type == QLatin1String("k");
}

bool SyncEntry::isNotice() const
{
    return m_type == QLatin1String("b");
}

bool SyncEntry::isRunAfterDownload() const
{
    return m_type == QLatin1String("m");
}
