#pragma once

#include "publisher.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

class Console;

namespace Publisher {

struct PackRequest
{
    QString root;
    ReleaseList list;
    // publish: the list file is new as well, and replaced with the rest.
    bool writeListFile = false;
    // The signature file, written last; empty: the signature of an earlier list is removed.
    QByteArray signature;
    // packagedPaths() before the run: packages of these that the new list does not need are
    // removed once the new release is in place.
    QSet<QString> earlierPackaged;
};

struct PackResult
{
    int packages = 0; // packages of files written
    qint64 packedBytes = 0; // the size of their files
    qint64 listPackageSize = 0;
    QHash<QString, qint64> sentSizes; // for each listed path: the bytes an updater fetches
    QStringList removedPackages;
    bool signatureRemoved = false;
};

// Packs a listed release, all or nothing. First every listed file is checked to be a regular
// file that can be packed; then the packages are written beside the old ones, each file
// digested as it is packed, and every other listed file is checked to be unchanged (by its
// stamps when it was scanned in this run, else by reading it). Only when all of that succeeded
// do the packages, the list file (writeListFile), the list's package and the signature replace
// the old ones, in that order. On failure every problem is in *problems, each once, and the
// folder is as it was.
bool packRelease(const PackRequest &request, Console &console, PackResult *result,
                 Problems *problems);

} // namespace Publisher
