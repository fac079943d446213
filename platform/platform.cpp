#include "platform.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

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

} // namespace Platform
