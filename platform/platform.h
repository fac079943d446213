#pragma once

#include <QString>

#include <functional>

class QFileDevice;
class QUrl;

// The few calls that differ per operating system.
namespace Platform {

// Starts `program` (an absolute path) detached, without arguments, in `workingDirectory`.
// On Unix the owner's execute bit is set first, since a downloaded file has none.
// Returns whether the process started; callers may ignore it.
bool startDetached(const QString &program, const QString &workingDirectory);

// Hands an address to the user's web browser without any command interpreter.
bool openUrl(const QUrl &url);

// Renames `from` to `to`, replacing an existing `to` in one step. Nothing is flushed to disk.
// On failure `error`, when given, gets the system's reason.
bool replaceFile(const QString &from, const QString &to, QString *error = nullptr);

// Flushes an open file's data to the disk.
bool syncFile(QFileDevice &file);

// Flushes a folder's entries (names created, renamed or removed in it) to the disk.
bool syncDirectory(const QString &path);

// Flushes everything written to the file system that holds `path` to the disk. Returns false
// where that cannot be done as a whole; the caller then syncs the files it wrote one by one.
bool syncFileSystem(const QString &path);

// Flushes a closed file's data to the disk.
bool syncFile(const QString &path);

// Writes text to the console the program was started from (standard output), also for a
// program built without a console of its own.
void writeToConsole(const QString &text);

// Test seam: replaces the process start (program, working directory) for the whole process.
// Pass an empty function to restore the real one.
using ProcessStarter = std::function<bool(const QString &program, const QString &workingDirectory)>;
void setProcessStarter(ProcessStarter starter);

} // namespace Platform
