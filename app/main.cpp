#include "bootloaderdialogimpl.h"
#include "supportlog.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    SupportLog log(SupportLog::defaultCandidates());
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    log.write(QStringLiteral("update-utility %1, arguments [%2]")
                  .arg(QStringLiteral(UU_VERSION), arguments.join(QLatin1Char(' '))));

    BootLoaderDialogImpl::setSupportLog(&log);
    {
        BootLoaderDialogImpl dialog(nullptr, false);
        app.exec();
    }
    BootLoaderDialogImpl::setSupportLog(nullptr);
    return 0;
}
