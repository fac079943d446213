#pragma once

#include <QString>

// The updater's settings, from update-utility.ini beside the executable; every missing key
// takes the default built in at compile time.
struct UpdaterSettings
{
    QString updateHost;
    QString fullInstallerUrl;
    QString productSiteUrl;
    // A PEM file of extra certificate authorities for an https:// update host, already
    // resolved against the ini file's folder; empty when none is configured.
    QString caCertificates;
    int transferTimeoutSeconds = 30;
    // The largest master list accepted, packed or unpacked, in MiB.
    int maxListSizeMiB = 64;

    static UpdaterSettings defaults();
    static UpdaterSettings load(const QString &iniFile);
    // applicationDirPath() + "/update-utility.ini"
    static QString defaultFile();
};
