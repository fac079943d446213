/*
 * Formats what update-publisher tells its user, both in a terminal and in a log. Every message
 * goes through write(), which flushes at once, and print, warn, error and note all call clearBar()
 * first, so a bar drawn in place never shares a line with a message. Progress is a sequence:
 * beginWork() resets the counters and starts the clock, setWorkDone() is throttled by elapsed time
 * and either redraws the bar (terminal) or prints a line every LineInterval, and endWork() clears
 * the bar. The static helpers turn byte counts and durations into the text that both kinds of
 * display use.
 */
#include "console.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#endif

namespace {

constexpr qint64 BarInterval = 100; // ms between two drawings of the bar
constexpr qint64 LineInterval = 10000; // ms between two progress lines without a terminal

// Converts to the local 8-bit encoding and flushes each time, so a bar written without a newline
// shows at once and stdout and stderr output keep their order.
void write(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// On a platform that is neither Unix nor Windows this is never a terminal, so progress falls back
// to plain lines.
bool stdoutIsTerminal()
{
#ifdef Q_OS_UNIX
    return ::isatty(STDOUT_FILENO) == 1;
#elif defined(Q_OS_WIN)
    return _isatty(_fileno(stdout)) != 0;
#else
    return false;
#endif
}

} // namespace

Console::Console()
    : Console(stdoutIsTerminal())
{
}

Console::Console(bool terminal)
    : m_terminal(terminal)
{
}

void Console::print(const QString &line)
{
    clearBar();
    write(stdout, line + QLatin1Char('\n'));
}

void Console::warn(const QString &line)
{
    clearBar();
    write(stderr, QStringLiteral("update-publisher: warning: ") + line + QLatin1Char('\n'));
}

void Console::error(const QString &line)
{
    clearBar();
    write(stderr, QStringLiteral("update-publisher: ") + line + QLatin1Char('\n'));
}

void Console::note(const QString &line)
{
    clearBar();
    write(stderr, line + QLatin1Char('\n'));
}

// m_lastDrawn starts at 0 while m_barShown is false: on a terminal the first setWorkDone() draws
// at once through !m_barShown; without one, the first progress line comes only after LineInterval
// (10 s).
void Console::beginWork(const QString &line, qint64 totalBytes)
{
    print(line);
    m_working = true;
    m_total = totalBytes;
    m_done = 0;
    m_item.clear();
    m_started.start();
    m_lastDrawn = 0;
}

void Console::setWorkItem(const QString &item)
{
    m_item = item;
}

// Ignored before beginWork() and after endWork(). With m_total 0 the percent is 100, so an empty
// job does not divide by zero.
void Console::setWorkDone(qint64 doneBytes)
{
    if (!m_working)
        return;
    m_done = doneBytes;
    const qint64 now = m_started.elapsed();
    if (m_terminal) {
        if (now - m_lastDrawn >= BarInterval || !m_barShown) {
            m_lastDrawn = now;
            drawBar();
        }
    } else if (now - m_lastDrawn >= LineInterval) {
        m_lastDrawn = now;
        const int percent = m_total > 0 ? int(m_done * 100 / m_total) : 100;
        write(stdout,
              QStringLiteral("  %1%, %2 of %3, %4%5\n")
                  .arg(percent)
                  .arg(bytesText(m_done), bytesText(m_total), rateAndTimeLeft(),
                       m_item.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m_item)));
    }
}

void Console::endWork()
{
    clearBar();
    m_working = false;
}

void Console::clearBar()
{
    if (!m_barShown)
        return;
    // "\r" returns to the start of the line and ESC [K erases from there to its end, removing the
    // bar in place.
    write(stdout, QStringLiteral("\r\x1b[K"));
    m_barShown = false;
}

void Console::drawBar()
{
    // The bar and the figures keep their place; the item takes what is left of the line.
    constexpr int BarWidth = 24;
    constexpr int FiguresWidth = 54;
    // m_done is clamped so the bar never overflows. Example: 3 of 8 MiB gives 300 / 8 = 37%, and
    // 24 * 37 / 100 = 8 '#' then 16 '.'.
    const int percent = m_total > 0 ? int(qMin(m_done, m_total) * 100 / m_total) : 100;
    const int filled = BarWidth * percent / 100;
    QString line = QStringLiteral("\r  [") + QString(filled, QLatin1Char('#'))
        + QString(BarWidth - filled, QLatin1Char('.')) + QLatin1Char(']');
    line += QStringLiteral(" %1%  %2 of %3  %4")
                .arg(percent, 3)
                .arg(bytesText(m_done), bytesText(m_total), rateAndTimeLeft())
                .leftJustified(FiguresWidth);
    // Space left for the item after one spare column, the line without its leading "\r", and the
    // two separating spaces. Example: the bar part is 28 visible characters and the figures at
    // least 54, so at 120 columns room = 120 - 1 - 82 - 2 = 35; a longer item shows "..." and its
    // last 32 characters; at 80 columns room is negative and no item is shown.
    const int room = columns() - 1 - int(line.size() - 1) - 2;
    if (room >= 8 && !m_item.isEmpty()) {
        line += QStringLiteral("  ")
            + (m_item.size() > room ? QLatin1String("...") + m_item.right(room - 3) : m_item);
    }
    write(stdout, line + QStringLiteral("\x1b[K"));
    m_barShown = true;
}

QString Console::rateAndTimeLeft() const
{
    const qint64 elapsed = m_started.elapsed();
    // Under half a second, or with nothing done, only "--" is shown. Example: 50 MiB done in 10 s
    // is 5 MiB/s; 150 MiB left gives 30000 ms, "30 s left".
    if (elapsed < 500 || m_done <= 0)
        return QStringLiteral("--");
    const double rate = double(m_done) * 1000.0 / double(elapsed);
    const qint64 left = qint64(double(qMax<qint64>(0, m_total - m_done)) / rate * 1000.0);
    return QStringLiteral("%1/s%2%3 left")
        .arg(bytesText(qint64(rate)), m_terminal ? QStringLiteral("  ") : QStringLiteral(", "),
             durationText(left));
}

int Console::columns() const
{
#ifdef Q_OS_UNIX
    // Reads the window width of stdout; a failed call or a width under 40 falls back to 80.
    winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
#endif
    return 80;
}

QString Console::bytesText(qint64 bytes)
{
    // Example: 1536 bytes is 1.5 KiB. The unit stops at TiB (index 3), so larger values keep
    // growing in TiB.
    if (bytes < 1024)
        return count(bytes, "byte", "bytes");
    const char *units[] = { "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString Console::durationText(qint64 milliseconds)
{
    // Under 10 s one decimal is kept; otherwise rounded to whole seconds: 125400 ms gives 125 s,
    // "2 min 5 s".
    if (milliseconds < 10000)
        return QStringLiteral("%1 s").arg(double(milliseconds) / 1000.0, 0, 'f', 1);
    const qint64 seconds = (milliseconds + 500) / 1000;
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

QString Console::count(qint64 n, const char *one, const char *many)
{
    // Only exactly 1 takes the singular; 0 takes the plural ("0 files").
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}
