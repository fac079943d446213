#pragma once

#include <QString>
#include <QStringList>

// What the updater's command line asks for. Only the first argument counts, as it always has:
// "autostart" updates even when nothing seems to be needed, and any other word is ignored.
class CommandLine
{
public:
    enum Action { Run, ShowHelp, ShowVersion };

    // arguments: as QCoreApplication::arguments() gives them, the program first.
    static Action parse(const QStringList &arguments);
    static QString usage(const QString &logFile);
    static QString version();
};
