#include "updatersettings.h"

#include "synclist/listsignature.h"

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
    s.setPublicKeys(QStringLiteral(UU_DEFAULT_PUBLIC_KEY));
    return s;
}

void UpdaterSettings::setPublicKeys(const QString &text)
{
    signatureRequired = !text.trimmed().isEmpty();
    keyProblem.clear();
    if (!ListSignature::parsePublicKeys(text, &publicKeys, &keyProblem))
        keyProblem = QStringLiteral("the publicKey setting holds no usable key: ") + keyProblem;
}

UpdaterSettings UpdaterSettings::load(const QString &iniFile)
{
    UpdaterSettings s = defaults();
    const QFileInfo info(iniFile);
    s.settingsFile = info.absoluteFilePath();
    s.stateFile = info.absoluteDir().absoluteFilePath(QStringLiteral("update-utility.state"));
    if (!info.exists())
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

    // Whole numbers in range only; anything else, a value too large for an int included (which
    // a plain conversion would wrap around), keeps the default.
    auto number = [&ini](const char *key, int lowest, int highest, int *value) {
        bool ok = false;
        const int n = ini.value(QLatin1String(key)).toString().trimmed().toInt(&ok, 10);
        if (ok && n >= lowest && n <= highest)
            *value = n;
    };
    number("transferTimeout", 1, 86400, &s.transferTimeoutSeconds);
    number("minimumRate", 0, 1 << 30, &s.minimumRate);
    number("maxRequestsInFlight", 1, 64, &s.maxRequestsInFlight);
    number("retries", 0, 20, &s.retries);
    // Above 4095 MiB a list could not be unpacked anyway: packages carry a 32-bit length.
    number("maxListSize", 1, 4095, &s.maxListSizeMiB);

    // Base64 may hold "=" and a list of keys ","; an unquoted comma makes the value a list.
    const QVariant keys = ini.value(QStringLiteral("publicKey"));
    if (keys.isValid())
        s.setPublicKeys(keys.toStringList().join(QLatin1Char(',')));
    return s;
}

QString UpdaterSettings::defaultFile()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/update-utility.ini");
}
