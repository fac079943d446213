#pragma once

#include <QString>

// Remembers, across starts, the file an update could not write, in a hidden note in the
// installation folder. An update that fails on the same file run after run (a folder where the
// list wants a file, a file that cannot be replaced) would otherwise stop every start there,
// and the program would never start again; the caller gives up instead once the count is high
// enough. A finished update forgets it.
class WriteFailureHistory
{
public:
    explicit WriteFailureHistory(const QString &folder);

    // Notes that `file` could not be written; returns on how many runs in a row that has
    // happened, this one included. A run counts once, however often it tries.
    int record(const QString &file);
    void clear();

    static QString name() { return QStringLiteral(".update-utility.failed"); }

private:
    QString m_path;
    QString m_file; // recorded in this run
    int m_runs = 0;
};
