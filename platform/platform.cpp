#include "platform.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Platform {

namespace {

    ProcessStarter &processStarter()
    {
        static ProcessStarter starter;
        return starter;
    }

    bool startProcess(const QString &program, const QString &workingDirectory)
    {
        // The working directory is not searched for the program, and a bare name would be looked up
        // on PATH: only an absolute path names the file we mean.
        if (!QDir::isAbsolutePath(program) || !QFileInfo(program).isFile())
            return false;
#ifdef Q_OS_UNIX
        QFile file(program);
        const QFileDevice::Permissions permissions = file.permissions();
        if (!(permissions & QFileDevice::ExeOwner)
            && !file.setPermissions(permissions | QFileDevice::ExeOwner)) {
            return false;
        }
#endif
        return QProcess::startDetached(program, {}, workingDirectory);
    }

} // namespace

bool startDetached(const QString &program, const QString &workingDirectory)
{
    if (const ProcessStarter &starter = processStarter())
        return starter(program, workingDirectory);
    return startProcess(program, workingDirectory);
}

bool openUrl(const QUrl &url)
{
    if (QDesktopServices::openUrl(url))
        return true;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Some platform plugins (offscreen, minimal) do not hand addresses to the desktop; the
    // freedesktop opener does the same job. The address is one argument: no shell sees it.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
#else
    return false;
#endif
}

void setProcessStarter(ProcessStarter starter)
{
    processStarter() = std::move(starter);
}

bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef Q_OS_WIN
    const bool ok
        = MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(from).utf16()),
                      reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(to).utf16()),
                      MOVEFILE_REPLACE_EXISTING);
    if (!ok && error)
        *error = qt_error_string(int(GetLastError()));
#else
    const bool ok
        = ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    if (!ok && error)
        *error = qt_error_string(errno);
#endif
    return ok;
}

void writeToConsole(const QString &text)
{
#ifdef Q_OS_WIN
    // A program built for the windowing subsystem has no console: it borrows the one of the
    // command prompt it was started from, unless its output is redirected.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            out = GetStdHandle(STD_OUTPUT_HANDLE);
            DWORD written = 0;
            WriteConsoleW(out, reinterpret_cast<const wchar_t *>(text.utf16()), DWORD(text.size()),
                          &written, nullptr);
            return;
        }
    }
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    const QByteArray bytes = text.toLocal8Bit();
    DWORD written = 0;
    WriteFile(out, bytes.constData(), DWORD(bytes.size()), &written, nullptr);
#else
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
#endif
}

bool syncFile(QFileDevice &file)
{
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
#else
    return ::fsync(file.handle()) == 0;
#endif
}

bool syncFile(const QString &path)
{
    QFile file(path);
    // Flushing needs write access on Windows; on Unix a read-only descriptor is enough.
#ifdef Q_OS_WIN
    const QIODevice::OpenMode mode = QIODevice::ReadWrite;
#else
    const QIODevice::OpenMode mode = QIODevice::ReadOnly;
#endif
    return file.open(mode) && syncFile(file);
}

bool syncDirectory(const QString &path)
{
#ifdef Q_OS_WIN
    // NTFS journals the names; there is no handle to flush a folder through.
    Q_UNUSED(path);
    return true;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
#endif
}

bool syncFileSystem(const QString &path)
{
#if defined(Q_OS_LINUX)
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
#else
    // Flushing a whole volume needs administrator rights on Windows, and other systems have no
    // call for one file system.
    Q_UNUSED(path);
    return false;
#endif
}

} // namespace Platform
