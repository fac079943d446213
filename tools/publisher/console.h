#pragma once

#include <QElapsedTimer>
#include <QString>

// What update-publisher shows its user. Lines go to standard output, warnings and errors to
// standard error. Long work shows a bar with the bytes done, the rate and the time left when
// standard output is a terminal, redrawn in place; otherwise it shows plain lines, one when the
// work starts and one every ten seconds while it lasts, so logs stay readable.
class Console
{
public:
    // A terminal when standard output is one.
    Console();
    explicit Console(bool terminal);
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    bool isTerminal() const { return m_terminal; }

    void print(const QString &line);
    void warn(const QString &line); // "update-publisher: warning: LINE"
    void error(const QString &line); // "update-publisher: LINE"
    void note(const QString &line); // to standard error, as it is

    // Long work over `totalBytes` bytes: prints `line`, then shows the progress until endWork().
    void beginWork(const QString &line, qint64 totalBytes);
    // What the work is busy with (a file's path), shown in the bar.
    void setWorkItem(const QString &item);
    // The bytes done so far; cheap to call often, the display changes at most ten times a second.
    void setWorkDone(qint64 doneBytes);
    void endWork();

    // "0 bytes", "999 bytes", "1.0 KiB", "12.3 MiB", "1.0 GiB"
    static QString bytesText(qint64 bytes);
    // "0.4 s", "12 s", "2 min 5 s"
    static QString durationText(qint64 milliseconds);
    // "1 file", "2 files"
    static QString count(qint64 n, const char *one, const char *many);

private:
    void clearBar();
    void drawBar();
    QString rateAndTimeLeft() const;
    int columns() const;

    bool m_terminal = false;
    bool m_working = false;
    bool m_barShown = false;
    qint64 m_total = 0;
    qint64 m_done = 0;
    QString m_item;
    QElapsedTimer m_started;
    qint64 m_lastDrawn = -1; // ms after m_started
};
