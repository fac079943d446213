/*
 * Entry point. Help and version requests are answered on the console without a window. Otherwise a
 * support log is opened, the folder's instance lock is taken, and the dialog runs inside the event
 * loop. A second updater in the same folder shows a notice and exits with 0 without touching the
 * folder.
 */
#include "bootloaderdialogimpl.h"
#include "commandline.h"
#include "instancelock.h"
#include "platform/platform.h"
#include "supportlog.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

namespace {

// Long enough for an updater that is just ending (it has started the client, which started
// another) to let go of the folder.
constexpr int LockWaitMs = 5000;

QStringList argumentList(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

} // namespace

int main(int argc, char *argv[])
{
    const QStringList arguments = argumentList(argc, argv);
    const CommandLine::Action action = CommandLine::parse(arguments);
    if (action != CommandLine::Run) {
        // No window and no display needed: the answer goes to the console.
        QCoreApplication core(argc, argv);
        const QString logFiles = SupportLog::defaultCandidates().join(
            QStringLiteral("\n     or, where that cannot be written, "));
        Platform::writeToConsole(action == CommandLine::ShowHelp ? CommandLine::usage(logFiles)
                                                                 : CommandLine::version());
        return 0;
    }

    QApplication app(argc, argv);
    SupportLog log(SupportLog::defaultCandidates());
    log.write(QStringLiteral("update-utility %1, arguments [%2]")
                  .arg(QStringLiteral(UU_VERSION), arguments.mid(1).join(QLatin1Char(' '))));

    InstanceLock lock(QDir::currentPath());
    // Only Busy stops the run; Unavailable carries on without a lock.
    if (lock.acquire(LockWaitMs) == InstanceLock::Busy) {
        const QString text = QStringLiteral("Another Update Utility is already updating this "
                                            "folder.\nThis one closes without changing anything.");
        log.write(QStringLiteral("Another updater holds %1; ending without changing anything")
                      .arg(lock.fileName()));
        qWarning("Another updater is already working in %s", qPrintable(QDir::currentPath()));
        QMessageBox box(QMessageBox::Information, QStringLiteral("Update Utility"), text,
                        QMessageBox::Ok);
        box.exec();
        return 0;
    }

    // Set before the dialog is built, because its constructor already writes to the log.
    BootLoaderDialogImpl::setSupportLog(&log);
    {
        // The lock object lives until main returns, so the folder stays locked for the whole run.
        BootLoaderDialogImpl dialog(nullptr, false);
        app.exec();
    }
    // Cleared after the dialog is destroyed and before log is, so no later write reaches a
    // destroyed log.
    BootLoaderDialogImpl::setSupportLog(nullptr);
    return 0;
}
