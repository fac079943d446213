/*
 * Gives up on an update and offers the full installer instead. downloadFullInstallationPackage
 * logs the numbered reason and marks the update Failed. It also clears the requests still queued
 * and stops both timers. Then, only the first time per dialog, it removes the sync list file,
 * shows a blocking message, opens the installer's address and asks to exit. The button passes 0,
 * and the other callers pass their own error numbers.
 */
#include "app/bootloaderdialogimpl.h"
#include "net/transferwindow.h"
#include "platform/platform.h"
#include "synclist/synclist.h"

#include <QFile>
#include <QTimer>
#include <QUrl>

namespace {

// For the log: what each of the fallback's numbers stands for.
QString fallbackReason(int error)
{
    // Each number maps to one log phrase; for example, 14 gives "the same file could not be
    // written on runs in a row".
    switch (error) {
    case 0:
        return QStringLiteral("asked for with Get Full Installer");
    case 10:
        return QStringLiteral("an answer came for another file than the one asked for");
    case 11:
        return QStringLiteral("the server reported an error of its own");
    case 12:
        return QStringLiteral("the server's release changed (WQI_SYNCLIST_ERROR)");
    case 13:
        return QStringLiteral("a file did not match the list, could not be unpacked or was "
                              "redirected");
    case 14:
        return QStringLiteral("the same file could not be written on runs in a row");
    case 20:
        return QStringLiteral("the list could not be read, or is larger than allowed");
    case 30:
        return QStringLiteral("there was no list to compare with");
    case 400:
        return QStringLiteral("the server answered a request with a client error (4xx)");
    case 500:
        return QStringLiteral("the server answered a request with a server error (5xx)");
    default:
        // Numbers not listed above are split at ReleaseTrust::Unsigned: from it upward they count
        // as a refused signature, below it as a general stop.
        return error >= ReleaseTrust::Unsigned ? QStringLiteral("the list's signature was refused")
                                               : QStringLiteral("the update cannot go on");
    }
}

} // namespace

void BootLoaderDialogImpl::downloadFullInstallationPackage(int error)
{
    appendDebug(QStringLiteral("Error Code: %1\n").arg(error));
    log(QStringLiteral("Giving up with error %1 (%2) at %3")
            .arg(error)
            .arg(fallbackReason(error), currentFile));
    updateState = Failed;
    // Nothing more is fetched for an update that is given up: the requests ahead go.
    m_window->clear();
    retryTimer->stop();
    countdownTimer->stop();
    // A later call still logs, stops the timers and clears the window, but it never shows a second
    // box or opens the browser again.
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
    // Zero is the person's own choice, so it gets an information box without an error number in
    // its title.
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
    // exec() blocks, so the browser opens and the exit is requested only after OK is pressed.
    box.exec();

    // Handed to the desktop as it is, without a command interpreter that could read "&" in
    // the address as the start of another command.
    log(QStringLiteral("Opening the full installer's address %1").arg(m_settings.fullInstallerUrl));
    Platform::openUrl(QUrl(m_settings.fullInstallerUrl));
    exitRequest();
}

void BootLoaderDialogImpl::downloadFullInstallerButtonClicked()
{
    // Zero marks the fallback as asked for rather than caused by an error.
    downloadFullInstallationPackage(0);
}
