#pragma once

#include <QString>

#include <functional>

class QUrl;

// The few calls that differ per operating system.
namespace Platform {

// Starts `program` (an absolute path) detached, without arguments, in `workingDirectory`.
// On Unix the owner's execute bit is set first, since a downloaded file has none.
// Returns whether the process started; callers may ignore it.
bool startDetached(const QString &program, const QString &workingDirectory);

// Hands an address to the user's web browser without any command interpreter.
bool openUrl(const QUrl &url);

// Test seam: replaces the process start (program, working directory) for the whole process.
// Pass an empty function to restore the real one.
using ProcessStarter = std::function<bool(const QString &program, const QString &workingDirectory)>;
void setProcessStarter(ProcessStarter starter);

} // namespace Platform
