#pragma once

#include <QRandomGenerator>
#include <QtGlobal>

// The pauses between tries after transport failures: doubling from the first, capped, each
// varied by up to a quarter so that many installations cut off together do not come back
// together. A few tries, then the caller gives up; an answer that arrives starts the count
// again, so a long update survives a connection that drops now and then.
class RetryPolicy
{
public:
    void setTries(int tries) { m_tries = qMax(0, tries); }
    void setDelays(int firstMs, int maxMs)
    {
        m_firstMs = qMax(1, firstMs);
        m_maxMs = qMax(m_firstMs, maxMs);
    }

    bool canRetry() const { return m_failures < m_tries; }
    // Counts a failure and returns the pause before the next try, in milliseconds.
    int nextDelay()
    {
        const qint64 base = qMin<qint64>(qint64(m_firstMs) << qMin(m_failures, 20), m_maxMs);
        ++m_failures;
        const qint64 spread = base / 4;
        return int(base - spread + QRandomGenerator::global()->bounded(int(2 * spread + 1)));
    }
    void reset() { m_failures = 0; }
    int failures() const { return m_failures; }

private:
    int m_tries = 0;
    int m_firstMs = 2000;
    int m_maxMs = 30000;
    int m_failures = 0;
};
