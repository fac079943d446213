#pragma once

#include "publisher.h"

#include <QByteArray>
#include <QList>
#include <QString>

class Console;

namespace Publisher {

struct CheckResult
{
    ReleaseList list;
    int packages = 0; // packages of files checked
    qint64 bytes = 0; // bytes read
    bool signedRelease = false;
};

struct CheckOptions
{
    // Read every file and package: a file must match its digest in the list, a package must
    // unpack to it.
    bool readFiles = false;
    // A signature file must be for this list and not expired, and valid for one of
    // `publicKeys` when any are given (then it must exist).
    bool signature = false;
    QList<QByteArray> publicKeys;
};

// Whether a published release is there to be served in full: its list's package holds exactly
// its list file, and every listed file, and the package of every compressed one, is a regular
// file (not a link, which the server never follows); more as `options` ask. Every problem is
// named in *problems.
bool checkRelease(const QString &root, const CheckOptions &options, Console &console,
                  CheckResult *result, Problems *problems);

} // namespace Publisher
