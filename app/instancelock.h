#pragma once

#include <QLockFile>
#include <QString>

// One updater per installation folder at a time: a hidden lock file in the folder, held for the
// whole run. A lock left by a run that was killed is taken over (its process is gone); a lock
// of a run that is still alive never is, however long that run takes.
class InstanceLock
{
public:
    enum Result {
        Acquired,
        Busy, // another updater holds the folder
        Unavailable, // no lock file can be made here (a read-only folder): run without one
    };

    explicit InstanceLock(const QString &folder);

    Result acquire(int waitMs);
    QString fileName() const { return m_fileName; }

    static QString name() { return QStringLiteral(".update-utility.lock"); }

private:
    QString m_fileName;
    QLockFile m_lock;
};
