#pragma once

#include <QByteArray>
#include <QList>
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
    // Bytes a second a transfer must average over transferTimeout; 0: no rule.
    int minimumRate = 1024;
    // Requests for files kept on the wire ahead of the one being installed; 1: one at a time.
    int maxRequestsInFlight = 32;
    // Automatic tries after a transport failure, the first after about firstRetryDelayMs.
    int retries = 4;
    int firstRetryDelayMs = 2000;
    // The pause before starting over for a changed release, longer each time.
    int restartDelayMs = 2000;
    // The publisher's keys: with any configured, only signed lists are accepted. A configured
    // text that holds no usable key still requires signatures, and says why in keyProblem.
    QList<QByteArray> publicKeys;
    bool signatureRequired = false;
    QString keyProblem;
    // The ini file itself and the state file beside it (the highest release accepted), both
    // absolute; empty when the settings did not come from a file.
    QString settingsFile;
    QString stateFile;

    static UpdaterSettings defaults();
    static UpdaterSettings load(const QString &iniFile);
    // applicationDirPath() + "/update-utility.ini"
    static QString defaultFile();

    // Sets publicKeys, signatureRequired and keyProblem from a publicKey setting's text.
    void setPublicKeys(const QString &text);
};
