#include "synclist/synclist.h"

bool SyncList::isInSync(const SyncEntry &masterEntry) const
{
    const SyncEntry *local = find(masterEntry.path());
    if (!local)
        return false;
    if (masterEntry.isPresenceOnly())
        return true;
    return masterEntry.digest() == local->digest();
}

QStringList SyncList::diff(const SyncList &master) const
{
    QStringList result;
    for (const auto &item : master.m_entries) {
        if (!isInSync(item.second))
            result.append(item.first);
    }
    return result;
}
