#pragma once

#include <QString>

// Whether a path from the master list may be written below the installation folder: a
// relative path that cannot leave it. "\" counts as a separator as well as "/", on every
// platform, so a list made for one system cannot escape on another. Refused: empty paths,
// absolute paths, UNC and drive forms ("C:x", "C:\x"), and any ".." segment.
bool isSafeInstallPath(const QString &path);
