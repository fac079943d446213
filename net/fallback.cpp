#include "app/bootloaderdialogimpl.h"
#include "net/transferwindow.h"
#include "platform/platform.h"
#include "synclist/synclist.h"

#include <QFile>
#include <QTimer>
#include <QUrl>

void BootLoaderDialogImpl::downloadFullInstallationPackage(int error)
{
    appendDebug(QStringLiteral("Error Code: %1\n").arg(error));
    updateState = Failed;
    // Nothing more is fetched for an update that is given up: the requests ahead go.
    m_window->clear();
    retryTimer->stop();
    countdownTimer->stop();
    if (installerOffered)
        return;
    installerOffered = true;

    if (QFile::exists(SyncListFileName))
        QFile::remove(SyncListFileName);

    const QString explanation =
        QStringLiteral("We will now open your web browser and download the full installer.\n"
                       "You will need to run the installer manually when the download is "
                       "complete\n\nIf the download does not start automatically you will have "
                       "to download a full installer from\n")
        + m_settings.productSiteUrl;

    QMessageBox box(this);
    if (error == 0) {
        box.setIcon(QMessageBox::Information);
        box.setWindowTitle(QStringLiteral("Download Full Installer"));
        box.setText(explanation);
    } else {
        box.setIcon(QMessageBox::Warning);
        box.setWindowTitle(QStringLiteral("Error Updating [error: %1]").arg(error));
        box.setText(QStringLiteral("We were unable to perform the automatic update. \n")
                    + explanation);
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();

    // Handed to the desktop as it is, without a command interpreter that could read "&" in
    // the address as the start of another command.
    Platform::openUrl(QUrl(m_settings.fullInstallerUrl));
    exitRequest();
}

void BootLoaderDialogImpl::downloadFullInstallerButtonClicked()
{
    downloadFullInstallationPackage(0);
}
