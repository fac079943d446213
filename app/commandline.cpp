/*
 * Turns the first command-line argument into an action, and supplies the help and version texts
 * that main prints to the console.
 */
#include "commandline.h"

CommandLine::Action CommandLine::parse(const QStringList &arguments)
{
    // An absent argument gives an empty string, which falls through to Run, as do "autostart" and
    // any other word.
    const QString first = arguments.value(1);
    if (first == QLatin1String("--help") || first == QLatin1String("-h"))
        return ShowHelp;
    if (first == QLatin1String("--version") || first == QLatin1String("-v"))
        return ShowVersion;
    return Run;
}

QString CommandLine::usage(const QString &logFile)
{
    return QStringLiteral(
               "Usage: update-utility [autostart]\n"
               "\n"
               "Brings the installation in the current folder in step with the update server,\n"
               "then starts wqclient.exe. Without an argument it starts wqclient.exe at once,\n"
               "unless wqclient.exe is missing or an earlier update is unfinished.\n"
               "\n"
               "  autostart      look for an update now\n"
               "  -h, --help     show this text and exit\n"
               "  -v, --version  show the version and exit\n"
               "\n"
               "Settings: update-utility.ini beside the executable.\n"
               "Log: %1\n")
        .arg(logFile);
}

QString CommandLine::version()
{
    // UU_VERSION must be a string literal, because the preprocessor joins it into this text.
    return QStringLiteral("update-utility " UU_VERSION "\n");
}
