#include "updatersettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

UpdaterSettings UpdaterSettings::defaults()
{
    UpdaterSettings s;
    s.updateHost = QStringLiteral(UU_DEFAULT_UPDATE_HOST);
    s.fullInstallerUrl = QStringLiteral(UU_DEFAULT_FULL_INSTALLER_URL);
    s.productSiteUrl = QStringLiteral(UU_DEFAULT_PRODUCT_SITE_URL);
    return s;
}

UpdaterSettings UpdaterSettings::load(const QString &iniFile)
{
    UpdaterSettings s = defaults();
    if (!QFileInfo::exists(iniFile))
        return s;

    const QSettings ini(iniFile, QSettings::IniFormat);
    s.updateHost = ini.value(QStringLiteral("updateHost"), s.updateHost).toString().trimmed();
    s.fullInstallerUrl =
        ini.value(QStringLiteral("fullInstallerUrl"), s.fullInstallerUrl).toString().trimmed();
    s.productSiteUrl =
        ini.value(QStringLiteral("productSiteUrl"), s.productSiteUrl).toString().trimmed();

    const QString ca = ini.value(QStringLiteral("caCertificates")).toString().trimmed();
    if (!ca.isEmpty())
        s.caCertificates = QFileInfo(iniFile).absoluteDir().absoluteFilePath(ca);

    bool ok = false;
    const int timeout = ini.value(QStringLiteral("transferTimeout")).toInt(&ok);
    if (ok && timeout > 0)
        s.transferTimeoutSeconds = timeout;

    // Above 4095 MiB a list could not be unpacked anyway: packages carry a 32-bit length.
    const int maxList = ini.value(QStringLiteral("maxListSize")).toInt(&ok);
    if (ok && maxList > 0 && maxList < 4096)
        s.maxListSizeMiB = maxList;
    return s;
}

QString UpdaterSettings::defaultFile()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/update-utility.ini");
}
