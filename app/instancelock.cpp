#include "instancelock.h"

#include <QDir>

InstanceLock::InstanceLock(const QString &folder)
    : m_fileName(QDir(folder).absoluteFilePath(name()))
    , m_lock(m_fileName)
{
    // Age says nothing here: a long update must keep its folder for as long as it runs.
    m_lock.setStaleLockTime(0);
}

InstanceLock::Result InstanceLock::acquire(int waitMs)
{
    if (m_lock.tryLock(waitMs))
        return Acquired;
    return m_lock.error() == QLockFile::LockFailedError ? Busy : Unavailable;
}
