#include "bootloaderdialogimpl.h"
#include "commandline.h"
#include "platform/platform.h"
#include "supportlog.h"

#include <QApplication>

namespace {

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

    BootLoaderDialogImpl::setSupportLog(&log);
    {
        BootLoaderDialogImpl dialog(nullptr, false);
        app.exec();
    }
    BootLoaderDialogImpl::setSupportLog(nullptr);
    return 0;
}
